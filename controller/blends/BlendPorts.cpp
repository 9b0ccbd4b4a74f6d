// Fills the blend requests' ports: the blend library and its saving and merging, the
// presets a blend change rebuilds or that use a blend, the state broadcast, archive files
// and the page.

#include "controller/PluginController.h"

#include "controller/blends/BlendRequests.h"

namespace tonewell {

void PluginController::FillBlendPorts(BlendRequestContext& c) {
    c.state = [this]() -> BlendLibraryState& { return blends_; };
    c.saveLibrary = [this] { SaveBlendLibrary(); };
    c.mergeLibrary = [this] { ParseBlendLibrary(); };
    c.refreshPresetsUsingBlend = [this](const std::string& id) { RefreshPresetsUsingBlend(id); };
    c.findPresetUsingBlend = [this](const std::string& id) { return FindPresetUsingBlend(id); };
    c.broadcastFullState = [this] { BroadcastFullState(true); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.saveFileAsync = [this](const std::string& suggested, std::function<void(const BrowseFileResult&)> done) {
        SaveArchiveFileAsync("Save Blend Archive", suggested, std::move(done));
    };
    c.writeFile = [this](const std::filesystem::path& path, const ByteBuffer& bytes) {
        return documents_->WriteFileOrReport(path, bytes);
    };
    c.log = [this](const std::string& line) { Log(line); };
}

} // namespace tonewell
