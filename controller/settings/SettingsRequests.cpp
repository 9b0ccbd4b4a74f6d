#include "controller/settings/SettingsRequests.h"

#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

bool RegisterSettingsRequests(MessageHandlerRegistry& registry, SettingsRequestContext& context) {
    SettingsRequestContext& c = context;
    return registry.RegisterAll({
        {"setUserInputCalibrationTrainingActive",
            [&c](const json& m) { c.setCalibrationTraining(Member<bool>(m, "active", false)); }},
        {"setSetting", [&c](const json& m) { c.setSetting(m); }},
        {"getSecretSetting", [&c](const json& m) { c.getSecretSetting(m); }},
        {"uiSettingsChanged", [&c](const json& m) { c.uiSettingsChanged(m); }},
        {"uiViewStateChanged", [&c](const json& m) { c.uiViewStateChanged(m); }},
        {"uiVisibility", [&c](const json& m) {
            // Anything but a boolean counts as visible.
            auto it = m.find("visible");
            c.setUiVisible(it == m.end() || !it->is_boolean() || it->get<bool>());
        }},
    });
}

} // namespace tonewell
