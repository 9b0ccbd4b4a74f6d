// Fills the custom effect requests' ports (entries and nodes): the library and its
// saving, the clock, effect aliases and the custom effects switch, the resource library,
// archive files, the edit frame and the custom effect node refresh.

#include "controller/PluginController.h"

#include "controller/customeffects/CustomEffectRequests.h"
#include "custom/wasm/WasmEffect.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/FileUtilities.h"

namespace tonewell {

void PluginController::FillCustomEffectPorts(CustomEffectRequestContext& c) {
    c.library = [this]() -> CustomEffectLibrary& { return customEffects_; };
    c.saveLibrary = [this] { SaveCustomEffectLibrary(); };
    c.broadcastFullState = [this] { BroadcastFullState(true); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.log = [this](const std::string& line) { Log(line); };
    c.nowTimestamp = [] { return FormatLocalTimestamp(); };
    c.resolveEffectAlias = [](const std::string& type) { return EffectRegistry::Instance().ResolveAlias(type); };
    c.customEffectsEnabled = [] { return AreCustomEffectsEnabled(); };
    c.resources = [this]() -> ResourceLibraryService& { return Resources(); };
    c.saveFileAsync = [this](const std::string& title, const std::string& suggested,
                             std::function<void(const BrowseFileResult&)> done) {
        SaveArchiveFileAsync(title, suggested, std::move(done));
    };
    c.writeFile = [this](const std::filesystem::path& path, const ByteBuffer& bytes) {
        return documents_->WriteFileOrReport(path, bytes);
    };
    c.frame = MakeGraphEditFrame();
    c.refreshCustomEffectNode = [this](GraphNode& node) { RefreshCustomEffectNode(node); };
}

} // namespace tonewell
