// Fills the notification requests' ports: muting the output and sending to the page.

#include "controller/PluginController.h"

#include "controller/notifications/NotificationRequests.h"

namespace tonewell {

void PluginController::FillNotificationPorts(NotificationRequestContext& c) {
    c.setOutputMuted = [this](bool muted) { SetOutputMuted(muted); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
}

} // namespace tonewell
