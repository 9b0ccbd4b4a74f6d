// Fills the riff capture requests' ports: the capture service and the library, the
// engine lock, the device rate, the metronome's tempo and beat pattern, the edited
// preset, the count-in guide and the demo preview a take plays through.

#include "controller/PluginController.h"

#include "controller/riffs/RiffCaptureRequests.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillRiffCapturePorts(RiffCaptureRequestContext& c) {
    c.capture = riffCapture_.get();
    c.library = riffLibrary_.get();
    c.engineLock = &mutex_;
    c.deviceSampleRate = [this] { return host_.GetSampleRate(); };
    c.metronomeBpm = [this] { return MetronomeBpm(); };
    // The metronome writes its normalised pattern back into the settings.
    c.metronomeBeatPattern = [this] {
        const json& settings = settings_->Document();
        auto it = settings.is_object() ? settings.find("metronome.beatPattern") : settings.end();
        return settings.is_object() && it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    c.activePreset = [this] {
        return std::pair<std::string, std::string>(activePresetId_, workingCopy_ ? workingCopy_->name : std::string());
    };
    c.startGuide = [this](const CountInRequest& request, bool enable, bool tied) {
        StartMetronomeCountIn(request, enable, tied);
    };
    c.cancelGuide = [this](bool onlyIfTied) { CancelMetronomeCountIn(onlyIfTied); };
    c.hasPreview = [this] { return demoPreview_ != nullptr; };
    c.startPreview = [this](const json& payload) { demoPreview_->StartFromPayload(payload); };
    c.setPreviewRegion = [this](double start, double end, bool looping) {
        demoPreview_->SetRegion(start, end, looping);
    };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
}

} // namespace tonewell
