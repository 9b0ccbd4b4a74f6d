// Graph outputs against values computed by hand from the test effects' formulas.

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/SignalGraphExecutor.h"
#include "platform/Log.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Each case is a small effect graph in JSON paired with formulas that give the expected output for
// one input sample, so a graph rule is tested by adding a row and no code. One parameterised test
// builds and prepares an executor per row and compares its output with the formulas at several
// block sizes; a second runs the same rows under an allocation guard. The plain tests after them
// look at what the samples cannot show: log messages, the edges kept, the per-node readouts and
// the delivery of the tempo. Each executor is built before it is prepared, and prepared before it
// processes.
struct ProcessCase {
    const char* name;
    const char* json;
    // Copied to the executor before the build. With 0 the right input must not reach the output,
    // so both formulas of such a row use x alone.
    int stereoInput;
    // Expected output sample i from the input samples x (left) and y (right).
    std::function<float(float x, float y)> expectLeft;
    // Takes x as well as y because a mono input or a forced channel mode derives the right output
    // from the left input.
    std::function<float(float x, float y)> expectRight;
};

// Makes gtest print the row's name in its messages instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ProcessCase& c) { return os << c.name; }

const ProcessCase kCases[] = {
    {"ChainAppliesEachNodeInOrder",
     R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":2}},
                  {"id":"b","type":"test_scale","params":{"offset":0.5}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"__output__"}]})",
     1, [](float x, float) { return 2 * x + 0.5f; }, [](float, float y) { return 2 * y + 0.5f; }},
    {"EdgeGainIsLinearFactor",
     R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":3}}],
         "edges":[{"from":"__input__","to":"a","gain":0.5},{"from":"a","to":"__output__","gain":0.25}]})",
     1, [](float x, float) { return 0.375f * x; }, [](float, float y) { return 0.375f * y; }},
    {"ParallelBranchesThroughSplitterAreSummed",
     R"({"nodes":[{"id":"split","type":"f5f2541b-fcea-4cfd-9e62-eeddf583ef4e"},
                  {"id":"a","type":"test_scale","params":{"factor":2}},
                  {"id":"b","type":"test_scale","params":{"factor":3}}],
         "edges":[{"from":"__input__","to":"split"},{"from":"split","to":"a"},{"from":"split","to":"b","gain":0.5},
                  {"from":"a","to":"__output__"},{"from":"b","to":"__output__"}]})",
     1, [](float x, float) { return 3.5f * x; }, [](float, float y) { return 3.5f * y; }},
    {"TwoEdgesIntoOneNodeAreAdded",
     R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":2}},
                  {"id":"b","type":"test_scale","params":{"offset":1}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"__input__","to":"b"},
                  {"from":"a","to":"__output__"},{"from":"b","to":"__output__","gain":-1}]})",
     1, [](float x, float) { return x - 1.0f; }, [](float, float y) { return y - 1.0f; }},
    {"BypassedNodePassesItsSummedInput",
     R"({"nodes":[{"id":"a","type":"test_scale","enabled":false,"params":{"factor":7}}],
         "edges":[{"from":"__input__","to":"a","gain":2},{"from":"a","to":"__output__"}]})",
     1, [](float x, float) { return 2 * x; }, [](float, float y) { return 2 * y; }},
    {"BypassedOutputNodeMutes",
     R"({"nodes":[{"id":"__output__","type":"output","enabled":false}],
         "edges":[{"from":"__input__","to":"__output__"}]})",
     1, [](float, float) { return 0.0f; }, [](float, float) { return 0.0f; }},
    {"BypassedInputNodeGivesSilence",
     R"({"nodes":[{"id":"__input__","type":"input","enabled":false},
                  {"id":"a","type":"test_scale","params":{"offset":0}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})",
     1, [](float, float) { return 0.0f; }, [](float, float) { return 0.0f; }},
    {"InputAndOutputGainsInDecibels",
     R"({"nodes":[{"id":"__input__","type":"input","params":{"gainDb":20}},
                  {"id":"__output__","type":"output","params":{"gainDb":-6.020599913279624}}],
         "edges":[{"from":"__input__","to":"__output__"}]})",
     1, [](float x, float) { return 5 * x; }, [](float, float y) { return 5 * y; }},
    {"UnknownTypeBecomesPassThrough",
     R"({"nodes":[{"id":"a","type":"no_such_effect"}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__","gain":2}]})",
     1, [](float x, float) { return 2 * x; }, [](float, float y) { return 2 * y; }},
    {"MonoInputCopiesLeftToBothChannels",
     R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":2}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})",
     0, [](float x, float) { return 2 * x; }, [](float x, float) { return 2 * x; }},
    {"WideningNodeTurnsMonoInputStereo",
     R"({"nodes":[{"id":"w","type":"test_widen","params":{"rightFactor":0.5}}],
         "edges":[{"from":"__input__","to":"w"},{"from":"w","to":"__output__"}]})",
     0, [](float x, float) { return x; }, [](float x, float) { return 0.5f * x; }},
    {"BypassedWideningNodeStaysMono",
     R"({"nodes":[{"id":"w","type":"test_widen","enabled":false,"params":{"rightFactor":0.5}}],
         "edges":[{"from":"__input__","to":"w"},{"from":"w","to":"__output__"}]})",
     0, [](float x, float) { return x; }, [](float x, float) { return x; }},
    {"ChannelModeMonoLeftTakesLeft",
     R"({"nodes":[{"id":"a","type":"test_scale","channelMode":"monoLeft","params":{"factor":2}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})",
     1, [](float x, float) { return 2 * x; }, [](float x, float) { return 2 * x; }},
    {"ChannelModeMonoRightTakesRight",
     R"({"nodes":[{"id":"a","type":"test_scale","channelMode":"monoRight","params":{"factor":2}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})",
     1, [](float, float y) { return 2 * y; }, [](float, float y) { return 2 * y; }},
    {"ChannelModeMonoAverages",
     R"({"nodes":[{"id":"a","type":"test_scale","channelMode":"mono"}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})",
     1, [](float x, float y) { return (x + y) * 0.5f; }, [](float x, float y) { return (x + y) * 0.5f; }},
    {"WideningNodeWithForcedMonoIsAveragedAfter",
     R"({"nodes":[{"id":"w","type":"test_widen","channelMode":"monoLeft","params":{"rightFactor":0.5}}],
         "edges":[{"from":"__input__","to":"w"},{"from":"w","to":"__output__"}]})",
     1, [](float x, float) { return 0.75f * x; }, [](float x, float) { return 0.75f * x; }},
    {"NodeWithoutActiveSourceContributesNothing",
     R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":2}},
                  {"id":"orphan","type":"test_scale","params":{"offset":5}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"},{"from":"orphan","to":"__output__"}]})",
     1, [](float x, float) { return 2 * x; }, [](float, float y) { return 2 * y; }},
    {"DanglingEdgeIsDroppedAndRestStillRuns",
     R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":2}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"ghost","to":"a"},{"from":"a","to":"__output__"},
                  {"from":"a","to":"nowhere"}]})",
     1, [](float x, float) { return 2 * x; }, [](float, float y) { return 2 * y; }},
    {"FromPortAndNonMixerToPortHaveNoEffect",
     R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":2}}],
         "edges":[{"from":"__input__","to":"a","fromPort":3,"toPort":7},{"from":"a","to":"__output__","toPort":99}]})",
     1, [](float x, float) { return 2 * x; }, [](float, float y) { return 2 * y; }},
    {"NodeReturningNoProcessorPassesInput",
     R"({"nodes":[{"id":"a","type":"test_null"}],
         "edges":[{"from":"__input__","to":"a","gain":3},{"from":"a","to":"__output__"}]})",
     1, [](float x, float) { return 3 * x; }, [](float, float y) { return 3 * y; }},
    {"BypassedOutputNodeIsSilent",
     R"({"nodes":[{"id":"__output__","type":"output","enabled":false},{"id":"a","type":"test_scale","params":{"factor":2}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})",
     1, [](float, float) { return 0.0f; }, [](float, float) { return 0.0f; }},
    {"AliasAndUuidNameTheSameType",
     R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":2}},
                  {"id":"b","type":"7e570001-0000-4000-8000-000000000001","params":{"factor":3}}],
         "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"__output__"}]})",
     1, [](float x, float) { return 6 * x; }, [](float, float y) { return 6 * y; }},
};

// The test types have to be in the registry before BuildFromGraph looks them up, otherwise their
// nodes would turn into pass-throughs like the unknown type in the table.
class GraphProcessing : public ::testing::TestWithParam<ProcessCase> {
protected:
    void SetUp() override { RegisterTestEffects(); }
};

// Checks each row sample by sample, which works because no formula depends on earlier samples.
TEST_P(GraphProcessing, OutputMatchesHandComputedValues) {
    const ProcessCase& c = GetParam();
    // Some rows log on purpose, such as the one with dangling edges. The capture takes those
    // messages; this test does not assert on them.
    ScopedLogCapture log;
    SignalGraphExecutor executor;
    executor.stereoInput = c.stereoInput;
    executor.BuildFromGraph(GraphFromJson(c.json));
    // Rows with an unknown type, a missing processor or dangling edges have to build as well.
    // Without a built graph the sample comparisons below would say nothing, so the case stops
    // here.
    ASSERT_TRUE(executor.built);
    executor.Prepare(48000.0, 64);

    const StereoSignal in = MakeTestSignal(200);
    // The same executor runs all three sizes with no reset between them. 64 is the full prepared
    // size, 1 the smallest block, and 37 an odd size; 200 samples are not a multiple of 64 or 37,
    // which leaves remainders of 8 and 15.
    for (int block : {64, 1, 37}) {
        const StereoSignal out = RunBlocks(executor, in, block);
        for (int i = 0; i < 200; ++i) {
            // The tolerance covers float rounding, for instance in the gains converted from
            // decibels.
            ASSERT_NEAR(out.left[i], c.expectLeft(in.left[i], in.right[i]), 1e-5f) << "block " << block << " i " << i;
            ASSERT_NEAR(out.right[i], c.expectRight(in.left[i], in.right[i]), 1e-5f) << "block " << block << " i " << i;
        }
    }
}

// Looks only at allocations, over the same rows, so bypassed, mono, unknown and unreached nodes
// are all covered; the values are left to the test above.
TEST_P(GraphProcessing, ProcessDoesNotTouchTheHeap) {
    const ProcessCase& c = GetParam();
    ScopedLogCapture log;
    SignalGraphExecutor executor;
    executor.stereoInput = c.stereoInput;
    executor.BuildFromGraph(GraphFromJson(c.json));
    executor.Prepare(48000.0, 128);
    const StereoSignal in = MakeTestSignal(300);
    // Copying the input sizes both output channels to 300 samples before any guard exists, enough
    // for the largest block below.
    StereoSignal out = in;
    // 300 is more than the 128 samples prepared for, so an oversized block must also get by
    // without allocating.
    for (int n : {1, 17, 128, 300}) {
        const float* inputs[2] = {in.left.data(), in.right.data()};
        float* outputs[2] = {out.left.data(), out.right.data()};
        // The guard lives to the end of the loop body, so it covers Process and Reset but not the
        // building and preparing above.
        AllocationGuard guard;
        executor.Process(inputs, outputs, n);
        executor.Reset();
    }
}

// The row names become part of the test names, so they must be unique and contain only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Graphs, GraphProcessing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProcessCase>& info) { return info.param.name; });

TEST(GraphProcessingLog, DanglingEdgeIsLoggedWithItsNodeId) {
    RegisterTestEffects();
    ScopedLogCapture log;
    SignalGraphExecutor executor;
    // Row 17 is DanglingEdgeIsDroppedAndRestStillRuns; its edges name the two absent nodes looked
    // for below.
    executor.BuildFromGraph(GraphFromJson(kCases[17].json));
    EXPECT_TRUE(log.Contains("[GraphExecutor]"));
    EXPECT_TRUE(log.Contains("'ghost'"));
    EXPECT_TRUE(log.Contains("'nowhere'"));
    // Of the row's four edges, the one from 'ghost' and the one to 'nowhere' are removed, which
    // leaves input to a and a to output.
    EXPECT_EQ(executor.graph.edges.size(), 2u);
}

TEST(GraphDiagnostics, ReadoutsMeasureNodesAndUnreachedNodesReportSilence) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"a","type":"test_scale","params":{"factor":-2}},
        {"id":"orphan","type":"test_scale"}],
        "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"},{"from":"orphan","to":"__output__"}]})"));
    // The block is as long as the signal, so one reading spans all 40 samples and can be compared
    // with figures computed over the whole input.
    executor.Prepare(48000.0, 40);
    const StereoSignal in = MakeTestSignal(40);
    RunBlocks(executor, in, 40); // the first block takes a reading

    const NodeState& a = *executor.FindNodeState("a");
    double peak = 0.0, sum = 0.0;
    int over = 0;
    for (int i = 0; i < 40; ++i) {
        // Node a multiplies by -2, so these are its output samples. Both channels go into one
        // peak, one sum and one count.
        for (float v : {-2 * in.left[i], -2 * in.right[i]}) {
            peak = std::max(peak, static_cast<double>(std::fabs(v)));
            sum += static_cast<double>(v) * v;
            // Strictly above 1.0: a sample at exactly full scale is not counted.
            over += std::fabs(v) > 1.0f ? 1 : 0;
        }
    }
    EXPECT_NEAR(a.stats.peak, peak, 1e-6);
    // 80 is 40 samples times two channels, as the rms is pooled over both.
    EXPECT_NEAR(a.stats.rms, std::sqrt(sum / 80.0), 1e-5);
    EXPECT_EQ(a.stats.overCount, over);
    EXPECT_EQ(a.channels, 2);
    // Zero is allowed because a block this short may take less time than the clock can resolve.
    EXPECT_GE(a.processUs, 0.0);

    const NodeState& orphan = *executor.FindNodeState("orphan");
    EXPECT_EQ(orphan.channels, 0);
    // -1 marks a node that did not run, which keeps it apart from one that ran in an unmeasurably
    // short time.
    EXPECT_EQ(orphan.processUs, -1.0);
    // The orphan is skipped altogether; it is not run on silence.
    EXPECT_EQ(dynamic_cast<const AffineEffect&>(*orphan.processor).calls.process, 0);
    // 40 samples at 48000 Hz last about 833.3 microseconds.
    EXPECT_DOUBLE_EQ(executor.blockDurationUs, 40.0 / 48000.0 * 1e6);
    EXPECT_GE(executor.lastProcessUs, 0.0);
    // The block that takes a reading leaves the countdown at exactly 1600, so this holds only
    // while a single block has been run.
    EXPECT_EQ(executor.readoutCountdown, 1600);
}

TEST(GraphDiagnostics, TempoReachesOnlyTypesThatReceiveIt) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    // Set before the build, because the test never calls Prepare or Process: building alone must
    // hand the tempo to the node.
    executor.tempo = 132.0;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"d","type":"test_tempo"},{"id":"s","type":"test_scale"}],
        "edges":[{"from":"__input__","to":"d"},{"from":"d","to":"s"},{"from":"s","to":"__output__"}]})"));
    ASSERT_EQ(executor.tempoNodes.size(), 1u);
    EXPECT_EQ(executor.tempoNodes[0]->id, "d");
    EXPECT_EQ(dynamic_cast<AffineEffect&>(*executor.FindNodeState("d")->processor).bpm, 132.0);
    // Node s still has 0, although it is fed by a node that received the tempo; delivery goes by
    // type and not along the edges.
    EXPECT_EQ(dynamic_cast<AffineEffect&>(*executor.FindNodeState("s")->processor).bpm, 0.0);
    // Both flags are already settled by the build, before any Prepare.
    EXPECT_TRUE(executor.longTail);
    EXPECT_FALSE(executor.keepsRunning);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
