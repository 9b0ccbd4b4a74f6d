// Fills the automation and setlist requests' ports: saving and sending the automation
// state; sending, replacing and selecting setlists and moving their cursor. The slot
// table and the mutex are given when the automation context is made.

#include "controller/PluginController.h"

#include "controller/automation/AutomationRequests.h"
#include "controller/automation/SetlistRequests.h"
#include "controller/blends/BlendLibrary.h"
#include "controller/graph/CustomEffectNodes.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillAutomationPorts(AutomationRequestContext& c) {
    c.saveDocument = [this] { SaveAutomationDocument(); };
    c.sendState = [this] { SendAutomationState(); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.ownParameters = [this](const std::string& type, const std::string& parameterId) {
        if (type == kBlendAmpTypeId) return BlendLibraryNamesParameter(blends_.library, parameterId);
        return IsCustomEffectNodeType(type) || IsHostedPluginNodeType(type);
    };
}

void PluginController::FillSetlistPorts(SetlistRequestContext& c) {
    c.sendSetlists = [this] { SendSetlists(); };
    c.setSetlists = [this](const json& m) { HandleSetSetlistsRequest(m); };
    c.setCursor = [this](const json& m) { HandleSetSetlistCursorRequest(m); };
    c.selectSetlist = [this](const json& m) { HandleSelectSetlistRequest(m); };
}

} // namespace tonewell
