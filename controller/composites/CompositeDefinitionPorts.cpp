// Fills the composite definition requests' ports: the composite library and the user's
// folder, the composite edit, shared sync, the state broadcast and the page.

#include "controller/PluginController.h"

#include "controller/composites/CompositeDefinitionRequests.h"

namespace tonewell {

void PluginController::FillCompositeDefinitionPorts(CompositeDefinitionRequestContext& c) {
    c.library = [this]() -> CompositeEffectLibrary& { return *composites_; };
    c.userFolder = [this] { return CompositeUserFolder(); };
    c.edited = [this]() -> const CompositeEffectDefinition* { return compositeEdit_ ? &*compositeEdit_ : nullptr; };
    c.beginEdit = [this](const CompositeEffectDefinition& definition) { BeginCompositeEdit(definition); };
    c.endEdit = [this] { EndCompositeEdit(); };
    c.touchSharedSync = [this](const std::vector<std::string>& domains) { TouchSharedSyncState(domains); };
    c.broadcastFullState = [this] { BroadcastFullState(true); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.log = [this](const std::string& line) { Log(line); };
}

} // namespace tonewell
