/*
 * Turns a hosted plug-in node's resource slots and config entries into comparable text keys, and
 * uses them to decide when a kept plug-in state no longer fits. The identity key falls back to the
 * resource key, and config is read through NodeConfigValue, for which a missing entry and an empty
 * one are the same. DropStaleHostedPluginState needs the resource key taken before the node's
 * resources changed. PresetToUiJson scrubs a copy, so the caller's preset keeps its state.
 */
#include "controller/graph/HostedPluginNodeKeys.h"

#include "controller/PluginController.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/resources/ResourceRecord.h"

namespace tonewell {

namespace {

constexpr const char* kNodePluginResourceType = "plugin";

// What a loaded plug-in says it is.
constexpr const char* kIdentityKeys[] = {"pluginStableId", "pluginIdentifier", "pluginName", "pluginManufacturer",
                                         "pluginFormat"};

} // namespace

std::string HostedPluginResourceKey(const GraphNode& node) {
    for (const ResourceRef& ref : node.resources) {
        if (ref.resourceType != kNodePluginResourceType) continue;
        // Slot order decides before kind: a first "plugin" slot with only a file gives "path:..."
        // even when a later one has an id.
        if (!ref.resourceId.empty()) return "res:" + ref.resourceId;
        if (!ref.filePath.empty()) return "path:" + PathToSlashedUtf8(ref.filePath);
    }
    return {};
}

std::string HostedPluginIdentityKey(const GraphNode& node) {
    if (std::string stable = NodeConfigValue(node, "pluginStableId"); !stable.empty()) return "stable:" + stable;
    if (std::string id = NodeConfigValue(node, "pluginIdentifier"); !id.empty()) return "id:" + id;
    return HostedPluginResourceKey(node);
}

bool SameHostedPluginIdentity(const GraphNode& a, const GraphNode& b) {
    const bool stableA = !NodeConfigValue(a, "pluginStableId").empty();
    const bool stableB = !NodeConfigValue(b, "pluginStableId").empty();
    // With "S1" and identifier "X" on one node and only "X" on the other, the keys would be
    // "stable:S1" and "id:X" and never match, so the identifiers are compared directly. If either
    // lacks an identifier, the key comparison below gives false.
    if (stableA != stableB) {
        const std::string idA = NodeConfigValue(a, "pluginIdentifier");
        const std::string idB = NodeConfigValue(b, "pluginIdentifier");
        if (!idA.empty() && !idB.empty()) return idA == idB;
    }
    return HostedPluginIdentityKey(a) == HostedPluginIdentityKey(b);
}

std::string NodeConfigValue(const GraphNode& node, const std::string& key) {
    auto it = node.config.find(key);
    return it != node.config.end() ? it->second : std::string();
}

bool IsHostedPluginIdentityKey(const std::string& key) {
    for (const char* identityKey : kIdentityKeys)
        if (key == identityKey) return true;
    return false;
}

bool IsHostedPluginNode(const GraphNode& node) { return PluginController::IsHostedPluginNodeType(node.type); }

bool DropStaleHostedPluginState(GraphNode& node, const std::string& previousKey) {
    if (!IsHostedPluginNode(node)) return false;
    if (HostedPluginResourceKey(node) == previousKey) return false;
    // The length entry alone counts as a kept state, since a scrubbed node holds only that.
    if (!node.config.contains("pluginStateBase64") && !node.config.contains("pluginStateBase64Length")) return false;
    node.config.erase("pluginStateBase64");
    node.config.erase("pluginStateBase64Length");
    for (const char* key : kIdentityKeys) node.config.erase(key);
    return true;
}

void ScrubHostedPluginStateInGraph(SignalGraph& graph) {
    for (GraphNode& node : graph.nodes) {
        if (!IsHostedPluginNode(node)) continue;
        auto state = node.config.find("pluginStateBase64");
        if (state == node.config.end()) continue;
        // Base64 is ASCII: its length in bytes is its length in characters.
        const std::string length = std::to_string(state->second.size());
        // The length has to be read before this, because erasing the entry destroys the string
        // that state refers to.
        node.config.erase(state);
        node.config["pluginStateBase64Length"] = length;
    }
}

nlohmann::json PresetToUiJson(const PresetDocument& preset) {
    PresetDocument copy = preset;
    ScrubHostedPluginStateInGraph(copy.graph);
    for (PresetScene& scene : copy.scenes) ScrubHostedPluginStateInGraph(scene.graph);
    return nlohmann::json::parse(PresetDocumentToJson(copy));
}

std::string DroppedStaleHostedPluginStateLogLine(const std::string& nodeId) {
    return "Hosted plugin resource changed, dropped stale plugin state nodeId=" + nodeId;
}

} // namespace tonewell
