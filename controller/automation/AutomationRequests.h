#pragma once

// The page's automation requests: read the slot table, create, change and remove slots,
// set a slot value and arm or cancel MIDI learn. None carries a "requestId"; a change the
// table refuses is not reported otherwise than by the "automation" message that follows,
// which shows the table as it is. An address that names no control is refused before the
// table sees it, with {"type": "automationSlotSaveFailed", "slotId", "address", "message"}
// saying why, and then the table as it is. Message thread; allocates.

#include <functional>
#include <mutex>
#include <string>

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
    // One message to the page.
    std::function<void(const std::string& text)> sendToUi;
    // Whether an effect type's parameters are its own (a module's, a plug-in's): any
    // parameter id of it names a control.
    std::function<bool(const std::string& type)> ownParameters;
};

bool RegisterAutomationRequests(MessageHandlerRegistry& registry, AutomationRequestContext& context);

} // namespace tonewell
