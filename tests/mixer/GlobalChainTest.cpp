/*
 * Checks the global chain, a pre graph and a post graph kept both as a document and as live
 * executors. The first tests call static functions on plain documents: filling in absent nodes,
 * preparing the engine's copy, comparing graphs. The runtime tests then follow a document through
 * Assign and RebuildIfNeeded, or through Stage and Commit, and watch needsRebuild and the executor
 * pointers. The panel tests start from a chain that is already built, because the setters write to
 * the document and to the running executors, and the two can hold different values on purpose.
 * Executors need a context marked prepared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/graph/DefaultChains.h"
#include "engine/mixer/GlobalChainControls.h"
#include "engine/mixer/GlobalChainRuntime.h"
#include "engine/mixer/RetireQueue.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Returns the first node of that type as a pointer into g.nodes, so adding or erasing nodes can
// leave it dangling. A type that is absent gives null, which is why the tests assert on it before
// reading through it where a node had been removed.
const GraphNode* NodeOfType(const SignalGraph& g, const char* type) {
    for (const GraphNode& n : g.nodes) {
        if (n.type == type) return &n;
    }
    return nullptr;
}

// Ids reached from "__input__" following the first outgoing edge each time.
std::vector<std::string> PathFromInput(const SignalGraph& g) {
    std::vector<std::string> path;
    std::string at = kGraphInputNodeId;
    // The limit of 32 steps ends the walk on a graph with a cycle. The input id itself is not
    // recorded; the output id is the last entry when the walk gets there, so a broken path shows
    // up as one without it.
    for (int guard = 0; guard < 32 && at != kGraphOutputNodeId; ++guard) {
        const auto edge = std::find_if(g.edges.begin(), g.edges.end(), [&](const GraphEdge& e) { return e.from == at; });
        if (edge == g.edges.end()) break;
        at = edge->to;
        path.push_back(at);
    }
    return path;
}

// Tests that need the unprepared case take this context and clear the flag, so that flag is the
// one difference between the call that builds nothing and the call that builds.
GlobalChainBuildContext PreparedContext() {
    GlobalChainBuildContext ctx;
    ctx.prepared = true;
    ctx.sampleRate = 48000.0;
    ctx.maxBlockSize = 128;
    return ctx;
}

// ---- Normalisation of incoming documents ----------------------------------------------

TEST(GlobalChainNodes, MissingGateIsInsertedAloneKeepingTheUsersNodes) {
    GlobalSignalChain doc;
    doc.preChainGraph = BuildDefaultPreChainGraph();
    // The user's own node after transpose, and a changed pickup setting.
    SignalGraph& pre = doc.preChainGraph;
    // Erasing the node leaves any edges that name it behind, so the edges are cleared as well and
    // written out again below.
    std::erase_if(pre.nodes, [](const GraphNode& n) { return n.type == kNoiseGateTypeUuid; });
    pre.edges.clear();
    GraphNode mine;
    mine.id = "my_boost";
    mine.type = test::kMixerGainType;
    mine.params["gain"] = 2.0;
    pre.nodes.push_back(mine);
    for (GraphNode& n : pre.nodes) {
        if (n.type == kPickupMatchTypeUuid) n.params["amount"] = 0.7;
    }
    // Pickup now leads straight to transpose. The gate has to be spliced into that edge, while the
    // edges around my_boost must come through unchanged.
    pre.edges = {{kGraphInputNodeId, "global_pickup", 0, 0, 1.0},
                 {"global_pickup", "global_transpose", 0, 0, 1.0},
                 {"global_transpose", "my_boost", 0, 0, 1.0},
                 {"my_boost", kGraphOutputNodeId, 0, 0, 1.0}};
    GlobalChainRuntime::EnsureGlobalChainNodes(doc);
    // pre refers to the graph inside doc, so it shows the repaired graph without being fetched
    // again.
    ASSERT_NE(NodeOfType(pre, kNoiseGateTypeUuid), nullptr);
    EXPECT_EQ(PathFromInput(pre), (std::vector<std::string>{"global_pickup", "global_gate", "global_transpose",
                                                            "my_boost", kGraphOutputNodeId}));
    // 0.7 and 2.0 are the values set above; a repair that replaced the whole graph with the
    // default would lose both.
    EXPECT_DOUBLE_EQ(NodeOfType(pre, kPickupMatchTypeUuid)->params.at("amount"), 0.7);
    EXPECT_DOUBLE_EQ(NodeOfType(pre, test::kMixerGainType)->params.at("gain"), 2.0);
}

TEST(GlobalChainNodes, MissingPickupGoesRightAfterTheInputDisabled) {
    GlobalSignalChain doc;
    doc.preChainGraph = BuildDefaultPreChainGraph();
    SignalGraph& pre = doc.preChainGraph;
    std::erase_if(pre.nodes, [](const GraphNode& n) { return n.type == kPickupMatchTypeUuid; });
    // The edge into the pickup is redirected to the gate and the pickup's own outgoing edge is
    // dropped, which leaves a connected chain that merely lacks the pickup.
    for (GraphEdge& e : pre.edges) {
        if (e.to == "global_pickup") e.to = "global_gate";
    }
    std::erase_if(pre.edges, [](const GraphEdge& e) { return e.from == "global_pickup"; });
    GlobalChainRuntime::EnsureGlobalChainNodes(doc);
    const GraphNode* pickup = NodeOfType(pre, kPickupMatchTypeUuid);
    ASSERT_NE(pickup, nullptr);
    // The inserted pickup has to arrive switched off, so a document that never had one does not
    // start using it.
    EXPECT_FALSE(pickup->enabled);
    EXPECT_EQ(PathFromInput(pre).front(), "global_pickup");
    // Four entries: pickup, gate, transpose and the output id. A lost or doubled node would change
    // the count.
    EXPECT_EQ(PathFromInput(pre).size(), 4u);
}

// Both graphs start empty and are expected to equal the defaults exactly. NaN and infinity both
// become 0.0, and the out-of-range channel 9 becomes 2. The equality checks on the gains would
// also catch a NaN that was kept, since NaN equals nothing.
TEST(GlobalChainNodes, EmptyGraphsBecomeDefaultsAndNonFiniteScalarsAreNotKept) {
    GlobalSignalChain doc;
    doc.inputGain = NAN;
    doc.outputGain = INFINITY;
    doc.inputChannel = 9;
    GlobalChainRuntime::EnsureGlobalChainNodes(doc);
    EXPECT_EQ(doc.preChainGraph, BuildDefaultPreChainGraph());
    EXPECT_EQ(doc.postChainGraph, BuildDefaultPostChainGraph());
    EXPECT_EQ(doc.inputGain, 0.0);
    EXPECT_EQ(doc.outputGain, 0.0);
    EXPECT_EQ(doc.inputChannel, 2);
}

TEST(GlobalChainNodes, MissingDoublerIsInsertedAfterTheEq) {
    GlobalSignalChain doc;
    doc.postChainGraph = BuildDefaultPostChainGraph();
    SignalGraph& post = doc.postChainGraph;
    std::erase_if(post.nodes, [](const GraphNode& n) { return n.type == kDoublerTypeUuid; });
    // Edges on both sides of the doubler go, and the next line joins the EQ directly to the
    // output, so the repair has a complete path to split.
    std::erase_if(post.edges, [](const GraphEdge& e) { return e.from == "global_doubler" || e.to == "global_doubler"; });
    post.edges.push_back({"global_eq", kGraphOutputNodeId, 0, 0, 1.0});
    GlobalChainRuntime::EnsureGlobalChainNodes(doc);
    // The walk takes the first edge leaving a node, so a leftover direct edge from the EQ to the
    // output, listed ahead of the new one, would make the path skip the doubler and fail here.
    EXPECT_EQ(PathFromInput(post), (std::vector<std::string>{"global_eq", "global_doubler", kGraphOutputNodeId}));
}

// In the engine's copy "off" is expressed as zero semitones and the node itself stays enabled.
// That gives 5 while disabled -> 0, 20 -> 12 by the upper limit, -2.5 -> -3 as a whole number, and
// 4 -> 4 unchanged.
TEST(GlobalChainNodes, TransposeRunsEnabledWithItsEffectiveSemitones) {
    struct Case {
        bool enabled;
        double semitones;
        double expected;
    };
    for (const Case c : {Case{false, 5.0, 0.0}, Case{true, 20.0, 12.0}, Case{true, -2.5, -3.0}, Case{true, 4.0, 4.0}}) {
        SignalGraph pre = BuildDefaultPreChainGraph();
        for (GraphNode& n : pre.nodes) {
            if (n.id == "global_transpose") {
                n.enabled = c.enabled;
                n.params["semitones"] = c.semitones;
            }
        }
        const SignalGraph engine = GlobalChainRuntime::CopyPreChainForEngine(pre);
        const GraphNode* t = FindGlobalChainNode(engine, "global_transpose", kTransposeTypeUuid);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->enabled);
        EXPECT_DOUBLE_EQ(t->params.at("semitones"), c.expected) << c.semitones;
        EXPECT_DOUBLE_EQ(t->params.at("engine"), 1.0);
    }
}

TEST(GlobalChainGraphs, ComparisonIsDeepAndOrderSensitive) {
    SignalGraph a = BuildDefaultPreChainGraph();
    SignalGraph b = a;
    EXPECT_TRUE(GlobalChainRuntime::SignalGraphsEqual(a, b));
    // The same nodes in a different order must count as a different graph.
    std::swap(b.nodes[1], b.nodes[2]);
    EXPECT_FALSE(GlobalChainRuntime::SignalGraphsEqual(a, b));
    // b is copied from a again before each change, so every check sees a single difference: node
    // order, then an edge's gain, then a node parameter.
    b = a;
    b.edges[0].gain = 0.5;
    EXPECT_FALSE(GlobalChainRuntime::SignalGraphsEqual(a, b));
    b = a;
    b.nodes[1].params["x"] = 1.0;
    EXPECT_FALSE(GlobalChainRuntime::SignalGraphsEqual(a, b));
}

// ---- Assign / Stage / Commit ----------------------------------------------------------

class GlobalChainRuntimeTest : public ::testing::Test {
protected:
    // The constructor body runs after the members exist, so runtime already holds its pointer to
    // the queue when the queue is started.
    GlobalChainRuntimeTest() { queue.Start(); }
    // Builds a fresh document on each call. Tests rely on two such documents having equal graphs,
    // for example when a changed output gain alone must not count as a graph change.
    GlobalSignalChain Defaults() {
        GlobalSignalChain doc;
        GlobalChainRuntime::EnsureGlobalChainNodes(doc);
        return doc;
    }
    // Declared before runtime, which keeps a pointer to it: members are destroyed in reverse
    // order, so the queue is still there while runtime goes away.
    RetireQueue queue;
    GlobalChainRuntime runtime{&queue};
};

// The first Assign reports true because the graphs differ from those of the new runtime. The
// second differs only in output gain, so it stores 6.0, returns false and leaves no rebuild to do.
TEST_F(GlobalChainRuntimeTest, AssignReportsGraphChangesOnly) {
    EXPECT_TRUE(runtime.Assign(Defaults()));
    EXPECT_TRUE(runtime.RebuildIfNeeded(PreparedContext()));
    EXPECT_FALSE(runtime.needsRebuild);
    GlobalSignalChain louder = Defaults();
    louder.outputGain = 6.0;
    EXPECT_FALSE(runtime.Assign(louder));
    EXPECT_FALSE(runtime.needsRebuild);
    EXPECT_EQ(runtime.chain.outputGain, 6.0);
    EXPECT_FALSE(runtime.RebuildIfNeeded(PreparedContext()));
}

// Nothing is assigned first, so a new runtime must already count as needing a build. The
// unprepared call has to leave that need in place, or the second call would return false too.
TEST_F(GlobalChainRuntimeTest, RebuildFillsEmptyGraphsWithDefaults) {
    GlobalChainBuildContext unprepared = PreparedContext();
    unprepared.prepared = false;
    EXPECT_FALSE(runtime.RebuildIfNeeded(unprepared));
    EXPECT_TRUE(runtime.RebuildIfNeeded(PreparedContext()));
    EXPECT_EQ(runtime.chain.postChainGraph, BuildDefaultPostChainGraph());
    EXPECT_NE(runtime.postExecutor->FindNodeDefinition("global_doubler"), nullptr);
}

TEST_F(GlobalChainRuntimeTest, StageBuildsAndCommitSwapsRetiringTheOldExecutors) {
    runtime.Assign(Defaults());
    runtime.RebuildIfNeeded(PreparedContext());
    // Kept for comparing addresses only. After Commit the old executor has been handed over for
    // retirement and this pointer must not be followed.
    SignalGraphExecutor* oldPre = runtime.preExecutor.get();
    GlobalSignalChain next = Defaults();
    next.inputGain = -3.0;
    // Index 1 of the default post chain is the EQ node. The edit makes the staged graph differ
    // from the live one.
    next.postChainGraph.nodes[1].params["lowGain"] = 2.0;
    ASSERT_TRUE(runtime.Stage(next, PreparedContext()));
    EXPECT_EQ(runtime.preExecutor.get(), oldPre); // nothing live changed yet
    EXPECT_NE(runtime.chain, next);
    ASSERT_TRUE(runtime.Commit());
    // The replacement was built while the old executor was still alive, so the two cannot share an
    // address and the comparison is reliable.
    EXPECT_NE(runtime.preExecutor.get(), oldPre);
    EXPECT_EQ(runtime.chain, next);
    // The document's input gain of -3 dB must already be in the new executor when it goes live,
    // without a separate call to set it.
    EXPECT_DOUBLE_EQ(runtime.preExecutor->inputOffsetDb, -3.0);
    EXPECT_FALSE(runtime.needsRebuild);
    EXPECT_FALSE(runtime.pendingChain.has_value());
    // The first Commit used up the pending document, so a second has nothing to install and says
    // so.
    EXPECT_FALSE(runtime.Commit());
}

TEST_F(GlobalChainRuntimeTest, StageBeforePreparingBuildsNothingAndCommitLeavesTheRebuildPending) {
    GlobalChainBuildContext unprepared = PreparedContext();
    unprepared.prepared = false;
    // False means that no executors were built, yet the document stays pending: the Commit below
    // still succeeds and leaves the building to the next rebuild with a prepared context.
    EXPECT_FALSE(runtime.Stage(Defaults(), unprepared));
    ASSERT_TRUE(runtime.Commit());
    EXPECT_TRUE(runtime.needsRebuild);
    EXPECT_TRUE(runtime.RebuildIfNeeded(PreparedContext()));
    EXPECT_NE(runtime.preExecutor->FindNodeDefinition("global_gate"), nullptr);
}

TEST_F(GlobalChainRuntimeTest, CommitWithOnlyOneStagedExecutorMarksTheChainForRebuild) {
    runtime.Assign(Defaults());
    runtime.RebuildIfNeeded(PreparedContext());
    GlobalSignalChain next = Defaults();
    next.postChainGraph.nodes[1].params["lowGain"] = 4.0;
    ASSERT_TRUE(runtime.Stage(next, PreparedContext()));
    runtime.stagedPostExecutor.reset(); // as when building one of them failed
    SignalGraphExecutor* livePost = runtime.postExecutor.get();
    ASSERT_TRUE(runtime.Commit());
    // With no staged replacement the running post executor stays in place, so there is always one
    // to play through until the rebuild.
    EXPECT_EQ(runtime.postExecutor.get(), livePost);
    EXPECT_EQ(runtime.stagedPreExecutor, nullptr);
    EXPECT_TRUE(runtime.needsRebuild);
    EXPECT_TRUE(runtime.RebuildIfNeeded(PreparedContext()));
    // The value 4.0 shows that Commit had taken over the new document even though its post
    // executor was missing; the rebuild works from that document.
    EXPECT_DOUBLE_EQ(runtime.postExecutor->FindNodeDefinition("global_eq")->params.at("lowGain"), 4.0);
}

// ---- Panel controls -------------------------------------------------------------------

class GlobalChainControlsTest : public GlobalChainRuntimeTest {
protected:
    // Both executors must exist before any test body runs, since View and Live dereference them.
    void SetUp() override {
        runtime.Assign(Defaults());
        runtime.RebuildIfNeeded(PreparedContext());
    }
    // Made anew for each call, so it refers to the executors that are current at that moment.
    GlobalChainView View() { return {runtime.chain, *runtime.preExecutor, *runtime.postExecutor}; }
    // Looks up by type, so it still finds a node whose id a test has changed. The result is
    // dereferenced at once, so the type must be present.
    const GraphNode& Doc(bool pre, const char* type) {
        return *NodeOfType(pre ? runtime.chain.preChainGraph : runtime.chain.postChainGraph, type);
    }
    // Reads the definition held by the running executor, looked up by id, to compare with what Doc
    // finds in the document.
    const GraphNode& Live(bool pre, const char* id) {
        return *(pre ? runtime.preExecutor : runtime.postExecutor)->FindNodeDefinition(id);
    }
};

TEST_F(GlobalChainControlsTest, TransposeSemitonesClampAndSwitchOffSendsZeroKeepingTheNodeRunning) {
    GlobalChainControls::SetGlobalTransposeSemitones(View(), -15);
    EXPECT_DOUBLE_EQ(Doc(true, kTransposeTypeUuid).params.at("semitones"), -12.0);
    EXPECT_TRUE(Doc(true, kTransposeTypeUuid).enabled);
    EXPECT_DOUBLE_EQ(Live(true, "global_transpose").params.at("semitones"), -12.0);
    // Zero semitones switches the node off in the document, while the running node stays enabled
    // and receives 0.
    GlobalChainControls::SetGlobalTransposeSemitones(View(), 0);
    EXPECT_FALSE(Doc(true, kTransposeTypeUuid).enabled);
    EXPECT_TRUE(Live(true, "global_transpose").enabled);
    EXPECT_DOUBLE_EQ(Live(true, "global_transpose").params.at("semitones"), 0.0);
    GlobalChainControls::SetGlobalTransposeSemitones(View(), 7);
    GlobalChainControls::SetGlobalTransposeEnabled(View(), false);
    // Switching off leaves the chosen 7 in the document and sends 0 to the executor, so the
    // setting is not lost.
    EXPECT_DOUBLE_EQ(Doc(true, kTransposeTypeUuid).params.at("semitones"), 7.0);
    EXPECT_DOUBLE_EQ(Live(true, "global_transpose").params.at("semitones"), 0.0);
    EXPECT_DOUBLE_EQ(Live(true, "global_transpose").params.at("engine"), 1.0);
}

TEST_F(GlobalChainControlsTest, EqBandsOutsideTheRangeAndMiddleShelvesChangeNothing) {
    const GlobalSignalChain before = runtime.chain;
    // Bands run from 0 to 3, so 4 and -1 fall just outside on either side. Shelf shape applies to
    // the outer bands, 0 and 3; bands 1 and 2 must ignore it.
    GlobalChainControls::SetGlobalEqBandGain(View(), 4, 3.0);
    GlobalChainControls::SetGlobalEqBandGain(View(), -1, 3.0);
    GlobalChainControls::SetGlobalEqShelfShape(View(), 1, 1.0);
    GlobalChainControls::SetGlobalEqShelfShape(View(), 2, 1.0);
    EXPECT_EQ(runtime.chain, before);
    GlobalChainControls::SetGlobalEqBandGain(View(), 2, 3.0);
    EXPECT_DOUBLE_EQ(Doc(false, kGlobalEqTypeUuid).params.at("highMidGain"), 3.0);
    EXPECT_DOUBLE_EQ(Live(false, "global_eq").params.at("highMidGain"), 3.0);
    // Unlike the gains and times, a shape that is not a number is stored, as 0.0. A shape of 0.5
    // below ends up as 1.0, so in-between values are not kept as given.
    GlobalChainControls::SetGlobalEqShelfShape(View(), 3, NAN);
    EXPECT_DOUBLE_EQ(Doc(false, kGlobalEqTypeUuid).params.at("highShape"), 0.0);
    GlobalChainControls::SetGlobalEqShelfShape(View(), 0, 0.5);
    EXPECT_DOUBLE_EQ(Doc(false, kGlobalEqTypeUuid).params.at("lowShape"), 1.0);
}

TEST_F(GlobalChainControlsTest, DoublerValuesAreClampedAndNonFiniteValuesNeverStored) {
    GlobalChainControls::SetGlobalDoublerTime(View(), 0.1);
    EXPECT_DOUBLE_EQ(Doc(false, kDoublerTypeUuid).params.at("time"), 0.5);
    GlobalChainControls::SetGlobalDoublerMix(View(), 1.5);
    EXPECT_DOUBLE_EQ(Doc(false, kDoublerTypeUuid).params.at("mix"), 1.0);
    EXPECT_DOUBLE_EQ(Live(false, "global_doubler").params.at("mix"), 1.0);
    // Taken after the clamped writes, so the comparison below covers the non-finite calls alone.
    const GlobalSignalChain before = runtime.chain;
    GlobalChainControls::SetGlobalDoublerTime(View(), NAN);
    GlobalChainControls::SetGlobalDoublerMix(View(), INFINITY);
    GlobalChainControls::SetGlobalDoublerDetune(View(), NAN);
    GlobalChainControls::SetGlobalGateThreshold(View(), -INFINITY);
    GlobalChainControls::SetGlobalEqBandFrequency(View(), 1, NAN);
    GlobalChainControls::SetGlobalInputGain(View(), NAN);
    EXPECT_EQ(runtime.chain, before);
    for (const GraphNode& n : runtime.chain.postChainGraph.nodes) {
        for (const auto& [k, v] : n.params) EXPECT_TRUE(std::isfinite(v)) << n.id << "." << k;
    }
    // The setter takes decibels and returns the linear factor: 10^(-6/20) = 0.501187. Given NaN it
    // returns the factor of the gain already stored, so the caller never gets NaN back.
    EXPECT_NEAR(GlobalChainControls::SetGlobalOutputGain(View(), -6.0), 0.501187, 1e-6);
    EXPECT_NEAR(GlobalChainControls::SetGlobalOutputGain(View(), NAN), 0.501187, 1e-6);
    EXPECT_EQ(runtime.chain.outputGain, -6.0);
}

TEST_F(GlobalChainControlsTest, GateIsFoundByTypeWhenItsIdDiffers) {
    // Only the document's node is renamed; the executor was built earlier and keeps the old id.
    // The checks therefore look at the document.
    for (GraphNode& n : runtime.chain.preChainGraph.nodes) {
        if (n.type == kNoiseGateTypeUuid) n.id = "my_gate";
    }
    GlobalChainControls::SetGlobalGateRelease(View(), 120.0);
    GlobalChainControls::SetGlobalGateStereoLink(View(), true);
    EXPECT_DOUBLE_EQ(Doc(true, kNoiseGateTypeUuid).params.at("release"), 120.0);
    EXPECT_DOUBLE_EQ(Doc(true, kNoiseGateTypeUuid).params.at("stereoLink"), 1.0);
}

TEST_F(GlobalChainControlsTest, PickupParametersSnapToTheirGridAndUnknownIdsAreRefused) {
    struct Case {
        const char* id;
        double in;
        double stored;
    };
    // 7.03 goes to the nearest multiple of 0.05 (140.6 steps, rounded to 141, gives 7.05). 300 and
    // -20 are pulled back to the limits 257 and -12, NaN is replaced by 42, and 1.234 passes
    // unchanged.
    for (const Case c : {Case{"sourceResistance", 7.03, 7.05}, Case{"source", 300.0, 257.0},
                         Case{"targetGauge", NAN, 42.0}, Case{"output", -20.0, -12.0}, Case{"amount", 1.234, 1.234}}) {
        ASSERT_TRUE(GlobalChainControls::SetGlobalPickupParameter(View(), c.id, c.in)) << c.id;
        // A tolerance is used because a multiple of a step such as 0.05 need not be exactly the
        // double written in the table.
        EXPECT_NEAR(Doc(true, kPickupMatchTypeUuid).params.at(c.id), c.stored, 1e-9) << c.id;
        EXPECT_NEAR(Live(true, "global_pickup").params.at(c.id), c.stored, 1e-9) << c.id;
    }
    const GlobalSignalChain before = runtime.chain;
    EXPECT_FALSE(GlobalChainControls::SetGlobalPickupParameter(View(), "bogus", 1.0));
    EXPECT_EQ(runtime.chain, before);
}

TEST_F(GlobalChainControlsTest, EmptyPostChainGetsTheDefaultWithoutRebuildingTheExecutor) {
    // Empties the document alone; the executor still runs the default graph it was built from. The
    // setter has to restore the default nodes before it can switch the EQ off.
    runtime.chain.postChainGraph = {};
    SignalGraphExecutor* live = runtime.postExecutor.get();
    GlobalChainControls::SetGlobalEqEnabled(View(), false);
    // Only the node count is compared, since the EQ's enabled flag now differs from the default.
    EXPECT_EQ(runtime.chain.postChainGraph.nodes.size(), BuildDefaultPostChainGraph().nodes.size());
    EXPECT_FALSE(Doc(false, kGlobalEqTypeUuid).enabled);
    EXPECT_EQ(runtime.postExecutor.get(), live);
    EXPECT_FALSE(Live(false, "global_eq").enabled);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
