/*
 * Brings a graph and its node parameters into the form the rest of the code looks up: fixed ids
 * for the input and output nodes, and canonical parameter keys. Parameter work starts from the
 * descriptor that the effect registry returns for the node's type, and a type without one is left
 * alone. All changes are made in place, and repeating a call on its own result changes nothing
 * more.
 */
#include "engine/graph/GraphNormalization.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/BuiltinTypeKeys.h"
#include "engine/EffectTypeRegistry.h"

namespace tonewell {

namespace {

GraphNode* FindNodeById(SignalGraph& graph, const std::string& id) {
    for (GraphNode& n : graph.nodes) {
        if (n.id == id)
            return &n;
    }
    return nullptr;
}

// Aliases are removed even when their value is not used. With the canonical key absent and two
// aliases holding 3 and 5, the key gets 3 from the first listed alias and both aliases go.
void CanonicalizeWith(const EffectTypeDescriptor& descriptor, GraphNode& node) {
    for (const EffectParameterDescriptor& p : descriptor.parameters) {
        bool present = node.params.count(p.key) != 0;
        for (const std::string& alias : p.aliases) {
            const auto it = node.params.find(alias);
            // An alias spelled like the key itself must be skipped, or the canonical entry would
            // be erased.
            if (it == node.params.end() || alias == p.key)
                continue;
            // Read before the erase, which invalidates the iterator.
            const double value = it->second;
            node.params.erase(it);
            if (!present) {
                node.params[p.key] = value;
                present = true;
            }
        }
    }
}

} // namespace

GraphNode& EnsurePseudoNode(SignalGraph& graph, const std::string& id, const std::string& type) {
    if (GraphNode* byId = FindNodeById(graph, id)) {
        byId->type = type;
        return *byId;
    }
    for (GraphNode& n : graph.nodes) {
        if (n.type != type)
            continue;
        // The old id is copied because n.id is overwritten next, yet the edges still have to be
        // matched against it.
        const std::string oldId = n.id;
        n.id = id;
        if (oldId != id) {
            for (GraphEdge& e : graph.edges) {
                if (e.from == oldId)
                    e.from = id;
                if (e.to == oldId)
                    e.to = id;
            }
        }
        return n;
    }
    GraphNode fresh;
    fresh.id = id;
    fresh.type = type;
    graph.nodes.push_back(std::move(fresh));
    return graph.nodes.back();
}

void NormalizeSignalGraph(SignalGraph& graph) {
    EnsurePseudoNode(graph, kGraphInputNodeId, kGraphInputNodeType);
    EnsurePseudoNode(graph, kGraphOutputNodeId, kGraphOutputNodeType);
    for (const char* id : {kGraphInputNodeId, kGraphOutputNodeId}) {
        if (GraphNode* n = FindNodeById(graph, id))
            n->params.try_emplace("gainDb", 0.0);
    }
}

void CanonicalizeNodeParameterIds(GraphNode& node) {
    const std::optional<EffectTypeDescriptor> descriptor = EffectTypes().FindDescriptor(node.type);
    if (descriptor)
        CanonicalizeWith(*descriptor, node);
}

void FillDefaultNodeParameters(GraphNode& node) {
    const std::optional<EffectTypeDescriptor> descriptor = EffectTypes().FindDescriptor(node.type);
    if (!descriptor)
        return;
    // Aliases must be resolved before defaults are added. Otherwise the default would occupy the
    // canonical key first and the value stored under an alias would be dropped.
    CanonicalizeWith(*descriptor, node);
    for (const EffectParameterDescriptor& p : descriptor->parameters)
        node.params.try_emplace(p.key, p.defaultValue);
}

bool GraphHasContent(const SignalGraph& graph) { return !graph.nodes.empty() || !graph.edges.empty(); }

int GetGlobalTransposeSemitones(const SignalGraph& graph) {
    const GraphNode* node = nullptr;
    for (const GraphNode& n : graph.nodes) {
        if (n.id == "global_transpose") {
            node = &n;
            break;
        }
    }
    if (node == nullptr) {
        for (const GraphNode& n : graph.nodes) {
            if (n.type == kTransposeTypeKey) {
                node = &n;
                break;
            }
        }
    }
    // The node is chosen before its enabled flag is tested, so a bypassed global_transpose gives 0
    // without a search for another transpose node.
    if (node == nullptr || !node->enabled)
        return 0;
    const auto it = node->params.find("semitones");
    // NaN passes through clamp unchanged and has no int value, so it is caught before the cast.
    if (it == node->params.end() || std::isnan(it->second))
        return 0;
    // Clamping first keeps the cast in range: -20 gives -12, and 2.5 gives 3.
    return static_cast<int>(std::round(std::clamp(it->second, -12.0, 12.0)));
}

} // namespace tonewell
