/*
 * Serves three page messages along one route: the request's members are read, the engine decides,
 * and Finish turns its verdict into an error or into a broadcast and a save. Browsing splits that
 * route in two, with a check before the file chooser opens and the change itself in the chooser's
 * callback. Handlers and callback hold the context by reference, so it must outlive both, with its
 * engine and ports filled before the first message.
 */
#include "controller/services/MetronomeRequests.h"

#include "controller/ControllerHelpers.h"
#include "controller/services/MetronomeEngine.h"

namespace tonewell {

namespace {

// An error wins: the outcome's flags are then not looked at, and the kit id travels as the error's
// detail. Broadcast and save are independent, so a change can be shown without being saved.
void Finish(MetronomeRequestContext& c, const MetronomeEngine::RequestOutcome& outcome, const std::string& error,
            const std::string& kitId) {
    if (!error.empty()) {
        c.postError(error, kitId);
        return;
    }
    if (outcome.changed) c.broadcastFullStateSoon();
    if (outcome.save) c.saveSettings();
}

void HandleBrowseKitFile(MetronomeRequestContext& c, const nlohmann::json& m) {
    const std::string kitId = RequestTextIfString(m, "kitId");
    const std::string label = RequestTextIfString(m, "label");
    const std::string sound = RequestTextIfString(m, "sound");
    // Checked before the chooser opens, so a request that cannot be kept asks for no file.
    if (std::string why = c.metronome->CheckKitFileRequest(kitId, label, sound); !why.empty()) {
        c.postError(why, kitId);
        return;
    }
    c.browseFile(BrowseFileType::Audio, "Select Click Sample", [&c, kitId, label, sound](const BrowseFileResult& r) {
        // A cancelled chooser ends here silently, with no error for the page.
        if (!r.success || r.path.empty()) return;
        MetronomeEngine::RequestOutcome outcome;
        // Can still fail after the check above, which ran before there was a path.
        const std::string error = c.metronome->SetKitFile(kitId, label, sound, r.path, outcome);
        Finish(c, outcome, error, kitId);
    });
}

} // namespace

bool RegisterMetronomeRequests(MessageHandlerRegistry& registry, MetronomeRequestContext& c) {
    return registry.Register("setMetronome",
                             [&c](const nlohmann::json& m) {
                                 const MetronomeEngine::RequestOutcome outcome = c.metronome->ApplyRequest(m);
                                 Finish(c, outcome, {}, {});
                             }) &&
           registry.Register("browseMetronomeKitFile", [&c](const nlohmann::json& m) { HandleBrowseKitFile(c, m); }) &&
           registry.Register("removeMetronomeKit", [&c](const nlohmann::json& m) {
               const std::string kitId = RequestTextIfString(m, "kitId");
               MetronomeEngine::RequestOutcome outcome;
               const std::string error = c.metronome->RemoveKit(kitId, outcome);
               Finish(c, outcome, error, kitId);
           });
}

} // namespace tonewell
