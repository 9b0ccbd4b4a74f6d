#include "controller/PluginController.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/ControllerHelpers.h"
#include "controller/Slug.h"
#include "engine/graph/GraphEdits.h"
#include "controller/graph/HostedPluginNodeKeys.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Hosted plug-ins and the library: a node names its plug-in by a "plugin" resource and by
// what the running plug-in reported about itself. The two are kept in step here: a preset
// whose record went missing finds it again by identity, a reported identity goes into the
// record, and a plug-in that fails to load is taken off the node and out of the library.

namespace {

constexpr const char* kPluginResourceType = "plugin";

template <typename Node>
auto* FirstPluginResourceWithId(Node& node) {
    for (auto& ref : node.resources)
        if (ref.resourceType == kPluginResourceType && !ref.resourceId.empty()) return &ref;
    return static_cast<decltype(&node.resources.front())>(nullptr);
}

// What matching compares of a plug-in, each side normalised.
struct PluginIdentity {
    std::string stableId;
    std::string identifier;
    std::string name;
    std::string manufacturer;
};

bool IsCandidate(const PluginIdentity& node, const PluginIdentity& record) {
    if (!node.stableId.empty() && node.stableId == record.stableId) return true;
    if (!node.identifier.empty() && node.identifier == record.identifier) return true;
    if (node.name.empty() || node.name != record.name) return false;
    // A name alone is enough unless both sides name a maker and they differ.
    return node.manufacturer.empty() || record.manufacturer.empty() || node.manufacturer == record.manufacturer;
}

} // namespace

void PluginController::RemapHostedPluginResources(PresetDocument& preset) {
    RemapHostedPluginNodeResources(preset.graph);
    for (PresetScene& scene : preset.scenes) RemapHostedPluginNodeResources(scene.graph);
}

void PluginController::RemapHostedPluginNodeResources(SignalGraph& graph) {
    const std::vector<ResourceRecord> records = resourceLibrary_.ListByType(kPluginResourceType);
    if (records.empty()) return;
    for (GraphNode& node : graph.nodes) {
        if (!IsHostedPluginNode(node)) continue;
        ResourceRef* ref = FirstPluginResourceWithId(node);
        if (ref == nullptr || resourceLibrary_.Find(kPluginResourceType, ref->resourceId)) continue;
        const PluginIdentity wanted{Slugify(NodeConfigValue(node, "pluginStableId")),
                                    Slugify(NodeConfigValue(node, "pluginIdentifier")),
                                    Slugify(NodeConfigValue(node, "pluginName")),
                                    Slugify(NodeConfigValue(node, "pluginManufacturer"))};
        if (wanted.stableId.empty() && wanted.identifier.empty() && wanted.name.empty()) continue;
        const std::string format = Slugify(NodeConfigValue(node, "pluginFormat"));

        std::vector<const ResourceRecord*> candidates;
        for (const ResourceRecord& record : records) {
            const bool hasName = record.metadata.contains("pluginName");
            const PluginIdentity offered{Slugify(RecordMetadataValue(record, "pluginStableId")),
                                         Slugify(RecordMetadataValue(record, "pluginIdentifier")),
                                         Slugify(hasName ? RecordMetadataValue(record, "pluginName") : record.name),
                                         Slugify(RecordMetadataValue(record, "pluginManufacturer"))};
            if (IsCandidate(wanted, offered)) candidates.push_back(&record);
        }
        // Only a choice that is certain: several records are told apart by the format alone.
        const ResourceRecord* chosen = nullptr;
        if (candidates.size() == 1) {
            chosen = candidates.front();
        } else if (candidates.size() > 1 && !format.empty()) {
            for (const ResourceRecord* record : candidates) {
                if (!record->metadata.contains("pluginFormat")) continue;
                if (Slugify(RecordMetadataValue(*record, "pluginFormat")) == format) {
                    chosen = record;
                    break;
                }
            }
        }
        if (chosen == nullptr) continue;
        Log("Hosted plugin resource remapped nodeId=" + node.id + ", missingId=" + ref->resourceId +
            ", resolvedId=" + chosen->id);
        ref->resourceId = chosen->id;
        ref->filePath.clear();
    }
}

void PluginController::SyncHostedPluginIdentityToLibrary(const GraphNode& node, const std::string& key,
                                                         const std::string& value) {
    if (!IsHostedPluginNode(node) || !IsHostedPluginIdentityKey(key)) return;
    const ResourceRef* ref = FirstPluginResourceWithId(node);
    if (ref == nullptr) return;
    std::optional<ResourceRecord> record = resourceLibrary_.Find(kPluginResourceType, ref->resourceId);
    if (!record) return;
    auto it = record->metadata.find(key);
    if (value.empty()) {
        if (it == record->metadata.end()) return;
        record->metadata.erase(it);
    } else {
        if (it != record->metadata.end() && it->second == value) return;
        record->metadata[key] = value;
    }
    // The record found may carry another id than the reference (a prefixed one): it is
    // replaced under its own.
    resourceLibrary_.Replace(record->type, record->id, *record);
    resourceLibrary_.PutToStore(GetJsonStore(), *record, resourceService_->ResourcesFolder());
}

bool PluginController::SetNodePrimaryResource(const std::string& nodeId, const ResourceRef& reference, bool push) {
    auto find = [this, &nodeId]() -> GraphNode* {
        SignalGraph* graph = GetEditableGraph();
        return graph != nullptr ? FindGraphNode(*graph, nodeId) : nullptr;
    };
    if (find() == nullptr) return false;
    FoldHostedPluginLiveStateIntoWorkingCopy();
    GraphNode* node = find();
    if (node == nullptr) return false;
    const std::string previousKey = HostedPluginResourceKey(*node);
    if (node->resources.empty()) node->resources.push_back(reference);
    else node->resources[0] = reference;
    if (DropStaleHostedPluginState(*node, previousKey)) Log(DroppedStaleHostedPluginStateLogLine(nodeId));
    if (push && workingCopy_) {
        PushWorkingCopyToEngine();
        pendingStateRefresh_ = true;
    }
    return true;
}

bool PluginController::ReportHostedPluginResourceLoadFailure(const std::string& nodeId, const ResourceRef& reference,
                                                             int resourceIndex) {
    if (nodeId.empty() || reference.resourceType != kPluginResourceType || !workingCopy_) return false;
    const std::string presetId = !activePresetId_.empty() ? activePresetId_ : workingCopy_->id;
    if (presetId.empty()) return false;
    std::string error;
    std::string code;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        EffectProcessor* processor = mixer_->FindInstanceNodeProcessor(presetId, nodeId);
        if (processor == nullptr) return false;
        if (IsHostedPluginProcessor(processor)) {
            // The plug-in node may wait for the message thread inside its config reads;
            // the instance lives on since only this thread frees it.
            lock.unlock();
        }
        error = processor->GetConfig("lastError");
        code = processor->GetConfig("lastErrorCode");
    }
    if (error.empty()) return false;
    json message = {{"type", "hostedPluginResourceLoadFailed"},
                    {"nodeId", nodeId},
                    {"resourceType", kPluginResourceType},
                    {"message", error}};
    if (!code.empty()) message["errorCode"] = code;
    if (resourceIndex >= 0) message["resourceIndex"] = resourceIndex;
    if (!reference.resourceId.empty()) message["resourceId"] = reference.resourceId;
    if (!reference.filePath.empty()) {
        message["filePath"] = PathToSlashedUtf8(reference.filePath);
    } else if (std::optional<std::filesystem::path> resolved = resourceLibrary_.ResolveFilePath(reference)) {
        if (!resolved->empty()) message["filePath"] = PathToSlashedUtf8(*resolved);
    }
    // The effect's text may quote a file name that is not UTF-8.
    SendToUI(CompactJsonLenient(message));
    return true;
}

void PluginController::ReportHostedPluginResourceLoadCompleted(const std::string& nodeId,
                                                               const ResourceRef& reference, int resourceIndex) {
    if (nodeId.empty() || reference.resourceType != kPluginResourceType) return;
    json message = {{"type", "hostedPluginResourceLoadCompleted"}, {"nodeId", nodeId}, {"resourceType", kPluginResourceType}};
    if (resourceIndex >= 0) message["resourceIndex"] = resourceIndex;
    if (!reference.resourceId.empty()) message["resourceId"] = reference.resourceId;
    SendToUI(CompactJsonLenient(message));
}

void PluginController::DropFailedHostedPluginResource(const std::string& nodeId, const ResourceRef& reference,
                                                      int resourceIndex) {
    if (nodeId.empty() || reference.resourceType != kPluginResourceType) return;
    if (!reference.resourceId.empty())
        if (std::optional<ResourceRecord> record = resourceLibrary_.Find(kPluginResourceType, reference.resourceId)) {
            // A file the user added goes for good; a record that came with the program or an
            // archive stays in the store and is back with the next start.
            resourceLibrary_.Remove(record->type, record->id);
            if (RecordMetadataValue(*record, "provider") == "local")
                resourceLibrary_.RemoveFromStore(GetJsonStore(), record->type, record->id);
        }
    SignalGraph* graph = GetEditableGraph();
    GraphNode* node = graph != nullptr ? FindGraphNode(*graph, nodeId) : nullptr;
    if (node == nullptr) return;
    ResourceRef empty;
    empty.resourceType = kPluginResourceType;
    if (resourceIndex < 0) {
        for (ResourceRef& ref : node->resources)
            if (ref.resourceType == kPluginResourceType) {
                ref = empty;
                break;
            }
    } else if (static_cast<std::size_t>(resourceIndex) < node->resources.size()) {
        node->resources[static_cast<std::size_t>(resourceIndex)] = empty;
    }
    if (IsCompositeEditMode()) {
        SendCompositeEditState();
        return;
    }
    if (!workingCopy_) return;
    CommitActiveSceneGraph();
    PushWorkingCopyToEngine();
    pendingStateBroadcast_ = true;
}

void PluginController::OpenPluginEditorAfterLoad::operator()(const std::string& nodeId,
                                                            const ResourceRef& reference) const {
    if (!open || reference.resourceType != kPluginResourceType) return;
    // Through the config request, on the live node only: a window is not part of the preset.
    controller.Registry().TryDispatch(
        "updateSignalPathNodeConfig",
        json{{"nodeId", nodeId}, {"key", "showPluginEditor"}, {"value", "1"}, {"persist", false}});
}

} // namespace tonewell
