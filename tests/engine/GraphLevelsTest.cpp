// Level assignment, level weights, pseudo nodes, graph flags and the multi-core rule.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "engine/SignalGraphExecutor.h"
#include "platform/Log.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using Levels = std::vector<std::vector<std::string>>;

// The level cases below fix the work weight of these built-in types: two amps make 28, so one is
// 14; amp and cabinet make 26, so the cabinet is 12; equaliser and mixer make 4, of which the
// mixer is 1.
constexpr const char* kNeuralAmp = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
constexpr const char* kIrCab = "94fa2577-e904-43b8-968b-9c569c511160";
constexpr const char* kParametricEq = "4b4025ca-64cd-4180-be79-81873b618dba";

// The default type test_scale counts 2 in the level weights, which is why a level of three such
// nodes weighs 6.
GraphNode Node(const std::string& id, const std::string& type = "test_scale") {
    GraphNode n;
    n.id = id;
    n.type = type;
    return n;
}

GraphEdge Edge(const std::string& from, const std::string& to) {
    GraphEdge e;
    e.from = from;
    e.to = to;
    return e;
}

// One graph with its expected schedule. Entry i of weights is the sum over the nodes in levels[i],
// so both lists need the same length.
struct LevelCase {
    const char* name;
    SignalGraph graph;
    Levels levels;
    std::vector<int> weights;
};

// GoogleTest prints a failing parameter through this operator; without it the case would appear as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const LevelCase& c) { return os << c.name; }

std::vector<LevelCase> LevelCases() {
    std::vector<LevelCase> cases;
    // No edge here names __input__ or __output__, so the expected levels hold just the three given
    // nodes.
    cases.push_back({"ChainGivesOneLevelPerNode",
                     {{Node("A"), Node("B"), Node("C")}, {Edge("A", "B"), Edge("B", "C")}},
                     {{"A"}, {"B"}, {"C"}},
                     {2, 2, 2}});
    // With no edges, all nodes are ready at once. The nodes are given as z, m, a and expected as
    // a, m, z, so the first level is sorted by id and not by position in the graph.
    cases.push_back({"FirstLevelInAscendingIdOrder",
                     {{Node("z"), Node("m"), Node("a")}, {}},
                     {{"a", "m", "z"}},
                     {6}});
    // Both pseudo nodes weigh 0. The middle level is b before a because the edge to b comes first;
    // sorting by id would give the reverse.
    cases.push_back({"SiblingsOfTheInputShareALevel",
                     {{Node("b"), Node("a")},
                      {Edge("__input__", "b"), Edge("__input__", "a"), Edge("a", "__output__"), Edge("b", "__output__")}},
                     {{"__input__"}, {"b", "a"}, {"__output__"}},
                     {0, 4, 0}});
    // Later levels list nodes in the order their last incoming edge was counted down.
    cases.push_back({"LaterLevelsFollowCountDownOrder",
                     {{Node("x"), Node("p"), Node("q")},
                      {Edge("x", "q"), Edge("x", "p")}},
                     {{"x"}, {"q", "p"}},
                     {2, 4}});
    cases.push_back({"TwoNeuralAmpsWeigh28",
                     {{Node("n1", kNeuralAmp), Node("n2", kNeuralAmp)},
                      {Edge("__input__", "n1"), Edge("__input__", "n2"), Edge("n1", "__output__"), Edge("n2", "__output__")}},
                     {{"__input__"}, {"n1", "n2"}, {"__output__"}},
                     {0, 28, 0}});
    // gain has two incoming edges and becomes ready when the second one, from mix, is counted
    // down. It therefore lands one level after eq and mix instead of beside either of them.
    cases.push_back({"AmpAndCabinetWeigh26MixerAndGainOne",
                     {{Node("amp", kNeuralAmp), Node("cab", kIrCab), Node("eq", kParametricEq),
                       Node("mix", "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97"),
                       Node("gain", "0bcd895e-5d36-4247-a351-6bed1fcb37a8")},
                      {Edge("__input__", "amp"), Edge("__input__", "cab"), Edge("amp", "eq"), Edge("cab", "mix"),
                       Edge("eq", "gain"), Edge("mix", "gain"), Edge("gain", "__output__")}},
                     {{"__input__"}, {"amp", "cab"}, {"eq", "mix"}, {"gain"}, {"__output__"}},
                     {0, 26, 4, 1, 0}});
    // The level total of 2 comes from x alone: its type is not a registered id form and takes the
    // default 2, while the splitter s adds 0. Mapping x to the neural amp first would give 14.
    cases.push_back({"SnakeCaseIdsWeighTwoWithoutResolution",
                     {{Node("x", "amp_nam_optimized"), Node("s", "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e")}, {}},
                     {{"s", "x"}},
                     {2}});
    return cases;
}

class GraphLevels : public ::testing::TestWithParam<LevelCase> {
protected:
    // The built-in types bring their descriptors' work weights.
    void SetUp() override {
        RegisterTestEffects();
        RegisterAllEffects();
    }
};

// Checks the grouping and the flat run order together: order must be the levels joined one after
// the other, for example x, q, p for the levels {x}, {q, p}.
TEST_P(GraphLevels, KahnLevelsAndWeightsMatch) {
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GetParam().graph);
    EXPECT_TRUE(executor.built);
    EXPECT_EQ(executor.levels, GetParam().levels);
    EXPECT_EQ(executor.levelWeights, GetParam().weights);
    std::vector<std::string> flat;
    for (const auto& level : GetParam().levels) flat.insert(flat.end(), level.begin(), level.end());
    EXPECT_EQ(executor.order, flat);
}

// The case name becomes part of the test name, so names must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Graphs, GraphLevels, ::testing::ValuesIn(LevelCases()),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

TEST(GraphBuild, PseudoNodesAreAddedInputFirstOutputLast) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    executor.BuildFromGraph({{Node("a")}, {Edge("__input__", "a"), Edge("a", "__output__")}});
    // Stops the test on a wrong size, because front() and back() on an empty vector would be
    // undefined. One given node plus the two added ones makes 3.
    ASSERT_EQ(executor.graph.nodes.size(), 3u);
    EXPECT_EQ(executor.graph.nodes.front().id, "__input__");
    EXPECT_EQ(executor.graph.nodes.front().type, "input");
    EXPECT_EQ(executor.graph.nodes.back().id, "__output__");
    EXPECT_EQ(executor.graph.nodes.back().type, "output");
    EXPECT_EQ(executor.graph.nodes.front().params.at("gainDb"), 0.0);
    EXPECT_EQ(executor.graph.nodes.back().params.at("gainDb"), 0.0);
}

// An input node is recognised by its type, not its id: "in" takes the input role, so no second
// input is added and inputRun points to it.
TEST(GraphBuild, NodeOfTypeInputPreventsPseudoInput) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    executor.BuildFromGraph({{Node("in", "input"), Node("a")}, {Edge("in", "a"), Edge("a", "__output__")}});
    EXPECT_EQ(executor.FindNodeDefinition("__input__"), nullptr);
    ASSERT_NE(executor.inputRun, nullptr);
    EXPECT_EQ(executor.inputRun->state->id, "in");
}

TEST(GraphBuild, RoutingTypesGetPassThroughEvenWhenRegistered) {
    RegisterTestEffects();
    const char* const key = "7e570001-0000-4000-8000-0000000000ff";
    EffectTypeDescriptor d;
    d.uuid = key;
    d.typeIds = {"input", "output"};
    // The registry is shared by the whole process, and this entry claims both routing type names.
    // If the build looked them up there, the two nodes would get an AffineEffect instead of a
    // pass-through.
    EffectRegistry::Instance().Register(key, d, [] { return std::make_unique<AffineEffect>("fake_input"); });
    SignalGraphExecutor executor;
    executor.BuildFromGraph({{Node("a")}, {Edge("__input__", "a"), Edge("a", "__output__")}});
    // Removed right after the build and before the checks, so that later tests do not find the
    // fake entry. The processors were already created and are not affected.
    EffectRegistry::Instance().Unregister(key);
    EXPECT_EQ(executor.FindNodeState("__input__")->processor->GetTypeId(), "passthrough");
    EXPECT_EQ(executor.FindNodeState("__output__")->processor->GetTypeId(), "passthrough");
}

TEST(GraphBuild, GraphWithoutEdgesGetsNoPseudoNodes) {
    SignalGraphExecutor executor;
    executor.BuildFromGraph({{Node("a")}, {}});
    EXPECT_EQ(executor.graph.nodes.size(), 1u);
}

struct UnbuiltCase {
    const char* name;
    SignalGraph graph;
};

// In the cycle, a waits for b and b waits for a, so neither count reaches zero. The levels must be
// empty, not partly filled with __input__, which could have been placed.
TEST(GraphBuild, CycleAndDuplicateIdsLeaveGraphUnbuiltAndSilent) {
    RegisterTestEffects();
    const UnbuiltCase cases[] = {
        {"Cycle", {{Node("a"), Node("b")}, {Edge("__input__", "a"), Edge("a", "b"), Edge("b", "a"), Edge("b", "__output__")}}},
        {"DuplicateIds", {{Node("a"), Node("a")}, {Edge("__input__", "a"), Edge("a", "__output__")}}},
    };
    for (const UnbuiltCase& c : cases) {
        // Created anew for each case and before the build, so a message logged for the cycle
        // cannot satisfy the check for the duplicate ids.
        ScopedLogCapture log;
        SignalGraphExecutor executor;
        executor.BuildFromGraph(c.graph);
        EXPECT_FALSE(executor.built) << c.name;
        EXPECT_TRUE(executor.levels.empty()) << c.name;
        EXPECT_TRUE(log.Contains("[GraphExecutor]")) << c.name;
        // Prepare and processing must still be callable on an unbuilt graph; the result is silence
        // on both channels, not a copy of the input.
        executor.Prepare(48000.0, 32);
        const StereoSignal in = MakeTestSignal(32);
        const StereoSignal out = RunBlocks(executor, in, 32);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(out.left[i], 0.0f) << c.name;
            EXPECT_EQ(out.right[i], 0.0f) << c.name;
        }
    }
}

// The two flags are independent: test_reverb sets just longTail, and the c2b0fdc1 type sets just
// keepsRunning.
TEST(GraphBuild, GraphFlagsFollowNodeTypes) {
    RegisterTestEffects();
    struct FlagCase {
        const char* type;
        bool longTail;
        bool keepsRunning;
    } const cases[] = {
        {"test_reverb", true, false},
        {"7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546", true, true},
        {"b96693c3-b1f4-44f8-99b4-016620f89d95", true, true},
        {"c2b0fdc1-ba9a-411c-8d19-4f6eeab86e33", false, true},
        {"test_scale", false, false},
    };
    for (const FlagCase& c : cases) {
        SignalGraphExecutor executor;
        // The returned bool mirrors keepsRunning and does not report success. The test_scale row
        // expects false although such graphs build, so callers must read built to learn whether
        // the build worked.
        const bool result = executor.BuildFromGraph({{Node("a", c.type)}, {Edge("__input__", "a"), Edge("a", "__output__")}});
        EXPECT_EQ(executor.longTail, c.longTail) << c.type;
        EXPECT_EQ(executor.keepsRunning, c.keepsRunning) << c.type;
        EXPECT_EQ(result, c.keepsRunning) << c.type;
    }
}

TEST(GraphBuild, RebuildStartsOverAndClearsPrepared) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    executor.BuildFromGraph({{Node("a")}, {Edge("__input__", "a"), Edge("a", "__output__")}});
    executor.Prepare(48000.0, 16);
    EXPECT_TRUE(executor.prepared);
    // A second build on the same executor replaces the nodes instead of adding to them, and it
    // drops the prepared state, so Prepare has to be called again before processing.
    executor.BuildFromGraph({{Node("b")}, {Edge("__input__", "b"), Edge("b", "__output__")}});
    EXPECT_FALSE(executor.prepared);
    EXPECT_EQ(executor.FindNodeState("a"), nullptr);
    EXPECT_NE(executor.FindNodeState("b"), nullptr);
}

// Input and expected result of one decision: node count of the widest level, weight of the
// heaviest level, block size and hardware thread count. In each row multiCore is true exactly when
// workers is above 0.
struct DecisionCase {
    const char* name;
    int widest;
    int heaviest;
    int blockSize;
    unsigned hardware;
    bool multiCore;
    int workers;
};

TEST(MultiCoreDecision, FollowsWidthWeightAndHardwareThresholds) {
    // The rows fit a limit on heaviest times blockSize: 6 * 170 = 1020 stays in line and 6 * 171 =
    // 1026 goes parallel, as do 26 * 40 = 1040 and 28 * 64 = 1792. The calling thread takes a
    // share too, so workers stay below both width and hardware threads: 3 wide gives 2, 4 threads
    // give 3. Ten wide on 16 threads gives 7, which shows a cap.
    const DecisionCase cases[] = {
        {"ChainNeverUsesWorkers", 1, 28, 512, 16, false, 0},
        {"TwoThreadMachineGetsOneWorker", 4, 28, 512, 2, true, 1},
        {"TenWideOnSixteenThreadsGetsSeven", 10, 28, 512, 16, true, 7},
        {"TwoAmpsAt64GetAWorker", 2, 28, 64, 16, true, 1},
        {"TwoAmpsAt36StayInLine", 2, 28, 36, 16, false, 0},
        {"AmpAndCabinetPayFrom40", 2, 26, 40, 16, true, 1},
        {"AmpAndCabinetAt39StayInLine", 2, 26, 39, 16, false, 0},
        {"TwoEqsNeed171", 2, 6, 171, 8, true, 1},
        {"TwoEqsAt170StayInLine", 2, 6, 170, 8, false, 0},
        {"SingleThreadMachineNeverParallel", 8, 100, 512, 1, false, 0},
        {"WidthLimitsWorkers", 3, 100, 512, 16, true, 2},
        {"HardwareLimitsWorkers", 8, 100, 512, 4, true, 3},
        {"NoLevels", 0, 0, 512, 16, false, 0},
    };
    for (const DecisionCase& c : cases) {
        const auto d = SignalGraphExecutor::DecideMultiCore(c.widest, c.heaviest, c.blockSize, c.hardware);
        EXPECT_EQ(d.multiCore, c.multiCore) << c.name;
        EXPECT_EQ(d.workers, c.workers) << c.name;
    }
}

TEST(MultiCoreDecision, PrepareConfiguresWorkersFromTheGraph) {
    RegisterTestEffects();
    RegisterAllEffects(); // the neural amp brings its work weight
    const SignalGraph wide{{Node("n1", kNeuralAmp), Node("n2", kNeuralAmp)},
                           {Edge("__input__", "n1"), Edge("__input__", "n2"), Edge("n1", "__output__"),
                            Edge("n2", "__output__")}};
    // 28 * 36 = 1008 and 28 * 37 = 1036 lie on either side of the limit, so this pair shows that
    // Prepare uses the block size it is given.
    for (int block : {36, 37, 64, 512}) {
        SignalGraphExecutor executor;
        executor.BuildFromGraph(wide);
        executor.Prepare(48000.0, block);
        // Computed from the thread count of the machine running the test, since a fixed
        // expectation would fail on a single-core one. 2 and 28 are the width and weight of the
        // level with both amps.
        const auto expected = SignalGraphExecutor::DecideMultiCore(2, 28, block, std::thread::hardware_concurrency());
        EXPECT_EQ(executor.multiCore, expected.multiCore) << block;
        EXPECT_EQ(executor.pool.WorkerCount(), expected.workers) << block;
        
    }
}

TEST(MultiCoreDecision, ParallelLevelGivesSameOutputAsInLine) {
    RegisterTestEffects();
    // Two affine branches weigh 4; at 512 samples that reaches the threshold.
    const SignalGraph graph = GraphFromJson(R"({"nodes":[
        {"id":"a","type":"test_scale","params":{"factor":2}},{"id":"b","type":"test_scale","params":{"offset":0.25}}],
        "edges":[{"from":"__input__","to":"a"},{"from":"__input__","to":"b"},
                 {"from":"a","to":"__output__"},{"from":"b","to":"__output__"}]})");
    SignalGraphExecutor parallel;
    parallel.BuildFromGraph(graph);
    parallel.Prepare(48000.0, 512);
    SignalGraphExecutor inLine;
    // Set before the build and Prepare, so this executor runs the same graph without handing any
    // level to workers and serves as the reference.
    inLine.parallelLevelsAllowed = false;
    inLine.BuildFromGraph(graph);
    inLine.Prepare(48000.0, 512);
    const StereoSignal in = MakeTestSignal(512);
    const StereoSignal a = RunBlocks(parallel, in, 512);
    const StereoSignal b = RunBlocks(inLine, in, 512);
    // Exact equality, not a tolerance: the branches must be summed in the same order whichever
    // thread finishes first.
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
    EXPECT_EQ(inLine.parallelBatches.load(), 0u);
    // A machine with one hardware thread runs this in line as well, so the batch count is checked
    // only in multi-core mode. One block and one level with two nodes make one batch.
    if (parallel.multiCore) {
        EXPECT_EQ(parallel.parallelBatches.load(), 1u);
    }
    for (int i = 0; i < 512; ++i) {
        // Branch a gives 2x and branch b gives x + 0.25; the output node sums its incoming edges
        // to 3x + 0.25.
        ASSERT_NEAR(a.left[i], 3 * in.left[i] + 0.25f, 1e-5f);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
