/*
 * Checks an effect whose audio comes from an inner signal graph, both as a node of an outer graph
 * and when driven directly. A test makes a definition from small helper graphs, constructs the
 * processor or registers a factory for it, and then compares audio or reads what the inner probe
 * effects recorded. The registry is one shared instance, so tests that register a definition use
 * ids of their own and unregister them at the end. Audio blocks run inside an AllocationGuard
 * scope, so building, preparing and buffer creation come before it.
 */
#include "engine/composite/CompositeEffectProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/SignalGraphExecutor.h"
#include "platform/Log.h"
#include "tests/composite/CompositeTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Composites create their inner nodes from registered types, so registration has to come before
// any test body. Running it for each test is harmless because the helper does its work only once.
class CompositeProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestTypes(); }
};

// Two parallel gain branches: x2 straight, and x0.5 through an edge of gain 0.5.
// Output = 2x + 0.25x = 2.25x on each channel.
SignalGraph ParallelGainGraph() {
    SignalGraph g;
    // The gain nodes take decibels, so a linear 2 is passed as about 6.02 dB and 0.5 as about
    // -6.02 dB.
    g.nodes = {Node(kGraphInputNodeId, kGraphInputNodeType), Node("up", "gain", {{"gainDb", DbOf(2.0)}}),
               Node("down", "gain", {{"gainDb", DbOf(0.5)}}), Node(kGraphOutputNodeId, kGraphOutputNodeType)};
    g.edges = {Edge(kGraphInputNodeId, "up"), Edge(kGraphInputNodeId, "down"), Edge("up", kGraphOutputNodeId),
               Edge("down", kGraphOutputNodeId, 0.5)};
    return g;
}

TEST_F(CompositeProcessorTest, InsideAGraphGivesTheInnerGraphsOutput) {
    const std::string id = "proc-parallel";
    const CompositeEffectDefinition def = MakeDefinition(id, ParallelGainGraph());
    // The lambda captures the definition by value, so the factory does not depend on the local
    // one, and each call builds a separate processor.
    EffectRegistry::Instance().Register(def.TypeId(), RecordOf(def.TypeId()),
                                        [def] { return std::make_unique<CompositeEffectProcessor>(def); });

    // Outer: input -> composite -> gain x2 -> output, so 4.5x overall.
    SignalGraph outer;
    outer.nodes = {Node(kGraphInputNodeId, kGraphInputNodeType), Node("c", def.TypeId()),
                   Node("after", "gain", {{"gainDb", DbOf(2.0)}}), Node(kGraphOutputNodeId, kGraphOutputNodeType)};
    outer.edges = {Edge(kGraphInputNodeId, "c"), Edge("c", "after"), Edge("after", kGraphOutputNodeId)};

    SignalGraphExecutor outerExec;
    // The composite type has to be registered by this point, because the executor looks up the
    // type of node "c" to create its processor.
    outerExec.BuildFromGraph(outer);
    outerExec.Prepare(48000.0, 64);
    // Runs the same inner graph without the composite, as a reference. The outer graph adds a
    // further x2, so the direct result is doubled before comparing: a first left sample of 0.1
    // gives 0.225 here and 0.45 through the composite.
    SignalGraphExecutor direct;
    direct.BuildFromGraph(ParallelGainGraph());
    direct.Prepare(48000.0, 64);

    for (int block = 0; block < 3; ++block) {
        // Block allocates its vectors, so both are made before the guard's scope opens.
        Block viaComposite(64);
        Block viaDirect(64);
        {
            AllocationGuard guard(AllocationGuard::Scope::AllThreads);
            viaComposite.Run(outerExec);
            viaDirect.Run(direct);
        }
        for (int i = 0; i < 64; ++i) {
            ASSERT_NEAR(viaComposite.outL[i], 4.5f * viaComposite.inL[i], 1e-5f) << i;
            ASSERT_NEAR(viaComposite.outR[i], 4.5f * viaComposite.inR[i], 1e-5f) << i;
            ASSERT_NEAR(viaDirect.outL[i] * 2.0f, viaComposite.outL[i], 1e-5f) << i;
        }
    }
    EffectRegistry::Instance().Unregister(def.TypeId());
}

TEST_F(CompositeProcessorTest, ProcessResetAndTempoStayOffTheHeap) {
    // "rate" gets a starting value so that the probe's parameter map already holds the key. The
    // change to 140 under the guard then overwrites an entry, where a first insert would allocate.
    CompositeEffectDefinition def = MakeDefinition("proc-rt", ChainOf("p", kProbeType, {{"factor", 3.0}, {"rate", 1.0}}));
    // Maps the outer id "bpm" to parameter "rate" of node "p", with range 0 to 400 and default
    // 120. The id is also the one the probe takes as tempo, so a single SetParameter call has to
    // arrive in two places.
    def.exposedParams = {{"bpm", "Tempo", "p", "rate", 0.0, 400.0, 120.0, "", "linear"}};
    CompositeEffectProcessor composite(def);
    composite.Prepare(44100.0, 32);
    Block b(32);
    {
        AllocationGuard guard;
        b.Run(composite);
        composite.Reset();
        composite.SetStereoInput(false);
        composite.SetStereoInput(true);
        composite.SetParameter("bpm", 140.0);
        b.Run(composite);
    }
    // The buffers hold the second run's output. Reset, the stereo switches and the new tempo leave
    // the factor at 3, so a first left sample of 0.1 comes out as 0.3.
    for (int i = 0; i < 32; ++i) ASSERT_NEAR(b.outL[i], 3.0f * b.inL[i], 1e-6f);
    ProbeEffect* probe = InnerProcessorAs<ProbeEffect>(composite, "p");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->bpm, 140.0);              // the tempo of every tempo-using node
    EXPECT_EQ(probe->GetParameter("rate"), 140.0); // and the exposed parameter named "bpm"
}

TEST_F(CompositeProcessorTest, TypeIdAndGroupComeFromTheDefinition) {
    CompositeEffectDefinition def = MakeDefinition("My.Rig_2", ChainOf("g", "gain"));
    // Replaces the "drive" category that MakeDefinition fills in, so the group checked below can
    // only come from the definition and not from the helper's default or the inner gain effect.
    def.category = "Custom Group";
    CompositeEffectProcessor composite(def);
    EXPECT_EQ(composite.GetTypeId(), "composite:My.Rig_2");
    EXPECT_EQ(composite.GetGroup(), "Custom Group");
    EXPECT_TRUE(composite.SupportsDualMono());
    EXPECT_TRUE(composite.IsReady());
    EXPECT_TRUE(composite.BuildError().empty());
}

TEST_F(CompositeProcessorTest, WidensOnlyWhenAnInnerNodeWidens) {
    // The answer is needed before any Prepare, so it is asked of processors that have only been
    // constructed. The two probe types differ in what they report for widening, and gain stands
    // for a node that does not widen.
    EXPECT_FALSE(CompositeEffectProcessor(MakeDefinition("w1", ChainOf("g", "gain"))).CanWidenToStereo());
    EXPECT_TRUE(CompositeEffectProcessor(MakeDefinition("w2", ChainOf("p", kWideProbeType))).CanWidenToStereo());
}

// input -> a -> b -> output with two probes.
SignalGraph TwoProbes(std::map<std::string, double> a, std::map<std::string, double> b) {
    // The probes sit in series, so their factors multiply and their latencies add. The keys in
    // each map choose what that probe does or reports, and an empty map leaves it a plain
    // pass-through with factor 1.
    SignalGraph g;
    g.nodes = {Node(kGraphInputNodeId, kGraphInputNodeType), Node("a", kProbeType, std::move(a)),
               Node("b", kProbeType, std::move(b)), Node(kGraphOutputNodeId, kGraphOutputNodeType)};
    g.edges = {Edge(kGraphInputNodeId, "a"), Edge("a", "b"), Edge("b", kGraphOutputNodeId)};
    return g;
}

TEST_F(CompositeProcessorTest, ReportsTheInnerGraphsLatencyWarmUpAndSerialNeed) {
    CompositeEffectProcessor composite(
        MakeDefinition("lat", TwoProbes({{"latency", 32}, {"warmUp", 2880}}, {{"latency", 16}, {"warmUp", 4093}})));
    composite.Prepare(48000.0, 64);
    // Both figures are sums along the series path: 32 + 16 = 48 samples of latency and 2880 + 4093
    // = 6973 samples of warm-up.
    EXPECT_EQ(composite.GetLatencySamples(), 48);
    EXPECT_EQ(composite.GetWarmUpSamples(), 6973);
    EXPECT_FALSE(composite.RequiresSerialPrepare());
    // One serial node is enough to make the whole composite serial, even though "a" does not ask
    // for it. The answer is there without a Prepare.
    CompositeEffectProcessor serial(MakeDefinition("ser", TwoProbes({}, {{"serial", 1}})));
    EXPECT_TRUE(serial.RequiresSerialPrepare());
}

TEST_F(CompositeProcessorTest, RebuildJobsOfInnerNodesCommitThroughTheComposite) {
    // Only "b" starts with a rebuild pending, so the counters below show which inner node the
    // composite handed its job back to.
    CompositeEffectProcessor composite(MakeDefinition("reb", TwoProbes({}, {{"rebuild", 1}})));
    composite.Prepare(48000.0, 64);
    std::unique_ptr<DeferredRebuild> job = composite.CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    // Run has to come before the commit, because the probe counts a commit only for a job that has
    // run.
    job->Run();
    // The commit takes a raw pointer and the test keeps ownership, so the job must stay alive
    // until the call returns.
    composite.CommitDeferredRebuild(job.get());
    EXPECT_EQ(InnerProcessorAs<ProbeEffect>(composite, "b")->rebuildsCommitted, 1);
    EXPECT_EQ(InnerProcessorAs<ProbeEffect>(composite, "a")->rebuildsCommitted, 0);
    EXPECT_EQ(composite.CreateDeferredRebuild(), nullptr); // nothing pending any more
}

TEST_F(CompositeProcessorTest, DualMonoGivesInnerNodesTheirOwnRightInstance) {
    CompositeEffectProcessor composite(MakeDefinition("dual", TwoProbes({{"factor", 2.0}}, {{"factor", 0.5}})));
    // Dual mono is switched on before Prepare, so the right-hand instances can be created there
    // and not while audio runs under the guard.
    composite.SetDualMono(true);
    composite.Prepare(48000.0, 32);
    const NodeState* a = composite.InnerExecutor().FindNodeState("a");
    ASSERT_NE(a, nullptr);
    // The right instance may be in use or held as a spare; the test accepts either place, as long
    // as one exists for the node.
    EXPECT_TRUE(a->rightProcessor != nullptr || a->spareRightProcessor != nullptr);
    Block b(32);
    {
        AllocationGuard guard;
        b.Run(composite);
    }
    // The factors 2 and 0.5 cancel, so each channel must return its own input. Left and right
    // differ, 0.1 and -0.3 at sample 0, so a swapped or copied channel would show.
    for (int i = 0; i < 32; ++i) {
        ASSERT_NEAR(b.outL[i], b.inL[i], 1e-6f);
        ASSERT_NEAR(b.outR[i], b.inR[i], 1e-6f);
    }
}

TEST_F(CompositeProcessorTest, OuterTypeOptionsReachNodesInsideComposites) {
    const CompositeEffectDefinition def = MakeDefinition("opts", TwoProbes({}, {}));
    EffectRegistry::Instance().Register(def.TypeId(), RecordOf(def.TypeId()),
                                        [def] { return std::make_unique<CompositeEffectProcessor>(def); });
    SignalGraphExecutor outer;
    outer.BuildFromGraph(ChainOf("c", def.TypeId()));
    // The option is set on the outer executor after the build, so it has to travel through the
    // existing composite to nodes the outer graph does not hold itself.
    outer.SetConfigForType(kProbeType, "voicing", "bright");
    // A cast to a reference throws std::bad_cast when the node is of another type, so the test
    // stops here instead of going on with a null pointer.
    auto& composite = dynamic_cast<CompositeEffectProcessor&>(*outer.FindNodeState("c")->processor);
    EXPECT_EQ(InnerProcessorAs<ProbeEffect>(composite, "a")->config.at("voicing"), "bright");
    EXPECT_EQ(InnerProcessorAs<ProbeEffect>(composite, "b")->config.at("voicing"), "bright");
    EffectRegistry::Instance().Unregister(def.TypeId());
}

// Options the outer graph holds before it builds (the mixer's per-type settings) reach
// the nodes inside a composite it builds, and its node types include theirs.
TEST_F(CompositeProcessorTest, OptionsHeldBeforeTheBuildAndNodeTypesReachInside) {
    const CompositeEffectDefinition def = MakeDefinition("held", TwoProbes({}, {}));
    EffectRegistry::Instance().Register(def.TypeId(), RecordOf(def.TypeId()),
                                        [def] { return std::make_unique<CompositeEffectProcessor>(def); });
    SignalGraphExecutor outer;
    // Set before BuildFromGraph, so the composite created during the build has to receive it then;
    // no later SetConfigForType call passes it on.
    outer.typeConfig[kProbeType]["voicing"] = "dark";
    outer.BuildFromGraph(ChainOf("c", def.TypeId()));
    auto& composite = dynamic_cast<CompositeEffectProcessor&>(*outer.FindNodeState("c")->processor);
    EXPECT_EQ(InnerProcessorAs<ProbeEffect>(composite, "a")->config.at("voicing"), "dark");
    EXPECT_EQ(InnerProcessorAs<ProbeEffect>(composite, "b")->config.at("voicing"), "dark");
    EXPECT_EQ(composite.InnerExecutor().typeConfig[kProbeType]["voicing"], "dark")
        << "nodes the inner graph builds later take it too";
    const std::vector<std::string> types = outer.ListNodeTypes();
    // The list has an entry per node and not per distinct type, so two probes of one type give 2.
    EXPECT_EQ(std::count(types.begin(), types.end(), std::string(kProbeType)), 2) << "the two probes inside count";
    EffectRegistry::Instance().Unregister(def.TypeId());
}

// One row of the clamp table. The name becomes part of the test's name, so googletest needs it to
// be unique and made of letters, digits and underscores.
struct ClampCase {
    const char* name;
    double in;
    double expected;
};

// Value-parameterised tests need a fixture derived from TestWithParam, so this one repeats the
// type registration of the plain fixture.
class CompositeParameterClamp : public ::testing::TestWithParam<ClampCase> {
protected:
    void SetUp() override { RegisterTestTypes(); }
};

TEST_P(CompositeParameterClamp, InnerNodeReceivesTheClampedValueWhileGetParameterKeepsTheDefault) {
    CompositeEffectDefinition def = MakeDefinition("clamp", ChainOf("p", kProbeType));
    // The outer range is 0 to 10 with default 5. An input of 12 therefore reaches "amount" as 10,
    // while the composite still answers 5 for "drive".
    def.exposedParams = {{"drive", "Drive", "p", "amount", 0.0, 10.0, 5.0, "", "log"}};
    CompositeEffectProcessor composite(def);
    EXPECT_EQ(composite.GetParameter("drive"), 5.0); // default before any value
    composite.SetParameter("drive", GetParam().in);
    ProbeEffect* probe = InnerProcessorAs<ProbeEffect>(composite, "p");
    ASSERT_NE(probe, nullptr);
    // The curve only shapes the type record; the outer value is the inner value.
    EXPECT_EQ(probe->GetParameter("amount"), GetParam().expected);
    // The composite answers with the declared default; the value in use is the inner one.
    EXPECT_EQ(composite.GetParameter("drive"), 5.0);
    // The clamped value is also written to the node's definition in the inner graph, so the
    // definition and the live processor agree.
    EXPECT_EQ(composite.InnerExecutor().FindNodeDefinition("p")->params.at("amount"), GetParam().expected);
}

// NaN is a case of its own: ordered comparisons with it are false, so a plain check against both
// bounds would let it through. It ends at the lower bound, 0, while each infinity ends at the
// bound on its side.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositeParameterClamp,
    ::testing::Values(ClampCase{"InRange", 4.25, 4.25}, ClampCase{"AboveMax", 12.0, 10.0},
                      ClampCase{"BelowMin", -3.0, 0.0}, ClampCase{"NotANumber", std::nan(""), 0.0},
                      ClampCase{"PlusInfinity", std::numeric_limits<double>::infinity(), 10.0},
                      ClampCase{"MinusInfinity", -std::numeric_limits<double>::infinity(), 0.0},
                      ClampCase{"AtMax", 10.0, 10.0}),
    [](const ::testing::TestParamInfo<ClampCase>& info) { return std::string(info.param.name); });

TEST_F(CompositeProcessorTest, UnknownParametersAreIgnoredAndReadAsZero) {
    CompositeEffectDefinition def = MakeDefinition("unknown", ChainOf("p", kProbeType));
    // Both entries use the id "level" but lead to different inner parameters with different ranges
    // and defaults, which makes it visible which entry is in force.
    def.exposedParams = {{"level", "Level", "p", "factor", 0.0, 4.0, 1.0, "", "linear"},
                         {"level", "Level again", "p", "other", 0.0, 1.0, 0.25, "", "linear"}};
    CompositeEffectProcessor composite(def);
    composite.SetParameter("nope", 3.0);
    EXPECT_EQ(composite.GetParameter("nope"), 0.0);
    ProbeEffect* probe = InnerProcessorAs<ProbeEffect>(composite, "p");
    ASSERT_NE(probe, nullptr);
    // An unknown id must not be forwarded under its own name, or inner parameters that are not
    // exposed could be set from outside.
    EXPECT_EQ(probe->params.count("nope"), 0u);
    // Of two entries with one id the later one is the parameter.
    EXPECT_EQ(composite.GetParameter("level"), 0.25);
    // 3.0 fits the first entry's range of 0 to 4 but not the second's 0 to 1. It arrives in
    // "other" as 1.0, so the later range applies, and "factor" keeps its initial 1.
    composite.SetParameter("level", 3.0);
    EXPECT_EQ(probe->GetParameter("other"), 1.0);
    EXPECT_EQ(probe->factor, 1.0);
    EXPECT_EQ(composite.GetParameter("level"), 0.25);
}

CompositeEffectDefinition ResourceDefinition() {
    SignalGraph g = ChainOf("cab", kProbeType);
    // ChainOf lists input, cab, output, so position 2 puts "amp" after "cab" in the node list. The
    // signal order comes from the edges set next, which run amp before cab.
    g.nodes.insert(g.nodes.begin() + 2, Node("amp", kProbeType));
    g.edges = {Edge(kGraphInputNodeId, "amp"), Edge("amp", "cab"), Edge("cab", kGraphOutputNodeId)};
    CompositeEffectDefinition def = MakeDefinition("res", g);
    // This slot carries a default parameter, "mix" at 0.7, for resources that bring none. The
    // model slot below sets no parameter.
    CompositeExposedResource ir;
    ir.resourceId = "ir";
    ir.nodeId = "cab";
    ir.resourceType = "ir";
    ir.parameterId = "mix";
    ir.parameterValue = 0.7;
    CompositeExposedResource model;
    model.resourceId = "model";
    model.nodeId = "amp";
    model.resourceType = "nam";
    // The order matters: resources are paired with slots by position, so the first goes to "cab"
    // and the second to "amp".
    def.exposedResources = {ir, model};
    return def;
}

NodeResource FileResource(const std::string& file) {
    // Only the path is set, so any type or parameter that later shows up at the probe was filled
    // in from the slot.
    NodeResource r;
    r.filePath = file;
    return r;
}

TEST_F(CompositeProcessorTest, ResourcesGoToTheirInnerNodesWithSlotDefaults) {
    CompositeEffectProcessor composite(ResourceDefinition());
    // These pointers are kept across several Prepare calls, so the test relies on the inner
    // processors not being replaced by them.
    ProbeEffect* cab = InnerProcessorAs<ProbeEffect>(composite, "cab");
    ProbeEffect* amp = InnerProcessorAs<ProbeEffect>(composite, "amp");
    ASSERT_NE(cab, nullptr);
    ASSERT_NE(amp, nullptr);

    NodeResource own = FileResource("/irs/room.wav");
    own.parameterId = "blend";
    own.parameterValue = 0.2;
    // The result is true although the probe has received nothing yet: the list has been accepted
    // for delivery at Prepare.
    EXPECT_TRUE(composite.LoadResources({FileResource("/irs/cab.wav")}, {}));
    EXPECT_TRUE(cab->loaded.empty()); // held until the inner graph is prepared

    composite.Prepare(48000.0, 128);
    ASSERT_EQ(cab->loaded.size(), 1u);
    EXPECT_EQ(cab->loaded[0].filePath, std::filesystem::path("/irs/cab.wav"));
    EXPECT_EQ(cab->loaded[0].resourceType, "ir");
    EXPECT_EQ(cab->loaded[0].parameterId, "mix");
    EXPECT_EQ(cab->loaded[0].parameterValue, 0.7);
    EXPECT_EQ(cab->loaded[0].parameters.at("mix"), 0.7);
    EXPECT_TRUE(amp->loaded.empty());

    composite.Prepare(44100.0, 128); // every Prepare loads the pending list again
    EXPECT_EQ(cab->loaded.size(), 2u);

    // Once prepared, a new list loads at once; the resource's own values win.
    EXPECT_TRUE(composite.LoadResources({own, FileResource("/models/a.nam"), FileResource("/extra")}, {}));
    // Three resources meet two slots. The first goes to "cab", the second to "amp", and "/extra"
    // has no slot and reaches neither.
    ASSERT_EQ(cab->loaded.size(), 3u);
    EXPECT_EQ(cab->loaded[2].parameterId, "blend");
    EXPECT_EQ(cab->loaded[2].parameters.at("blend"), 0.2);
    // The slot's default is replaced as a whole, so "mix" is not added beside the resource's own
    // "blend".
    EXPECT_EQ(cab->loaded[2].parameters.count("mix"), 0u);
    ASSERT_EQ(amp->loaded.size(), 1u);
    EXPECT_EQ(amp->loaded[0].resourceType, "nam");
    EXPECT_EQ(amp->loadedFiles[0], std::filesystem::path("/models/a.nam"));

    // No resources: false, and the pending list is gone for later Prepares.
    EXPECT_FALSE(composite.LoadResources({}, {}));
    // With a list still pending, this Prepare would load it again and raise the counts to 4 and 2.
    composite.Prepare(48000.0, 128);
    EXPECT_EQ(cab->loaded.size(), 3u);
    EXPECT_EQ(amp->loaded.size(), 1u);
}

TEST_F(CompositeProcessorTest, OnlyTheFirstResourceFillsASingleSlot) {
    CompositeEffectDefinition def = ResourceDefinition();
    // Keeps just the "ir" slot. "amp" is still a node of the inner graph, but no resource can
    // reach it.
    def.exposedResources.resize(1);
    CompositeEffectProcessor composite(def);
    composite.Prepare(48000.0, 64);
    // A surplus resource is not an error: the call still returns true because the one slot was
    // filled.
    EXPECT_TRUE(composite.LoadResources({FileResource("/a.wav"), FileResource("/b.wav")}, {}));
    ProbeEffect* cab = InnerProcessorAs<ProbeEffect>(composite, "cab");
    ProbeEffect* amp = InnerProcessorAs<ProbeEffect>(composite, "amp");
    ASSERT_EQ(cab->loaded.size(), 1u);
    EXPECT_EQ(cab->loaded[0].filePath, std::filesystem::path("/a.wav"));
    EXPECT_TRUE(amp->loaded.empty());
}

TEST_F(CompositeProcessorTest, LoadResourcesFailsWhenTheSlotsInnerNodeIsMissing) {
    CompositeEffectDefinition def = ResourceDefinition();
    def.exposedResources.resize(1);
    def.exposedResources[0].nodeId = "gone";
    CompositeEffectProcessor composite(def);
    ScopedLogCapture log;
    EXPECT_FALSE(composite.LoadResources({FileResource("/a.wav")}, {}));
    EXPECT_TRUE(log.Contains("'gone'"));
    // An accepted list would be delivered by this Prepare, so an empty record shows that the
    // failed call left nothing pending.
    composite.Prepare(48000.0, 64);
    EXPECT_TRUE(InnerProcessorAs<ProbeEffect>(composite, "cab")->loaded.empty());

    // No exposed resources at all: nothing to pair with.
    CompositeEffectProcessor bare(MakeDefinition("bare", ChainOf("p", kProbeType)));
    EXPECT_FALSE(bare.LoadResources({FileResource("/a.wav")}, {}));
}

// Registers "composite:<id>" straight in the registry (no library checks), so the
// processor's own guard is what stops the recursion.
void RegisterRaw(const CompositeEffectDefinition& def) {
    // def is a reference, but the capture copies the definition itself, so the factory stays valid
    // after the caller's object is gone or has moved.
    EffectRegistry::Instance().Register(def.TypeId(), RecordOf(def.TypeId()),
                                        [def] { return std::make_unique<CompositeEffectProcessor>(def); });
}

TEST_F(CompositeProcessorTest, ASelfContainingTypeIsRefusedInsteadOfRecursing) {
    const CompositeEffectDefinition self = MakeDefinition("raw-self", ChainOf("me", "composite:raw-self"));
    const CompositeEffectDefinition viaA = MakeDefinition("raw-a", ChainOf("b", "composite:raw-b"));
    const CompositeEffectDefinition viaB = MakeDefinition("raw-b", ChainOf("a", "composite:raw-a"));
    // All three are registered before any composite is built, since "raw-a" and "raw-b" each name
    // the other.
    for (const auto* d : {&self, &viaA, &viaB}) RegisterRaw(*d);

    struct Case {
        const char* name;
        const CompositeEffectDefinition* top;
        // The steps from the top processor to the first one whose type already occurs above it.
        // For raw-a that is "b" (raw-b) and then "a" (raw-a again).
        std::vector<std::string> pathToRefused; // node ids, outermost first
    };
    const Case cases[] = {{"direct", &self, {"me"}}, {"throughAnother", &viaA, {"b", "a"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Building happens in the constructor, so the capture has to be in place before the
        // processor is created.
        ScopedLogCapture log;
        CompositeEffectProcessor top(*c.top);
        EXPECT_TRUE(top.BuildError().empty());
        CompositeEffectProcessor* level = &top;
        for (const std::string& nodeId : c.pathToRefused) {
            level = InnerProcessorAs<CompositeEffectProcessor>(*level, nodeId);
            // A refused composite still exists as a processor in its parent; the refusal shows in
            // its build error and not as a missing node.
            ASSERT_NE(level, nullptr);
        }
        EXPECT_NE(level->BuildError().find("contains itself"), std::string::npos) << level->BuildError();
        EXPECT_FALSE(level->IsReady());
        EXPECT_TRUE(log.Contains("contains itself"));

        top.Prepare(48000.0, 16);
        Block b(16);
        {
            AllocationGuard guard;
            b.Run(top);
        }
        // Block fills its outputs with 99 beforehand, so zeros mean that silence was really
        // written.
        for (float v : b.outL) ASSERT_EQ(v, 0.0f); // the refused inner graph is silent
    }
    for (const auto* d : {&self, &viaA, &viaB}) EffectRegistry::Instance().Unregister(d->TypeId());
}

TEST_F(CompositeProcessorTest, NestingDeeperThanTheCapIsRefused) {
    // With a cap of 8 this gives deep-0 to deep-9. deep-7 sits at depth 8 and builds, deep-8 at
    // depth 9 is refused, and so deep-9 is not created.
    const int chain = CompositeEffectProcessor::kMaxNestingDepth + 2;
    std::vector<CompositeEffectDefinition> defs;
    for (int i = 0; i < chain; ++i) {
        const std::string next = i + 1 < chain ? "composite:deep-" + std::to_string(i + 1) : kProbeType;
        defs.push_back(MakeDefinition("deep-" + std::to_string(i), ChainOf("n", next)));
        // Registered at once from the vector's last element. Later push_back calls may move the
        // elements, which does no harm because each factory owns a copy.
        RegisterRaw(defs.back());
    }
    ScopedLogCapture log;
    CompositeEffectProcessor top(defs[0]);
    CompositeEffectProcessor* level = &top;
    // Starts at depth 1 with the top processor and goes down one level per pass, so after seven
    // passes level is the composite at depth 8.
    for (int depth = 1; depth < CompositeEffectProcessor::kMaxNestingDepth; ++depth) {
        EXPECT_TRUE(level->BuildError().empty()) << depth;
        level = InnerProcessorAs<CompositeEffectProcessor>(*level, "n");
        ASSERT_NE(level, nullptr) << depth;
    }
    EXPECT_TRUE(level->BuildError().empty()); // depth 8 still builds
    CompositeEffectProcessor* tooDeep = InnerProcessorAs<CompositeEffectProcessor>(*level, "n");
    ASSERT_NE(tooDeep, nullptr);
    EXPECT_NE(tooDeep->BuildError().find("nested more than 8"), std::string::npos) << tooDeep->BuildError();
    // The refused composite built none of its inner graph, so even its single node "n" has no
    // state.
    EXPECT_EQ(tooDeep->InnerExecutor().FindNodeState("n"), nullptr);
    EXPECT_TRUE(log.Contains("deep-8"));
    for (const auto& d : defs) EffectRegistry::Instance().Unregister(d.TypeId());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
