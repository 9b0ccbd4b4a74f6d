/*
 * Carries out the page's requests to add, replace, move and delete a node of the signal graph. A
 * handler folds the live plug-in state, reads the request, takes the editable graph and ends a
 * successful change in FinishStructuralEdit; a refusal posts an error, while some incomplete or
 * pointless requests just return. A node leaves the path by joining its single input edge to the
 * end of its single output edge, and enters it by splitting an edge. Edges are handled by their
 * index in the graph's list, so the order of joining, inserting and erasing matters.
 */
#include "controller/graph/GraphStructureRequests.h"

#include <optional>
#include <vector>

#include "engine/graph/GraphEdits.h"
#include "controller/graph/GraphRequestFields.h"
#include "engine/graph/SplitEdits.h"
#include "engine/BuiltinTypeKeys.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kNoGraph = "No active preset or composite";
constexpr const char* kMultipleConnections = "Node has multiple connections. Remove branch effects first.";

// Indices into graph.edges, not copies: erasing an edge shifts the later ones, so they are good
// only until the first erase.
struct NodeLinks {
    std::vector<std::size_t> inputs;
    std::vector<std::size_t> outputs;
};

NodeLinks LinksOf(const SignalGraph& graph, const std::string& id) {
    NodeLinks links;
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        if (graph.edges[i].to == id) links.inputs.push_back(i);
        if (graph.edges[i].from == id) links.outputs.push_back(i);
    }
    return links;
}

// The input edge takes over the end of the output edge (its own gain goes).
void TakeOverEnd(GraphEdge& input, const GraphEdge& output) {
    // With A to N at gain 0.5 and N to B port 1 at gain 0.8, the input edge becomes A to B port 1
    // at gain 0.8. Its start and fromPort stay, and the output edge is left for the caller to
    // erase.
    input.to = output.to;
    input.toPort = output.toPort;
    input.gain = output.gain;
}

void HandleAddNode(GraphStructureRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    // Comes before the graph is taken and the request is checked, so the working copy receives the
    // live state even when the edit is then refused.
    frame.foldHostedPluginState();
    const std::string effectType = RequestText(m, "effectType");
    const std::string insertAfter = RequestText(m, "insertAfter");
    std::string portError;
    const std::optional<RequestEdge> edge = ReadRequestEdge(m, portError);
    const RequestedNodeContents contents = ReadRequestedNodeContents(m);
    auto fail = [&](const std::string& reason) { frame.postError("Add node failed", reason); };
    if (!portError.empty()) return fail(portError);
    if (effectType.empty() || (insertAfter.empty() && (!edge || edge->from.empty())))
        return fail("Missing effectType or insertion target (insertAfter/edge)");
    SignalGraph* graph = frame.editableGraph();
    if (graph == nullptr) return fail(kNoGraph);

    // The edge count stands for "not found" throughout, and the loops below stop as soon as target
    // differs from it.
    std::size_t target = graph->edges.size();
    // An edge with both ends wins over insertAfter; when it matches nothing, the request fails
    // without trying insertAfter.
    if (edge && !edge->from.empty() && !edge->to.empty()) {
        target = FindRequestedEdge(*graph, *edge);
    } else if (!insertAfter.empty()) {
        // Port 0 is preferred, whatever the list order: with S port 1 to A listed before S port 0
        // to B, inserting after S picks the second edge. The next loop takes the first edge from
        // any port when none leaves port 0.
        for (std::size_t i = 0; i < graph->edges.size() && target == graph->edges.size(); ++i)
            if (graph->edges[i].from == insertAfter && graph->edges[i].fromPort == 0) target = i;
        for (std::size_t i = 0; i < graph->edges.size() && target == graph->edges.size(); ++i)
            if (graph->edges[i].from == insertAfter) target = i;
    }
    if (target == graph->edges.size()) return fail("Could not find target edge for insertion");

    const EffectRegistry& registry = EffectRegistry::Instance();
    const std::string key = registry.ResolveAlias(effectType);
    // A splitter goes in through its own edit, so the label, params, config and resources of the
    // request are not applied to it.
    if (key == kSplitterTypeKey) {
        InsertSplitPair(*graph, target);
        FinishStructuralEdit(frame);
        return;
    }
    // The cycle test runs after edges and nodes have changed, so the whole graph is kept to
    // restore it on failure.
    const SignalGraph before = *graph;
    GraphNode node;
    node.id = MakeTimedNodeId(*graph, key, c.nowTicks());
    node.type = key;
    if (const std::optional<EffectTypeDescriptor> descriptor = registry.FindDescriptor(key)) {
        node.category = descriptor->category;
        node.label = descriptor->name;
        ApplyDescriptorDefaultParams(node.params, *descriptor);
    } else {
        // A type without a descriptor is still added, under the name the request used; a
        // replacement refuses it instead.
        node.category = "utility";
        node.label = effectType;
    }
    // Follows the defaults so that the request wins key by key: defaults gain 0 and mix 1 with a
    // requested mix of 0.5 give gain 0 and mix 0.5.
    ApplyRequestedNodeContents(node, contents);
    // Needs the type and resources in place, because the refresh finds the module through the
    // node's first resource.
    if (c.refreshCustomEffectNode) c.refreshCustomEffectNode(node);
    // The edge is split before the node is stored, since the move below empties node.id.
    InsertNodeIntoEdge(*graph, target, node.id);
    graph->nodes.push_back(std::move(node));
    if (GraphHasCycle(*graph)) {
        *graph = before;
        return fail("Operation would create a cycle");
    }
    FinishStructuralEdit(frame);
}

// The node keeps its id and place in the list, so its edges stay valid untouched. All refusals
// come before the first write, which is why no copy is kept for a rollback.
void HandleReplaceNode(GraphStructureRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    frame.foldHostedPluginState();
    const std::string nodeId = RequestText(m, "nodeId");
    const std::string newType = RequestText(m, "newEffectType");
    const RequestedNodeContents contents = ReadRequestedNodeContents(m);
    auto fail = [&](const std::string& reason) { frame.postError("Replace node failed", reason); };
    if (nodeId.empty() || newType.empty()) return fail("Missing nodeId or newEffectType parameter");
    SignalGraph* graph = frame.editableGraph();
    if (graph == nullptr) return fail(kNoGraph);
    GraphNode* node = FindGraphNode(*graph, nodeId);
    if (node == nullptr) return fail("Node not found: " + nodeId);
    const EffectRegistry& registry = EffectRegistry::Instance();
    const std::string key = registry.ResolveAlias(newType);
    const std::optional<EffectTypeDescriptor> descriptor = registry.FindDescriptor(key);
    if (!descriptor) return fail("Unknown effect type: " + newType);
    node->type = key;
    node->label = descriptor->name;
    node->category = descriptor->category;
    node->enabled = true;
    // The old type's state goes with its config (a hosted plug-in's stored state too).
    node->params.clear();
    // Requested resources are appended, so an old one left here would stay in the first slot, the
    // one a custom effect reads its module from.
    node->resources.clear();
    node->config.clear();
    ApplyDescriptorDefaultParams(node->params, *descriptor);
    ApplyRequestedNodeContents(*node, contents);
    if (c.refreshCustomEffectNode) c.refreshCustomEffectNode(*node);
    FinishStructuralEdit(frame);
}

void HandleReorderNode(GraphStructureRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    frame.foldHostedPluginState();
    const std::string nodeId = RequestText(m, "nodeId");
    const std::string targetNodeId = RequestText(m, "targetNodeId");
    std::string portError;
    const std::optional<RequestEdge> edge = ReadRequestEdge(m, portError);
    auto fail = [&](const std::string& reason) { frame.postError("Reorder node failed", reason); };
    if (!portError.empty()) return fail(portError);
    if (nodeId.empty() || (targetNodeId.empty() && (!edge || edge->from.empty()))) return;
    SignalGraph* graph = frame.editableGraph();
    if (graph == nullptr) return fail(kNoGraph);
    const GraphNode* node = FindGraphNode(*graph, nodeId);
    if (node == nullptr) return fail("Node not found");
    if (IsSplitterNode(*node) || IsMixerNode(*node)) return fail("Cannot move splitter/mixer nodes");
    const NodeLinks links = LinksOf(*graph, nodeId);
    if (links.inputs.empty() || links.outputs.empty())
        return fail("Node is not fully connected (missing input or output connection)");
    // Taking the node out joins one input to one output; with several of either there is no single
    // edge to join.
    if (links.inputs.size() > 1 || links.outputs.size() > 1) return fail(kMultipleConnections);

    std::size_t target = graph->edges.size();
    if (edge && !edge->from.empty() && !edge->to.empty()) {
        // The node already sits on this edge, so nothing would change. Returning here and below
        // also guarantees that target is neither the input nor the output edge rewired later.
        if (edge->from == nodeId || edge->to == nodeId) return;
        target = FindRequestedEdge(*graph, *edge);
        if (target == graph->edges.size()) return fail("Cannot find target edge");
    } else {
        if (targetNodeId == nodeId) return;
        if (FindGraphNode(*graph, targetNodeId) == nullptr) return fail("Target node not found");
        // The first listed edge leaving the target node is used, whichever port it starts from.
        for (std::size_t i = 0; i < graph->edges.size() && target == graph->edges.size(); ++i)
            if (graph->edges[i].from == targetNodeId) target = i;
        if (target == graph->edges.size()) return fail("Cannot find target position");
        if (graph->edges[target].to == nodeId) return;
    }

    // Works on a copy, so the graph itself changes in one assignment. For S-A-B-D, moving A after
    // B joins S to B, then splits B-D around A, giving S-B-A-D.
    SignalGraph moved = *graph;
    const std::size_t input = links.inputs.front();
    const std::size_t output = links.outputs.front();
    TakeOverEnd(moved.edges[input], moved.edges[output]);
    InsertNodeIntoEdge(moved, target, nodeId);
    // Erased last: with output 1 and target 2, an earlier erase would shift the target to 1. It
    // also relies on the insertion leaving existing edges at their positions.
    moved.edges.erase(moved.edges.begin() + static_cast<std::ptrdiff_t>(output));
    graph->edges = std::move(moved.edges);
    FinishStructuralEdit(frame);
}

void HandleDeleteNode(GraphStructureRequestContext& c, const json& m) {
    const GraphEditFrame& frame = c.frame;
    frame.foldHostedPluginState();
    const std::string nodeId = RequestText(m, "nodeId");
    if (nodeId.empty()) return;
    auto fail = [&](const std::string& reason) { frame.postError("Delete node failed", reason); };
    SignalGraph* graph = frame.editableGraph();
    if (graph == nullptr) return fail(kNoGraph);
    if (FindGraphNode(*graph, nodeId) == nullptr) return fail("Node not found: " + nodeId);
    const NodeLinks links = LinksOf(*graph, nodeId);
    // A node lacking an input or an output is refused too, as there would be nothing to join.
    if (links.inputs.size() != 1 || links.outputs.size() != 1) return fail(kMultipleConnections);
    TakeOverEnd(graph->edges[links.inputs.front()], graph->edges[links.outputs.front()]);
    // The input edge now leads past the node, so what still starts at it is the old output edge;
    // once that goes, no edge names the node. Joining had to come first, while both indices were
    // valid.
    std::erase_if(graph->edges, [&](const GraphEdge& e) { return e.from == nodeId; });
    std::erase_if(graph->nodes, [&](const GraphNode& n) { return n.id == nodeId; });
    FinishStructuralEdit(frame);
}

} // namespace

// The handlers keep a reference to the context and read its ports at each request, so it must
// outlive the registrations.
bool RegisterGraphStructureRequests(MessageHandlerRegistry& registry, GraphStructureRequestContext& context) {
    GraphStructureRequestContext& c = context;
    return registry.RegisterAll({
        {"addSignalPathNode", [&c](const json& m) { HandleAddNode(c, m); }},
        {"replaceSignalPathNode", [&c](const json& m) { HandleReplaceNode(c, m); }},
        {"reorderSignalPathNode", [&c](const json& m) { HandleReorderNode(c, m); }},
        {"deleteSignalPathNode", [&c](const json& m) { HandleDeleteNode(c, m); }},
    });
}

} // namespace tonewell
