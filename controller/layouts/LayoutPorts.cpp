// Fills the effect layout requests' ports: the data and resource roots, the store, files
// and the host's dialogs. The controller keeps the context: LoadEffectLayoutLibrary sends
// the library through it.

#include "controller/PluginController.h"

#include "controller/layouts/LayoutRequests.h"

namespace tonewell {

void PluginController::FillLayoutPorts(LayoutRequestContext& c) {
    layoutRequests_ = &c;
    c.dataRoot = [this] { return dataRoot_; };
    c.resourceRoot = [this] { return host_.GetResourceRoot(); };
    c.store = [this]() -> storage::JsonStore& { return GetJsonStore(); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.log = [this](const std::string& line) { Log(line); };
    c.writeFile = [this](const std::filesystem::path& path, const ByteBuffer& bytes) {
        return documents_->WriteFileOrReport(path, bytes);
    };
    c.saveFileAsync = [this](const std::string& title, const std::string& suggested, IPluginHost::BrowseCallback done) {
        SaveArchiveFileAsync(title, suggested, std::move(done));
    };
    c.browseImageAsync = [this](const std::string& title, IPluginHost::BrowseCallback done) {
        host_.BrowseFileAsync(BrowseFileType::Image, title, OnMessageThreadWhileAlive(std::move(done)));
    };
}

} // namespace tonewell
