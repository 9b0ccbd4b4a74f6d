/*
 * Pins down the default pre and post signal chains: which nodes they hold, in what order, with
 * what labels and edges. ExpectChain compares a built graph with hand-written rows, and the other
 * tests follow the same graphs through normalisation, registry defaults and the copies made from a
 * global chain record. Parameter values come from the process-wide EffectRegistry, so the test
 * that needs them registers a type before building and removes it again.
 */
#include "engine/graph/DefaultChains.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/GraphNormalization.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

struct NodeRow {
    const char* id;
    const char* type;
    const char* category;
    const char* label;
    bool enabled;
};

// Walks nodes and rows by index, then expects the edges to form one straight line, edge i joining
// row i to row i + 1, so five rows need four edges. The size checks are fatal so that the indexing
// after them stays in bounds. At least one row is required, because rows.size() - 1 wraps around
// for an empty list.
void ExpectChain(const SignalGraph& g, const std::vector<NodeRow>& rows) {
    ASSERT_EQ(g.nodes.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(g.nodes[i].id, rows[i].id);
        EXPECT_EQ(g.nodes[i].type, rows[i].type);
        EXPECT_EQ(g.nodes[i].category, rows[i].category);
        EXPECT_EQ(g.nodes[i].label, rows[i].label);
        EXPECT_EQ(g.nodes[i].enabled, rows[i].enabled);
        EXPECT_TRUE(g.nodes[i].title.empty() && g.nodes[i].channelMode.empty());
        EXPECT_TRUE(g.nodes[i].config.empty() && g.nodes[i].resources.empty());
    }
    ASSERT_EQ(g.edges.size(), rows.size() - 1);
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        EXPECT_EQ(g.edges[i].from, rows[i].id);
        EXPECT_EQ(g.edges[i].to, rows[i + 1].id);
        EXPECT_EQ(g.edges[i].fromPort, 0);
        EXPECT_EQ(g.edges[i].toPort, 0);
        EXPECT_EQ(g.edges[i].gain, 1.0);
    }
}

TEST(DefaultChains, PreChainHasPickupGateTransposeInOrder) {
    ExpectChain(BuildDefaultPreChainGraph(),
                {{"__input__", "input", "", "", true},
                 {"global_pickup", "df1f4ed4-5d84-4a21-9474-ad6ab014fca5", "eq", "Pickup Match", false},
                 {"global_gate", "e8388de1-d262-4123-a123-8dbc56f657bc", "dynamics", "Noise Gate", false},
                 {"global_transpose", "9b89cc46-e05b-4f06-981e-1d74d1f628cf", "modulation", "Transpose", false},
                 {"__output__", "output", "", "", true}});
}

TEST(DefaultChains, PostChainHasEqAndDoublerInOrder) {
    ExpectChain(BuildDefaultPostChainGraph(),
                {{"__input__", "input", "", "", true},
                 {"global_eq", "4b4025ca-64cd-4180-be79-81873b618dba", "eq", "Global EQ", false},
                 {"global_doubler", "778aaef4-40e3-4efa-8782-6a8bfa1d1661", "modulation", "Doubler", false},
                 {"__output__", "output", "", "", true}});
}

TEST(DefaultChains, PseudoNodesCarryNoParamsUntilNormalised) {
    SignalGraph g = BuildDefaultPreChainGraph();
    EXPECT_TRUE(g.nodes.front().params.empty());
    EXPECT_TRUE(g.nodes.back().params.empty());
    // Normalising finds both pseudo nodes already present, so it only adds their gainDb of 0.0 and
    // the count stays at five.
    NormalizeSignalGraph(g);
    EXPECT_EQ(g.nodes.size(), 5u);
    EXPECT_EQ(g.nodes.front().params.at("gainDb"), 0.0);
    EXPECT_TRUE(GraphHasContent(g));
}

TEST(DefaultChains, EffectNodesTakeEveryParameterDefaultFromTheRegistry) {
    EffectTypeDescriptor d;
    d.uuid = kNoiseGateTypeKey;
    d.typeIds = {"dynamics_gate"};
    EffectParameterDescriptor threshold;
    threshold.key = "threshold";
    threshold.defaultValue = -60.0;
    EffectParameterDescriptor hold;
    hold.key = "hold";
    hold.defaultValue = 20.0;
    d.parameters = {threshold, hold};
    EffectRegistry::Instance().Register(kNoiseGateTypeKey, d, EffectFactory{});
    const SignalGraph g = BuildDefaultPreChainGraph();
    // Removed before the checks, so a failing one cannot leave the type behind for other tests.
    // The built graph keeps the parameter values it took.
    EffectRegistry::Instance().Unregister(kNoiseGateTypeKey);
    EXPECT_EQ(g.nodes[2].params, (std::map<std::string, double>{{"threshold", -60.0}, {"hold", 20.0}}));
    EXPECT_TRUE(g.nodes[1].params.empty()); // pickup match not registered here
}

TEST(DefaultChains, GlobalPickupNodeEqualsThePreChainsPickupNode) {
    const GraphNode pickup = MakeGlobalPickupNode();
    EXPECT_EQ(pickup, BuildDefaultPreChainGraph().nodes[1]);
    EXPECT_FALSE(pickup.enabled);
}

TEST(DefaultChains, DefaultGlobalChainAndAssignCopies) {
    const GlobalSignalChain c = MakeDefaultGlobalSignalChain();
    EXPECT_EQ(c.preChainGraph, BuildDefaultPreChainGraph());
    EXPECT_EQ(c.postChainGraph, BuildDefaultPostChainGraph());
    EXPECT_EQ(c.inputGain, 0.0);
    EXPECT_EQ(c.outputGain, 0.0);
    EXPECT_EQ(c.inputChannel, 0);
    EXPECT_FALSE(c.monoMode || c.dualMono || c.limiterEnabled);
    SignalGraph pre, post;
    // Nine leftover nodes show that assigning replaces the target graph; appending to it would
    // break the equality below.
    pre.nodes.resize(9);
    AssignPreChainGraph(c, pre);
    AssignPostChainGraph(c, post);
    EXPECT_EQ(pre, c.preChainGraph);
    EXPECT_EQ(post, c.postChainGraph);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
