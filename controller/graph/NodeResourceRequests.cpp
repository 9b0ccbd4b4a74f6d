#include "controller/graph/NodeResourceRequests.h"

#include <exception>
#include <optional>

#include "engine/graph/GraphEdits.h"
#include "controller/graph/GraphRequestFields.h"
#include "controller/graph/HostedPluginNodeKeys.h"
#include "effects/neural/models/NamModelMetadata.h"
#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kCompositePrefix = "composite:";

bool IsResourceAssigned(const ResourceRef& r) {
    return (!r.resourceType.empty() && !r.resourceId.empty()) || !r.filePath.empty() || !r.embeddedId.empty();
}

// Only a JSON number counts; anything else leaves the value unset.
std::optional<double> NumberIfNumber(const json& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

int IndexMember(const json& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end()) return -1;
    const std::int64_t value = it->get<std::int64_t>();
    if (value < -1) return -1;
    return value > kMaxNodeResourceIndex ? kMaxNodeResourceIndex + 1 : static_cast<int>(value);
}

struct UpdateRequest {
    std::string nodeId;
    bool openEditor = false;
    int index = -1;
    std::string exposedId;
    ResourceRef ref;
};

UpdateRequest ReadUpdate(const json& m) {
    UpdateRequest u;
    u.nodeId = RequestText(m, "nodeId");
    u.openEditor = m.value("openPluginEditorAfterLoad", false);
    u.index = IndexMember(m, "resourceIndex");
    u.exposedId = RequestText(m, "exposedResourceId");
    u.ref.resourceType = RequestTextIfString(m, "resourceType");
    u.ref.resourceId = RequestText(m, "resourceId");
    u.ref.filePath = PathFromUtf8(RequestTextIfString(m, "filePath"));
    u.ref.embeddedId = RequestTextIfString(m, "embeddedId");
    u.ref.parameterId = RequestTextIfString(m, "parameterId");
    u.ref.parameterValue = NumberIfNumber(m, "parameterValue");
    return u;
}

// A composite node's exposed slot fills in what the request left out.
void FillFromExposedResource(NodeResourceRequestContext& c, const GraphNode& node, const std::string& exposedId,
                             ResourceRef& ref) {
    const std::string prefix = kCompositePrefix;
    if (node.type.size() < prefix.size() || node.type.compare(0, prefix.size(), prefix) != 0 || !c.findComposite) return;
    const CompositeEffectDefinition* definition = c.findComposite(node.type.substr(prefix.size()));
    if (definition == nullptr) return;
    for (const CompositeExposedResource& exposed : definition->exposedResources) {
        if (exposed.resourceId != exposedId) continue;
        if (ref.resourceType.empty()) ref.resourceType = exposed.resourceType;
        if (ref.parameterId.empty() && !exposed.parameterId.empty()) ref.parameterId = exposed.parameterId;
        if (!ref.parameterValue && exposed.parameterValue) ref.parameterValue = exposed.parameterValue;
        return;
    }
}

void Refresh(NodeResourceRequestContext& c, GraphNode& node) {
    if (c.refreshCustomEffectNode) c.refreshCustomEffectNode(node);
}

void CalibrateIfNeural(NodeResourceRequestContext& c, const std::string& nodeId) {
    PresetDocument* preset = c.workingCopy();
    if (preset == nullptr) return;
    const GraphNode* node = FindGraphNode(preset->graph, nodeId);
    if (node == nullptr || !IsNamEffectType(node->type) || node->resources.empty() || !IsResourceAssigned(node->resources[0]))
        return;
    c.applyInputCalibration(nodeId);
}

// The slot rules of an indexed update: an id and a file exclude each other (the file
// wins), and a request with neither nor a parameter value empties the slot.
void UpdateSlot(ResourceRef& slot, const ResourceRef& ref) {
    if (!ref.resourceType.empty()) slot.resourceType = ref.resourceType;
    if (ref.resourceId.empty() && ref.filePath.empty() && !ref.parameterValue) {
        slot.resourceId.clear();
        slot.filePath.clear();
        slot.embeddedId.clear();
        slot.parameters.clear();
        slot.parameterValue.reset();
        return;
    }
    if (!ref.resourceId.empty()) {
        slot.resourceId = ref.resourceId;
        slot.filePath.clear();
    }
    if (!ref.filePath.empty()) {
        slot.filePath = ref.filePath;
        slot.resourceId.clear();
    }
    if (!ref.embeddedId.empty()) slot.embeddedId = ref.embeddedId;
    if (!ref.parameterId.empty()) slot.parameterId = ref.parameterId;
    if (ref.parameterValue) slot.parameterValue = ref.parameterValue;
    if (!ref.parameters.empty()) slot.parameters = ref.parameters;
}

void LogIfStaleStateDropped(NodeResourceRequestContext& c, GraphNode& node, const std::string& previousKey) {
    if (DropStaleHostedPluginState(node, previousKey)) c.frame.log(DroppedStaleHostedPluginStateLogLine(node.id));
}

// After a rebuild the node's new processor says whether its plug-in loaded: one that did
// not is taken off the node again, one that did opens its editor when asked to.
void ReportLoad(NodeResourceRequestContext& c, const UpdateRequest& u, int index, const ResourceRef& ref) {
    if (ref.resourceType != "plugin") return;
    if (c.reportLoadFailure(u.nodeId, ref, index)) {
        c.dropFailedResource(u.nodeId, ref, index);
        return;
    }
    c.reportLoadCompleted(u.nodeId, ref, index);
    c.openEditorAfterLoad(u.nodeId, ref, u.openEditor);
}

// True when the change went to the engine: only then is there a new processor to ask.
bool EngineStep(NodeResourceRequestContext& c, const std::string& nodeId) {
    const GraphEditFrame& f = c.frame;
    if (f.compositeEditMode()) {
        f.sendCompositeEditState();
        return false;
    }
    bool pushed = false;
    if (f.hasWorkingCopy()) {
        f.commitActiveSceneGraph();
        f.pushWorkingCopyToEngine();
        f.requestShortState();
        pushed = true;
    }
    CalibrateIfNeural(c, nodeId);
    return pushed;
}

void HandleUpdateNodeResource(NodeResourceRequestContext& c, const json& m) {
    UpdateRequest u = ReadUpdate(m);
    if (u.nodeId.empty()) return;
    const GraphEditFrame& f = c.frame;
    f.foldHostedPluginState();
    if (u.index > kMaxNodeResourceIndex) {
        f.postError("Resource update failed", "Resource slot " + std::to_string(u.index) + " is out of range");
        return;
    }
    if (!u.exposedId.empty())
        if (SignalGraph* graph = f.editableGraph())
            if (const GraphNode* node = FindGraphNode(*graph, u.nodeId)) FillFromExposedResource(c, *node, u.exposedId, u.ref);
    if (!u.ref.parameterId.empty() && u.ref.parameterValue) u.ref.parameters[u.ref.parameterId] = *u.ref.parameterValue;

    if (u.index < 0) {
        SignalGraph* graph = f.editableGraph();
        GraphNode* node = graph != nullptr ? FindGraphNode(*graph, u.nodeId) : nullptr;
        if (node != nullptr && !u.ref.filePath.empty() && !node->resources.empty()) {
            // A file replaces the whole list: the node plays that one file.
            const std::string previousKey = HostedPluginResourceKey(*node);
            node->resources = {u.ref};
            LogIfStaleStateDropped(c, *node, previousKey);
            Refresh(c, *node);
            if (EngineStep(c, u.nodeId)) ReportLoad(c, u, -1, u.ref);
            return;
        }
        // Pushed only once the custom effect node was refreshed: the engine builds the node
        // as the page will see it, and a refresh that drops something says so once.
        if (!c.setNodePrimaryResource(u.nodeId, u.ref, false)) return;
        graph = f.editableGraph();
        if (GraphNode* again = graph != nullptr ? FindGraphNode(*graph, u.nodeId) : nullptr) Refresh(c, *again);
        if (f.hasWorkingCopy()) {
            f.pushWorkingCopyToEngine();
            f.requestShortState();
        }
        CalibrateIfNeural(c, u.nodeId);
        // The first-slot road rebuilds the working copy whatever the composite edit mode;
        // inside a composite the node does not run, so there is no load to report.
        if (f.hasWorkingCopy() && !f.compositeEditMode()) ReportLoad(c, u, -1, u.ref);
        return;
    }

    if (!f.compositeEditMode()) c.ensureWorkingCopyEndpoints();
    SignalGraph* graph = f.editableGraph();
    GraphNode* node = graph != nullptr ? FindGraphNode(*graph, u.nodeId) : nullptr;
    if (node == nullptr) return;
    const std::string previousKey = HostedPluginResourceKey(*node);
    const auto index = static_cast<std::size_t>(u.index);
    if (node->resources.size() < index + 1) node->resources.resize(index + 1);
    UpdateSlot(node->resources[index], u.ref);
    LogIfStaleStateDropped(c, *node, previousKey);
    Refresh(c, *node);
    const ResourceRef slot = node->resources[index];
    if (EngineStep(c, u.nodeId)) ReportLoad(c, u, u.index, slot);
}

struct BrowseCapture {
    std::string nodeId;
    std::string resourceType;
    int index = -1;
    std::string exposedId;
    std::string category;
    bool openEditor = false;
};

void ReplyToChosenFile(NodeResourceRequestContext& c, const BrowseCapture& k, const BrowseFileResult& result) {
    if (!result.success) {
        json reply = {{"type", "nodeResourceBrowseCancelled"}, {"nodeId", k.nodeId}, {"resourceType", k.resourceType}};
        if (k.index >= 0) reply["resourceIndex"] = k.index;
        if (!k.exposedId.empty()) reply["exposedResourceId"] = k.exposedId;
        c.sendToUi(CompactJsonLenient(reply));
        return;
    }
    json save = {{"filePath", PathToGenericUtf8(result.path)},
                 {"resourceType", k.resourceType},
                 {"nodeId", k.nodeId},
                 {"name", PathToGenericUtf8(result.path.stem())},
                 {"category", k.category.empty() ? std::string("Local") : k.category},
                 {"metadata", {{"provider", "local"}}}};
    if (k.index >= 0) save["resourceIndex"] = k.index;
    if (!k.exposedId.empty()) save["exposedResourceId"] = k.exposedId;
    if (k.openEditor) save["openPluginEditorAfterLoad"] = true;
    c.saveLocalResource(save);
}

// No dispatcher runs around a chooser's completion: nothing may leave it.
void OnNodeResourceFileChosen(NodeResourceRequestContext& c, const BrowseCapture& k, const BrowseFileResult& result) {
    try {
        ReplyToChosenFile(c, k, result);
    } catch (const std::exception& e) {
        c.frame.postError("Resource update failed", e.what());
    }
}

void HandleBrowseNodeResource(NodeResourceRequestContext& c, const json& m) {
    BrowseCapture k;
    k.nodeId = RequestText(m, "nodeId");
    k.resourceType = m.value("resourceType", std::string("nam"));
    k.index = IndexMember(m, "resourceIndex");
    k.exposedId = RequestText(m, "exposedResourceId");
    k.category = RequestText(m, "category");
    k.openEditor = m.value("openPluginEditorAfterLoad", false);
    c.browseFile(BrowseFileTypeForResource(k.resourceType), "Select Resource",
                 [&c, k](const BrowseFileResult& result) { OnNodeResourceFileChosen(c, k, result); });
}

} // namespace

std::string ResourcePathKey(const std::filesystem::path& path) {
    std::string text = PathToGenericUtf8(PathFromUtf8(PathToSlashedUtf8(path)).lexically_normal());
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

BrowseFileType BrowseFileTypeForResource(const std::string& resourceType) {
    if (resourceType == "nam") return BrowseFileType::NamModel;
    if (resourceType == "ir") return BrowseFileType::ImpulseResponse;
    if (resourceType == "plugin") return BrowseFileType::Plugin;
    return BrowseFileType::AnyFile;
}

bool SetNodeResourceFromFile(NodeResourceRequestContext& c, const std::string& effectType,
                             const std::string& resourceType, const std::filesystem::path& file, bool push) {
    if (c.workingCopy() == nullptr) return false;
    c.frame.foldHostedPluginState();
    SignalGraph* graph = c.sceneGraph();
    if (graph == nullptr) return false;
    GraphNode* node = nullptr;
    for (GraphNode& candidate : graph->nodes)
        if (candidate.type == effectType) {
            node = &candidate;
            break;
        }
    if (node == nullptr) return false;
    ResourceRef ref;
    ref.resourceType = resourceType;
    ref.filePath = file;
    const std::string key = ResourcePathKey(file);
    for (const ResourceRecord& record : c.listByType(resourceType))
        if (!record.filePath.empty() && ResourcePathKey(record.filePath) == key) {
            ref.resourceId = record.id;
            ref.filePath.clear();
            break;
        }
    if (node->resources.empty()) node->resources.push_back(std::move(ref));
    else node->resources[0] = std::move(ref);
    c.frame.commitActiveSceneGraph();
    if (push) c.frame.pushWorkingCopyToEngine();
    c.frame.requestShortState();
    return true;
}

bool RegisterNodeResourceRequests(MessageHandlerRegistry& registry, NodeResourceRequestContext& context) {
    NodeResourceRequestContext& c = context;
    return registry.RegisterAll({
        {"updateNodeResource", [&c](const json& m) { HandleUpdateNodeResource(c, m); }},
        {"browseNodeResource", [&c](const json& m) { HandleBrowseNodeResource(c, m); }},
    });
}

} // namespace tonewell
