// Fills the resource load requests' ports: the library service, a node's resource set
// from a chosen file, the host's file chooser, the settings that remember its folder,
// library updates through their own request, and the library change broadcast.

#include "controller/PluginController.h"

#include "controller/resources/ResourceLoadRequests.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillResourceLoadPorts(ResourceLoadRequestContext& c) {
    c.service = [this]() -> ResourceLibraryService& { return Resources(); };
    c.setNodeResourceFromFile = [this](const std::string& effectType, const std::string& resourceType,
                                       const std::filesystem::path& file) {
        return SetNodeResourceFromFile(effectType, resourceType, file, true);
    };
    c.browseFile = [this](BrowseFileType kind, const std::string& title, IPluginHost::BrowseCallback done) {
        host_.BrowseFileAsync(kind, title, std::move(done));
    };
    c.settings = [this]() -> json& { return settings_->Document(); };
    c.saveSettings = [this] { SaveAppSettings(); };
    c.updateLibraryResource = [this](const json& request) { registry_.TryDispatch("updateLibraryResource", request); };
    c.libraryChanged = [this] {
        BroadcastFullState(true);
        TouchSharedSyncState({"resourceLibrary"});
    };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
}

} // namespace tonewell
