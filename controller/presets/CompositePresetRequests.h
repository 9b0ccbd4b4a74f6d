#pragma once

// The page's Multi-Rig requests: save the mixer's line-up under a name
// ("saveCompositePreset"), bring one back ("loadCompositePreset"), list them
// ("getCompositePresetList") and remove one ("removeCompositePreset"). Failures answer
// {"type": "error"} through postError; no reply echoes a "requestId". A load is a
// sequence of separate mixer changes, each taking the controller mutex on its own.
// Message thread; allocates and reads and writes the document store.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "controller/MessageHandlerRegistry.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "storage/JsonStore.h"

namespace tonewell {

struct CompositePresetRequestContext {
    std::function<storage::JsonStore&()> store;
    // The mixer as it plays: slots in mixer order and the mix gain in dB.
    std::function<std::vector<MultiPresetMixer::SlotState>()> mixerSlots;
    std::function<double()> mixGainDb;
    std::function<std::vector<std::string>()> activePresetIds;
    std::function<void(const std::string& id)> removePreset;
    // The id a preset plays under in the mixer (an old factory id gives its library id).
    std::function<std::string(const std::string& id)> resolvePresetId;
    // False when the preset is not added; error then holds the reason for the page.
    std::function<bool(const std::string& id, std::string& error)> addPresetById;
    std::function<void(const std::string& id, double)> setMix;
    std::function<void(const std::string& id, double)> setPan;
    std::function<void(const std::string& id, bool)> setMute;
    std::function<void(const std::string& id, bool)> setSolo;
    std::function<void(double db)> setMixGainDb;
    // The slots added, in order: the Rig edits one of them.
    std::function<void(const std::vector<std::string>& presetIds)> editSlotOf;
    // The full state, sent at once.
    std::function<void()> broadcastFullState;
    // The save time: a Multi-Rig's time stamps and the suffix of a made-up id.
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(const std::string& text)> sendToUi;
    std::function<void(const std::string& message, const std::string& detail)> postError;
};

inline constexpr const char* kSaveMultiRigFailed = "Save Multi-Rig failed";
inline constexpr const char* kLoadMultiRigFailed = "Load Multi-Rig failed";
inline constexpr const char* kRemoveMultiRigFailed = "Remove Multi-Rig failed";
// A slot whose preset cannot be found, reported as the mixer's own add does.
inline constexpr const char* kCannotAddPresetToMixer = "Cannot add preset to mixer";

bool RegisterCompositePresetRequests(MessageHandlerRegistry& registry, CompositePresetRequestContext& context);

// "compositePresetList": every stored Multi-Rig in id order.
void SendCompositePresetList(CompositePresetRequestContext& context);

} // namespace tonewell
