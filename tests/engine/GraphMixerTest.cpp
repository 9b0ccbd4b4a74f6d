// Graphs with the real gain and mixer nodes; expected values from the equal-power pan
// law (left = cos θ, right = sin θ, θ = (pan + 1)·π/4) and dB levels.

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "engine/SignalGraphExecutor.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Gain of a centred branch: pan 0 gives θ = π/4, where cosine and sine are equal at about 0.7071,
// so one constant serves both sides.
const float kCenter = static_cast<float>(std::cos(std::numbers::pi / 4.0));

// The expected output is a function of the input signal rather than a list of samples, so a case
// can also look back in time, as the delay case does.
struct MixerCase {
    const char* name;
    const char* json;
    int stereoInput;
    // Expected output at sample i from the input signal (x, y are functions of the index).
    std::function<float(const StereoSignal& in, int i)> left;
    std::function<float(const StereoSignal& in, int i)> right;
};

std::ostream& operator<<(std::ostream& os, const MixerCase& c) { return os << c.name; }

// Builds the JSON by joining adjacent string literals. Branch a yields 2x and branch b yields x +
// 0.25. params goes between braces and may be empty; edges must hold at least one edge without a
// leading or trailing comma, since the macro supplies both. Commas inside the quotes do not split
// the macro arguments.
#define MIXER_GRAPH(params, edges)                                                                    \
    "{\"nodes\":[{\"id\":\"split\",\"type\":\"f5f2541b-fcea-4cfd-9e62-eeddf583ef4e\"},"               \
    "{\"id\":\"a\",\"type\":\"test_scale\",\"params\":{\"factor\":2}},"                                \
    "{\"id\":\"b\",\"type\":\"test_scale\",\"params\":{\"offset\":0.25}},"                            \
    "{\"id\":\"mix\",\"type\":\"d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97\",\"params\":{" params "}}],"    \
    "\"edges\":[{\"from\":\"__input__\",\"to\":\"split\"},{\"from\":\"split\",\"to\":\"a\"},"          \
    "{\"from\":\"split\",\"to\":\"b\"}," edges ",{\"from\":\"mix\",\"to\":\"__output__\"}]}"

const MixerCase kMixerCases[] = {
    {"HardPannedBranchesLandOnTheirSides",
     MIXER_GRAPH("\"pan_0\":-1,\"pan_1\":1,\"level_1\":-6.020599913279624",
                 "{\"from\":\"a\",\"to\":\"mix\",\"toPort\":0},{\"from\":\"b\",\"to\":\"mix\",\"toPort\":1}"),
     1, [](const StereoSignal& s, int i) { return 2 * s.left[i]; },
     [](const StereoSignal& s, int i) { return 0.5f * (s.right[i] + 0.25f); }},
    {"CentredBranchesUseEqualPowerAndEdgeGain",
     MIXER_GRAPH("",
                 "{\"from\":\"a\",\"to\":\"mix\",\"toPort\":0,\"gain\":0.5},{\"from\":\"b\",\"to\":\"mix\",\"toPort\":1}"),
     1, [](const StereoSignal& s, int i) { return kCenter * (s.left[i] + s.left[i] + 0.25f); },
     [](const StereoSignal& s, int i) { return kCenter * (s.right[i] + s.right[i] + 0.25f); }},
    {"MasterLevelScalesTheSum",
     MIXER_GRAPH("\"masterLevel\":-6.020599913279624,\"pan_0\":-1,\"pan_1\":-1",
                 "{\"from\":\"a\",\"to\":\"mix\",\"toPort\":0},{\"from\":\"b\",\"to\":\"mix\",\"toPort\":1}"),
     1, [](const StereoSignal& s, int i) { return 0.5f * (3 * s.left[i] + 0.25f); },
     [](const StereoSignal&, int) { return 0.0f; }},
    {"BranchDelayShiftsBySamples",
     MIXER_GRAPH("\"pan_0\":-1,\"delay_0\":1,\"mute_1\":1",
                 "{\"from\":\"a\",\"to\":\"mix\",\"toPort\":0},{\"from\":\"b\",\"to\":\"mix\",\"toPort\":1}"),
     1, [](const StereoSignal& s, int i) { return i < 48 ? 0.0f : 2 * s.left[i - 48]; },
     [](const StereoSignal&, int) { return 0.0f; }},
    {"PortsOutsideZeroToThreeContributeNothing",
     MIXER_GRAPH("\"pan_3\":1",
                 "{\"from\":\"a\",\"to\":\"mix\",\"toPort\":4},{\"from\":\"b\",\"to\":\"mix\",\"toPort\":3}"),
     1, [](const StereoSignal&, int) { return 0.0f; },
     [](const StereoSignal& s, int i) { return s.right[i] + 0.25f; }},
    {"MixerWidensMonoInput",
     MIXER_GRAPH("\"pan_0\":-1,\"pan_1\":1",
                 "{\"from\":\"a\",\"to\":\"mix\",\"toPort\":0},{\"from\":\"b\",\"to\":\"mix\",\"toPort\":1}"),
     0, [](const StereoSignal& s, int i) { return 2 * s.left[i]; },
     [](const StereoSignal& s, int i) { return s.left[i] + 0.25f; }},
    {"GainNodeAppliesDecibels",
     R"({"nodes":[{"id":"g","type":"gain","params":{"gainDb":6.020599913279624}}],
         "edges":[{"from":"__input__","to":"g"},{"from":"g","to":"__output__"}]})",
     1, [](const StereoSignal& s, int i) { return 2 * s.left[i]; },
     [](const StereoSignal& s, int i) { return 2 * s.right[i]; }},
};

class GraphWithMixer : public ::testing::TestWithParam<MixerCase> {
protected:
    void SetUp() override {
        RegisterAllEffects();
        RegisterTestEffects();
    }
};

TEST_P(GraphWithMixer, OutputMatchesPanLawAndLevels) {
    const MixerCase& c = GetParam();
    SignalGraphExecutor executor;
    // Set before the build; with 0 the executor takes the left input for both channels.
    executor.stereoInput = c.stereoInput;
    executor.BuildFromGraph(GraphFromJson(c.json));
    // An unbuilt graph gives silence, which would satisfy the cases that expect zero on one side,
    // so the test stops here.
    ASSERT_TRUE(executor.built);
    executor.Prepare(48000.0, 64);
    const StereoSignal in = MakeTestSignal(256);
    // 256 samples run as four blocks of 64. With the 48-sample delay, output 64 needs input 16
    // from the block before, so the delay state has to survive between calls.
    const StereoSignal out = RunBlocks(executor, in, 64);
    for (int i = 0; i < 256; ++i) {
        ASSERT_NEAR(out.left[i], c.left(in, i), 1e-5f) << i;
        ASSERT_NEAR(out.right[i], c.right(in, i), 1e-5f) << i;
    }
}

// Whatever Process and Reset need must have been allocated by the build and Prepare.
TEST_P(GraphWithMixer, ProcessDoesNotTouchTheHeap) {
    const MixerCase& c = GetParam();
    SignalGraphExecutor executor;
    executor.stereoInput = c.stereoInput;
    executor.BuildFromGraph(GraphFromJson(c.json));
    executor.Prepare(48000.0, 128);
    const StereoSignal in = MakeTestSignal(256);
    // Copied only to get buffers of the right size; Process writes over the contents.
    StereoSignal out = in;
    const float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {out.left.data(), out.right.data()};
    // Covers the worker threads as well. It is declared last and so destroyed first, which keeps
    // the freeing of the signals and the executor outside its scope.
    AllocationGuard guard(AllocationGuard::Scope::AllThreads);
    // 256 is twice the prepared block size of 128, so oversized calls must also work without
    // allocating. The buffers hold exactly 256 samples, which is the upper limit for n here.
    for (int n : {1, 64, 128, 256}) {
        executor.Process(inputs, outputs, n);
    }
    executor.Reset();
    executor.Process(inputs, outputs, 128);
}

INSTANTIATE_TEST_SUITE_P(Graphs, GraphWithMixer, ::testing::ValuesIn(kMixerCases),
                         [](const ::testing::TestParamInfo<MixerCase>& info) { return info.param.name; });

TEST(GraphWithMixerNodes, MixerNodeGetsItsBranchStage) {
    RegisterAllEffects();
    RegisterTestEffects();
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(kMixerCases[0].json));
    // The mixer pointer and both flags must be set for the matching node and stay unset in all
    // other runs, since a wrong match would send a node through the wrong processing path.
    for (const NodeRun& run : executor.schedule) {
        EXPECT_EQ(run.mixer != nullptr, run.state->id == "mix") << run.state->id;
        EXPECT_EQ(run.isMixer, run.state->id == "mix");
        EXPECT_EQ(run.isSplitter, run.state->id == "split");
    }
}

TEST(GraphWithMixerNodes, MixerTypeWhoseFactoryGivesNothingStillGetsAProcessor) {
    RegisterAllEffects();
    RegisterTestEffects();
    const char* const mixerType = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
    EffectTypeDescriptor empty;
    empty.uuid = mixerType;
    empty.typeIds = {"mixer"};
    // Replaces the real mixer in the shared registry with a factory that returns null, under the
    // same key the graph below uses.
    EffectRegistry::Instance().Register(mixerType, empty, [] { return std::unique_ptr<EffectProcessor>(); });
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"m","type":"d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97"},
        {"id":"n","type":"test_null"}],
        "edges":[{"from":"__input__","to":"m"},{"from":"m","to":"n"},{"from":"n","to":"__output__"}]})"));
    // Has to come before the checks: a failing ASSERT_NE leaves the test at once and would keep
    // the empty mixer registered.
    RegisterAllEffects(); // restores the real mixer for the other tests
    ASSERT_NE(executor.FindNodeState("m")->processor, nullptr);
    EXPECT_EQ(executor.FindNodeState("m")->processor->GetTypeId(), "passthrough");
    // The pass-through fallback does not extend to every type: a test_null node keeps its null
    // processor, so code that uses a node's processor must allow for null.
    EXPECT_EQ(executor.FindNodeState("n")->processor, nullptr);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
