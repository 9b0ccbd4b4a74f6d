#include "controller/PluginController.h"

#include <exception>

#include "controller/riffs/RiffCaptureRequests.h"
#include "controller/riffs/RiffLibraryRequests.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Riffs: the captured take and the riff library

void PluginController::CreateRiffServices() {
    RiffCaptureService::Environment capture;
    capture.engineLock = &mutex_;
    capture.sendToUi = [this](const std::string& text) { SendToUI(text); };
    capture.startGuide = [this](const CountInRequest& request, bool enable, bool tied) {
        StartMetronomeCountIn(request, enable, tied);
    };
    capture.cancelGuide = [this](bool onlyIfTied) { CancelMetronomeCountIn(onlyIfTied); };
    // A finished capture ends its guide from the block entry, which holds the lock.
    capture.cancelGuideOnAudioThread = [](void* self) noexcept {
        static_cast<PluginController*>(self)->Metronome().EndCountInFromAudioThread();
    };
    capture.guideContext = this;
    riffCapture_ = std::make_unique<RiffCaptureService>(std::move(capture));

    RiffLibrary::Environment library;
    library.store = [this]() -> storage::JsonStore& { return GetJsonStore(); };
    library.settings = [this]() -> const json& { return settings_->Document(); };
    library.dataRoot = [this] { return dataRoot_; };
    library.touchSharedSyncState = [this](const std::vector<std::string>& domains) { TouchSharedSyncState(domains); };
    library.sendToUi = [this](const std::string& text) { SendToUI(text); };
    library.captureState = [this] { return riffCapture_->CaptureStateJson(); };
    riffLibrary_ = std::make_unique<RiffLibrary>(std::move(library));
}

void PluginController::ReloadRiffLibrary() {
    try {
        riffLibrary_->Reload();
    } catch (const std::exception& e) {
        Log(std::string("Riff library could not be loaded: ") + e.what());
    }
}

void PluginController::FillRiffRequestContexts(RiffLibraryRequestContext& library, RiffCaptureRequestContext& capture) {
    auto sendToUi = [this](const std::string& text) { SendToUI(text); };
    auto postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    auto bpm = [this] { return MetronomeBpm(); };

    library.library = riffLibrary_.get();
    library.capture = riffCapture_.get();
    library.settings = [this]() -> json& { return settings_->Document(); };
    library.saveSettings = [this] { SaveAppSettings(); };
    library.metronomeBpm = bpm;
    library.postError = postError;
    library.sendToUi = sendToUi;

    capture.capture = riffCapture_.get();
    capture.library = riffLibrary_.get();
    capture.engineLock = &mutex_;
    capture.deviceSampleRate = [this] { return host_.GetSampleRate(); };
    capture.metronomeBpm = bpm;
    // The metronome writes its normalised pattern back into the settings.
    capture.metronomeBeatPattern = [this] {
        const json& settings = settings_->Document();
        auto it = settings.is_object() ? settings.find("metronome.beatPattern") : settings.end();
        return settings.is_object() && it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    capture.activePreset = [this] {
        return std::pair<std::string, std::string>(activePresetId_, workingCopy_ ? workingCopy_->name : std::string());
    };
    capture.startGuide = [this](const CountInRequest& request, bool enable, bool tied) {
        StartMetronomeCountIn(request, enable, tied);
    };
    capture.cancelGuide = [this](bool onlyIfTied) { CancelMetronomeCountIn(onlyIfTied); };
    capture.hasPreview = [this] { return demoPreview_ != nullptr; };
    capture.startPreview = [this](const json& payload) { demoPreview_->StartFromPayload(payload); };
    capture.setPreviewRegion = [this](double start, double end, bool looping) {
        demoPreview_->SetRegion(start, end, looping);
    };
    capture.postError = postError;
    capture.sendToUi = sendToUi;
}

} // namespace tonewell
