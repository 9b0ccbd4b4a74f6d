// Fills the core requests' ports: the page's ready and state requests, the library and
// catalogue sends, the audio device road, the MIDI log switch, the settings document and
// the program's version and platform.

#include "controller/PluginController.h"

#include "controller/core/CoreRequests.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillCorePorts(CoreRequestContext& c) {
    c.markUiReady = [this] { HandleUiReady(); };
    c.requestFullState = [this] { pendingStateBroadcast_ = true; };
    c.requestLightState = [this] { pendingStateRefresh_ = true; };
    c.sendResourceLibrary = [this] { SendResourceLibrary(false); };
    c.sendSharedSyncState = [this] { HandleGetSharedSyncState(); };
    c.sendGlobalChain = [this] { SendGlobalChain(); };
    c.sendEffectCatalog = [this] { SendEffectCatalog(); };
    c.sendPresetList = [this] { SendPresetList(); };
    c.sendCustomEffectLibrary = [this] { SendCustomEffectLibrary(); };
    c.sendCompositeLibrary = [this] { SendCompositeLibrary(); };
    c.audioDeviceRequest = [this](const json& m) { host_.HandleAudioDeviceRequest(ToCompactJson(m)); };
    c.setMidiLogEnabled = [this](bool on) { SetMidiLogEnabled(on); };
    c.settings = [this]() -> json& { return settings_->Document(); };
    c.saveSettings = [this] { SaveAppSettings(); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.version = kVersion;
    c.os = kOsName;
    c.cpu = kCpuName;
}

} // namespace tonewell
