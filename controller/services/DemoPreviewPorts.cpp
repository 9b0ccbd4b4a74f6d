// Fills the demo preview requests' ports: the preview service, the metronome, the engine
// lock, the page's errors and the resource root the clips' manifest lies under.

#include "controller/PluginController.h"

#include "controller/services/DemoPreviewRequests.h"

namespace tonewell {

void PluginController::FillDemoPreviewPorts(DemoPreviewRequestContext& c) {
    c.preview = demoPreview_.get();
    c.metronome = metronome_.get();
    c.engineLock = &mutex_;
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.resourceRoot = [this] { return host_.GetResourceRoot(); };
}

} // namespace tonewell
