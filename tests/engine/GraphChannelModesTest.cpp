// Mono/stereo decisions, mono paths, bypass hold, widening fade and dual mono.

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

// Builds small graphs from JSON and checks what the executor decides for each node: whether it
// takes in and puts out mono or stereo, whether it runs the mono or the stereo path, and whether
// it needs a second instance. Node flags come from FindNodeState, while Effect reaches the test
// processor, whose call counters show what it was really told and asked to run. The decisions can
// be read straight after BuildFromGraph. Tests that play audio call Prepare first, because hold
// and fade lengths depend on the sample rate. Effect needs the id of a node whose processor is an
// AffineEffect.
AffineEffect& Effect(SignalGraphExecutor& executor, const std::string& id) {
    NodeState* state = executor.FindNodeState(id);
    EXPECT_NE(state, nullptr) << id;
    auto* effect = dynamic_cast<AffineEffect*>(state->processor.get());
    EXPECT_NE(effect, nullptr) << id;
    return *effect;
}

class ChannelModes : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestEffects(); }
};

TEST_F(ChannelModes, WideningNodeMakesEverythingDownstreamStereo) {
    SignalGraphExecutor executor;
    // Set before BuildFromGraph, so the flags read below are already worked out for a mono input;
    // no Prepare or block is needed.
    executor.stereoInput = 0;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"chorus","type":"test_widen"},{"id":"after","type":"test_scale"}],
        "edges":[{"from":"__input__","to":"chorus"},{"from":"chorus","to":"after"},{"from":"after","to":"__output__"}]})"));
    const NodeState& chorus = *executor.FindNodeState("chorus");
    const NodeState& after = *executor.FindNodeState("after");
    EXPECT_FALSE(chorus.stereoIn);
    EXPECT_TRUE(chorus.stereoOut);
    EXPECT_TRUE(after.stereoIn);
    EXPECT_TRUE(after.stereoOut);
    EXPECT_TRUE(executor.producesStereo);
    // The processor must be told the same as the node flag says: chorus still hears mono although
    // it puts out stereo.
    EXPECT_FALSE(Effect(executor, "chorus").calls.lastStereoInput);
    EXPECT_TRUE(Effect(executor, "after").calls.lastStereoInput);
}

TEST_F(ChannelModes, BypassedWideningNodeKeepsStereoForAQuarterSecond) {
    SignalGraphExecutor executor;
    executor.stereoInput = 0;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"chorus","type":"test_widen"},{"id":"after","type":"test_scale"}],
        "edges":[{"from":"__input__","to":"chorus"},{"from":"chorus","to":"after"},{"from":"after","to":"__output__"}]})"));
    // The low rate keeps the numbers small: a quarter second at 1000 Hz is 250 samples, exactly
    // five blocks of 50.
    executor.Prepare(1000.0, 50); // hold = 250 samples
    ASSERT_TRUE(executor.SetNodeEnabled("chorus", false));
    EXPECT_EQ(executor.FindNodeState("chorus")->bypassHold, 250);
    const StereoSignal in = MakeTestSignal(50);
    const float* inputs[2] = {in.left.data(), in.right.data()};
    StereoSignal out = in;
    float* outputs[2] = {out.left.data(), out.right.data()};
    for (int block = 1; block <= 5; ++block) {
        {
            // The change back to mono happens inside Process during the fifth block, so the guard
            // covers that step as well as the plain blocks.
            AllocationGuard guard;
            executor.Process(inputs, outputs, 50);
        }
        // The flag is read after the block has run: four blocks use 200 of the 250 samples and
        // stereo stays, the fifth uses the last 50 and the node behind turns mono.
        const bool stillHeld = block < 5;
        EXPECT_EQ(executor.FindNodeState("after")->stereoIn, stillHeld) << "block " << block;
    }
    EXPECT_FALSE(executor.producesStereo);
    EXPECT_FALSE(Effect(executor, "after").calls.lastStereoInput);
    ASSERT_TRUE(executor.SetNodeEnabled("chorus", true));
    // Switching back on drops the hold and makes the node behind stereo at once, with no block in
    // between.
    EXPECT_EQ(executor.FindNodeState("chorus")->bypassHold, 0);
    EXPECT_TRUE(executor.FindNodeState("after")->stereoIn);
}

TEST_F(ChannelModes, MonoCapableNodeRunsMonoPathUntilStereoArrives) {
    SignalGraphExecutor executor;
    executor.stereoInput = 0;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"drive","type":"test_mono","params":{"factor":2}}],
        "edges":[{"from":"__input__","to":"drive"},{"from":"drive","to":"__output__"}]})"));
    executor.Prepare(48000.0, 32);
    const StereoSignal in = MakeTestSignal(32);
    StereoSignal out = RunBlocks(executor, in, 32);
    AffineEffect& drive = Effect(executor, "drive");
    // One block of 32 samples means one call, and it must be the mono one.
    EXPECT_EQ(drive.calls.processMono, 1);
    EXPECT_EQ(drive.calls.process, 0);
    for (int i = 0; i < 32; ++i) {
        EXPECT_FLOAT_EQ(out.left[i], 2 * in.left[i]);
        // The right output repeats the left result. The right input holds a signal too, but with a
        // mono input it must not be heard.
        EXPECT_FLOAT_EQ(out.right[i], 2 * in.left[i]);
    }
    executor.SetStereoInput(1);
    // SetStereoInput tells the processor at once, before the next block runs; the mono counter
    // then stays at 1.
    EXPECT_TRUE(drive.calls.lastStereoInput);
    RunBlocks(executor, in, 32);
    EXPECT_EQ(drive.calls.process, 1);
    EXPECT_EQ(drive.calls.processMono, 1);
}

// After running mono, a node that starts producing stereo holds right = left for
// 0.17 s, then fades to its real right channel over 0.03 s.
TEST_F(ChannelModes, NodeTurningStereoFadesItsRightChannelIn) {
    SignalGraphExecutor executor;
    executor.stereoInput = 0;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"drive","type":"test_mono","params":{"factor":2}}],
        "edges":[{"from":"__input__","to":"drive"},{"from":"drive","to":"__output__"}]})"));
    executor.Prepare(1000.0, 64); // delay 170 samples, fade 30
    // The graph was prepared as mono, so this change starts the widening: position 0 means it is
    // about to run, -1 that none is active.
    executor.SetStereoInput(1);
    const NodeState& drive = *executor.FindNodeState("drive");
    EXPECT_EQ(drive.widenPosition, 0);
    EXPECT_EQ(drive.widenDelay, 170);
    EXPECT_EQ(drive.widenFade, 30);
    const StereoSignal in = MakeTestSignal(256);
    // Four blocks of 64: the delay ends inside the third (samples 128 to 191) and the fade inside
    // the fourth, so the position has to carry over from block to block.
    const StereoSignal out = RunBlocks(executor, in, 64);
    for (int i = 0; i < 256; ++i) {
        const float l = 2 * in.left[i];
        const float r = 2 * in.right[i];
        float expected = r;
        if (i < 170) {
            expected = l;
        } else if (i < 200) {
            // Linear fade: sample 170 has weight 0 and still equals left, sample 185 has 15/30 and
            // lies halfway, and from sample 200 on the real right channel is used.
            expected = l + (static_cast<float>(i - 170) / 30.0f) * (r - l);
        }
        ASSERT_NEAR(out.left[i], l, 1e-6f) << i;
        ASSERT_NEAR(out.right[i], expected, 1e-6f) << i;
    }
    EXPECT_EQ(drive.widenPosition, -1);
}

TEST_F(ChannelModes, MonoLeftAfterStereoSourceIsToldMonoAndOutputsMono) {
    SignalGraphExecutor executor;
    executor.stereoInput = 1;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"m","type":"test_scale","channelMode":"monoLeft"},
        {"id":"after","type":"test_scale"}],
        "edges":[{"from":"__input__","to":"m"},{"from":"m","to":"after"},{"from":"after","to":"__output__"}]})"));
    const NodeState& m = *executor.FindNodeState("m");
    EXPECT_TRUE(m.stereoIn);
    EXPECT_FALSE(m.stereoOut);
    // The node receives stereo, but monoLeft makes the executor tell the processor mono, and the
    // node behind it then sees a mono source.
    EXPECT_FALSE(Effect(executor, "m").calls.lastStereoInput);
    EXPECT_FALSE(executor.FindNodeState("after")->stereoIn);
}

TEST_F(ChannelModes, DualMonoIgnoresChannelModesAndSplitsChannelsOverTwoInstances) {
    SignalGraphExecutor executor;
    // Set before BuildFromGraph, so the build itself creates the second instance.
    executor.dualMono = true;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[
        {"id":"nd","type":"test_nodual","channelMode":"monoLeft","params":{"factor":3,"offset":0.5}}],
        "edges":[{"from":"__input__","to":"nd"},{"from":"nd","to":"__output__"}]})"));
    NodeState& nd = *executor.FindNodeState("nd");
    ASSERT_NE(nd.rightProcessor, nullptr);
    auto& right = dynamic_cast<AffineEffect&>(*nd.rightProcessor);
    // The second instance gets the same parameters as the main one, and it is told mono because it
    // carries a single channel.
    EXPECT_EQ(right.factor, 3.0);
    EXPECT_FALSE(right.calls.lastStereoInput);
    executor.Prepare(48000.0, 32);
    const StereoSignal in = MakeTestSignal(96);
    StereoSignal out = RunBlocks(executor, in, 32);
    for (int i = 0; i < 96; ++i) {
        EXPECT_FLOAT_EQ(out.left[i], 3 * in.left[i] + 0.5f);
        // The right output follows the right input, so monoLeft had no effect: an input of 0.1
        // gives 3 * 0.1 + 0.5 = 0.8 on its own side.
        EXPECT_FLOAT_EQ(out.right[i], 3 * in.right[i] + 0.5f);
    }
    EXPECT_EQ(right.calls.process, 3);
    const float* inputs[2] = {in.left.data(), in.right.data()};
    float* outputs[2] = {out.left.data(), out.right.data()};
    // Neither a single sample nor a full prepared block may allocate when two instances run; the
    // output is not compared here.
    for (int n : {1, 32}) {
        AllocationGuard guard;
        executor.Process(inputs, outputs, n);
    }
}

TEST_F(ChannelModes, DualMonoSupportingNodeGetsNoSecondInstance) {
    SignalGraphExecutor executor;
    executor.dualMono = true;
    executor.BuildFromGraph(GraphFromJson(R"({"nodes":[{"id":"a","type":"test_scale"}],
        "edges":[{"from":"__input__","to":"a"},{"from":"a","to":"__output__"}]})"));
    // test_scale keeps the channels apart by itself, so one instance is enough even in dual mono.
    EXPECT_EQ(executor.FindNodeState("a")->rightProcessor, nullptr);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
