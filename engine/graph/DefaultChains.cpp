/*
 * Builds the default pre- and post-chain graphs as straight lines between an input and an output
 * pseudo node. Each builder pushes its nodes in signal order and then calls Chain, which wires
 * every node to its successor, so push order alone decides the routing. The effect nodes start
 * disabled with their registry defaults filled in, and MakeDefaultGlobalSignalChain puts both
 * graphs into one value.
 */
#include "engine/graph/DefaultChains.h"

#include <initializer_list>
#include <string>

#include "engine/graph/GraphNormalization.h"

namespace tonewell {

namespace {

GraphNode MakeChainNode(const char* id, const char* type, const char* category, const char* label) {
    GraphNode n;
    n.id = id;
    n.type = type;
    n.category = category;
    n.label = label;
    n.enabled = false; // the global effects start bypassed
    // The defaults are looked up by n.type, so the type must be set before this call. A type the
    // registry does not know leaves params empty.
    FillDefaultNodeParameters(n);
    return n;
}

GraphNode MakePseudo(const char* id, const char* type) {
    GraphNode n;
    n.id = id;
    n.type = type;
    return n;
}

// Links neighbours port 0 to port 0 at gain 1, so four nodes give three edges. Testing i + 1 <
// size avoids unsigned wrap-around on an empty node list.
void Chain(SignalGraph& g) {
    for (std::size_t i = 0; i + 1 < g.nodes.size(); ++i)
        g.edges.push_back(GraphEdge{g.nodes[i].id, g.nodes[i + 1].id, 0, 0, 1.0});
}

} // namespace

SignalGraph BuildDefaultPreChainGraph() {
    SignalGraph g;
    g.nodes.push_back(MakePseudo(kGraphInputNodeId, kGraphInputNodeType));
    g.nodes.push_back(MakeGlobalPickupNode());
    g.nodes.push_back(MakeChainNode("global_gate", kNoiseGateTypeKey, "dynamics", "Noise Gate"));
    g.nodes.push_back(MakeChainNode("global_transpose", kTransposeTypeKey, "modulation", "Transpose"));
    g.nodes.push_back(MakePseudo(kGraphOutputNodeId, kGraphOutputNodeType));
    Chain(g);
    return g;
}

SignalGraph BuildDefaultPostChainGraph() {
    SignalGraph g;
    g.nodes.push_back(MakePseudo(kGraphInputNodeId, kGraphInputNodeType));
    g.nodes.push_back(MakeChainNode("global_eq", kParametricEqTypeKey, "eq", "Global EQ"));
    g.nodes.push_back(MakeChainNode("global_doubler", kDoublerTypeKey, "modulation", "Doubler"));
    g.nodes.push_back(MakePseudo(kGraphOutputNodeId, kGraphOutputNodeType));
    Chain(g);
    return g;
}

GraphNode MakeGlobalPickupNode() {
    return MakeChainNode("global_pickup", kPickupMatchTypeKey, "eq", "Pickup Match");
}

GlobalSignalChain MakeDefaultGlobalSignalChain() {
    GlobalSignalChain c;
    c.preChainGraph = BuildDefaultPreChainGraph();
    c.postChainGraph = BuildDefaultPostChainGraph();
    return c;
}

void AssignPreChainGraph(const GlobalSignalChain& chain, SignalGraph& graph) { graph = chain.preChainGraph; }
void AssignPostChainGraph(const GlobalSignalChain& chain, SignalGraph& graph) { graph = chain.postChainGraph; }

} // namespace tonewell
