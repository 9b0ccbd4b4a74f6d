// Fills the demo render requests' ports: the mixer and the engine lock, the preview, the
// metronome and the riffs, the host's format, the signal path test, the save dialog and
// the liveness the dialog's late answer checks.

#include "controller/PluginController.h"

#include "controller/services/DemoRenderRequests.h"

namespace tonewell {

void PluginController::FillDemoRenderPorts(DemoRenderRequestContext& c) {
    c.mixer = mixer_.get();
    c.engineLock = &mutex_;
    c.preview = demoPreview_.get();
    c.metronome = metronome_.get();
    c.riffs = riffLibrary_.get();
    c.sampleRate = [this] { return host_.GetSampleRate(); };
    c.blockSize = [this] { return host_.GetBlockSize(); };
    c.signalPathTestRunning = [this] { return signalPathTest_->IsRunning(); };
    c.resourceRoot = [this] { return host_.GetResourceRoot(); };
    c.saveFileAsync = SaveDialog();
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.log = [this](const std::string& line) { Log(line); };
    c.alive = liveness_;
}

} // namespace tonewell
