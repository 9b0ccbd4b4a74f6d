#include "controller/PluginController.h"

#include "controller/customeffects/CustomEffectRequests.h"
#include "controller/graph/GraphRequestContexts.h"
#include "custom/wasm/WasmEffect.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/FileUtilities.h"
#include "storage/JsonStore.h"

namespace tonewell {

// ---------------------------------------------------------------------------------------
// Custom effect entries

void PluginController::LoadCustomEffectLibrary() { customEffects_.LoadFromStore(GetJsonStore()); }

void PluginController::SaveCustomEffectLibrary() {
    // The library in memory keeps the change either way; other instances are told in any
    // case, as they would find the store unchanged and keep theirs.
    if (!customEffects_.SaveToStore(GetJsonStore())) Log("Failed to save the custom effect library");
    TouchSharedSyncState({"customEffects"});
}

void PluginController::FillCustomEffectRequestContext(CustomEffectRequestContext& c) {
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
    c.frame = graphContexts_->nodes.frame;
    c.refreshCustomEffectNode = [this](GraphNode& node) { RefreshCustomEffectNode(node); };
}

} // namespace tonewell
