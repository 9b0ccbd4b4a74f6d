#pragma once

// The page's mixer requests: add, remove and focus the active presets, their balance, and
// the master and mix gains. Message thread; allocates.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"
#include "controller/presets/PresetDocument.h"

namespace tonewell {

struct MixerRequestContext {
    // False on failure, with a sentence for the page in the last argument.
    std::function<bool(const PresetDocument&, const std::string& id, const std::string& name, std::string& error)>
        addPreset;
    std::function<bool(const std::string& id, std::string& error)> addPresetById;
    std::function<void(const std::string& id)> removePreset;
    std::function<bool(const std::string& id)> focusPreset;
    std::function<void(const std::string& id, double)> setMix;
    std::function<void(const std::string& id, double)> setPan;
    std::function<void(const std::string& id, bool)> setMute;
    std::function<void(const std::string& id, bool)> setSolo;
    std::function<void(double linear)> setMasterGain;
    std::function<void(double db)> setMixGainDb;
    // The state message, sent at once ("addActivePreset", "removeActivePreset").
    std::function<void()> broadcastState;
    std::function<void(const std::string& message, const std::string& detail)> postError;
};

bool RegisterMixerRequests(MessageHandlerRegistry& registry, MixerRequestContext& context);

} // namespace tonewell
