#include "controller/core/CoreRequests.h"

#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

void SendAppInfo(CoreRequestContext& c) {
    c.sendToUi(CompactJson(json{{"type", "appInfo"}, {"version", c.version}, {"os", c.os}, {"cpu", c.cpu}}));
}

void SendTheme(CoreRequestContext& c) { c.sendToUi(CompactJson(json{{"type", "theme"}, {"theme", ThemeSetting(c.settings())}})); }

} // namespace

bool RegisterCoreRequests(MessageHandlerRegistry& registry, CoreRequestContext& context) {
    CoreRequestContext& c = context;
    return registry.RegisterAll({
        // "light": after an edit the page needs the preset and the mixer, not the libraries.
        {"requestState", [&c](const json& m) {
            if (Member<bool>(m, "light", false)) c.requestLightState();
            else c.requestFullState();
        }},
        {"uiReady", [&c](const json&) { c.markUiReady(); }},
        {"requestResourceLibrary", [&c](const json&) { c.sendResourceLibrary(); }},
        {"getAppInfo", [&c](const json&) { SendAppInfo(c); }},
        {"getSharedSyncState", [&c](const json&) { c.sendSharedSyncState(); }},
        {"getGlobalChain", [&c](const json&) { c.sendGlobalChain(); }},
        {"getEffectCatalog", [&c](const json&) { c.sendEffectCatalog(); }},
        {"getPresetList", [&c](const json&) { c.sendPresetList(); }},
        {"getTheme", [&c](const json&) { SendTheme(c); }},
        {"setTheme", [&c](const json& m) {
            const std::string theme = StringMember(m, "theme", "dark");
            json& settings = c.settings();
            if (!settings.is_object()) settings = json::object();
            settings["theme"] = theme;
            c.saveSettings();
        }},
        {"requestCustomEffectLibrary", [&c](const json&) { c.sendCustomEffectLibrary(); }},
        {"requestCompositeLibrary", [&c](const json&) { c.sendCompositeLibrary(); }},
        {"audioDevice", [&c](const json& m) { c.audioDeviceRequest(m); }},
        {"setMidiLogEnabled", [&c](const json& m) { c.setMidiLogEnabled(Member<bool>(m, "enabled", false)); }},
    });
}

} // namespace tonewell
