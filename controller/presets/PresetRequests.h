#pragma once

// The page's preset requests that are built so far: load, new preset, recents.
// Message thread; allocates.

#include <functional>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

struct PresetRequestContext {
    std::function<void(const nlohmann::json&)> loadPreset; // "preset" object or "presetId", "sceneId"
    std::function<void(const nlohmann::json&)> newPreset;  // "configuration"
    std::function<void()> sendRecents;
};

bool RegisterPresetRequests(MessageHandlerRegistry& registry, PresetRequestContext& context);

} // namespace tonewell
