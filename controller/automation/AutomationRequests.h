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
    // Whether a parameter id names a control of an effect type the registry does not list
    // it for: any of a module's or a plug-in's, and a named parameter a blend of the
    // library is captured along for the model blend.
    std::function<bool(const std::string& type, const std::string& parameterId)> ownParameters;
};

bool RegisterAutomationRequests(MessageHandlerRegistry& registry, AutomationRequestContext& context);

} // namespace tonewell
