#include "controller/services/MetronomeRequests.h"

#include "controller/services/MetronomeEngine.h"

namespace tonewell {

bool RegisterMetronomeRequests(MessageHandlerRegistry& registry, MetronomeRequestContext& c) {
    return registry.Register("setMetronome", [&c](const nlohmann::json& m) {
        const MetronomeEngine::RequestOutcome outcome = c.metronome->ApplyRequest(m);
        if (outcome.changed) c.broadcastFullStateSoon();
        if (outcome.save) c.saveSettings();
    });
}

} // namespace tonewell
