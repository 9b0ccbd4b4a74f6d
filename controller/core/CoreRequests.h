#pragma once

// The page's core requests: readiness and state, app info, theme, the lists the page asks
// for, the standalone audio-device requests and the MIDI log switch.
// Message thread; handlers allocate.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

struct CoreRequestContext {
    std::function<void()> markUiReady;      // "uiReady": answers the layouts, state follows
    std::function<void()> requestFullState; // full "state" at the next editor tick
    std::function<void()> requestLightState; // light "state" (no settings or libraries) then
    std::function<void()> sendResourceLibrary;
    std::function<void()> sendSharedSyncState;
    std::function<void()> sendGlobalChain;
    std::function<void()> sendEffectCatalog;
    std::function<void()> sendPresetList;
    std::function<void()> sendCustomEffectLibrary;
    std::function<void()> sendCompositeLibrary;
    std::function<void(const nlohmann::json&)> audioDeviceRequest;
    std::function<void(bool)> setMidiLogEnabled;
    std::function<nlohmann::json&()> settings; // the app settings document
    std::function<void()> saveSettings;
    std::function<void(const std::string&)> sendToUi;
    const char* version = "";
    const char* os = "";
    const char* cpu = "";
};

// False when a type was already registered (a start-up fault).
bool RegisterCoreRequests(MessageHandlerRegistry& registry, CoreRequestContext& context);

} // namespace tonewell
