#pragma once

// The page's effect preset requests: list ("getEffectPresets"), save a node's settings
// or a bare parameter set under a name ("saveEffectPreset"), apply one to a node of the
// edited graph ("applyEffectPreset") and delete one ("deleteEffectPreset"). Every change
// answers with "effectPresets" (user and factory entries). Applying only parameters sets
// them on the running instance; new resources or config rebuild it from the working copy.
// Message thread; allocates.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"
#include "controller/graph/GraphEditFrame.h"
#include "engine/graph/SignalGraph.h"

namespace tonewell {

using EffectParameterAssignments = std::vector<std::pair<std::string, double>>;

struct EffectPresetRequestContext {
    GraphEditFrame frame;
    // The stored "effect-presets.json" (null when none) and its write; false when the
    // store refused it.
    std::function<nlohmann::json()> loadDocument;
    std::function<bool(const nlohmann::json&)> saveDocument;
    // The factory entries by canonical type id; shown and applied only while factory
    // archive loading is on.
    std::function<const nlohmann::json&()> factoryPresets;
    std::function<bool()> factoryArchiveLoadingEnabled;
    // The preset live parameter changes go to ("p1" without an active preset).
    std::function<std::string()> livePresetId;
    // Sets the values on the running node in one step (under the controller mutex).
    std::function<void(const std::string& presetId, const std::string& nodeId, const EffectParameterAssignments&)>
        setLiveParameters;
    std::function<void()> runPendingGraphRebuilds;
    // Brings a custom effect node up to date with the module the preset gave it; may be
    // empty.
    std::function<void(GraphNode&)> refreshCustomEffectNode;
    std::function<void()> requestFullState;
    std::function<void(const std::string& text)> sendToUi;
};

inline constexpr const char* kEffectPresetNotFound = "Effect preset not found";
inline constexpr const char* kEffectPresetsNotStored = "Effect presets not saved";

bool RegisterEffectPresetRequests(MessageHandlerRegistry& registry, EffectPresetRequestContext& context);

// The "effectPresets" notification.
void SendEffectPresets(EffectPresetRequestContext& context);

} // namespace tonewell
