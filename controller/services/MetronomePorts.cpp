// Fills the metronome requests' ports: the engine, the state broadcast, the settings
// save, the host's file chooser for a click sample and the page's errors.

#include "controller/PluginController.h"

#include "controller/services/MetronomeRequests.h"

namespace tonewell {

void PluginController::FillMetronomePorts(MetronomeRequestContext& c) {
    c.metronome = metronome_.get();
    c.broadcastFullStateSoon = [this] { pendingStateBroadcast_ = true; };
    c.saveSettings = [this] { SaveAppSettings(); };
    c.browseFile = [this](BrowseFileType kind, const std::string& title, IPluginHost::BrowseCallback done) {
        host_.BrowseFileAsync(kind, title, std::move(done));
    };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
}

} // namespace tonewell
