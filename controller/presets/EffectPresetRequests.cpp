/*
 * Keeps named effect settings in one stored document, grouped by effect type, and copies them from
 * and to nodes of the edited graph. Each request loads and normalises the document anew, changes
 * its own copy and writes the whole of it back; the page gets a new list only after the write
 * succeeds. Applying an entry works on the graph instead and splits in two: parameters alone go to
 * the running instance, while changed resources or config push the working copy to the engine. In
 * composite edit mode both ways end with the composite edit state. Graph and node pointers are
 * fetched after plug-in state is folded in, or fetched again.
 */
#include "controller/presets/EffectPresetRequests.h"

#include <set>

#include "controller/ControllerHelpers.h"
#include "engine/graph/GraphEdits.h"
#include "engine/graph/SignalGraphJson.h"
#include "controller/presets/EffectPresets.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kWriteRefused = "Could not write the effect presets to the library";

json LoadNormalized(EffectPresetRequestContext& c) { return NormalizeEffectPresetsDocument(c.loadDocument()); }

// Posts the error itself, so a caller only has to return on false.
bool Store(EffectPresetRequestContext& c, const json& document) {
    if (c.saveDocument(document)) return true;
    c.frame.postError(kEffectPresetsNotStored, kWriteRefused);
    return false;
}

void HandleEffectPresetSave(EffectPresetRequestContext& c, const json& m) {
    const std::string effectType = StringMember(m, "effectType");
    const std::string name = StringMember(m, "name");
    const std::string nodeId = StringMember(m, "nodeId");
    if (effectType.empty() || name.empty()) return;

    json body;
    // A plug-in node's entry keeps the plug-in's live state.
    if (!nodeId.empty()) c.frame.foldHostedPluginState();
    // Looked up after the fold above, so the entry is built from the node as the fold left it. An
    // unknown node id falls through to the message's own "parameters".
    SignalGraph* graph = nodeId.empty() ? nullptr : c.frame.editableGraph();
    const GraphNode* node = graph != nullptr ? FindGraphNode(*graph, nodeId) : nullptr;
    if (node != nullptr) {
        body = BuildEffectPresetFromNode(*node);
    } else {
        auto parameters = m.find("parameters");
        if (parameters == m.end() || !parameters->is_object()) return;
        body = json{{"parameters", *parameters}};
    }

    json document = LoadNormalized(c);
    // operator[] adds a null member for a type with no entries yet, and the next line makes it an
    // array.
    json& list = document["byEffectType"][effectType];
    if (!list.is_array()) list = json::array();
    json* entry = nullptr;
    // Names are compared as JSON values, so an entry whose name is a number simply does not match;
    // reading it as text would throw. The first match is overwritten in place.
    for (json& candidate : list)
        if (candidate.is_object() && candidate.value("name", json("")) == json(name)) {
            entry = &candidate;
            break;
        }
    if (entry == nullptr) {
        list.push_back(json{{"id", kEffectPresetIdPrefix + MakeRandomId()}, {"name", name}});
        // Taken after push_back, which may move the array's elements.
        entry = &list.back();
    }
    // A bare parameter set brings neither member. Without these erases, an overwritten entry would
    // pair the new parameters with its old resources and config.
    entry->erase("resources");
    entry->erase("config");
    for (auto& [key, value] : body.items()) (*entry)[key] = value;
    if (!Store(c, document)) return;
    SendEffectPresets(c);
}

// Numbers only (a boolean or text never reaches a parameter): the type's own parameters
// in their declared order first, then the rest by name; a stray id is taken only where
// the node already has it, unless the type declares no parameters at all.
EffectParameterAssignments CollectAssignments(const json& entry, const GraphNode& node) {
    EffectParameterAssignments out;
    auto parameters = entry.find("parameters");
    if (parameters == entry.end() || !parameters->is_object()) return out;
    const std::optional<EffectTypeDescriptor> descriptor = EffectRegistry::Instance().FindDescriptor(node.type);
    std::set<std::string> declared;
    if (descriptor) {
        for (const EffectParameterDescriptor& p : descriptor->parameters) {
            // Recorded even when the value turns out missing or not a number, so the second loop
            // leaves every declared key alone.
            declared.insert(p.key);
            auto value = parameters->find(p.key);
            if (value != parameters->end() && value->is_number()) out.emplace_back(p.key, value->get<double>());
        }
    }
    for (const auto& [key, value] : parameters->items()) {
        if (!value.is_number() || declared.count(key) != 0) continue;
        // declared is also empty when the registry does not know the type; then all numeric values
        // are taken. For a type declaring gain and tone, {"tone": 0.5, "gain": 2, "x": 1} gives
        // gain, tone, and x only if the node has x.
        if (declared.empty() || node.params.count(key) != 0) out.emplace_back(key, value.get<double>());
    }
    return out;
}

// Compares the JSON forms position by position, so the same resources in another order count as a
// change and lead to a rebuild.
bool SameResources(const std::vector<ResourceRef>& a, const std::vector<ResourceRef>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (NodeResourceToJson(a[i]) != NodeResourceToJson(b[i])) return false;
    return true;
}

void HandleApply(EffectPresetRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    const std::string nodeId = StringMember(m, "nodeId");
    const std::string effectType = StringMember(m, "effectType");
    const std::string presetId = StringMember(m, "presetId");
    if (nodeId.empty() || effectType.empty() || presetId.empty()) return;

    const json document = LoadNormalized(c);
    const EffectRegistry& registry = EffectRegistry::Instance();
    // User entries are searched under the type as the message spells it, factory entries under its
    // canonical id. A user entry wins when both hold the same preset id.
    const json* found = FindEffectPresetEntry(document["byEffectType"], effectType, presetId);
    if (found == nullptr && c.factoryArchiveLoadingEnabled())
        found = FindEffectPresetEntry(c.factoryPresets(), registry.ResolveAlias(effectType), presetId);
    if (found == nullptr) {
        frame.postError(kEffectPresetNotFound, "No saved preset with id " + presetId + " for this effect");
        return;
    }
    // A copy of its own, so the steps below do not depend on the document or factory table that
    // found points into.
    const json entry = *found;
    SignalGraph* graph = frame.editableGraph();
    GraphNode* node = graph != nullptr ? FindGraphNode(*graph, nodeId) : nullptr;
    if (node == nullptr) return;
    // Both sides are resolved, so an old and a new id of one type match. A real mismatch is only
    // logged; the page gets no error.
    if (registry.ResolveAlias(node->type) != registry.ResolveAlias(effectType)) {
        frame.log("Effect preset " + presetId + " is for " + effectType + ", not node " + nodeId + " (" + node->type + ")");
        return;
    }

    const EffectParameterAssignments assignments = CollectAssignments(entry, *node);
    bool resourcesChanged = false;
    std::vector<ResourceRef> resources;
    // An entry without "resources" leaves the node's own in place, while an empty array clears
    // them: sizes 0 and 1 differ, so that counts as a change.
    if (auto it = entry.find("resources"); it != entry.end() && it->is_array()) {
        for (const json& element : *it)
            if (element.is_object()) resources.push_back(ReadNodeResourceJson(element));
        resourcesChanged = !SameResources(resources, node->resources);
    }
    bool configChanged = false;
    std::map<std::string, std::string> config;
    if (auto it = entry.find("config"); it != entry.end() && it->is_object()) {
        // Transient keys keep the node's value and are ignored in the entry; other keys the entry
        // lacks are dropped. With t transient, node {a: 1, t: 9} and entry {b: 2, t: 5} give {b:
        // 2, t: 9}.
        for (const auto& [key, value] : node->config)
            if (IsTransientEffectConfigKey(key)) config[key] = value;
        for (const auto& [key, value] : it->items())
            if (value.is_string() && !IsTransientEffectConfigKey(key)) config[key] = value.get<std::string>();
        configChanged = config != node->config;
    }
    // Written to the graph on both ways below, so a rebuilt instance gets the new parameters along
    // with its resources and config.
    for (const auto& [key, value] : assignments) node->params[key] = value;

    if (resourcesChanged || configChanged) {
        frame.foldHostedPluginState();
        // Graph and node are looked up again after the fold, and the apply stops if the node is
        // gone.
        graph = frame.editableGraph();
        node = graph != nullptr ? FindGraphNode(*graph, nodeId) : nullptr;
        if (node == nullptr) return;
        if (resourcesChanged) node->resources = std::move(resources);
        if (configChanged) node->config = std::move(config);
        if (c.refreshCustomEffectNode) c.refreshCustomEffectNode(*node);
        // Composite editing stops here: the page gets the edit state and nothing is pushed to the
        // engine.
        if (frame.compositeEditMode()) {
            frame.sendCompositeEditState();
            return;
        }
        if (!frame.hasWorkingCopy()) return;
        // The rebuilt instance takes the input calibration with it.
        frame.commitActiveSceneGraph();
        frame.pushWorkingCopyToEngine();
        c.requestFullState();
        return;
    }
    frame.commitActiveSceneGraph();
    // The live instance is left alone during composite editing; only the edited graph has the new
    // values then.
    if (!frame.compositeEditMode()) c.setLiveParameters(c.livePresetId(), nodeId, assignments);
    c.runPendingGraphRebuilds();
    if (frame.compositeEditMode()) {
        frame.sendCompositeEditState();
        return;
    }
    frame.refreshWorkingCopyJson();
    c.requestFullState();
}

void HandleEffectPresetDelete(EffectPresetRequestContext& c, const json& m) {
    const std::string effectType = StringMember(m, "effectType");
    const std::string presetId = StringMember(m, "presetId");
    if (effectType.empty() || presetId.empty()) return;
    json document = LoadNormalized(c);
    json& byType = document["byEffectType"];
    auto list = byType.find(effectType);
    if (list == byType.end() || !list->is_array()) return;
    json kept = json::array();
    // Drops every entry with this id. An entry without an id reads as "", which cannot equal the
    // non-empty presetId, so it stays.
    for (const json& entry : *list)
        if (!entry.is_object() || entry.value("id", json("")) != json(presetId)) kept.push_back(entry);
    // Equal sizes mean nothing matched; the request then ends without a write or a reply.
    if (kept.size() == list->size()) return;
    // Removing a type's last entry removes the type's key too, so no empty list is stored.
    if (kept.empty())
        byType.erase(list);
    else
        *list = std::move(kept);
    if (!Store(c, document)) return;
    SendEffectPresets(c);
}

} // namespace

void SendEffectPresets(EffectPresetRequestContext& c) {
    const json document = LoadNormalized(c);
    // Plug-in state is scrubbed only from what the page receives; nothing is written back. With
    // factory loading off, or a table that is not an object, the page gets {}.
    json factory = c.factoryArchiveLoadingEnabled() ? ScrubEffectPresetPluginState(c.factoryPresets()) : json::object();
    if (!factory.is_object()) factory = json::object();
    c.sendToUi(CompactJson(json{{"type", "effectPresets"},
                                {"byEffectType", ScrubEffectPresetPluginState(document["byEffectType"])},
                                {"factoryByEffectType", std::move(factory)}}));
}

bool RegisterEffectPresetRequests(MessageHandlerRegistry& registry, EffectPresetRequestContext& context) {
    // Captured by reference in each handler, so the context must live as long as the registry can
    // call them.
    EffectPresetRequestContext& c = context;
    return registry.RegisterAll({
        {"getEffectPresets", [&c](const json&) { SendEffectPresets(c); }},
        {"saveEffectPreset", [&c](const json& m) { HandleEffectPresetSave(c, m); }},
        {"applyEffectPreset", [&c](const json& m) { HandleApply(c, m); }},
        {"deleteEffectPreset", [&c](const json& m) { HandleEffectPresetDelete(c, m); }},
    });
}

} // namespace tonewell
