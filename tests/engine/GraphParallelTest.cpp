// Wide graphs on the executor's worker pool: the output must not depend on how many
// workers run the levels, and levels go to the pool only when they pay.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/SignalGraphExecutor.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr int kFirstLevel = 24;  // test_cross nodes fed by the input (weight 2 each)
constexpr int kSecondLevel = 6;  // test_scale nodes, each summing four of the first level
constexpr int kSignalLength = 1536;

struct CrossParams {
    float direct, cross, coefficient;
};

CrossParams FirstLevelParams(int k) {
    return {0.5f + 0.05f * static_cast<float>(k), 0.3f - 0.02f * static_cast<float>(k),
            0.1f + 0.03f * static_cast<float>(k)};
}
float SecondLevelFactor(int j) { return 0.25f + 0.125f * static_cast<float>(j); }
float SecondLevelOffset(int j) { return 0.01f * static_cast<float>(j); }
float FeedGain(int k) { return 1.0f - 0.015f * static_cast<float>(k); }

SignalGraph WideGraph() {
    SignalGraph graph;
    auto edge = [&](const std::string& from, const std::string& to, double gain) {
        GraphEdge e;
        e.from = from;
        e.to = to;
        e.gain = gain;
        graph.edges.push_back(e);
    };
    for (int k = 0; k < kFirstLevel; ++k) {
        GraphNode node;
        node.id = "c" + std::to_string(100 + k);
        node.type = "test_cross";
        const CrossParams p = FirstLevelParams(k);
        node.params = {{"direct", p.direct}, {"cross", p.cross}, {"coefficient", p.coefficient}};
        graph.nodes.push_back(node);
        edge("__input__", node.id, 1.0);
    }
    for (int j = 0; j < kSecondLevel; ++j) {
        GraphNode node;
        node.id = "s" + std::to_string(j);
        node.type = "test_scale";
        node.params = {{"factor", SecondLevelFactor(j)}, {"offset", SecondLevelOffset(j)}};
        graph.nodes.push_back(node);
        for (int q = 0; q < 4; ++q) {
            const int k = 4 * j + q;
            edge("c" + std::to_string(100 + k), node.id, FeedGain(k));
        }
        edge(node.id, "__output__", 1.0);
    }
    return graph;
}

// The wide graph computed sample by sample from the effects' formulas.
StereoSignal ReferenceOutput(const StereoSignal& in) {
    StereoSignal out;
    std::vector<float> memL(kFirstLevel, 0.0f), memR(kFirstLevel, 0.0f);
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        float level1L[kFirstLevel], level1R[kFirstLevel];
        for (int k = 0; k < kFirstLevel; ++k) {
            const CrossParams p = FirstLevelParams(k);
            const float x0 = p.direct * in.left[i] + p.cross * in.right[i];
            const float x1 = p.direct * in.right[i] + p.cross * in.left[i];
            memL[k] += p.coefficient * (x0 - memL[k]);
            memR[k] += p.coefficient * (x1 - memR[k]);
            level1L[k] = memL[k];
            level1R[k] = memR[k];
        }
        float outL = 0.0f, outR = 0.0f;
        for (int j = 0; j < kSecondLevel; ++j) {
            float sumL = 0.0f, sumR = 0.0f;
            for (int q = 0; q < 4; ++q) {
                const int k = 4 * j + q;
                sumL += FeedGain(k) * level1L[k];
                sumR += FeedGain(k) * level1R[k];
            }
            outL += SecondLevelFactor(j) * sumL + SecondLevelOffset(j);
            outR += SecondLevelFactor(j) * sumR + SecondLevelOffset(j);
        }
        out.left.push_back(outL);
        out.right.push_back(outR);
    }
    return out;
}

// Processes the signal in blocks without touching the heap (outputs sized by the caller).
void ProcessInto(SignalGraphExecutor& executor, const StereoSignal& in, StereoSignal& out, int block) {
    for (std::size_t start = 0; start < in.left.size(); start += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(block, in.left.size() - start));
        const float* inputs[2] = {in.left.data() + start, in.right.data() + start};
        float* outputs[2] = {out.left.data() + start, out.right.data() + start};
        executor.Process(inputs, outputs, n);
    }
}

StereoSignal Sized(std::size_t length) {
    StereoSignal s;
    s.left.assign(length, 0.0f);
    s.right.assign(length, 0.0f);
    return s;
}

// Executor over the wide graph with exactly `workers` pool threads.
// Node costs stay unmeasured here, so every level is split by the type weights and the
// batch counts below are exact.
void PrepareWithWorkers(SignalGraphExecutor& executor, int block, int workers) {
    executor.measureNodeCosts = false;
    executor.BuildFromGraph(WideGraph());
    executor.Prepare(48000.0, block);
    executor.pool.Configure(workers, false);
    executor.multiCore = workers > 0;
}

class WideGraphBlocks : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { RegisterTestEffects(); }
};

TEST_P(WideGraphBlocks, OutputIsBitIdenticalForZeroToSevenWorkers) {
    const int block = GetParam();
    const StereoSignal in = MakeTestSignal(kSignalLength);
    const StereoSignal reference = ReferenceOutput(in);

    StereoSignal serial = Sized(in.left.size());
    {
        SignalGraphExecutor executor;
        PrepareWithWorkers(executor, block, 0);
        AllocationGuard guard(AllocationGuard::Scope::AllThreads);
        ProcessInto(executor, in, serial, block);
    }
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        ASSERT_NEAR(serial.left[i], reference.left[i], 2e-5f * (1.0f + std::fabs(reference.left[i]))) << i;
        ASSERT_NEAR(serial.right[i], reference.right[i], 2e-5f * (1.0f + std::fabs(reference.right[i]))) << i;
    }

    // The first level weighs 48, the second 12: which of them pays in each block (the
    // last block may be shorter).
    std::uint64_t expectedBatches = 0;
    for (std::size_t start = 0; start < in.left.size(); start += static_cast<std::size_t>(block)) {
        const long long n = static_cast<long long>(std::min<std::size_t>(block, in.left.size() - start));
        expectedBatches += (48 * n >= SignalGraphExecutor::kParallelWorkThreshold ? 1 : 0) +
                           (12 * n >= SignalGraphExecutor::kParallelWorkThreshold ? 1 : 0);
    }

    for (int workers = 1; workers <= SignalGraphExecutor::kMaxWorkers; ++workers) {
        SignalGraphExecutor executor;
        PrepareWithWorkers(executor, block, workers);
        ASSERT_EQ(executor.pool.WorkerCount(), workers);
        StereoSignal parallel = Sized(in.left.size());
        {
            AllocationGuard guard(AllocationGuard::Scope::AllThreads);
            ProcessInto(executor, in, parallel, block);
        }
        EXPECT_EQ(executor.parallelBatches.load(), expectedBatches) << workers << " workers";
        ASSERT_EQ(parallel.left, serial.left) << workers << " workers, block " << block;
        ASSERT_EQ(parallel.right, serial.right) << workers << " workers, block " << block;
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, WideGraphBlocks, ::testing::Values(1, 7, 64, 128, 511, 512),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Block" + std::to_string(info.param);
                         });

TEST(GraphParallel, WorkersRunNodesOnOtherThreadsAndSerialScopeKeepsThemOnTheCaller) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    PrepareWithWorkers(executor, 512, 7);
    const StereoSignal in = MakeTestSignal(512 * 40);
    StereoSignal out = Sized(in.left.size());

    auto threadsUsed = [&] {
        std::set<std::thread::id> threads;
        for (int k = 0; k < kFirstLevel; ++k) {
            auto& node = dynamic_cast<CrossFilterEffect&>(*executor.FindNodeState("c" + std::to_string(100 + k))->processor);
            threads.insert(node.lastThread);
        }
        return threads;
    };

    {
        RealtimeWorkerPool::SerialOnlyScope serial;
        ProcessInto(executor, in, out, 512);
        const std::set<std::thread::id> threads = threadsUsed();
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    }
    // Over many blocks at least one node of 24 is taken by one of the seven workers.
    bool sawWorker = false;
    for (int round = 0; round < 50 && !sawWorker; ++round) {
        ProcessInto(executor, in, out, 512);
        for (const std::thread::id& id : threadsUsed()) {
            sawWorker = sawWorker || id != std::this_thread::get_id();
        }
    }
    EXPECT_TRUE(sawWorker);
}

TEST(GraphParallel, ParallelLevelsCanBeForbiddenPerBlock) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    executor.measureNodeCosts = false;
    PrepareWithWorkers(executor, 512, 3);
    const StereoSignal in = MakeTestSignal(512);
    StereoSignal out = Sized(in.left.size());
    executor.parallelLevelsAllowed = false;
    ProcessInto(executor, in, out, 512);
    EXPECT_EQ(executor.parallelBatches.load(), 0u);
    executor.parallelLevelsAllowed = true;
    ProcessInto(executor, in, out, 512);
    EXPECT_EQ(executor.parallelBatches.load(), 2u);
}

// Graph-level multi-core decisions: the widest level and the heaviest level of the graph
// against the block size, with the hardware of this machine.
struct GraphDecisionCase {
    const char* name;
    std::vector<std::vector<const char*>> levels; // node types per parallel branch level
    int blockSize;
    int widest;
    bool pays; // blockSize x heaviest >= 1024: the graph gets workers
};

constexpr const char* kAmp = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";     // weight 14
constexpr const char* kCabinet = "94fa2577-e904-43b8-968b-9c569c511160"; // weight 12
constexpr const char* kEq = "673d3e7a-e9ef-4c5d-a4c4-619dff3355ed";      // weight 3

// Each inner list is one level; every node of a level feeds every node of the next.
SignalGraph LeveledGraph(const std::vector<std::vector<const char*>>& levels) {
    SignalGraph graph;
    std::vector<std::string> previous{"__input__"};
    int counter = 0;
    for (const auto& level : levels) {
        std::vector<std::string> ids;
        for (const char* type : level) {
            GraphNode node;
            node.id = "n" + std::to_string(counter++);
            node.type = type;
            graph.nodes.push_back(node);
            for (const std::string& from : previous) {
                GraphEdge e;
                e.from = from;
                e.to = node.id;
                graph.edges.push_back(e);
            }
            ids.push_back(node.id);
        }
        previous = ids;
    }
    for (const std::string& from : previous) {
        GraphEdge e;
        e.from = from;
        e.to = "__output__";
        graph.edges.push_back(e);
    }
    return graph;
}

TEST(MultiCoreDecision, PrepareDecidesFromTheGraphsWidestAndHeaviestLevels) {
    RegisterTestEffects();
    RegisterAllEffects(); // the built-in types bring their work weights
    const std::vector<GraphDecisionCase> cases = {
        {"ChainOfHeavyNodes", {{kAmp}, {kCabinet}, {kAmp}}, 4096, 1, true},
        {"TwoAmpsAt64", {{kAmp, kAmp}}, 64, 2, true},
        {"TwoAmpsAt37", {{kAmp, kAmp}}, 37, 2, true},
        {"TwoAmpsAt36", {{kAmp, kAmp}}, 36, 2, false},
        {"AmpAndCabinetAt40", {{kAmp, kCabinet}}, 40, 2, true},
        {"AmpAndCabinetAt39", {{kAmp, kCabinet}}, 39, 2, false},
        {"TwoEqsAt171", {{kEq, kEq}}, 171, 2, true},
        {"TwoEqsAt170", {{kEq, kEq}}, 170, 2, false},
        {"TenWide", {{kAmp, kAmp, kAmp, kAmp, kAmp, kAmp, kAmp, kAmp, kAmp, kAmp}}, 512, 10, true},
        // The wide level is light; the heavy level is a single node.
        {"HeavyLevelAloneStillCountsAsHeaviest", {{kEq, kEq}, {kAmp}}, 74, 2, true},
        {"LightWideLevelBelowThreshold", {{kEq, kEq}, {"test_scale"}}, 170, 2, false},
    };
    const unsigned hardware = std::thread::hardware_concurrency();
    for (const GraphDecisionCase& c : cases) {
        SignalGraphExecutor executor;
        executor.BuildFromGraph(LeveledGraph(c.levels));
        executor.Prepare(48000.0, c.blockSize);
        const int fromHardware = hardware > 1 ? static_cast<int>(hardware) - 1 : 0;
        const int workers = std::min({fromHardware, c.widest - 1, 7});
        const bool multiCore = c.widest >= 2 && workers >= 1 && c.pays;
        EXPECT_EQ(executor.multiCore, multiCore) << c.name;
        EXPECT_EQ(executor.pool.WorkerCount(), multiCore ? workers : 0) << c.name;
    }
}

TEST(MultiCoreDecision, UnmeasuredLevelsGoToThePoolOnlyWhenTheirOwnWeightPays) {
    RegisterTestEffects();
    RegisterAllEffects(); // the built-in types bring their work weights
    // Level 1: two amps (28); level 2: two EQs (6). At 128 samples only level 1 pays.
    SignalGraphExecutor executor;
    executor.measureNodeCosts = false;
    executor.BuildFromGraph(LeveledGraph({{kAmp, kAmp}, {kEq, kEq}}));
    executor.Prepare(48000.0, 128);
    executor.pool.Configure(1, false);
    executor.multiCore = true;
    const StereoSignal in = MakeTestSignal(128 * 5);
    StereoSignal out = Sized(in.left.size());
    {
        AllocationGuard guard(AllocationGuard::Scope::AllThreads);
        ProcessInto(executor, in, out, 128);
    }
    EXPECT_EQ(executor.parallelBatches.load(), 5u);
    // A short block makes level 1 fall below the threshold too (28 x 64 = 1792).
    const float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {out.left.data(), out.right.data()};
    executor.Process(inputs, outputs, 64);
    EXPECT_EQ(executor.parallelBatches.load(), 5u);
    executor.Process(inputs, outputs, 65);
    EXPECT_EQ(executor.parallelBatches.load(), 6u);
}

TEST(MultiCoreDecision, RebuildAndPrepareWithAChainStopsTheWorkers) {
    RegisterTestEffects();
    RegisterAllEffects(); // the built-in types bring their work weights
    SignalGraphExecutor executor;
    executor.BuildFromGraph(LeveledGraph({{kAmp, kAmp, kAmp}}));
    executor.Prepare(48000.0, 512);
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GE(executor.pool.WorkerCount(), 1);
    }
    executor.BuildFromGraph(LeveledGraph({{kAmp}, {kAmp}}));
    executor.Prepare(48000.0, 512);
    EXPECT_FALSE(executor.multiCore);
    EXPECT_EQ(executor.pool.WorkerCount(), 0);
}

// The split from measured costs, as a pure rule: the split finishes with the largest job
// or the total shared among the threads, plus the fork and join; it must beat the jobs
// run one after another.
TEST(MeasuredSplit, PaysOnlyWhenItFinishesSoonerThanSerialWork) {
    struct Case {
        const char* name;
        double sum, largest;
        int count, workers;
        bool pays;
    };
    const double f = SignalGraphExecutor::kForkJoinUs;
    const Case cases[] = {
        {"TwoAmpsOfFortyMicroseconds", 80, 40, 2, 1, true},
        {"TwoLightNodes", 2, 1, 2, 7, false},
        {"SavingEqualToTheForkJoinIsNoGain", 2 * f, f, 2, 1, false},
        {"SavingJustAboveTheForkJoin", 2 * f + 0.1, f + 0.05, 2, 1, true},
        {"OneHeavyNodeDominates", 100, 96, 3, 2, false},
        {"FourPresetsOnThreeWorkers", 160, 40, 4, 3, true},
        {"EightJobsShareThreeThreads", 80, 10, 8, 2, true},
        {"NoWorkers", 80, 40, 2, 0, false},
        {"SingleJob", 80, 80, 1, 3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SignalGraphExecutor::SplitPays(c.sum, c.largest, c.count, c.workers), c.pays) << c.name;
}

// Costs as measured, set by hand: two heavy amps go to the pool at 64 samples, where
// their weights alone (28 x 64 < 1800) would keep them in line; the same level with
// light costs stays in line at 512 samples, where the weights would split it.
TEST(MeasuredSplit, MeasuredCostsDecideEachLevel) {
    RegisterTestEffects();
    RegisterAllEffects(); // the built-in types bring their work weights
    struct Case {
        const char* name;
        int block;
        float costUs;
        std::uint64_t batches;  // over four blocks
    };
    // Heavy enough that even a slow wake of the worker saves time against the figures.
    const Case cases[] = {{"HeavyAt64", 64, 4000.0f, 4}, {"LightAt512", 512, 0.5f, 0}, {"UnmeasuredAt64", 64, -1.0f, 0}};
    for (const Case& c : cases) {
        SignalGraphExecutor executor;
        executor.measureNodeCosts = false;
        executor.BuildFromGraph(LeveledGraph({{kAmp, kAmp}}));
        executor.Prepare(48000.0, c.block);
        executor.pool.Configure(1, false);
        executor.multiCore = true;
        for (const char* id : {"n0", "n1"})
            executor.FindNodeState(id)->costUs = c.costUs;
        const StereoSignal in = MakeTestSignal(c.block * 4);
        StereoSignal out = Sized(in.left.size());
        {
            AllocationGuard guard(AllocationGuard::Scope::AllThreads);
            ProcessInto(executor, in, out, c.block);
        }
        EXPECT_EQ(executor.parallelBatches.load(), c.batches) << c.name;
    }
}

// With measurement on, every node that runs and the whole block get a figure; a new
// preparation starts the figures afresh.
// A node that takes two milliseconds per block, far longer than the figures the test
// gives it: a split of two such nodes can never finish within those figures.
class SlowEffect : public AffineEffect {
public:
    SlowEffect() : AffineEffect("test_slow") {}
    void Process(const float* const* in, float* const* out, int n) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        AffineEffect::Process(in, out, n);
    }
};

// A split that took as long as its nodes' figures add up (here because the figures are
// far below the nodes' real time, as when the workers do not get the processor) is not
// tried again for the next few blocks, twice as many after the next poor one; a new
// preparation tries again. The first split
// after serial blocks is not judged (its workers were asleep and pay their wake-up);
// the one in the block after it is.
TEST(MeasuredSplit, ASplitThatSavedNothingBacksOff) {
    RegisterTestEffects();
    static const bool registered = [] {
        EffectTypeDescriptor d;
        d.uuid = "test-slow-key";
        d.name = "test_slow";
        d.category = "utility";
        d.typeIds = {"test_slow"};
        EffectRegistry::Instance().Register("test-slow-key", d, [] { return std::make_unique<SlowEffect>(); });
        return true;
    }();
    (void)registered;
    SignalGraphExecutor executor;
    executor.measureNodeCosts = false;
    executor.BuildFromGraph(LeveledGraph({{"test_slow", "test_slow"}}));
    const auto run = [&](int blocks) {
        executor.pool.Configure(1, false);
        executor.multiCore = true;
        for (const char* id : {"n0", "n1"})
            executor.FindNodeState(id)->costUs = 100.0f;  // pays on paper: 105 us against 200 us
        const StereoSignal in = MakeTestSignal(64 * blocks);
        StereoSignal out = Sized(in.left.size());
        ProcessInto(executor, in, out, 64);
    };
    ASSERT_TRUE(SignalGraphExecutor::SplitPays(200.0, 100.0, 2, 1));
    executor.Prepare(48000.0, 64);
    run(8);
    // Blocks 0 and 1 split (1 judged: hold), 2-4 in line, 5 splits unjudged, 6 judged
    // again (a longer hold), 7 in line.
    EXPECT_EQ(executor.parallelBatches.load(), 4u)
        << "the second split took 2 ms with the workers awake: the next blocks stay in line";
    // The blocks held in line still count in the pool's block rhythm.
    EXPECT_EQ(executor.pool.HeldBatches(), 4u);
    executor.Prepare(48000.0, 64);
    run(1);
    EXPECT_EQ(executor.parallelBatches.load(), 5u) << "a new preparation tries again";
}

TEST(MeasuredSplit, ProcessingMeasuresEveryNodeAndTheBlock) {
    RegisterTestEffects();
    RegisterAllEffects(); // the built-in types bring their work weights
    SignalGraphExecutor executor;
    executor.BuildFromGraph(LeveledGraph({{kEq, kEq}, {"test_scale"}}));
    executor.Prepare(48000.0, 128);
    EXPECT_LT(executor.measuredCostUs, 0.0f);
    const StereoSignal in = MakeTestSignal(128 * 3);
    StereoSignal out = Sized(in.left.size());
    {
        AllocationGuard guard(AllocationGuard::Scope::AllThreads);
        ProcessInto(executor, in, out, 128);
    }
    EXPECT_GE(executor.measuredCostUs, 0.0f);
    for (const char* id : {"n0", "n1", "n2"})
        EXPECT_GE(executor.FindNodeState(id)->costUs, 0.0f) << id;
    executor.Prepare(48000.0, 64);
    EXPECT_LT(executor.measuredCostUs, 0.0f);
    EXPECT_LT(executor.FindNodeState("n0")->costUs, 0.0f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
