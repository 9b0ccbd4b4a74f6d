#include "controller/graph/SignalPathTestRequests.h"

#include "controller/ControllerHelpers.h"

namespace tonewell {

bool RegisterSignalPathTestRequests(MessageHandlerRegistry& registry, SignalPathTestRequestContext& context) {
    SignalPathTestRequestContext& c = context;
    return registry.RegisterAll({
        {"runSignalPathTest", [&c](const nlohmann::json& m) {
            const double frequency = Member<double>(m, "frequency", 440.0);
            const double duration = Member<double>(m, "duration", 1.0);
            (void)c.start(frequency, duration, c.sampleRate());
        }},
    });
}

} // namespace tonewell
