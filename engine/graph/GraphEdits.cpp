/*
 * Edits a signal graph in place and answers questions about its shape. Nodes are found by a linear
 * search on their id, and edges refer to nodes by id as well, so the id makers probe the same
 * search until they meet a free name. The cycle test works on a numbered copy of the topology and
 * leaves the graph unchanged.
 */
#include "engine/graph/GraphEdits.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

#include "engine/BuiltinTypeKeys.h"

namespace tonewell {

bool IsSplitterNode(const GraphNode& node) { return node.type == kSplitterTypeKey || node.type == "splitter"; }

bool IsMixerNode(const GraphNode& node) { return node.type == kMixerTypeKey || node.type == "mixer"; }

GraphNode* FindGraphNode(SignalGraph& graph, const std::string& id) {
    for (GraphNode& node : graph.nodes)
        if (node.id == id) return &node;
    return nullptr;
}

const GraphNode* FindGraphNode(const SignalGraph& graph, const std::string& id) {
    for (const GraphNode& node : graph.nodes)
        if (node.id == id) return &node;
    return nullptr;
}

// An edgeIndex out of range throws std::out_of_range before anything changes. The old gain moves
// to the second edge while the first gets 1, so the product along the path stays the same.
void InsertNodeIntoEdge(SignalGraph& graph, std::size_t edgeIndex, const std::string& nodeId) {
    GraphEdge& target = graph.edges.at(edgeIndex);
    // The tail copies the old destination, port and gain before they are overwritten below. It is
    // appended last because push_back may reallocate the edges and leave target dangling.
    GraphEdge tail{nodeId, target.to, 0, target.toPort, target.gain};
    target.to = nodeId;
    target.toPort = 0;
    target.gain = 1.0;
    graph.edges.push_back(std::move(tail));
}

bool GraphHasCycle(const SignalGraph& graph) {
    // Kahn's order over every id the graph names; what is never taken lies on a loop.
    std::unordered_map<std::string, std::size_t> index;
    // Gives each distinct id the next dense number; emplace does nothing for an id already seen,
    // so repeated names share one number.
    auto idOf = [&](const std::string& id) {
        auto [it, added] = index.emplace(id, index.size());
        return it->second;
    };
    for (const GraphNode& node : graph.nodes) idOf(node.id);
    for (const GraphEdge& edge : graph.edges) {
        idOf(edge.from);
        idOf(edge.to);
    }
    std::vector<std::vector<std::size_t>> out(index.size());
    std::vector<std::size_t> incoming(index.size(), 0);
    for (const GraphEdge& edge : graph.edges) {
        const std::size_t from = index.at(edge.from);
        const std::size_t to = index.at(edge.to);
        // Parallel edges are listed and counted once per edge, so the countdown below still
        // reaches zero exactly when the last of them is consumed.
        out[from].push_back(to);
        ++incoming[to];
    }
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < incoming.size(); ++i)
        if (incoming[i] == 0) ready.push_back(i);
    std::size_t taken = 0;
    while (!ready.empty()) {
        const std::size_t n = ready.back();
        ready.pop_back();
        ++taken;
        for (std::size_t next : out[n])
            if (--incoming[next] == 0) ready.push_back(next);
    }
    // With A -> B and B -> A neither count reaches zero, so 0 of 2 are taken and the result is
    // true. An edge from a node to itself counts as a loop too; an empty graph gives 0 of 0 and
    // false.
    return taken != index.size();
}

namespace {

bool HasNodeId(const SignalGraph& graph, const std::string& id) { return FindGraphNode(graph, id) != nullptr; }

} // namespace

std::string MakePrefixedNodeId(const SignalGraph& graph, const std::string& prefix) {
    if (!HasNodeId(graph, prefix)) return prefix;
    for (std::size_t n = 1;; ++n) {
        std::string id = prefix + std::to_string(n);
        if (!HasNodeId(graph, id)) return id;
    }
}

std::string MakeTimedNodeId(const SignalGraph& graph, const std::string& typeKey, std::int64_t ticks) {
    const std::string base = typeKey + "_" + std::to_string(ticks);
    if (!HasNodeId(graph, base)) return base;
    // Counting starts at 2 because the bare base is the first: with k_5 and k_5_2 taken the result
    // is k_5_3.
    for (std::size_t n = 2;; ++n) {
        std::string id = base + "_" + std::to_string(n);
        if (!HasNodeId(graph, id)) return id;
    }
}

// Overwrites values already in params, unlike FillDefaultNodeParameters, which only adds absent
// ones. Preset values go in last so that they win over the plain defaults.
void ApplyDescriptorDefaultParams(std::map<std::string, double>& params, const EffectTypeDescriptor& descriptor) {
    for (const EffectParameterDescriptor& p : descriptor.parameters) params[p.key] = p.defaultValue;
    const FactoryPreset* chosen = nullptr;
    for (const FactoryPreset& preset : descriptor.presets) {
        if (preset.isFactory && preset.isDefault) {
            chosen = &preset;
            break;
        }
    }
    if (chosen == nullptr) {
        auto first = std::find_if(descriptor.presets.begin(), descriptor.presets.end(),
                                  [](const FactoryPreset& p) { return p.isFactory; });
        if (first != descriptor.presets.end()) chosen = &*first;
    }
    if (chosen == nullptr) return;
    for (const auto& [id, value] : chosen->parameters) params[id] = value;
}

} // namespace tonewell
