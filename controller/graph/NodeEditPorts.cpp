// Fills the node-edit requests' ports: the edit frame, the working copy and the edited
// preset, the live parameter, switch and config writes into the running instance (a
// plug-in node's config outside the mutex), deferred rebuilds, custom effect refreshes
// and the blend node's config commit.

#include "controller/PluginController.h"

#include "controller/blends/BlendLibrary.h"
#include "controller/graph/NodeEditRequests.h"

namespace tonewell {

void PluginController::FillNodeEditPorts(NodeEditRequestContext& c) {
    c.frame = MakeGraphEditFrame();
    c.workingCopy = [this]() -> PresetDocument* { return workingCopy_ ? &*workingCopy_ : nullptr; };
    c.activePresetId = [this] { return activePresetId_; };
    c.defaultPresetId = [this] { return DefaultEditPresetId(); };
    c.setLiveParameter = [this](const std::string& preset, const std::string& node, const std::string& key,
                                double value) {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->SetInstanceNodeParameter(preset, node, key, value);
    };
    c.setLiveParameters = [this](const std::string& preset, const std::string& node,
                                 const std::vector<std::pair<std::string, double>>& values) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, value] : values) mixer_->SetInstanceNodeParameter(preset, node, key, value);
    };
    c.setLiveEnabled = [this](const std::string& preset, const std::string& node, bool enabled) {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->SetInstanceNodeEnabled(preset, node, enabled);
    };
    // A plug-in node runs the plug-in's own code for a config (its editor, its state): the
    // audio thread would play silence for as long as that took under the mutex.
    c.setLiveConfig = [this](const std::string& preset, const std::string& node, const std::string& key,
                             const std::string& value) -> std::string {
        EffectProcessor* hosted = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            EffectProcessor* running = mixer_->FindInstanceNodeProcessor(preset, node);
            if (!IsHostedPluginProcessor(running)) {
                mixer_->SetInstanceNodeConfig(preset, node, key, value);
                return running != nullptr ? running->ConfigRefusal() : std::string();
            }
            hosted = mixer_->StoreInstanceNodeConfig(preset, node, key, value);
        }
        if (hosted == nullptr) return {};
        // Instances are replaced and freed only on this thread.
        CallHostedPlugin([&] { hosted->SetConfig(key, value); });
        return {};
    };
    c.liveConfig = [this](const std::string& preset, const std::string& node, const std::string& key) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!IsHostedPluginProcessor(mixer_->FindInstanceNodeProcessor(preset, node)))
                return mixer_->GetInstanceNodeConfig(preset, node, key);
        }
        return CaptureHostedPluginState(preset, node, key);
    };
    c.runPendingGraphRebuilds = [this] { RunPendingGraphRebuilds(); };
    c.refreshCustomEffectNode = [this](GraphNode& node) { RefreshCustomEffectNode(node); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    // "No blend" on a blend node lets its captures go: it passes the sound through, as its
    // pedal then says, and the node is an amp node with no model again.
    c.configWritten = [](GraphNode& node, const std::string& key) {
        if (key == "blendId") ForgetUnpickedBlend(node);
    };
    // A blend node given another blend plays its models at once.
    c.configCommitted = [this](const GraphNode& node, const std::string& key) {
        if (key != "blendId" || node.type != kBlendAmpTypeId) return;
        PushWorkingCopyToEngine();
        pendingStateBroadcast_ = true;
    };
    // A blend that would play nothing is refused before anything changes: the pedal keeps
    // the blend it plays.
    c.refuseConfig = [this](const GraphNode& node, const std::string& key, const std::string& value) {
        if (key != "blendId" || node.type != kBlendAmpTypeId) return false;
        GraphNode picked = node;
        picked.config[key] = value;
        const std::optional<std::string> refusal = BlendPickRefusal(picked);
        if (refusal) PostError("The blend was not taken", *refusal);
        return refusal.has_value();
    };
}

} // namespace tonewell
