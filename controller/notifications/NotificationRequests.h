#pragma once

// "setOutputMuted" {"muted" (false)}: mutes or unmutes the engine's output and answers
// "outputMutedChanged" {"muted"}; nothing is stored. Message thread.

#include <functional>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

struct NotificationRequestContext {
    std::function<void(bool muted)> setOutputMuted;
    std::function<void(const std::string& text)> sendToUi;
};

bool RegisterNotificationRequests(MessageHandlerRegistry& registry, NotificationRequestContext& context);

} // namespace tonewell
