#include "controller/presets/PresetRequests.h"

namespace tonewell {

using nlohmann::json;

bool RegisterPresetRequests(MessageHandlerRegistry& registry, PresetRequestContext& context) {
    PresetRequestContext& c = context;
    return registry.RegisterAll({
        {"loadPreset", [&c](const json& m) { c.loadPreset(m); }},
        {"newPreset", [&c](const json& m) { c.newPreset(m); }},
        {"getPresetRecents", [&c](const json&) { c.sendRecents(); }},
    });
}

} // namespace tonewell
