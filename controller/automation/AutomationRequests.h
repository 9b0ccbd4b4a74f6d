#pragma once

// The page's automation requests: read the slot table, create, change and remove slots,
// set a slot value and arm or cancel MIDI learn. None carries a "requestId"; a refused
// change is not reported otherwise than by the "automation" message that follows, which
// shows the table as it is. Message thread; allocates.

#include <functional>
#include <mutex>

#include "controller/MessageHandlerRegistry.h"
#include "controller/automation/AutomationSlotTable.h"

namespace tonewell {

struct AutomationRequestContext {
    AutomationSlotTable& table;
    // Held around every table change; the audio thread only tries it.
    std::mutex& mutex;
    // Writes "automation.json" from the table.
    std::function<void()> saveDocument;
    // The "automation" message.
    std::function<void()> sendState;
};

bool RegisterAutomationRequests(MessageHandlerRegistry& registry, AutomationRequestContext& context);

} // namespace tonewell
