/*
 * Handles the page's single-node edits by finding the node in the editable graph, writing the new
 * value there and then bringing the working copy, the running instance and the page into line
 * through the context's callbacks. Composite edit mode skips the live calls. Parameter and bypass
 * edits write the document first and the running node second; a config edit goes the other way
 * round, because the running node may refuse the value. Channel mode and title are also copied
 * into every scene of the working copy.
 */
#include "controller/graph/NodeEditRequests.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "controller/ControllerHelpers.h"
#include "engine/graph/GraphEdits.h"
#include "controller/graph/GraphRequestFields.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/fx/MixerEffect.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxTitleBytes = 128;
// Sent as the config value, this asks for a capture just as "capture": true does. It is not stored
// itself: the captured state takes its place, or the request ends.
constexpr const char* kCaptureSentinel = "__capture_plugin_state__";
constexpr const char* kNodePluginStateKey = "pluginStateBase64";

// The id picks the running instance for the live calls. Document edits go to editableGraph()
// whichever preset the request names.
std::string PresetIdOrDefault(const NodeEditRequestContext& c, const json& m) {
    std::string id = RequestText(m, "presetId");
    return id.empty() ? c.defaultPresetId() : id;
}

// A mixer branch key ("level_", "pan_", "delay_", "mute_") whose input is not 0..3 names
// nothing; stored, it would follow the preset into every later build.
bool IsUnreadableMixerBranchKey(const std::string& key) {
    // rfind with position 0 matches only at the start of the key. "level_7" is unreadable,
    // "level_2" is fine, and a key with none of the prefixes is left to the ordinary path.
    for (std::string_view prefix : {"level_", "pan_", "delay_", "mute_"})
        if (key.rfind(prefix, 0) == 0) return !MixerEffect::ParseBranchIndex(key, prefix).has_value();
    return false;
}

// A choice whose choices are the type's factory presets, by name and in order (the
// graphic EQ's "Profile"), stores only a number in the effect: choosing one applies that
// preset's whole parameter set, as applying the preset itself does. Empty for any other
// parameter or a choice out of range.
std::vector<std::pair<std::string, double>> PresetChoiceAssignments(const GraphNode& node, const std::string& key,
                                                                    double value) {
    std::vector<std::pair<std::string, double>> out;
    // A NaN would pass both range comparisons below and reach the conversion to an index.
    if (!std::isfinite(value)) return out;
    const std::optional<EffectTypeDescriptor> type = EffectRegistry::Instance().FindDescriptor(node.type);
    if (!type || type->presets.empty()) return out;
    const EffectParameterDescriptor* choice = nullptr;
    for (const EffectParameterDescriptor& p : type->parameters)
        if (p.key == key) choice = &p;
    // The count must match before the loop below, which indexes the labels by preset position.
    if (choice == nullptr || choice->unit != "enum" || choice->labels.size() != type->presets.size()) return out;
    for (std::size_t i = 0; i < type->presets.size(); ++i)
        if (choice->labels[i] != type->presets[i].name) return out;
    // A step of zero or less counts as 1. With min 1, step 0 and value 3.2 the index is round(2.2)
    // = 2, the third preset.
    const double step = choice->step > 0.0 ? choice->step : 1.0;
    const double index = std::round((value - choice->min) / step);
    // The range is checked while the index is still a double, since converting a negative or too
    // large one to an unsigned integer would be undefined.
    if (index < 0.0 || index >= static_cast<double>(type->presets.size())) return out;
    const FactoryPreset& preset = type->presets[static_cast<std::size_t>(index)];
    // Parameters named in the preset's order come first, and a name without a value is skipped;
    // the loop after this one adds those the order leaves out. If the preset holds the choice's
    // own key, the preset's value is used instead of the one sent.
    for (const std::string& name : preset.parameterOrder)
        if (auto it = preset.parameters.find(name); it != preset.parameters.end()) out.emplace_back(name, it->second);
    for (const auto& [name, v] : preset.parameters)
        if (std::find(preset.parameterOrder.begin(), preset.parameterOrder.end(), name) == preset.parameterOrder.end())
            out.emplace_back(name, v);
    // The choice itself as sent, even where the preset leaves it out.
    if (preset.parameters.count(key) == 0) out.emplace_back(key, value);
    return out;
}

// The same field on the node with that id in every scene and in the top-level graph.
template <typename Fn>
void ApplyToEveryScene(PresetDocument& preset, const std::string& nodeId, Fn&& apply) {
    // Scenes without the node are passed over, so an edit never adds a node to a scene.
    for (PresetScene& scene : preset.scenes)
        if (GraphNode* node = FindGraphNode(scene.graph, nodeId)) apply(*node);
    if (GraphNode* node = FindGraphNode(preset.graph, nodeId)) apply(*node);
}

void HandleChannelMode(NodeEditRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    const std::string nodeId = RequestText(m, "nodeId");
    std::string mode = RequestTextIfString(m, "channelMode");
    // Any other text is stored as the empty mode, so "stereo" becomes "".
    if (mode != "mono" && mode != "monoLeft" && mode != "monoRight") mode.clear();
    SignalGraph* graph = frame.editableGraph();
    if (graph == nullptr || nodeId.empty()) return;
    GraphNode* node = FindGraphNode(*graph, nodeId);
    // Sending the mode the node already has ends here, without a rebuild or a broadcast.
    if (node == nullptr || node->channelMode == mode) return;
    node->channelMode = mode;
    if (frame.compositeEditMode()) {
        frame.sendCompositeEditState();
        return;
    }
    PresetDocument* preset = c.workingCopy();
    if (preset == nullptr) return;
    // The one node setting every scene of a preset shares.
    ApplyToEveryScene(*preset, nodeId, [&](GraphNode& n) { n.channelMode = mode; });
    frame.commitActiveSceneGraph();
    // The context has no live call for the channel mode, so the engine gets it with the whole
    // working copy.
    frame.pushWorkingCopyToEngine();
    frame.broadcastShortState();
}

void HandleParameter(NodeEditRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    const std::string nodeId = RequestText(m, "nodeId");
    const std::string key = RequestText(m, "paramKey");
    const double value = Member<double>(m, "value", 0.0);
    const std::string presetId = PresetIdOrDefault(c, m);
    SignalGraph* graph = frame.editableGraph();
    GraphNode* node = graph != nullptr ? FindGraphNode(*graph, nodeId) : nullptr;
    if (node == nullptr) return;
    // This check stands before the first write, so an ignored key reaches neither the document nor
    // the running node.
    if (IsMixerNode(*node) && IsUnreadableMixerBranchKey(key)) {
        frame.log("Ignored the mixer parameter '" + key + "' of node " + nodeId + ": no input 0 to 3");
        return;
    }
    // An empty layout means an ordinary parameter, stored as the single value sent.
    const auto layout = PresetChoiceAssignments(*node, key, value);
    if (layout.empty()) {
        node->params[key] = value;
        frame.commitActiveSceneGraph();
        if (!frame.compositeEditMode()) c.setLiveParameter(presetId, nodeId, key, value);
    } else {
        for (const auto& [name, v] : layout) node->params[name] = v;
        frame.commitActiveSceneGraph();
        // The whole set goes in one call that takes the mutex once, so no other holder of that
        // mutex meets a half-applied preset.
        if (!frame.compositeEditMode()) c.setLiveParameters(presetId, nodeId, layout);
    }
    // An effect may answer a parameter with a deferred rebuild (a model or file choice).
    c.runPendingGraphRebuilds();
    frame.refreshWorkingCopyJson();
}

void HandleBypass(NodeEditRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    bool enabled = Member<bool>(m, "enabled", true);
    // "bypassed" is the inverse and wins when both are present: "enabled": true with "bypassed":
    // true switches the node off.
    if (m.contains("bypassed")) enabled = !Member<bool>(m, "bypassed", false);
    const std::string presetId = PresetIdOrDefault(c, m);
    const std::string nodeId = RequestText(m, "nodeId");
    SignalGraph* graph = frame.editableGraph();
    GraphNode* node = graph != nullptr ? FindGraphNode(*graph, nodeId) : nullptr;
    if (node == nullptr) return;
    node->enabled = enabled;
    frame.commitActiveSceneGraph();
    if (frame.compositeEditMode()) {
        frame.sendCompositeEditState();
        return;
    }
    c.setLiveEnabled(presetId, nodeId, enabled);
    frame.refreshWorkingCopyJson();
    frame.requestShortState();
}

void HandleRename(NodeEditRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    const std::string nodeId = RequestText(m, "nodeId");
    // A title of nothing but whitespace comes back empty and clears the node's title.
    const std::string title = CleanNodeTitle(RequestTextIfString(m, "title"));
    SignalGraph* graph = frame.editableGraph();
    if (graph == nullptr || nodeId.empty()) return;
    GraphNode* node = FindGraphNode(*graph, nodeId);
    if (node == nullptr) return;
    node->title = title;
    if (frame.compositeEditMode()) {
        frame.sendCompositeEditState();
        return;
    }
    PresetDocument* preset = c.workingCopy();
    if (preset == nullptr) return;
    // Scenes hold their own copies of the node, so a title written only to the edited graph would
    // differ from scene to scene.
    ApplyToEveryScene(*preset, nodeId, [&](GraphNode& n) { n.title = title; });
    frame.commitActiveSceneGraph();
    frame.refreshWorkingCopyJson();
    frame.requestShortState();
    frame.markHostStateDirty();
}

// Works in stages: a capture first replaces key and value, then refuseConfig and the running node
// may each turn the value down, and only then is the document written. A refusal therefore returns
// with the stored value untouched.
void HandleConfig(NodeEditRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    const std::string nodeId = RequestText(m, "nodeId");
    // "key" wins over "configKey" whenever it is present, even if it is empty.
    std::string key = m.contains("key") ? RequestText(m, "key") : RequestText(m, "configKey");
    std::string value = RequestText(m, "value");
    const bool persist = Member<bool>(m, "persist", true);
    const bool capture = Member<bool>(m, "capture", false) || value == kCaptureSentinel;
    const std::string presetId = PresetIdOrDefault(c, m);
    // This runs before a capture sets its own key, so a capture request needs a non-empty key as
    // well.
    if (nodeId.empty() || key.empty()) return;

    if (capture) {
        const std::string where = "presetId=" + presetId + ", nodeId=" + nodeId;
        frame.log("Hosted plugin capture requested " + where);
        key = kNodePluginStateKey;
        std::string captured = c.liveConfig(presetId, nodeId, key);
        const std::string active = c.activePresetId();
        // The active preset's instance is a second source when the requested one yields nothing.
        // presetId keeps the requested id for the steps below and for the reply.
        if (captured.empty() && !active.empty() && active != presetId) captured = c.liveConfig(active, nodeId, key);
        if (captured.empty()) {
            frame.log("Hosted plugin capture failed " + where + ": empty runtime state");
            frame.postError("Plugin state capture failed", "No hosted plugin state was available for node " + nodeId);
            return;
        }
        value = std::move(captured);
        // The log gets the state's length and hash, not the state text.
        frame.log("Hosted plugin capture succeeded " + where + ", stateLength=" + std::to_string(value.size()) +
                  ", stateHash=" + HashToHexId(value));
    }

    if (!frame.compositeEditMode() && c.refuseConfig) {
        const SignalGraph* graph = frame.editableGraph();
        const GraphNode* node = graph != nullptr ? FindGraphNode(*graph, nodeId) : nullptr;
        if (node != nullptr && c.refuseConfig(*node, key, value)) {
            // The page's control goes back to the value the node keeps.
            frame.requestShortState();
            return;
        }
    }
    if (!frame.compositeEditMode()) {
        // A node that is not running gives no refusal, so its value still goes into the document
        // below.
        const std::string refusal = c.setLiveConfig(presetId, nodeId, key, value);
        if (!refusal.empty()) {
            // The node plays the value it had, so the document keeps that one; the state
            // puts the page's control back on it.
            frame.log("Node " + nodeId + " refused the config '" + key + "' = '" + value + "': " + refusal);
            frame.postError("The setting was not applied", refusal);
            frame.requestShortState();
            return;
        }
    }

    bool committed = false;
    // Without persist the change stays on the running node, and the document keeps its old value.
    if (persist) {
        SignalGraph* graph = frame.editableGraph();
        GraphNode* node = graph != nullptr ? FindGraphNode(*graph, nodeId) : nullptr;
        if (node == nullptr) return;
        node->config[key] = value;
        // Both hooks may change the node further, so they run before the commit, which then covers
        // their changes too.
        if (c.configWritten) c.configWritten(*node, key);
        if (c.refreshCustomEffectNode) c.refreshCustomEffectNode(*node);
        if (frame.compositeEditMode()) {
            frame.sendCompositeEditState();
        } else if (frame.hasWorkingCopy()) {
            frame.commitActiveSceneGraph();
            frame.refreshWorkingCopyJson();
            frame.requestShortState();
            committed = true;
            // node points into the edited graph, so the commit and refresh above must leave that
            // graph's nodes in place.
            if (c.configCommitted) c.configCommitted(*node, key);
        }
    }
    if (capture) {
        // The page is told the length of the captured state, not its text.
        c.sendToUi(CompactJson(json{{"type", "signalPathNodeConfigUpdated"},
                                    {"presetId", presetId},
                                    {"nodeId", nodeId},
                                    {"key", kNodePluginStateKey},
                                    {"captured", true},
                                    {"valueLength", value.size()},
                                    {"persist", persist},
                                    {"dirty", persist}}));
    }
    // Set only for a change committed to the working copy, so composite edits and unpersisted
    // values do not mark the host state here.
    if (committed) frame.markHostStateDirty();
}

} // namespace

std::string CleanNodeTitle(const std::string& title) {
    const char* space = " \t\r\n";
    const auto first = title.find_first_not_of(space);
    if (first == std::string::npos) return {};
    // For "  ab " first is 2 and the last kept position is 3, giving a length of 2.
    std::string out = title.substr(first, title.find_last_not_of(space) - first + 1);
    if (out.size() <= kMaxTitleBytes) return out;
    std::size_t cut = kMaxTitleBytes;
    // out[cut] is the first byte dropped; while it is a UTF-8 continuation byte, the cut lies
    // inside a character and moves back. With 127 ASCII bytes and then a two-byte character, byte
    // 128 is a continuation, so the cut becomes 127 and the whole character goes. Three steps are
    // enough, as a UTF-8 character has at most four bytes.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80; ++back) --cut;
    out.resize(cut);
    return out;
}

bool RegisterNodeEditRequests(MessageHandlerRegistry& registry, NodeEditRequestContext& context) {
    // The handlers keep a reference to the caller's context, not a copy, so it must outlive their
    // registration.
    NodeEditRequestContext& c = context;
    return registry.RegisterAll({
        {"setSignalPathNodeChannelMode", [&c](const json& m) { HandleChannelMode(c, m); }},
        {"updateSignalPathNodeParam", [&c](const json& m) { HandleParameter(c, m); }},
        {"updateSignalPathNodeBypass", [&c](const json& m) { HandleBypass(c, m); }},
        {"renameSignalPathNode", [&c](const json& m) { HandleRename(c, m); }},
        {"updateSignalPathNodeConfig", [&c](const json& m) { HandleConfig(c, m); }},
    });
}

} // namespace tonewell
