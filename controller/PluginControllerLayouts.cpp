#include "controller/PluginController.h"

#include <exception>

#include "controller/layouts/LayoutRequests.h"

namespace tonewell {

// ---------------------------------------------------------------------------------------
// Effect layouts

void PluginController::FillLayoutRequestContext(LayoutRequestContext& c) {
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

void PluginController::LoadEffectLayoutLibrary() {
    // At start-up and when the page gets ready nobody above would catch a damaged index
    // or an unreadable factory folder; the page then gets no library and the log says why.
    try {
        if (layoutRequests_ != nullptr) SendEffectLayoutLibrary(*layoutRequests_);
    } catch (const std::exception& e) {
        Log(std::string("The effect layout library could not be loaded: ") + e.what());
    }
}

} // namespace tonewell
