// Dual mono: left and right stay two independent signals through the graph; effects that
// cannot keep them apart get a second (right-channel) instance, made ahead of time.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/SignalGraphExecutor.h"
#include "tests/engine/GraphTestSupport.h"
#include "tests/engine/TestEffects.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// input -> x (test_cross: 0.75 direct, 0.5 cross, one-pole 0.5) -> s (x2, keeps channels
// apart itself) -> output.
constexpr const char* kGraph = R"({"nodes":[
    {"id":"x","type":"test_cross","params":{"direct":0.75,"cross":0.5,"coefficient":0.5}},
    {"id":"s","type":"test_scale","params":{"factor":2}}],
    "edges":[{"from":"__input__","to":"x"},{"from":"x","to":"s"},{"from":"s","to":"__output__"}]})";

// kLength has to stay a whole multiple of kBlock, since RunGuarded steps through it in full
// blocks: 256 / 64 = 4 calls of Process.
constexpr int kBlock = 64;
constexpr int kLength = 256;

// Expected output when each channel runs through its own instance: the main one sees
// {L, L}, the right-channel one {R, R}, so x0 = 1.25 * own channel.
StereoSignal SeparateChannels(const StereoSignal& in) {
    StereoSignal out;
    // The filter memories start at zero, so the result only matches an executor that has not
    // played yet or has just been reset.
    float mL = 0.0f, mR = 0.0f;
    for (int i = 0; i < kLength; ++i) {
        // For a steady left input of 0.8 the target is 1.25 * 0.8 = 1.0, so mL goes 0.5, 0.75,
        // 0.875 and the output, doubled by node s, 1.0, 1.5, 1.75.
        mL += 0.5f * ((0.75f * in.left[i] + 0.5f * in.left[i]) - mL);
        mR += 0.5f * ((0.75f * in.right[i] + 0.5f * in.right[i]) - mR);
        out.left.push_back(2.0f * mL);
        out.right.push_back(2.0f * mR);
    }
    return out;
}

// Expected output of one instance fed both channels: they mix.
StereoSignal MixedChannels(const StereoSignal& in) {
    StereoSignal out;
    float mL = 0.0f, mR = 0.0f;
    for (int i = 0; i < kLength; ++i) {
        // With 0.8 on the left and silence on the right, the targets are 0.6 and 0.4 here, against
        // 1.0 and 0 in SeparateChannels. That gap lets the tests tell one instance from two.
        mL += 0.5f * ((0.75f * in.left[i] + 0.5f * in.right[i]) - mL);
        mR += 0.5f * ((0.75f * in.right[i] + 0.5f * in.left[i]) - mR);
        out.left.push_back(2.0f * mL);
        out.right.push_back(2.0f * mR);
    }
    return out;
}

// The small tolerance leaves room for float rounding. A failed ASSERT leaves only this helper, at
// the first wrong sample, and the calling test goes on.
void ExpectNear(const StereoSignal& actual, const StereoSignal& expected, const char* what) {
    for (int i = 0; i < kLength; ++i) {
        ASSERT_NEAR(actual.left[i], expected.left[i], 1e-5f) << what << " left " << i;
        ASSERT_NEAR(actual.right[i], expected.right[i], 1e-5f) << what << " right " << i;
    }
}

StereoSignal RunGuarded(SignalGraphExecutor& executor, const StereoSignal& in) {
    StereoSignal out;
    // The output is sized before the guard starts, so that only what Process does is counted, on
    // whichever thread it runs.
    out.left.assign(in.left.size(), 0.0f);
    out.right.assign(in.right.size(), 0.0f);
    AllocationGuard guard(AllocationGuard::Scope::AllThreads);
    for (int start = 0; start < kLength; start += kBlock) {
        const float* inputs[2] = {in.left.data() + start, in.right.data() + start};
        float* outputs[2] = {out.left.data() + start, out.right.data() + start};
        executor.Process(inputs, outputs, kBlock);
    }
    return out;
}

// Each test starts with a graph that is built and already prepared, with dual mono not yet
// switched on. That order matters: after Prepare, SetDualMono uses only spares made earlier by
// EnsureRightChannelInstances.
class DualMono : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTestEffects();
        executor.BuildFromGraph(GraphFromJson(kGraph));
        executor.Prepare(48000.0, kBlock);
    }
    NodeState& State(const char* id) { return *executor.FindNodeState(id); }
    SignalGraphExecutor executor;
    const StereoSignal in = MakeTestSignal(kLength);
};

TEST_F(DualMono, SpareInstanceMadeEarlierCarriesTheRightChannelOnceSwitchedOn) {
    executor.EnsureRightChannelInstances();
    ASSERT_NE(State("x").spareRightProcessor, nullptr);
    EXPECT_EQ(State("s").spareRightProcessor, nullptr); // keeps its channels apart itself
    EffectProcessor* spare = State("x").spareRightProcessor.get();
    // The executor was prepared before the spare existed, so EnsureRightChannelInstances has to
    // prepare the new instance itself.
    EXPECT_EQ(dynamic_cast<CrossFilterEffect&>(*spare).calls.prepare, 1);

    {
        // Once prepared, switching only moves pointers.
        AllocationGuard guard;
        executor.SetDualMono(true);
    }
    // The very same object moves from the spare slot to the active one, which leaves the spare
    // slot empty.
    EXPECT_EQ(State("x").rightProcessor.get(), spare);
    EXPECT_EQ(State("x").spareRightProcessor, nullptr);
    EXPECT_TRUE(executor.ListMissingRightChannelInstances().empty());
    ExpectNear(RunGuarded(executor, in), SeparateChannels(in), "dual mono");
    // The former spare did the work: one call for each of the 4 blocks.
    EXPECT_EQ(dynamic_cast<CrossFilterEffect&>(*spare).calls.process, kLength / kBlock);
}

TEST_F(DualMono, WithoutSpareNoInstanceIsCreatedUntilEnsuredAndSwitchedAgain) {
    executor.SetDualMono(true);
    EXPECT_EQ(State("x").rightProcessor, nullptr);
    // Node x cannot keep its channels apart and has no second instance, so it is reported by id; s
    // is not, as it needs none.
    EXPECT_EQ(executor.ListMissingRightChannelInstances(), std::vector<std::string>{"x"});
    ExpectNear(RunGuarded(executor, in), MixedChannels(in), "one instance");

    executor.EnsureRightChannelInstances();
    // Ensuring only fills the spare slot. The node counts as missing until SetDualMono runs again
    // and moves the spare in, even though the mode is already on.
    EXPECT_EQ(executor.ListMissingRightChannelInstances(), std::vector<std::string>{"x"});
    executor.SetDualMono(true);
    EXPECT_TRUE(executor.ListMissingRightChannelInstances().empty());
    // The first run left values in the filter memories, while the expected signal starts from
    // zero; without this reset the first samples would differ.
    executor.Reset();
    ExpectNear(RunGuarded(executor, in), SeparateChannels(in), "two instances");
}

TEST_F(DualMono, SwitchingOffKeepsTheInstanceIdle) {
    executor.EnsureRightChannelInstances();
    executor.SetDualMono(true);
    auto& right = dynamic_cast<CrossFilterEffect&>(*State("x").rightProcessor);
    executor.SetDualMono(false);
    EXPECT_TRUE(executor.ListMissingRightChannelInstances().empty()); // empty when off
    // No audio ran while dual mono was on, so the main filter still starts from zero, as
    // MixedChannels expects.
    ExpectNear(RunGuarded(executor, in), MixedChannels(in), "off");
    EXPECT_EQ(right.calls.process, 0);
    // The instance stays in its active slot although it is not run.
    ASSERT_EQ(State("x").rightProcessor.get(), &right);
}

TEST_F(DualMono, BeforeFirstPrepareInstancesAreMadeDirectlyAndPreparedWithTheRest) {
    SignalGraphExecutor fresh;
    fresh.BuildFromGraph(GraphFromJson(kGraph));
    // Before the first Prepare the switch may create the instance itself, with no spare needed. It
    // is configured at once but left unprepared until Prepare handles it along with the main one.
    fresh.SetDualMono(true);
    NodeState& x = *fresh.FindNodeState("x");
    ASSERT_NE(x.rightProcessor, nullptr);
    auto& right = dynamic_cast<CrossFilterEffect&>(*x.rightProcessor);
    EXPECT_EQ(right.coefficient, 0.5); // configured from the node
    EXPECT_FALSE(right.calls.lastStereoInput);
    EXPECT_EQ(right.calls.prepare, 0);
    fresh.Prepare(48000.0, kBlock);
    EXPECT_EQ(right.calls.prepare, 1);
    ExpectNear(RunGuarded(fresh, in), SeparateChannels(in), "fresh");
}

TEST_F(DualMono, SerialPrepareNodesNeverGetAnInstanceAndAreNotCountedMissing) {
    SignalGraphExecutor hosted;
    hosted.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"p","type":"test_serial"}],
        "edges":[{"from":"__input__","to":"p"},{"from":"p","to":"__output__"}]})"));
    hosted.Prepare(48000.0, kBlock);
    hosted.EnsureRightChannelInstances();
    hosted.SetDualMono(true);
    EXPECT_EQ(hosted.FindNodeState("p")->rightProcessor, nullptr);
    // Both slots stay empty even though the instances were asked for and the mode was switched on.
    EXPECT_EQ(hosted.FindNodeState("p")->spareRightProcessor, nullptr);
    // The count the mixer adds up can reach 0 with such a node in the graph.
    EXPECT_TRUE(hosted.ListMissingRightChannelInstances().empty());
}

TEST_F(DualMono, ResetLeavesTheSpareInstanceAlone) {
    executor.EnsureRightChannelInstances();
    auto& spare = dynamic_cast<CrossFilterEffect&>(*State("x").spareRightProcessor);
    auto& main = dynamic_cast<CrossFilterEffect&>(*State("x").processor);
    // The counts are taken first and compared as differences, so resets made while the instances
    // were built or prepared do not matter.
    const int spareResets = spare.calls.reset;
    const int mainResets = main.calls.reset;
    executor.Reset();
    EXPECT_EQ(spare.calls.reset, spareResets);
    EXPECT_EQ(main.calls.reset, mainResets + 1);
}

// Every change made through the node operations reaches the spare instance as it
// reaches the active ones.
class DualMonoEdits : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTestEffects();
        executor.BuildFromGraph(GraphFromJson(R"({"nodes":[
            {"id":"t","type":"test_tempo_nodual","params":{"factor":1}},
            {"id":"x","type":"test_cross"}],
            "edges":[{"from":"__input__","to":"t"},{"from":"t","to":"x"},{"from":"x","to":"__output__"}]})"));
        // Prepared first, so that the instances the tests ask for end up in the spare slot.
        executor.Prepare(48000.0, kBlock);
    }
    AffineEffect& Main(const char* id) { return dynamic_cast<AffineEffect&>(*executor.FindNodeState(id)->processor); }
    // Valid only between EnsureRightChannelInstances and SetDualMono(true), which moves the
    // instance to where Right finds it.
    AffineEffect& Spare(const char* id) {
        return dynamic_cast<AffineEffect&>(*executor.FindNodeState(id)->spareRightProcessor);
    }
    AffineEffect& Right(const char* id) {
        return dynamic_cast<AffineEffect&>(*executor.FindNodeState(id)->rightProcessor);
    }
    SignalGraphExecutor executor;
};

TEST_F(DualMonoEdits, SpareGetsTempoParametersOptionsAndBypass) {
    executor.EnsureRightChannelInstances();
    {
        AllocationGuard guard; // the tempo arrives on the audio thread
        executor.SetTempo(100.0);
    }
    EXPECT_EQ(Main("t").bpm, 100.0);
    EXPECT_EQ(Spare("t").bpm, 100.0);
    EXPECT_EQ(Spare("x").bpm, 0.0); // not a tempo type

    executor.SetNodeParameter("t", "factor", 4.0);
    executor.SetNodeConfig("t", "mode", "wide");
    // The same kind of change by another route, through a node reference instead of an id; both
    // must reach the spare.
    executor.SetNodeRefParameter(executor.FindNodeOfType("test_tempo_nodual"), "offset", 0.25);
    EXPECT_EQ(Spare("t").factor, 4.0);
    EXPECT_EQ(Spare("t").offset, 0.25);
    EXPECT_EQ(Spare("t").GetConfig("mode"), "wide");

    // Switched off by id and back on by type, so both ways of switching are seen to arrive at the
    // spare.
    executor.SetNodeEnabled("t", false);
    EXPECT_FALSE(Spare("t").enabled);
    executor.SetEnabledForType("test_tempo_nodual", true);
    EXPECT_TRUE(Spare("t").enabled);
    executor.SetConfigForType("test_cross", "voice", "b");
    EXPECT_EQ(Spare("x").GetConfig("voice"), "b");
}

TEST_F(DualMonoEdits, SpareMadeAfterTheTempoWasSetReceivesItAtOnce) {
    // No spare exists yet when the tempo arrives, so the executor has to remember it and hand it
    // over on creation.
    executor.SetTempo(90.0);
    executor.EnsureRightChannelInstances();
    EXPECT_EQ(Spare("t").bpm, 90.0);
}

TEST_F(DualMonoEdits, ActivatedSpareIsSentTheCurrentTempo) {
    executor.EnsureRightChannelInstances();
    executor.SetTempo(120.0);
    // Read while the instance is still the spare. Activation moves the same object, so its counter
    // carries on and shows exactly one more tempo call, even though the tempo has not changed.
    const int before = Spare("t").calls.bpmCalls;
    executor.SetDualMono(true);
    EXPECT_EQ(Right("t").bpm, 120.0);
    EXPECT_EQ(Right("t").calls.bpmCalls, before + 1);
    // The tempo then keeps reaching the instance in use.
    executor.SetTempo(80.0);
    EXPECT_EQ(Right("t").bpm, 80.0);
}

// Two branches fed by the input and summed at the output can run side by side. The same graph is
// played without workers and with one, and the results must agree.
TEST(DualMonoParallel, TwoWideBranchesInDualMonoOnWorkersMatchSerial) {
    RegisterTestEffects();
    const char* json = R"({"nodes":[
        {"id":"a","type":"test_cross","params":{"direct":0.6,"cross":0.4,"coefficient":0.3}},
        {"id":"b","type":"test_cross","params":{"direct":0.9,"cross":-0.2,"coefficient":0.7}}],
        "edges":[{"from":"__input__","to":"a"},{"from":"__input__","to":"b"},
                 {"from":"a","to":"__output__"},{"from":"b","to":"__output__"}]})";
    const StereoSignal signal = MakeTestSignal(2048);
    // Builds a new executor for each run, so no filter memory carries over from one run to the
    // next.
    auto run = [&](int workers, const StereoSignal& in) {
        SignalGraphExecutor executor;
        executor.measureNodeCosts = false;  // light nodes: split by their weights on every block
        executor.BuildFromGraph(GraphFromJson(json));
        executor.Prepare(48000.0, 512);
        executor.EnsureRightChannelInstances();
        executor.SetDualMono(true);
        executor.pool.Configure(workers, false);
        executor.multiCore = workers > 0;
        StereoSignal out;
        out.left.assign(in.left.size(), 0.0f);
        out.right.assign(in.right.size(), 0.0f);
        {
            // Covers the worker threads too, not just the thread that calls Process.
            AllocationGuard guard(AllocationGuard::Scope::AllThreads);
            for (int start = 0; start < 2048; start += 512) {
                const float* inputs[2] = {in.left.data() + start, in.right.data() + start};
                float* outputs[2] = {out.left.data() + start, out.right.data() + start};
                executor.Process(inputs, outputs, 512);
            }
        }
        // 2048 samples in blocks of 512 make 4 blocks, each split once when a worker is there;
        // this proves that the parallel path really ran.
        EXPECT_EQ(executor.parallelBatches.load(), workers > 0 ? 4u : 0u);
        return out;
    };
    const StereoSignal serial = run(0, signal);
    const StereoSignal parallel = run(1, signal);
    // Compared exactly, not within a tolerance: spreading the branches over threads must not
    // change a single sample.
    EXPECT_EQ(serial.left, parallel.left);
    EXPECT_EQ(serial.right, parallel.right);
    // The left output depends on the left input only.
    StereoSignal silentRight = signal;
    for (float& r : silentRight.right) r = 0.0f;
    // Were the channels mixed, branch a would add 0.4 and branch b -0.2 of the right input to the
    // left side, and silencing the right would change the left output.
    EXPECT_EQ(run(1, silentRight).left, serial.left);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
