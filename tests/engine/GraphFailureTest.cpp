// Bad input: malformed documents, broken nodes, odd ports and values, misuse of Process.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/SignalGraphJson.h"
#include "engine/SignalGraphExecutor.h"
#include "platform/Log.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Feeds the graph code broken documents, bad numbers, odd ports and misused calls, and checks that
// each ends in a defined result: an error with a log line, a rejected value, silence, or a node
// left out of the processing. The tests share only the effect registration and build their own
// graphs, so no failure carries over into another test. Where a log line is expected, the capture
// is created before the call that writes it. Output buffers are often filled with 7 first, so that
// samples nobody wrote stand out from real zeros.
class GraphFailures : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestEffects(); }
};

TEST_F(GraphFailures, MalformedDocumentsGiveLoggedErrors) {
    const char* const documents[] = {
        "{\"nodes\": [",                                    // cut short
        "not json at all",                                  // not JSON
        "[1, 2, 3]",                                        // not an object
        R"({"nodes": 5, "edges": []})",                     // wrong kind
        R"({"nodes": [{"id": "a", "enabled": "yes"}]})",    // wrong member kind
        R"({"nodes": [], "edges": [{"from": 3, "to": "a"}]})",
    };
    for (const char* text : documents) {
        // A new capture for each document, so that a line logged for an earlier one cannot satisfy
        // the check.
        ScopedLogCapture log;
        std::string error;
        // A failure shows in three places: no graph, an error text for the caller and a tagged log
        // line.
        EXPECT_FALSE(ParseSignalGraphText(text, &error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_TRUE(log.Contains("[GraphExecutor]")) << text;
    }
}

TEST_F(GraphFailures, DocumentWithGraphMemberIsRead) {
    // The nodes and edges may sit one level down under "graph"; the "name" beside it does not get
    // in the way.
    const std::optional<SignalGraph> graph =
        ParseSignalGraphText(R"({"name":"x","graph":{"nodes":[{"id":"a","type":"test_scale"}],"edges":[]}})");
    ASSERT_TRUE(graph.has_value());
    ASSERT_EQ(graph->nodes.size(), 1u);
    EXPECT_EQ(graph->nodes[0].id, "a");
}

TEST_F(GraphFailures, MissingGraphFileIsAnError) {
    ScopedLogCapture log;
    std::string error;
    EXPECT_FALSE(LoadSignalGraphFile("/nonexistent/graph.json", &error).has_value());
    // Only a fixed part of the message is compared, so the rest of the wording can change.
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST_F(GraphFailures, NonFiniteParametersNeverReachNodes) {
    ScopedLogCapture log;
    // Built as structs because JSON has no way to write NaN or infinity.
    GraphNode a;
    a.id = "a";
    a.type = "test_scale";
    a.params = {{"factor", std::numeric_limits<double>::quiet_NaN()},
                {"offset", std::numeric_limits<double>::infinity()},
                {"rightFactor", 2.0}};
    // The output node is spelled out here so that it can carry a gain; the other graphs let the
    // edges refer to it undeclared.
    GraphNode out;
    out.id = "__output__";
    out.type = "output";
    out.params = {{"gainDb", std::numeric_limits<double>::infinity()}};
    SignalGraph graph{{a, out}, {{"__input__", "a", 0, 0, 1.0}, {"a", "__output__", 0, 0, 1.0}}};
    SignalGraphExecutor executor;
    executor.BuildFromGraph(graph);
    auto& effect = dynamic_cast<AffineEffect&>(*executor.FindNodeState("a")->processor);
    // The bad values are dropped before they reach the effect, not corrected by it. Factor and
    // offset therefore keep their defaults of 1 and 0, while the finite parameter beside them
    // still arrives.
    EXPECT_EQ(effect.calls.nonFiniteParameters, 0);
    EXPECT_EQ(effect.factor, 1.0);
    EXPECT_EQ(effect.offset, 0.0);
    EXPECT_EQ(effect.rightFactor, 2.0);
    EXPECT_TRUE(log.Contains("parameter 'factor'"));
    EXPECT_TRUE(log.Contains("parameter 'offset'"));

    executor.Prepare(48000.0, 16);
    const StereoSignal in = MakeTestSignal(16);
    const StereoSignal result = RunBlocks(executor, in, 16);
    // 0 dB is a gain of 1, so the samples come out as they went in. Applied as it stands, an
    // infinite gain would make every nonzero sample infinite.
    for (int i = 0; i < 16; ++i) {
        EXPECT_FLOAT_EQ(result.left[i], in.left[i]); // infinite output gain counts as 0 dB
        EXPECT_FLOAT_EQ(result.right[i], in.right[i]);
    }
}

TEST_F(GraphFailures, NonFiniteRuntimeParameterIsRejected) {
    SignalGraphExecutor executor;
    // Set before the build, so the node gets its second processor there, and both have to be
    // checked.
    executor.dualMono = true;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"a","type":"test_nodual"}],
        "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})"));
    auto& main = dynamic_cast<AffineEffect&>(*executor.FindNodeState("a")->processor);
    auto& right = dynamic_cast<AffineEffect&>(*executor.FindNodeState("a")->rightProcessor);
    ScopedLogCapture log;
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(executor.SetNodeParameter("a", "factor", bad));
    }
    EXPECT_TRUE(log.Contains("not a finite number"));
    // Neither count can be negative, so a sum of zero means that neither processor was handed a
    // bad value.
    EXPECT_EQ(main.calls.nonFiniteParameters + right.calls.nonFiniteParameters, 0);
    // The description stays clean too, or the next build would bring the value back.
    EXPECT_EQ(executor.FindNodeDefinition("a")->params.count("factor"), 0u);
    EXPECT_FALSE(executor.SetNodeParameter("ghost", "factor", 2.0));
    // After the rejections a finite value still has to reach both processors and the description.
    EXPECT_TRUE(executor.SetNodeParameter("a", "factor", 2.5));
    EXPECT_EQ(main.factor, 2.5);
    EXPECT_EQ(right.factor, 2.5);
    EXPECT_EQ(executor.FindNodeDefinition("a")->params.at("factor"), 2.5);
}

TEST_F(GraphFailures, NegativeAndLargePortsIntoMixerAndNodesAreHarmless) {
    const char* const mixerType = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
    GraphNode mix;
    mix.id = "mix";
    mix.type = mixerType;
    GraphNode a;
    a.id = "a";
    a.type = "test_scale";
    // The ports include the smallest and the largest int, where using one as an index or adding to
    // it would go out of range. The smallest is written as a subtraction because 2147483648 does
    // not fit an int before the minus sign applies.
    SignalGraph graph{{mix, a},
                      {{"__input__", "mix", -1, -2147483647 - 1, 1.0},
                       {"__input__", "mix", 0, 2147483647, 1.0},
                       {"__input__", "a", 5, -3, 1.0},
                       {"mix", "__output__", 0, 0, 1.0},
                       {"a", "__output__", 0, -9, 1.0}}};
    SignalGraphExecutor executor;
    executor.BuildFromGraph(graph);
    executor.Prepare(48000.0, 32);
    const StereoSignal in = MakeTestSignal(32);
    StereoSignal out = in;
    const float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {out.left.data(), out.right.data()};
    {
        AllocationGuard guard;
        executor.Process(inputs, outputs, 32);
    }
    // Two edges lead from the input into mix, so a plain sum there gives twice the input, and with
    // the a branch three times. For a sample of 0.1 that is 0.3, against 0.1 when the mixer stage
    // rejects the ports.
    for (int i = 0; i < 32; ++i) {
        // The a branch always passes; the mixer branch gives nothing when the mixer stage
        // rejects the ports, or the plain sum when no mixer stage is attached.
        const float viaA = in.left[i];
        bool mixerStage = false;
        // Whether a mixer stage is attached is read from the schedule, so the test holds in either
        // setup.
        for (const NodeRun& run : executor.schedule) {
            if (run.state->id == "mix") mixerStage = run.mixer != nullptr;
        }
        const float expected = mixerStage ? viaA : viaA + 2 * in.left[i];
        EXPECT_NEAR(out.left[i], expected, 1e-5f) << i;
        EXPECT_TRUE(std::isfinite(out.right[i]));
    }
}

TEST_F(GraphFailures, ThrowingPrepareIsReportedAndNodeIsNeverRunUnprepared) {
    ScopedLogCapture log;
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"amp","type":"test_throw","params":{"factor":4}},
        {"id":"b","type":"test_scale","params":{"factor":2}},{"id":"c","type":"test_scale","params":{"offset":1}}],
        "edges":[{"from":"__input__","to":"amp"},{"from":"amp","to":"b"},{"from":"__input__","to":"c"},
                 {"from":"b","to":"__output__"},{"from":"c","to":"__output__"}]})"));
    // Prepare must throw only after it has dealt with the other nodes: b is expected to be
    // prepared below, although amp failed.
    try {
        executor.Prepare(48000.0, 32);
        ADD_FAILURE() << "Prepare should report the failing node";
    } catch (const std::runtime_error& e) {
        // The message has to name both the node and the cause given by the effect.
        EXPECT_NE(std::string(e.what()).find("amp"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("model file missing"), std::string::npos);
    }
    EXPECT_TRUE(log.Contains("[GraphExecutor] node 'amp' failed to prepare"));
    const NodeState& amp = *executor.FindNodeState("amp");
    EXPECT_FALSE(amp.processorPrepared);
    EXPECT_TRUE(executor.FindNodeState("b")->processorPrepared);

    const StereoSignal in = MakeTestSignal(64);
    StereoSignal out;
    {
        out = RunBlocks(executor, in, 32);
    }
    auto& thrower = dynamic_cast<AffineEffect&>(*amp.processor);
    // A node that failed to prepare is passed over, and its input goes on to the next node.
    EXPECT_EQ(thrower.calls.process, 0);
    for (int i = 0; i < 64; ++i) {
        // amp hands its input through, so b gives 2 * in and c gives in + 1. A sample of 0.5
        // becomes 1 + 1.5 = 2.5; with amp's factor of 4 it would be 4 + 1.5 = 5.5.
        EXPECT_NEAR(out.left[i], 2 * in.left[i] + in.left[i] + 1.0f, 1e-5f) << i;
    }
    // Compared with an earlier count because resets may already have happened; what matters is
    // that Reset adds none for the unprepared node.
    const int resetsBefore = thrower.calls.reset;
    executor.Reset();
    EXPECT_EQ(thrower.calls.reset, resetsBefore);
    const float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {out.left.data(), out.right.data()};
    // Stays active to the end of the test, so the block with the skipped node is covered as well.
    AllocationGuard guard;
    executor.Process(inputs, outputs, 32);
}

TEST_F(GraphFailures, UnpreparedExecutorWritesZerosAndNullOutputsAreIgnored) {
    SignalGraphExecutor executor;
    // The offset of 1 makes silence tell: had the node run on zeros, the output would be 1, not 0.
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"a","type":"test_scale","params":{"offset":1}}],
        "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})"));
    const StereoSignal in = MakeTestSignal(16);
    std::vector<float> left(16, 7.0f);
    std::vector<float> right(16, 7.0f);
    const float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {left.data(), right.data()};
    {
        AllocationGuard guard;
        executor.Process(inputs, outputs, 16);
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(left[i], 0.0f);
        EXPECT_EQ(right[i], 0.0f);
    }
    executor.Prepare(48000.0, 16);
    // A single missing output channel must not stop the call or be written to.
    float* rightOnly[2] = {nullptr, right.data()};
    AllocationGuard guard;
    executor.Process(inputs, nullptr, 16);
    executor.Process(inputs, rightOnly, 16);
    executor.Process(nullptr, outputs, 16);
    // The guard shares this scope with the checks below, so it is switched off by hand before they
    // run.
    guard.Disarm();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(left[i], 0.0f); // null inputs give silence
    }
}

TEST_F(GraphFailures, NoActiveOutputNodeWritesZerosNotStaleData) {
    SignalGraphExecutor executor;
    // Both halves of a path exist but do not meet: a hears the input and leads nowhere, while
    // lonely leads to the output and hears nothing.
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"a","type":"test_scale"},{"id":"lonely","type":"test_scale"}],
        "edges":[{"from":"__input__","to":"a"},{"from":"lonely","to":"__output__"}]})"));
    executor.Prepare(48000.0, 16);
    const StereoSignal in = MakeTestSignal(16);
    std::vector<float> left(16, 7.0f);
    std::vector<float> right(16, 7.0f);
    const float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {left.data(), right.data()};
    {
        AllocationGuard guard;
        executor.Process(inputs, outputs, 16);
    }
    // The 7s must be gone: a host buffer that is left alone would play whatever it held before.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(left[i], 0.0f);
        EXPECT_EQ(right[i], 0.0f);
    }
}

TEST_F(GraphFailures, BlockLongerThanPreparedIsCutAndTailCleared) {
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":2}}],
        "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})"));
    executor.Prepare(48000.0, 64);
    const StereoSignal in = MakeTestSignal(100);
    std::vector<float> left(100, 7.0f);
    std::vector<float> right(100, 7.0f);
    const float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {left.data(), right.data()};
    {
        AllocationGuard guard;
        // The internal buffers were prepared for 64 samples, so running all 100 through the nodes
        // would go past their end.
        executor.Process(inputs, outputs, 100);
    }
    for (int i = 0; i < 100; ++i) {
        // Samples 0 to 63 are doubled and the remaining 36 are zero. Exact comparison works
        // because doubling a float does not round.
        EXPECT_EQ(left[i], i < 64 ? 2 * in.left[i] : 0.0f) << i;
        EXPECT_EQ(right[i], i < 64 ? 2 * in.right[i] : 0.0f) << i;
    }
}

TEST_F(GraphFailures, InvalidPrepareArgumentsAreLoggedAndIgnored) {
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[],"edges":[{"from":"__input__","to":"__output__"}]})"));
    // Covers a zero block, a zero rate, both negative, and a NaN rate. NaN makes "rate <= 0"
    // false, so that test alone would accept it.
    for (auto [rate, block] : {std::pair{48000.0, 0}, std::pair{0.0, 64}, std::pair{-1.0, -5},
                               std::pair{std::numeric_limits<double>::quiet_NaN(), 64}}) {
        ScopedLogCapture log;
        executor.Prepare(rate, block);
        // No valid Prepare comes before these calls, so one accepted pair would show up here at
        // once.
        EXPECT_FALSE(executor.prepared);
        EXPECT_TRUE(log.Contains("[GraphExecutor] Prepare ignored"));
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
