#pragma once

// The page's settings requests: one setting, private settings, the page's own settings and
// view state, its visibility, and calibration training. Message thread; allocates.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

struct SettingsRequestContext {
    // "setSetting" and "getSecretSetting" with the whole message (the key checks and the
    // appliers live with the settings store).
    std::function<void(const nlohmann::json&)> setSetting;
    std::function<void(const nlohmann::json&)> getSecretSetting;
    std::function<void(const nlohmann::json&)> uiSettingsChanged;
    std::function<void(const nlohmann::json&)> uiViewStateChanged;
    std::function<void(bool)> setUiVisible;
    std::function<void(bool)> setCalibrationTraining;
};

bool RegisterSettingsRequests(MessageHandlerRegistry& registry, SettingsRequestContext& context);

} // namespace tonewell
