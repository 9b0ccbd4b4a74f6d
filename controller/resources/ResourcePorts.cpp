// Fills the resource library requests' ports: the library service, where a resource is
// used, the state broadcast and shared sync touch, the folder scanner and the hand-over
// of a resource to the node-resource requests.

#include "controller/PluginController.h"

#include "controller/resources/ResourceRequests.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillResourcePorts(ResourceRequestContext& c) {
    c.service = [this]() -> ResourceLibraryService& { return Resources(); };
    c.findUses = [this](const std::string& type, const std::string& id, StoredUseSource source) {
        return FindResourceUses(type, id, source);
    };
    c.keysInUse = [this] { return CollectResourceKeysInUse(); };
    c.broadcastFullState = [this] { BroadcastFullState(true); };
    c.touchLibrary = [this] { TouchSharedSyncState({"resourceLibrary"}); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.listFolder = [this](const std::string& path) { folderScanner_->Request(path, resourceLibrary_.ListFilePaths()); };
    c.applyToNode = [this](const json& request) { registry_.TryDispatch("updateNodeResource", request); };
    c.resourceFileChanged = [this](const std::string& type, const std::string& id, bool keepEdited) {
        RefreshPresetsUsingResource(type, id, keepEdited);
    };
}

} // namespace tonewell
