#include "controller/PluginController.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "controller/ControllerHelpers.h"
#include "engine/graph/GraphEdits.h"
#include "controller/graph/HostedPluginNodeKeys.h"
#include "controller/presets/PresetDocumentJson.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"
#include "engine/SignalGraphExecutor.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Hosted plug-ins: what a running plug-in node reports about itself (its state text after
// every change, its identity after a load) goes into the preset it belongs to, and the
// live state is read back into the working copy before anything stores the preset.

namespace {

constexpr const char* kPluginStateKey = "pluginStateBase64";
constexpr const char* kPluginStateLengthKey = "pluginStateBase64Length";
constexpr const char* kHostedPluginTypeId = "plugin_host";

// Writes the value (an empty one removes the key); true when the config changed.
bool WriteConfigValue(GraphNode& node, const std::string& key, const std::string& value) {
    auto it = node.config.find(key);
    if (value.empty()) {
        if (it == node.config.end()) return false;
        node.config.erase(it);
        return true;
    }
    if (it != node.config.end() && it->second == value) return false;
    node.config[key] = value;
    return true;
}

// The scene a stored document plays: the one whose graph is the document's graph, else
// the first scene that has the node.
PresetScene* SceneOfDocumentGraph(PresetDocument& preset, const std::string& nodeId) {
    for (PresetScene& scene : preset.scenes)
        if (scene.graph == preset.graph) return &scene;
    for (PresetScene& scene : preset.scenes)
        if (FindGraphNode(scene.graph, nodeId) != nullptr) return &scene;
    return nullptr;
}

// One node's entry of a state description: "id:length", entries joined by ",".
void AppendNodeStateDescription(std::string& text, const std::string& nodeId, std::size_t length) {
    text += (text.empty() ? "" : ",") + nodeId + ":" + std::to_string(length);
}

// The scene label the capture logs name: the scene id, "<graph>" for the preset's graph.
std::string SceneLabelForLog(const std::string& label) { return label.empty() ? std::string("<graph>") : label; }

} // namespace

std::string DescribeHostedPluginNodes(const PresetDocument& preset) {
    std::string text;
    for (const GraphNode& node : preset.graph.nodes)
        if (IsHostedPluginNode(node)) AppendNodeStateDescription(text, node.id, NodeConfigValue(node, kPluginStateKey).size());
    return text.empty() ? std::string("no hosted plugin nodes") : text;
}

bool PluginController::IsHostedPluginNodeType(const std::string& type) {
    // By the registered type's own ids, so every name a preset may store for it counts.
    const std::optional<EffectTypeDescriptor> descriptor = EffectRegistry::Instance().FindDescriptor(type);
    return descriptor && std::find(descriptor->typeIds.begin(), descriptor->typeIds.end(), kHostedPluginTypeId) !=
                             descriptor->typeIds.end();
}

bool PluginController::IsHostedPluginProcessor(const EffectProcessor* processor) {
    // Other node kinds host foreign code too (custom effects); only the plug-in node
    // keeps a plug-in state.
    return processor != nullptr && processor->HostsExternalCode() && processor->GetTypeId() == kHostedPluginTypeId;
}

std::vector<std::string> PluginController::LiveHostedPluginNodeIds(const std::string& presetId) {
    // Every load asks.
    return ReadMixerList([&] {
        std::vector<std::string> ids;
        const PresetInstance* instance = mixer_->instanceList.FindLive(presetId);
        if (instance == nullptr) return ids;
        for (const GraphNode& node : instance->executor.graph.nodes)
            if (IsHostedPluginProcessor(instance->executor.GetNodeProcessor(node.id))) ids.push_back(node.id);
        return ids;
    });
}

void PluginController::AttachRuntimeConfigCallbacks(const std::string& presetId, PresetInstance& instance) {
    std::weak_ptr<const bool> alive = liveness_;
    for (const GraphNode& node : instance.executor.graph.nodes) {
        EffectProcessor* processor = instance.executor.GetNodeProcessor(node.id);
        if (processor == nullptr) continue;
        const std::string nodeId = node.id;
        // Reports come while the controller may be inside a change of its own (a node that
        // closes its editor publishes at once, also under the controller mutex or while the
        // mixer frees it): they are written from the message thread's queue, afterwards.
        processor->SetRuntimeConfigCallback([this, alive, presetId, nodeId](const std::string& key,
                                                                           const std::string& value) {
            if (alive.expired()) return;
            host_.PostToMessageThread([this, alive, presetId, nodeId, key, value] {
                if (!alive.expired()) OnNodeRuntimeConfigChanged(presetId, nodeId, key, value);
            });
        });
        // A node that loaded its plug-in while it was built reported its identity before it
        // had a callback: the identity is passed on as if reported now.
        if (!IsHostedPluginProcessor(processor)) continue;
        for (const char* key :
             {"pluginFormat", "pluginIdentifier", "pluginName", "pluginManufacturer", "pluginStableId"}) {
            std::string value = processor->GetConfig(key);
            if (value.empty()) continue;
            host_.PostToMessageThread([this, alive, presetId, nodeId, key = std::string(key), value = std::move(value)] {
                if (!alive.expired()) OnNodeRuntimeConfigChanged(presetId, nodeId, key, value);
            });
        }
    }
}

std::string PluginController::CaptureHostedPluginState(const std::string& presetId, const std::string& nodeId,
                                                       const std::string& key) {
    EffectProcessor* hosted = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const PresetInstance* instance = mixer_->instanceList.FindLive(presetId);
        if (instance == nullptr) return {};
        EffectProcessor* processor = instance->executor.GetNodeProcessor(nodeId);
        if (!IsHostedPluginProcessor(processor)) {
            const GraphNode* node = FindGraphNode(instance->executor.graph, nodeId);
            if (node == nullptr) return {};
            auto it = node->config.find(key);
            return it != node->config.end() ? it->second : std::string();
        }
        hosted = processor;
    }
    // The capture runs on the message thread and may wait for it: never under the mutex
    // the message thread takes. Instances are freed only on this thread, so it lives on.
    return CallHostedPlugin([&] { return hosted->GetConfig(key); });
}

namespace {
bool StoreCapturedPluginState(GraphNode& node, const std::string& captured) {
    auto it = node.config.find(kPluginStateKey);
    const bool changed = it == node.config.end() || it->second != captured || node.config.count(kPluginStateLengthKey) != 0;
    node.config[kPluginStateKey] = captured;
    node.config.erase(kPluginStateLengthKey);
    return changed;
}
} // namespace

bool PluginController::CaptureHostedPluginStates(PresetDocument& preset, const std::string& presetId) {
    const std::vector<std::string> hosted = LiveHostedPluginNodeIds(presetId);
    bool changed = false;
    if (hosted.empty()) return changed;
    PresetScene* scene = presetId == activePresetId_ ? preset.FindScene(GetActiveSceneId()) : nullptr;
    for (const std::string& nodeId : hosted) {
        GraphNode* node = FindGraphNode(preset.graph, nodeId);
        if (node == nullptr) continue;
        const std::string captured = CaptureHostedPluginState(presetId, nodeId, kPluginStateKey);
        if (captured.empty()) continue;
        // Found before the graph changes: a scene is recognised by being the graph.
        PresetScene* target = scene != nullptr ? scene : SceneOfDocumentGraph(preset, nodeId);
        changed = StoreCapturedPluginState(*node, captured) || changed;
        if (target == nullptr) continue;
        if (GraphNode* copy = FindGraphNode(target->graph, nodeId)) changed = StoreCapturedPluginState(*copy, captured) || changed;
    }
    return changed;
}

void PluginController::CaptureHostedStatesIntoPreset(PresetDocument& preset, const std::string& presetId,
                                                    const SignalGraph* liveGraph) {
    const std::string activeSceneId = GetActiveSceneId();
    CaptureHostedStatesOfGraph(preset.graph, std::string(), activeSceneId, preset.id, presetId, liveGraph);
    for (PresetScene& scene : preset.scenes)
        CaptureHostedStatesOfGraph(scene.graph, scene.id, activeSceneId, preset.id, presetId, liveGraph);
}

void PluginController::CaptureHostedStatesOfGraph(SignalGraph& graph, const std::string& sceneLabel,
                                                  const std::string& activeSceneId, const std::string& documentId,
                                                  const std::string& presetId, const SignalGraph* liveGraph) {
    // Only the playing graph has running nodes; the others keep what was stored for them.
    const bool live = sceneLabel.empty() || sceneLabel == activeSceneId;
    const SignalGraph* stored = nullptr;
    if (workingCopy_) {
        if (sceneLabel.empty()) stored = &workingCopy_->graph;
        else if (const PresetScene* scene = workingCopy_->FindScene(sceneLabel)) stored = &scene->graph;
    }
    for (GraphNode& node : graph.nodes) {
        if (!IsHostedPluginNode(node)) continue;
        node.config.erase(kPluginStateLengthKey);
        std::string value;
        const char* source = "runtime";
        bool runtime = live;
        if (runtime && liveGraph != nullptr) {
            // A node the running graph has for another plug-in must not take that one's state.
            const GraphNode* running = FindGraphNode(*liveGraph, node.id);
            runtime = running != nullptr && HostedPluginResourceKey(*running) == HostedPluginResourceKey(node);
        }
        if (runtime) {
            if (!presetId.empty()) value = CaptureHostedPluginState(presetId, node.id, kPluginStateKey);
            if (value.empty() && !activePresetId_.empty() && activePresetId_ != presetId)
                value = CaptureHostedPluginState(activePresetId_, node.id, kPluginStateKey);
        }
        if (value.empty() && stored != nullptr) {
            source = "stored";
            if (const GraphNode* kept = FindGraphNode(*stored, node.id); kept != nullptr && SameHostedPluginIdentity(*kept, node))
                value = NodeConfigValue(*kept, kPluginStateKey);
        }
        if (value.empty()) {
            source = "payload";
            value = NodeConfigValue(node, kPluginStateKey);
        }
        if (value.empty()) {
            node.config.erase(kPluginStateKey);
            Log("Hosted plugin state capture unavailable for node " + node.id + ", scene=" + SceneLabelForLog(sceneLabel) +
                " while saving preset " + documentId);
            continue;
        }
        node.config[kPluginStateKey] = value;
        Log("Hosted plugin runtime state selected presetId=" + (presetId.empty() ? std::string("<none>") : presetId) +
            ", scene=" + SceneLabelForLog(sceneLabel) + ", live=" + (live ? "true" : "false") + ", nodeId=" + node.id +
            ", source=" + source + ", length=" + std::to_string(value.size()) + ", hash=" + HashToHexId(value));
    }
}

void PluginController::RestoreStandaloneHostedPluginState(const std::string& text) {
    if (!workingCopy_ || activePresetId_.empty()) return;
    try {
        const json doc = json::parse(text);
        if (!doc.is_object()) return;
        auto presetIt = doc.find("preset");
        if (presetIt == doc.end() || !presetIt->is_object()) return;
        const std::string presetId = doc.value("presetId", std::string());
        if (presetId.empty() || presetId != activePresetId_) return;
        std::optional<PresetDocument> saved = ReadPresetObject(*presetIt);
        if (!saved) return;
        saved->EnsureScenes();
        workingCopy_->EnsureScenes();
        int restored = 0;
        auto restore = [&restored](SignalGraph& target, const SignalGraph& source) {
            for (GraphNode& node : target.nodes) {
                if (!IsHostedPluginNode(node)) continue;
                const GraphNode* from = FindGraphNode(source, node.id);
                if (from == nullptr) continue;
                const std::string value = NodeConfigValue(*from, kPluginStateKey);
                // State of another plug-in would be handed to the wrong one.
                if (value.empty() || value == NodeConfigValue(node, kPluginStateKey) || !SameHostedPluginIdentity(node, *from))
                    continue;
                node.config[kPluginStateKey] = value;
                node.config.erase(kPluginStateLengthKey);
                ++restored;
            }
        };
        restore(workingCopy_->graph, saved->graph);
        for (PresetScene& scene : workingCopy_->scenes)
            if (const PresetScene* from = saved->FindScene(scene.id)) restore(scene.graph, from->graph);
        if (restored == 0) return;
        Log("Standalone session restored hosted plugin state presetId=" + activePresetId_ +
            ", nodes=" + std::to_string(restored) + ", state=" + DescribeHostedPluginNodes(*workingCopy_));
        PushWorkingCopyToEngine();
        pendingStateBroadcast_ = true;
    } catch (const std::exception&) {
        // A document that does not read restores nothing.
    }
}

void PluginController::FoldHostedPluginLiveStateIntoWorkingCopy() {
    if (!workingCopy_ || activePresetId_.empty()) return;
    const std::string presetId = activePresetId_;
    const std::vector<std::string> hosted = LiveHostedPluginNodeIds(presetId);
    if (hosted.empty()) return;
    std::string folded;
    for (const std::string& nodeId : hosted) {
        const std::string captured = CaptureHostedPluginState(presetId, nodeId, kPluginStateKey);
        if (captured.empty() || !workingCopy_) continue;
        bool changed = false;
        auto fold = [&](SignalGraph& graph) {
            GraphNode* node = FindGraphNode(graph, nodeId);
            if (node == nullptr) return;
            auto it = node->config.find(kPluginStateKey);
            if (it != node->config.end() && it->second == captured) return;
            node->config[kPluginStateKey] = captured;
            node->config.erase(kPluginStateLengthKey);
            changed = true;
        };
        fold(workingCopy_->graph);
        if (PresetScene* scene = workingCopy_->FindScene(GetActiveSceneId())) fold(scene->graph);
        if (changed) AppendNodeStateDescription(folded, nodeId, captured.size());
    }
    if (folded.empty()) return;
    RefreshWorkingCopyJson();
    Log("Hosted plugin live state folded into working copy presetId=" + presetId + ", state=" + folded);
    MarkHostStateDirty();
}

void PluginController::OnNodeRuntimeConfigChanged(const std::string& presetId, const std::string& nodeId,
                                                  const std::string& key, const std::string& value) {
    if (presetId.empty() || nodeId.empty() || key.empty()) return;

    if (!workingCopy_ || presetId != activePresetId_) {
        // Another preset of the mixer: its kept document takes the value, so that a later
        // save or switch to it finds the plug-in as the player left it.
        auto kept = activePresetDocuments_.find(presetId);
        if (kept == activePresetDocuments_.end() || kept->second.empty()) return;
        std::optional<PresetDocument> document = PresetDocumentFromJson(kept->second);
        if (!document) return;
        bool changed = false;
        PresetScene* scene = SceneOfDocumentGraph(*document, nodeId);
        if (GraphNode* node = FindGraphNode(document->graph, nodeId)) changed |= WriteConfigValue(*node, key, value);
        if (scene != nullptr)
            if (GraphNode* node = FindGraphNode(scene->graph, nodeId)) changed |= WriteConfigValue(*node, key, value);
        if (!changed) return;
        kept->second = PresetDocumentToJson(*document);
        MarkHostStateDirty();
        return;
    }

    workingCopy_->EnsureScenes();
    bool changed = false;
    if (GraphNode* node = FindGraphNode(workingCopy_->graph, nodeId)) changed |= WriteConfigValue(*node, key, value);
    if (PresetScene* scene = workingCopy_->FindScene(GetActiveSceneId()))
        if (GraphNode* node = FindGraphNode(scene->graph, nodeId)) changed |= WriteConfigValue(*node, key, value);
    if (!changed) return;
    // The library record of the node's plug-in learns what the plug-in said it is.
    GraphNode* written = FindGraphNode(workingCopy_->graph, nodeId);
    if (written == nullptr)
        if (PresetScene* scene = workingCopy_->FindScene(GetActiveSceneId())) written = FindGraphNode(scene->graph, nodeId);
    if (written != nullptr) SyncHostedPluginIdentityToLibrary(*written, key, value);
    RefreshWorkingCopyJson();
    MarkHostStateDirty();
    if (key == kPluginStateKey) {
        SendToUI(ToCompactJson(json{{"type", "signalPathNodeConfigUpdated"},
                                    {"presetId", presetId},
                                    {"nodeId", nodeId},
                                    {"key", key},
                                    {"captured", true},
                                    {"valueLength", value.size()},
                                    {"persist", true},
                                    {"dirty", true},
                                    {"silent", true}}));
    } else if (IsHostedPluginIdentityKey(key)) {
        // The node's name is drawn from its config: the page learns it with the next state.
        pendingStateRefresh_ = true;
    }
}

} // namespace tonewell
