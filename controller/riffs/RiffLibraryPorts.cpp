// Fills the riff library requests' ports: the library and the capture service, the
// settings, the metronome's tempo and the page.

#include "controller/PluginController.h"

#include "controller/riffs/RiffLibraryRequests.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillRiffLibraryPorts(RiffLibraryRequestContext& c) {
    c.library = riffLibrary_.get();
    c.capture = riffCapture_.get();
    c.settings = [this]() -> json& { return settings_->Document(); };
    c.saveSettings = [this] { SaveAppSettings(); };
    c.metronomeBpm = [this] { return MetronomeBpm(); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
}

} // namespace tonewell
