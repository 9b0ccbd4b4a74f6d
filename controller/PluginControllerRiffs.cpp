/*
 * Builds the riff capture service and the riff library, and links both to the controller through
 * callbacks that hold a pointer to it. The capture service comes first, because the library asks
 * it for the capture state, and both must exist before the library is reloaded.
 */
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
    // The audio-thread callback above captures nothing, so it gets the controller through this
    // pointer and casts it back.
    capture.guideContext = this;
    riffCapture_ = std::make_unique<RiffCaptureService>(std::move(capture));

    RiffLibrary::Environment library;
    library.store = [this]() -> storage::JsonStore& { return GetJsonStore(); };
    library.settings = [this]() -> const json& { return settings_->Document(); };
    library.dataRoot = [this] { return dataRoot_; };
    library.touchSharedSyncState = [this](const std::vector<std::string>& domains) { TouchSharedSyncState(domains); };
    library.sendToUi = [this](const std::string& text) { SendToUI(text); };
    // riffCapture_ is looked up at each call, so this depends on the service made above still
    // being there.
    library.captureState = [this] { return riffCapture_->CaptureStateJson(); };
    riffLibrary_ = std::make_unique<RiffLibrary>(std::move(library));
}

void PluginController::ReloadRiffLibrary() {
    // A failed load is logged and goes no further, so an unreadable riff library does not stop the
    // caller.
    try {
        riffLibrary_->Reload();
    } catch (const std::exception& e) {
        Log(std::string("Riff library could not be loaded: ") + e.what());
    }
}

} // namespace tonewell
