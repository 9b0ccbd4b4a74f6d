/*
 * Passes the page's mute request to the output port and then confirms it to the page.
 */
#include "controller/notifications/NotificationRequests.h"

#include "controller/ControllerHelpers.h"

namespace tonewell {

namespace {

void SendOutputMutedChanged(NotificationRequestContext& c, bool muted) {
    c.sendToUi(nlohmann::json{{"type", "outputMutedChanged"}, {"muted", muted}}.dump());
}

} // namespace

bool RegisterNotificationRequests(MessageHandlerRegistry& registry, NotificationRequestContext& context) {
    NotificationRequestContext& c = context;
    return registry.RegisterAll({
        {"setOutputMuted", [&c](const nlohmann::json& m) {
            // An absent member counts as false, so such a message unmutes.
            const bool muted = Member<bool>(m, "muted", false);
            c.setOutputMuted(muted);
            // Reports the requested value, once the port has returned.
            SendOutputMutedChanged(c, muted);
        }},
    });
}

} // namespace tonewell
