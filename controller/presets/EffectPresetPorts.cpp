// Fills the effect preset requests' ports: the node edits' frame, the user document and
// the factory table, the live preset and its parameter writes, deferred rebuilds, custom
// effect refreshes and the state broadcast.

#include "controller/PluginController.h"

#include "controller/presets/EffectPresetRequests.h"
#include "controller/presets/EffectPresets.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillEffectPresetPorts(EffectPresetRequestContext& c) {
    c.frame = MakeGraphEditFrame();
    c.loadDocument = [this] { return documents_->LoadUIStorageDocument(kEffectPresetsDocument, json()); };
    c.saveDocument = [this](const json& d) {
        const bool saved = documents_->SaveUIStorageDocument(kEffectPresetsDocument, d);
        InvalidateResourceUsageDiskIndex();
        return saved;
    };
    c.factoryPresets = [this]() -> const json& { return factoryArchives_.effectPresets; };
    c.factoryArchiveLoadingEnabled = [this] { return IsFactoryArchiveLoadingEnabled(); };
    c.livePresetId = [this] { return DefaultEditPresetId(); };
    c.setLiveParameters = [this](const std::string& preset, const std::string& node,
                                 const EffectParameterAssignments& values) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, value] : values) mixer_->SetInstanceNodeParameter(preset, node, key, value);
    };
    c.runPendingGraphRebuilds = [this] { RunPendingGraphRebuilds(); };
    c.refreshCustomEffectNode = [this](GraphNode& node) { RefreshCustomEffectNode(node); };
    c.requestFullState = [this] { pendingStateBroadcast_ = true; };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
}

} // namespace tonewell
