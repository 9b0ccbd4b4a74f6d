// Live edits of a built graph: options and parameters by node id and by type, tempo,
// node lookups, latency, deferred rebuild jobs and the hand-over of live state.

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/SignalGraphExecutor.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Builds small graphs from test effects, edits them, and compares the running processors with the
// stored description. Edits go through the executor, and the tests then read the processor by node
// id, since a rebuild replaces processors. The latency and warm-up tests run tables of graphs
// through one loop each. The rebuild tests follow a fixed order: set a parameter, create the job,
// run it, commit it. The hand-over test plays one signal across two executors and compares it with
// an uninterrupted run. Test effects are registered before a graph is built.
constexpr const char* kThreeNodes = R"({"nodes":[
    {"id":"a","type":"test_scale","params":{"factor":2},"config":{"keep":"1"}},
    {"id":"b","type":"test_tempo"},
    {"id":"c","type":"test_scale","params":{"factor":3}}],
    "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"c"},
             {"from":"c","to":"__output__"}]})";

// Nodes a and c share a type and b has another, so a type-wide edit has two nodes to hit and one
// to leave alone.
class GraphEdits : public ::testing::Test {
protected:
    // Registration comes first because the build creates processors from the type names in the
    // JSON.
    void SetUp() override {
        RegisterTestEffects();
        executor.BuildFromGraph(GraphFromJson(kThreeNodes));
        executor.Prepare(48000.0, 64);
    }
    // Looks the processor up on every call, so it also finds the one a rebuild has installed. The
    // id must exist and have a processor, because both pointers are dereferenced unchecked; a
    // processor of another class makes the cast throw.
    AffineEffect& Effect(const char* id) { return dynamic_cast<AffineEffect&>(*executor.FindNodeState(id)->processor); }
    const GraphNode& Node(const char* id) { return *executor.FindNodeDefinition(id); }
    SignalGraphExecutor executor;
};

// Every key reaches the live processor, but the two editor keys must stay out of the description,
// or each later build would send them again.
TEST_F(GraphEdits, NodeOptionsAreStoredExceptEditorCommands) {
    struct Case {
        const char* key;
        bool stored;
    };
    for (const Case& c : {Case{"mode", true}, Case{"openPluginEditor", false}, Case{"showPluginEditor", false}}) {
        EXPECT_TRUE(executor.SetNodeConfig("a", c.key, "v"));
        // The effect logs each option as "key=value" in call order, so the last entry belongs to
        // the call just made.
        EXPECT_EQ(Effect("a").config_.back(), std::string(c.key) + "=v") << c.key;
        EXPECT_EQ(Node("a").config.count(c.key), c.stored ? 1u : 0u) << c.key;
    }
    EXPECT_FALSE(executor.SetNodeConfig("nope", "mode", "v"));
    // A rebuild from the stored description does not reopen the editor.
    SignalGraphExecutor rebuilt;
    // The new executor knows only the stored description, so whatever its processor logs has come
    // from there. The whole list is searched because the build also passes on "keep".
    rebuilt.BuildFromGraph(executor.graph);
    const auto& config = dynamic_cast<AffineEffect&>(*rebuilt.FindNodeState("a")->processor).config_;
    EXPECT_NE(std::find(config.begin(), config.end(), "mode=v"), config.end());
    EXPECT_EQ(std::find(config.begin(), config.end(), "openPluginEditor=v"), config.end());
}

TEST_F(GraphEdits, StoreNodeConfigOnlyStoresAndHandsBackTheProcessor) {
    // The build has already passed the stored "keep" option to the processor, so the comparison
    // needs a count taken here, not zero.
    const std::size_t calls = Effect("a").config_.size();
    // The result is the node's live processor, which the caller can then hand the option to
    // itself. An unknown id gives null and stores nothing to look up.
    EXPECT_EQ(executor.StoreNodeConfig("a", "mode", "x"), executor.GetNodeProcessor("a"));
    EXPECT_EQ(Effect("a").config_.size(), calls);
    EXPECT_EQ(Node("a").config.at("mode"), "x");
    EXPECT_EQ(executor.StoreNodeConfig("nope", "mode", "x"), nullptr);
    EXPECT_EQ(executor.GetNodeProcessor("nope"), nullptr);
}

TEST_F(GraphEdits, GetNodeConfigAsksTheProcessorElseTheDescription) {
    executor.SetNodeConfig("a", "mode", "live");
    EXPECT_EQ(executor.GetNodeConfig("a", "mode"), "live");
    SignalGraphExecutor noProcessor;
    // This type leaves the node without a processor, as the assertion below confirms, so the
    // answer can only come from the stored config.
    noProcessor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"n","type":"test_null","config":{"mode":"stored"}}],
        "edges":[{"from":"__input__","to":"n"},{"from":"n","to":"__output__"}]})"));
    ASSERT_EQ(noProcessor.GetNodeProcessor("n"), nullptr);
    EXPECT_EQ(noProcessor.GetNodeConfig("n", "mode"), "stored");
    // An option that is not stored and a node that does not exist give the same result, so callers
    // cannot tell the two apart by it.
    EXPECT_EQ(noProcessor.GetNodeConfig("n", "other"), "");
    EXPECT_EQ(noProcessor.GetNodeConfig("missing", "mode"), "");
}

// Separates two kinds of type-wide option: SetConfigForType touches the processors that exist now,
// while SetTypeConfig and ImportTypeConfig also apply to processors built later.
TEST_F(GraphEdits, TypeOptionsReachExactlyThatTypeNowAndLater) {
    executor.SetConfigForType("test_scale", "voice", "v1");
    EXPECT_EQ(Effect("a").GetConfig("voice"), "v1");
    EXPECT_EQ(Effect("c").GetConfig("voice"), "v1");
    EXPECT_EQ(Effect("b").GetConfig("voice"), "");
    // Exact strings only: the registry key of the same type does not match here.
    executor.SetConfigForType(kScaleKey, "voice", "v2");
    EXPECT_EQ(Effect("a").GetConfig("voice"), "v1");

    executor.SetTypeConfig("test_tempo", "sync", "on");
    EXPECT_EQ(Effect("b").GetConfig("sync"), "on");
    // The import maps a type to several options and reaches the live processors at once, before
    // any rebuild.
    executor.ImportTypeConfig({{"test_scale", {{"k1", "x"}, {"k2", "y"}}}});
    EXPECT_EQ(Effect("c").GetConfig("k2"), "y");
    // The argument is the executor's own graph member, so the build has to cope with input that
    // belongs to the executor itself.
    executor.BuildFromGraph(executor.graph); // new processors get the remembered options
    EXPECT_EQ(Effect("b").GetConfig("sync"), "on");
    EXPECT_EQ(Effect("a").GetConfig("k1"), "x");
    EXPECT_EQ(Effect("a").GetConfig("voice"), ""); // SetConfigForType alone is not remembered
}

// Bypassing by type has to change the processor and the description together; otherwise a rebuild
// from the description would switch the nodes on again.
TEST_F(GraphEdits, EnabledForTypeBypassesEveryMatchAndReportsWhetherOneMatched) {
    EXPECT_TRUE(executor.SetEnabledForType("test_scale", false));
    EXPECT_FALSE(Effect("a").enabled);
    EXPECT_FALSE(Effect("c").enabled);
    EXPECT_TRUE(Effect("b").enabled);
    EXPECT_FALSE(Node("a").enabled);
    EXPECT_FALSE(executor.SetEnabledForType("no_such_type", false));
    const StereoSignal in = MakeTestSignal(64);
    const StereoSignal out = RunBlocks(executor, in, 64);
    // With a and c running, the output would be 2 * 3 = 6 times the input. Exact equality holds
    // because bypassed nodes pass samples on untouched and b multiplies by 1.
    EXPECT_EQ(out.left, in.left); // both scalers bypassed, tempo node factor 1
}

TEST_F(GraphEdits, TempoReachesOnlyTempoTypesOnceAndIgnoresNaN) {
    {
        // The inner block ends the guard before the expectations run, so it covers the three tempo
        // calls and nothing else.
        AllocationGuard guard;
        executor.SetTempo(132.0);
        executor.SetTempo(132.0);
        // NaN compares unequal to every number, so a plain "has the tempo changed" test would let
        // it through; it needs a check of its own.
        executor.SetTempo(std::nan(""));
    }
    EXPECT_EQ(Effect("b").bpm, 132.0);
    // Three calls were made, but the repeated 132 and the NaN are dropped, which leaves one. The
    // change to 90 below brings the count to two.
    EXPECT_EQ(Effect("b").calls.bpmCalls, 1);
    EXPECT_EQ(Effect("a").calls.bpmCalls, 0);
    EXPECT_EQ(executor.tempo, 132.0);
    executor.SetTempo(90.0);
    EXPECT_EQ(Effect("b").bpm, 90.0);
    EXPECT_EQ(Effect("b").calls.bpmCalls, 2);
}

// The first enabled match wins: a while it is enabled, then c once a is bypassed.
TEST_F(GraphEdits, FindNodeOfTypeSkipsBypassedNodesInTopologicalOrder) {
    NodeRef first = executor.FindNodeOfType("test_scale");
    // Asserted, not just expected, because the id pointer is dereferenced next.
    ASSERT_FALSE(first.Empty());
    EXPECT_EQ(*first.id, "a");
    EXPECT_EQ(first.processor, executor.GetNodeProcessor("a"));
    EXPECT_EQ(first.node, executor.FindNodeDefinition("a"));
    executor.SetNodeEnabled("a", false);
    NodeRef next = executor.FindNodeOfType("test_scale");
    ASSERT_TRUE(next.id);
    EXPECT_EQ(*next.id, "c");
    EXPECT_TRUE(executor.FindNodeOfType("test_reverb").Empty());
}

TEST_F(GraphEdits, NodeParameterAddsMissingIdsButReferenceParameterDoesNot) {
    // The JSON gives a only "factor", so this call has to add "offset" to the description as well
    // as set it on the effect.
    executor.SetNodeParameter("a", "offset", 0.5);
    EXPECT_EQ(Node("a").params.at("offset"), 0.5);
    EXPECT_EQ(Effect("a").offset, 0.5);

    const NodeRef ref = executor.FindNodeOfType("test_scale");
    // Through a NodeRef an id missing from the description still reaches the effect but is not
    // added, so a later build from that description would not restore it.
    executor.SetNodeRefParameter(ref, "rightFactor", 4.0);
    EXPECT_EQ(Node("a").params.count("rightFactor"), 0u);
    EXPECT_EQ(Effect("a").rightFactor, 4.0);
    // "factor" is already in the description, so here both places change, from 2 to 5. The NaN
    // that follows leaves the 5 in place.
    executor.SetNodeRefParameter(ref, "factor", 5.0);
    EXPECT_EQ(Node("a").params.at("factor"), 5.0);
    EXPECT_EQ(Effect("a").factor, 5.0);
    executor.SetNodeRefParameter(ref, "factor", std::nan(""));
    EXPECT_EQ(Effect("a").factor, 5.0);
}

// Node y spells the scale type with its registry key and z with its plain name, and either
// spelling must find both.
TEST_F(GraphEdits, NodeIdsOfTypeResolveAliasesAndOptionallySkipBypassed) {
    SignalGraphExecutor mixed;
    mixed.BuildFromGraph(GraphFromJson(std::string(R"({"nodes":[
        {"id":"z","type":"test_scale"},{"id":"y","type":")") + kScaleKey + R"("},{"id":"x","type":"test_tempo"}],
        "edges":[{"from":"__input__","to":"z"},{"from":"z","to":"y"},{"from":"y","to":"x"},
                 {"from":"x","to":"__output__"}]})"));
    // z comes before y, so the result is not sorted by id as ListNodeTypes is.
    const std::vector<std::string> both{"z", "y"};
    EXPECT_EQ(mixed.NodeIdsOfType("test_scale", true), both);
    EXPECT_EQ(mixed.NodeIdsOfType(kScaleKey, true), both);
    mixed.SetNodeEnabled("z", false);
    // The flag says whether bypassed nodes are included: with false, z drops out and y remains.
    EXPECT_EQ(mixed.NodeIdsOfType("test_scale", false), std::vector<std::string>{"y"});
    // z is still returned although it is bypassed, unlike with FindNodeOfType, which skips such
    // nodes.
    EXPECT_EQ(mixed.FirstNodeIdOfType("test_scale"), "z");
    EXPECT_EQ(mixed.FirstNodeIdOfType("test_reverb"), "");
    // Types are listed as written, without resolving aliases, so the two spellings of the scale
    // type appear separately. The input and output nodes are listed even though the JSON does not
    // declare them.
    const std::vector<std::string> types{"input", "output", "test_tempo", kScaleKey, "test_scale"};
    EXPECT_EQ(mixed.ListNodeTypes(), types); // id order: __input__, __output__, x, y, z
}

// Serves the latency and the warm-up table alike; which quantity "expected" holds, in samples,
// depends on the test that runs the table.
struct LatencyCase {
    const char* name;
    const char* json;
    const char* bypass; // node to bypass first, or null
    int expected;
};

// Latency adds up along a path, and where paths meet the largest sum counts.
TEST(GraphLatency, FollowsTheLongestEnabledPath) {
    RegisterTestEffects();
    const char* parallel = R"({"nodes":[
        {"id":"A","type":"test_scale","params":{"latency":64}},{"id":"B","type":"test_scale","params":{"latency":128}}],
        "edges":[{"from":"__input__","to":"A"},{"from":"__input__","to":"B"},
                 {"from":"A","to":"__output__"},{"from":"B","to":"__output__"}]})";
    // Parallel paths give max(64, 128) = 128, or 64 with B bypassed, and the chain gives 10 + 32 =
    // 42. Without an output, A to B still sums to 42 and beats C's 5. In the last row A feeds
    // itself, so no processing order exists and the result is 0.
    const LatencyCase cases[] = {
        {"ParallelPathsTakeTheLonger", parallel, nullptr, 128},
        {"BypassedNodeAddsNothing", parallel, "B", 64},
        {"ChainAddsUp", R"({"nodes":[
            {"id":"A","type":"test_scale","params":{"latency":10}},{"id":"B","type":"test_scale","params":{"latency":32}}],
            "edges":[{"from":"__input__","to":"A"},{"from":"A","to":"B"},{"from":"B","to":"__output__"}]})",
         nullptr, 42},
        {"WithoutOutputTheLargestNodeLatency", R"({"nodes":[
            {"id":"A","type":"test_scale","params":{"latency":10}},{"id":"B","type":"test_scale","params":{"latency":32}},
            {"id":"C","type":"test_scale","params":{"latency":5}}],
            "edges":[{"from":"A","to":"B"}]})",
         nullptr, 42},
        {"UnbuiltGraphHasNone", R"({"nodes":[{"id":"A","type":"test_scale","params":{"latency":10}}],
            "edges":[{"from":"A","to":"A"}]})",
         nullptr, 0},
    };
    for (const LatencyCase& c : cases) {
        SignalGraphExecutor executor;
        executor.BuildFromGraph(GraphFromJson(c.json));
        // The bypass comes after the build, so the result has to follow the current enabled state
        // without a rebuild. Prepare is never called, so the sum must not depend on it.
        if (c.bypass != nullptr) executor.SetNodeEnabled(c.bypass, false);
        EXPECT_EQ(executor.GetLatencySamples(), c.expected) << c.name;
    }
}

// What a freshly built graph must hear before it plays as it settles: the nodes' warm-ups
// add up along a chain (the second hears settled input only once the first has warmed
// up), parallel paths take the longer, and latency is no warm-up.
TEST(GraphWarmUp, AddsUpAlongTheLongestEnabledPath) {
    RegisterTestEffects();
    const char* parallel = R"({"nodes":[
        {"id":"A","type":"test_scale","params":{"warmUp":2880}},{"id":"B","type":"test_scale","params":{"warmUp":4093}}],
        "edges":[{"from":"__input__","to":"A"},{"from":"__input__","to":"B"},
                 {"from":"A","to":"__output__"},{"from":"B","to":"__output__"}]})";
    // The chain gives 2880 + 4093 = 6973. The latency row expects 100, not 64 + 100 = 164. In the
    // negative row a plain sum would be -400, so -500 has to be raised to 0 before adding.
    const LatencyCase cases[] = {
        {"ParallelPathsTakeTheLonger", parallel, nullptr, 4093},
        {"BypassedNodeAddsNothing", parallel, "B", 2880},
        {"ChainAddsUp", R"({"nodes":[
            {"id":"A","type":"test_scale","params":{"warmUp":2880}},{"id":"B","type":"test_scale","params":{"warmUp":4093}}],
            "edges":[{"from":"__input__","to":"A"},{"from":"A","to":"B"},{"from":"B","to":"__output__"}]})",
         nullptr, 6973},
        {"LatencyIsNoWarmUp", R"({"nodes":[
            {"id":"A","type":"test_scale","params":{"latency":64}},{"id":"B","type":"test_scale","params":{"warmUp":100}}],
            "edges":[{"from":"__input__","to":"A"},{"from":"A","to":"B"},{"from":"B","to":"__output__"}]})",
         nullptr, 100},
        {"NegativeCountsAsNone", R"({"nodes":[
            {"id":"A","type":"test_scale","params":{"warmUp":-500}},{"id":"B","type":"test_scale","params":{"warmUp":100}}],
            "edges":[{"from":"__input__","to":"A"},{"from":"A","to":"B"},{"from":"B","to":"__output__"}]})",
         nullptr, 100},
    };
    for (const LatencyCase& c : cases) {
        SignalGraphExecutor executor;
        executor.BuildFromGraph(GraphFromJson(c.json));
        if (c.bypass != nullptr) executor.SetNodeEnabled(c.bypass, false);
        EXPECT_EQ(executor.GetWarmUpSamples(), c.expected) << c.name;
    }
}

// Deferred rebuilds in the controller's cycle: jobs collected under the mutex, run
// without it while the audio thread keeps processing, committed under it again.
class GraphRebuilds : public ::testing::Test {
protected:
    // The two rebuilding nodes sit in series, so the output gain is the product of their factors,
    // and a job can have work for one or for both.
    void SetUp() override {
        RegisterTestEffects();
        executor.BuildFromGraph(GraphFromJson(R"({"nodes":[
            {"id":"r1","type":"test_rebuild"},{"id":"r2","type":"test_rebuild"}],
            "edges":[{"from":"__input__","to":"r1"},{"from":"r1","to":"r2"},{"from":"r2","to":"__output__"}]})"));
        executor.Prepare(48000.0, 64);
    }
    // Must be called again after a processor is replaced; an earlier reference would still name
    // the old one.
    RebuildingEffect& Effect(const char* id) {
        return dynamic_cast<RebuildingEffect&>(*executor.FindNodeState(id)->processor);
    }

    // Runs the job on a worker thread while an "audio thread" keeps processing under
    // try-locks of the controller mutex, as the real cycle does.
    void RunOffTheLock(GraphRebuild& job) {
        // Set only after the builder has finished, so the audio loop overlaps the whole job.
        std::atomic<bool> done{false};
        std::thread audio([&] {
            const StereoSignal in = MakeTestSignal(64);
            std::vector<float> l(64), r(64);
            const float* inputs[2] = {in.left.data(), in.right.data()};
            float* outputs[2] = {l.data(), r.data()};
            // Runs until the job is done, but for at least four rounds, so a job that ends at once
            // still leaves the loop some turns. Rounds without the lock count too.
            for (int blocks = 0; !done.load() || blocks < 4; ++blocks) {
                // The audio side never waits for the mutex: if it is taken, this round skips
                // processing.
                std::unique_lock<std::mutex> lock(controllerMutex, std::try_to_lock);
                if (lock.owns_lock()) executor.Process(inputs, outputs, 64);
                std::this_thread::yield();
            }
        });
        // The job runs without taking the mutex, so it must not touch anything that Process uses
        // at the same time.
        std::thread builder([&] { job.Run(); });
        // The order matters: the audio loop ends only after done is set, so joining it first would
        // hang, and setting done first would let it stop before the job ends. Both joins come
        // before the return because the threads hold references to local variables.
        builder.join();
        done.store(true);
        audio.join();
    }

    // Guards the executor: edits, job creation, commits and the audio loop's Process calls take
    // it, while running the job does not.
    std::mutex controllerMutex;
    SignalGraphExecutor executor;
};

TEST_F(GraphRebuilds, NoPendingWorkGivesNoJob) {
    EXPECT_EQ(executor.CreateGraphRebuild(), nullptr);
}

TEST_F(GraphRebuilds, JobIsBuiltOffTheLockAndCommittedUnderIt) {
    std::unique_ptr<GraphRebuild> job;
    {
        std::lock_guard<std::mutex> lock(controllerMutex);
        // Setting "target" does not change the sound yet; it leaves work pending, which
        // CreateGraphRebuild then collects.
        executor.SetNodeParameter("r1", "target", 3.0);
        job = executor.CreateGraphRebuild();
    }
    ASSERT_NE(job, nullptr);
    // Only r1 was changed, so r2 gets no entry.
    ASSERT_EQ(job->entries.size(), 1u);
    EXPECT_EQ(job->entries[0].nodeId, "r1");
    EXPECT_EQ(job->entries[0].target, &Effect("r1"));
    RunOffTheLock(*job);
    EXPECT_EQ(Effect("r1").factor, 1.0); // nothing installed before the commit
    {
        std::lock_guard<std::mutex> lock(controllerMutex);
        // The commit takes a plain pointer, and the test keeps ownership of the job.
        executor.CommitGraphRebuild(job.get());
    }
    // The effect installs twice its target, so 3 becomes a factor of 6. r2 still has factor 1,
    // which makes the whole graph multiply by 6 below.
    EXPECT_EQ(Effect("r1").factor, 6.0);
    EXPECT_EQ(Effect("r1").commits, 1);
    const StereoSignal in = MakeTestSignal(64);
    const StereoSignal out = RunBlocks(executor, in, 64);
    for (int i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(out.left[i], 6.0f * in.left[i]);
}

TEST_F(GraphRebuilds, EntryOfAReplacedProcessorIsSkippedOthersCommitted) {
    executor.SetNodeParameter("r1", "target", 1.5);
    executor.SetNodeParameter("r2", "target", 2.5);
    std::unique_ptr<GraphRebuild> job = executor.CreateGraphRebuild();
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(job->entries.size(), 2u);
    job->Run();
    // r2 gets a new processor while the job ran.
    executor.FindNodeState("r2")->processor = EffectRegistry::Instance().Create("test_rebuild");
    executor.CommitGraphRebuild(job.get());
    EXPECT_EQ(Effect("r1").commits, 1);
    // Twice the target of 1.5; skipping the entry for r2 must not hold this one back.
    EXPECT_EQ(Effect("r1").factor, 3.0);
    EXPECT_EQ(Effect("r2").commits, 0);
}

TEST_F(GraphRebuilds, JobForARebuiltGraphCommitsNothing) {
    executor.SetNodeParameter("r1", "target", 3.0);
    std::unique_ptr<GraphRebuild> job = executor.CreateGraphRebuild();
    job->Run();
    executor.BuildFromGraph(executor.graph); // every processor replaced
    executor.CommitGraphRebuild(job.get());
    // The count is read from the new r1, so zero shows that the old job did not reach it.
    EXPECT_EQ(Effect("r1").commits, 0);
    // Any other kind of job is ignored.
    RebuildingEffect::Job plain;
    // A job made by an effect shares the base type but has no entries, so the commit must tell the
    // kinds apart before it reads any.
    executor.CommitGraphRebuild(&plain);
    executor.CommitGraphRebuild(nullptr);
    EXPECT_EQ(Effect("r1").commits, 0);
}

TEST_F(GraphRebuilds, RightChannelInstanceInUseGetsItsOwnEntry) {
    SignalGraphExecutor dual;
    dual.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"r","type":"test_rebuild"}],
        "edges":[{"from":"__input__","to":"r"},{"from":"r","to":"__output__"}]})"));
    // Dual mono is switched on after the build, and the right-hand processor must exist from then
    // on.
    dual.SetDualMono(true);
    NodeState& r = *dual.FindNodeState("r");
    ASSERT_NE(r.rightProcessor, nullptr);
    dual.SetNodeParameter("r", "target", 2.0);
    std::unique_ptr<GraphRebuild> job = dual.CreateGraphRebuild();
    ASSERT_NE(job, nullptr);
    // One parameter change reaches both processors and leaves pending work in each, hence two
    // entries, the main one first.
    ASSERT_EQ(job->entries.size(), 2u);
    EXPECT_EQ(job->entries[0].target, r.processor.get());
    EXPECT_EQ(job->entries[1].target, r.rightProcessor.get());
    job->Run();
    dual.CommitGraphRebuild(job.get());
    // Each instance installs its own result, 2 * 2 = 4; with a single entry the channels would
    // differ.
    EXPECT_EQ(dynamic_cast<RebuildingEffect&>(*r.processor).factor, 4.0);
    EXPECT_EQ(dynamic_cast<RebuildingEffect&>(*r.rightProcessor).factor, 4.0);
}

// Live state handed over between the old and the new graph of a preset: the filter
// memory continues, so old-then-new sounds like one graph that never stopped.
TEST(GraphHandOver, FilterMemoryContinuesIntoTheNewGraph) {
    RegisterTestEffects();
    const SignalGraph graph = GraphFromJson(R"({"nodes":[
        {"id":"f","type":"test_cross","params":{"direct":1,"cross":0.25,"coefficient":0.05}}],
        "edges":[{"from":"__input__","to":"f"},{"from":"f","to":"__output__"}]})");
    constexpr int kBlock = 128;
    // 8 * 128 = 1024 samples, so the switch falls on a block boundary and both runs use the same
    // block sizes.
    constexpr int kHalf = kBlock * 8;
    const StereoSignal in = MakeTestSignal(2 * kHalf);

    SignalGraphExecutor whole;
    whole.BuildFromGraph(graph);
    whole.Prepare(48000.0, kBlock);
    // The reference: one executor plays all 2048 samples without a switch.
    const StereoSignal expected = RunBlocks(whole, in, kBlock);

    for (bool oldAlive : {true, false}) {
        SignalGraphExecutor old;
        old.BuildFromGraph(graph);
        old.Prepare(48000.0, kBlock);
        StereoSignal out;
        // Sized in full before the thread starts, so the pointers into it stay valid. The old
        // graph writes samples 0 to 1023 and the new one the rest.
        out.left.assign(in.left.size(), 0.0f);
        out.right.assign(in.right.size(), 0.0f);
        auto process = [&](SignalGraphExecutor& executor, int from, int to) {
            for (int start = from; start < to; start += kBlock) {
                const float* inputs[2] = {in.left.data() + start, in.right.data() + start};
                float* outputs[2] = {out.left.data() + start, out.right.data() + start};
                executor.Process(inputs, outputs, kBlock);
            }
        };
        // The old graph plays on the audio thread while the new one is built and prepared.
        std::thread audio([&] { process(old, 0, kHalf); });
        SignalGraphExecutor next;
        // Set before the build, so that the new executor knows where its state comes from while it
        // creates and prepares its nodes.
        next.predecessor = &old;
        next.BuildFromGraph(graph);
        next.Prepare(48000.0, kBlock);
        // The old graph must have stopped before the hand-over: its filter memory changes with
        // every block, and only the value after the last one continues the sound.
        audio.join();
        // The callback says whether an old processor still exists. Answering false makes the
        // hand-over go without its state.
        next.CompleteHandOvers([&](EffectProcessor*) { return oldAlive; });
        process(next, kHalf, 2 * kHalf);

        // The first half must match in both cases, which shows that building a successor does not
        // disturb the graph still playing.
        EXPECT_EQ(std::vector<float>(out.left.begin(), out.left.begin() + kHalf),
                  std::vector<float>(expected.left.begin(), expected.left.begin() + kHalf));
        if (oldAlive) {
            EXPECT_EQ(out.left, expected.left);
            EXPECT_EQ(out.right, expected.right);
        } else {
            // Without the old state the filter starts from zero again.
            EXPECT_NE(out.left[kHalf], expected.left[kHalf]);
        }
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
