/*
 * Checks how a preset switch sounds and how the list of running presets keeps its books. The first
 * group drives a bare PresetInstance: a start call sets delay, fade and hold counters, the gain
 * readers look at them, and AdvanceFade moves them on by one block. The second group works on
 * PresetInstanceList, where a staged instance is committed, swapped in or added, and the instances
 * it displaces fade, hold or drop out. The last tests cover reaping: a faded-out instance leaves
 * the list without touching the heap, goes through the RetireQueue and is destroyed on another
 * thread, while readers and the writer keep each other out through a counter and a flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>
#include <algorithm>

#include "engine/mixer/PresetInstance.h"
#include "engine/mixer/PresetInstanceList.h"
#include "engine/mixer/RetireQueue.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::AllocationGuard;

// Builds a ready instance around a one-node delay graph, so latency and warm-up are exactly the
// numbers passed in. The id doubles as the name, which lets a test change one and see that the
// other stayed. The executor is prepared at 48 kHz in blocks of 256 whatever rate the list is
// given later.
std::unique_ptr<PresetInstance> MakeInstance(const std::string& id, int latency = 0, bool longTail = false,
                                             int warmUp = 0) {
    test::RegisterMixerTestEffects();
    auto instance = std::make_unique<PresetInstance>();
    instance->presetId = id;
    instance->name = id;
    instance->executor.BuildFromGraph(test::ChainGraph({{"d", test::kMixerDelayType, 1.0, latency, warmUp}}));
    instance->executor.Prepare(48000.0, 256);
    instance->hasLongTail = longTail;
    instance->ResizeBuffers(256);
    return instance;
}

// The list holds a pointer to the queue, so the queue is declared first: members are destroyed in
// reverse order and the list goes before the queue it points to.
class InstanceListTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue.Start();
        list.SetSampleRate(48000.0);
    }
    RetireQueue queue;
    PresetInstanceList list{&queue};
};

// ---- Fade machine ---------------------------------------------------------------------

TEST(PresetInstanceFade, FadeInRampsLinearlyAndBecomesSteadyAtTheExactSample) {
    PresetInstance p;
    p.StartFadeIn(1024, 0);
    EXPECT_EQ(p.handOverState, PresetInstance::FadingIn);
    // BlockGains gives the gain at the start and at the end of the coming block without moving the
    // fade: 256 of 1024 samples is a quarter, so 0 to 0.25.
    auto [s, e] = p.BlockGains(256);
    EXPECT_FLOAT_EQ(s, 0.0f);
    EXPECT_FLOAT_EQ(e, 0.25f);
    // Three blocks leave 256 of 1024 samples, a gain of 0.75. The second argument is the length of
    // the fade-out that follows a hold; a plain fade-in does not use it.
    for (int block = 0; block < 3; ++block) p.AdvanceFade(256, 12000);
    EXPECT_FLOAT_EQ(p.CurrentGain(), 0.75f);
    EXPECT_EQ(p.handOverState, PresetInstance::FadingIn);
    p.AdvanceFade(256, 12000);
    EXPECT_EQ(p.handOverState, PresetInstance::Steady);
    // The length goes back to 0 with the change to Steady, so no finished fade is left for the
    // gain to be computed from.
    EXPECT_EQ(p.fadeLength, 0);
    EXPECT_FLOAT_EQ(p.CurrentGain(), 1.0f);
}

TEST(PresetInstanceFade, DelayPostponesTheFadeByExactlyTheDelay) {
    PresetInstance p;
    p.StartFadeOut(1000, 300);
    // 300 samples of delay: gain stays 1 across those blocks.
    p.AdvanceFade(200, 12000);
    // The delay is counted down first: 300 - 200 leaves 100, and the fade's own counter has not
    // moved yet.
    EXPECT_EQ(p.startDelay, 100);
    auto [s, e] = p.BlockGains(100);
    EXPECT_FLOAT_EQ(s, 1.0f);
    EXPECT_FLOAT_EQ(e, 1.0f);
    p.AdvanceFade(100, 12000);
    EXPECT_EQ(p.startDelay, 0);
    EXPECT_EQ(p.fadeRemaining, 1000);
    // One sample short of the end the gain is still 1/1000, so the instance must not count as
    // faded out; reaping it here would cut off sound.
    p.AdvanceFade(999, 12000);
    EXPECT_FALSE(p.IsFadedOut());
    p.AdvanceFade(1, 12000);
    EXPECT_TRUE(p.IsFadedOut());
}

TEST(PresetInstanceFade, FadeOutContinuesFromTheCurrentGain) {
    PresetInstance p;
    p.StartFadeIn(1000, 0);
    p.AdvanceFade(500, 12000); // half-way: gain 0.5
    // A new fade-out must not jump back to full level. Gain is remaining over length, so starting
    // at 0.5 with a length of 2000 means 1000 samples remain: the slope is that of a full fade,
    // and silence comes in half the time.
    p.StartFadeOut(2000, 0);
    EXPECT_EQ(p.fadeLength, 2000);
    EXPECT_EQ(p.fadeRemaining, 1000);
    EXPECT_FLOAT_EQ(p.CurrentGain(), 0.5f);
}

TEST(PresetInstanceFade, HoldKeepsLevelThenFadesOverTheFadeOutLength) {
    PresetInstance p;
    // Arguments are the input fade's length, the hold's length and the delay. The input fades out
    // over 1024 samples while the output stays at full level, so the effect's tail rings on
    // without new sound feeding it.
    p.StartHoldThenFadeOut(1024, 96000, 0);
    EXPECT_EQ(p.handOverState, PresetInstance::Holding);
    EXPECT_TRUE(p.inputFadeActive);
    EXPECT_EQ(p.inputFadeLength, 1024);
    int advanced = 0;
    while (p.handOverState == PresetInstance::Holding) {
        EXPECT_FLOAT_EQ(p.CurrentGain(), 1.0f);
        p.AdvanceFade(128, 12000);
        advanced += 128;
        // Ends the test if the hold never finishes, since the loop would otherwise run on. 96000
        // is 750 blocks of 128, so the hold ends on a block boundary here.
        ASSERT_LE(advanced, 96000);
    }
    EXPECT_EQ(advanced, 96000);
    EXPECT_EQ(p.inputFadeRemaining, 0);
    EXPECT_EQ(p.fadeLength, 12000);
    // No sample of the last block was left over after the hold, so the fade-out that follows still
    // has its full length, taken from AdvanceFade's second argument.
    EXPECT_EQ(p.fadeRemaining, 12000);
    p.AdvanceFade(12000, 12000);
    EXPECT_TRUE(p.IsFadedOut());
}

TEST(PresetInstanceFade, FadedInputFallsLinearlyToSilence) {
    PresetInstance p;
    p.ResizeBuffers(8);
    p.StartHoldThenFadeOut(16, 1000, 0);
    const float in[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // A null right channel is written as silence, not left with old samples. Writing does not move
    // the fade: sample i gets 1 - i/16, and AdvanceFade has to follow before the next block.
    p.WriteFadedInput(in, nullptr, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(p.inputLeft[i], 1.0f - i / 16.0f, 1e-6f) << i;
        EXPECT_EQ(p.inputRight[i], 0.0f);
    }
    p.AdvanceFade(8, 12000);
    p.WriteFadedInput(in, in, 8);
    EXPECT_NEAR(p.inputLeft[0], 0.5f, 1e-6f);
    // The second block goes on where the first stopped, at 8 of 16 samples: 0.5 at its first
    // sample and 0.5 - 7/16 = 0.0625 at its last.
    EXPECT_NEAR(p.inputRight[7], 0.5f - 7 / 16.0f, 1e-6f);
}

// A switch between two sides that cancel crosses quickly in the middle of its fade: the
// two sides' gains still sum to one at every sample (the pair stays a crossfade), move a
// little at each sample (no step a player would hear as a click), and start and end where
// the straight fade does.
class PresetInstanceCrossing : public ::testing::TestWithParam<float> {};

TEST_P(PresetInstanceCrossing, FadesStayComplementaryAndMoveWithoutAStep) {
    const float crossing = GetParam();
    constexpr int kFade = 1024, kDelay = 200;
    PresetInstance in, out;
    in.StartFadeIn(kFade, kDelay, crossing);
    out.StartFadeOut(kFade, kDelay, crossing);
    float lastIn = 0.0f, largestStep = 0.0f;
    for (int t = 0; t <= kDelay + kFade + 10; ++t) {
        // GainAfter looks t samples ahead of the current position, so neither instance is advanced
        // and the whole curve can be read from one state.
        const float gi = in.GainAfter(t, 1), go = out.GainAfter(t, 1);
        ASSERT_NEAR(gi + go, 1.0f, 1e-5f) << t;
        if (t <= kDelay) {
            // At t equal to the delay the gain is still exactly 0; the first rise shows one sample
            // later, which is why the next branch starts at t = kDelay + 1.
            ASSERT_EQ(gi, 0.0f) << t;
        } else if (t <= kDelay + kFade) {
            // Strictly greater, not just equal: even with a crossing of 0.95 a share of 0.05
            // follows the straight fade, so the gain keeps moving outside the quick part in the
            // middle.
            ASSERT_GT(gi, lastIn) << "the fade stood still at " << t;
        }
        if (t >= kDelay + kFade) {
            ASSERT_EQ(gi, 1.0f) << t;
        }
        largestStep = std::max(largestStep, gi - lastIn);
        lastIn = gi;
    }
    // A twentieth of the fade at the least for a full crossing: 51 samples, 1 ms at 48 kHz.
    EXPECT_LT(largestStep, 0.03f);
}

// 0 is the straight fade, so the same rules are checked with and without shaping.
INSTANTIATE_TEST_SUITE_P(Shapes, PresetInstanceCrossing, ::testing::Values(0.0f, 0.5f, 0.95f));

// A side held for its tails whose switch is shaped ducks its output through the fade as the
// incoming side's gain rises, then comes back (its tails ring on) well before the hold ends; the same at
// every sample whatever the blocks; unshaped, it holds its level.
TEST(PresetInstanceFade, AShapedHoldDucksThroughTheFadeAndComesBackForItsTails) {
    // The hold is counted from the end of the delay: it ends at 99 + 20000 = 20099 and the
    // fade-out at 22099. The total of 25000 therefore covers the whole course with silence after
    // it.
    constexpr int kFade = 1000, kHold = 20000, kDelay = 99, kFadeOut = 2000, kTotal = 25000;
    std::vector<float> bySample;
    // The run with blocks of one sample comes first and becomes the reference. Its curve is
    // checked in detail, and the other sizes are then compared with it sample by sample.
    for (const int block : {1, 7, 128, 333}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        PresetInstance p;
        p.ResizeBuffers(block);
        p.StartHoldThenFadeOut(kFade, kHold, kDelay, 0.95f);
        std::vector<float> gains, inputs;
        // An input of ones makes the written buffer equal to the input gain itself, so it can be
        // collected directly.
        const std::vector<float> ones(static_cast<std::size_t>(block), 1.0f);
        for (int at = 0; at < kTotal; at += block) {
            const int n = std::min(block, kTotal - at);
            // The input is written and the gains are read before AdvanceFade, because both count
            // from the position at the start of the block.
            p.WriteFadedInput(ones.data(), nullptr, n);
            for (int i = 0; i < n; ++i) {
                gains.push_back(p.GainAfter(i, kFadeOut));
                inputs.push_back(p.inputLeft[static_cast<std::size_t>(i)]);
            }
            p.AdvanceFade(n, kFadeOut);
        }
        if (bySample.empty()) {
            bySample = gains;
            EXPECT_EQ(gains[kDelay], 1.0f);
            // Down as the incoming side comes in. Its input stands (but for the unshaped
            // share of the fade) until the crossing starts, so its direct sound does not
            // fall before the new side is heard, then goes straight down by the fade's end.
            PresetInstance incoming;
            incoming.StartFadeIn(kFade, kDelay, 0.95f);
            // The crossing is a twentieth of the fade wide and centred on its middle, so it starts
            // a fortieth before it: 99 + 500 - 25 = 574, with the fade ending at 1099.
            const int crossingFrom = kDelay + kFade / 2 - kFade / 40;
            for (int t = kDelay; t <= kDelay + kFade; ++t) {
                ASSERT_NEAR(gains[static_cast<std::size_t>(t)], 1.0f - incoming.GainAfter(t, 1), 1e-5f)
                    << "the held output does not duck with the fade at " << t;
                const float straight = 1.0f - static_cast<float>(t - kDelay) / kFade;
                // The late part stays at 1 up to sample 574 and then falls in a straight line over
                // the 525 samples left, reaching 0 at 1099 together with the straight part.
                const float late = t < crossingFrom ? 1.0f : static_cast<float>(kDelay + kFade - t) / (kDelay + kFade - crossingFrom);
                ASSERT_NEAR(inputs[static_cast<std::size_t>(t)], 0.05f * straight + 0.95f * late, 1e-4f) << t;
            }
            // At sample 573 the straight part is 0.526, which gives 0.05 * 0.526 + 0.95, about
            // 0.976: nearly all of the input still reaches the old side.
            EXPECT_GE(inputs[static_cast<std::size_t>(crossingFrom - 1)], 0.97f) << "the input fell before the crossing";
            EXPECT_EQ(inputs[static_cast<std::size_t>(kDelay + kFade)], 0.0f);
            EXPECT_LE(gains[kDelay + kFade], 1e-6f);
            // This is the last sample before the hold ends. The level has to be back at exactly 1
            // by then so that the fade-out starts from full level.
            EXPECT_EQ(gains[kDelay + kHold - 1], 1.0f) << "the tails do not ring on after the duck";
            float largestStep = 0.0f;
            for (std::size_t t = 1; t < gains.size(); ++t)
                largestStep = std::max(largestStep, std::fabs(gains[t] - gains[t - 1]));
            // Checked over the whole run, so the return from the duck and the fade-out after the
            // hold must be free of steps too, not just the way down.
            EXPECT_LT(largestStep, 0.03f);
            EXPECT_LT(gains.back(), 1.0f) << "the fade after the hold did not start";
        } else {
            for (std::size_t t = 0; t < gains.size(); ++t)
                ASSERT_NEAR(gains[t], bySample[t], 1e-6f) << t;
        }
    }
    // With no crossing argument the level stays at 1 even at the end of the switch's fade, where
    // the shaped hold is close to 0.
    PresetInstance plain;
    plain.StartHoldThenFadeOut(kFade, kHold, kDelay);
    EXPECT_EQ(plain.GainAfter(kDelay + kFade, kFadeOut), 1.0f);
}

// A fade's gains sample by sample, written out from the fade's definition: the fade starts
// when the delay ends and moves one step per sample; a hold keeps its level, then the
// fade-out after it starts at once.
struct FadeCase {
    const char* name;
    void (*start)(PresetInstance&);
    float (*gain)(int t);      // the hand-over gain at sample t of the stream
    float (*inputGain)(int t); // the hold's input gain at sample t (null: no input fade)
};

// Lengths such as 333, 3001 and 99 do not fit the block sizes, so delays, holds and fades begin
// and end inside blocks. In the hold case the fade-out starts at 99 + 3001 = 3100, and its 2000
// samples must equal the kFadeOut the test passes in. The lambdas capture nothing, which is what
// lets them convert to plain function pointers.
const FadeCase kFadeCases[] = {
    {"FadeInAfterDelay", [](PresetInstance& p) { p.StartFadeIn(1000, 333); },
     [](int t) { return t < 333 ? 0.0f : 1.0f - static_cast<float>(std::max(0, 1000 - (t - 333))) / 1000.0f; },
     nullptr},
    {"FadeOutAfterDelay", [](PresetInstance& p) { p.StartFadeOut(700, 250); },
     [](int t) { return t < 250 ? 1.0f : static_cast<float>(std::max(0, 700 - (t - 250))) / 700.0f; }, nullptr},
    {"HoldThenFadeOut", [](PresetInstance& p) { p.StartHoldThenFadeOut(512, 3001, 99); },
     [](int t) { return t < 3100 ? 1.0f : static_cast<float>(std::max(0, 2000 - (t - 3100))) / 2000.0f; },
     [](int t) { return t < 99 ? 1.0f : static_cast<float>(std::max(0, 512 - (t - 99))) / 512.0f; }},
};

class PresetInstanceFadeSplit : public ::testing::TestWithParam<FadeCase> {};

// The expected curve is a function of the stream position alone, so a counter that loses or
// repeats samples at a block edge shows up as a shift. With blocks of 4096 the delay, the hold and
// the start of the fade-out all fall into the first block.
TEST_P(PresetInstanceFadeSplit, GainsAreTheSameSampleBySampleForEveryBlockSize) {
    const FadeCase& c = GetParam();
    constexpr int kTotal = 6000;
    constexpr int kFadeOut = 2000;
    // As long as the largest block size, since the start of this buffer is the input of each
    // block.
    std::vector<float> in(4096, 1.0f);
    for (const int block : {1, 7, 100, 333, 512, 4096}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        PresetInstance p;
        p.ResizeBuffers(block);
        c.start(p);
        for (int at = 0; at < kTotal; at += block) {
            const int n = std::min(block, kTotal - at);
            // Skipped where the case has no input fade, because then no expected input curve
            // exists to compare with.
            if (c.inputGain != nullptr) p.WriteFadedInput(in.data(), nullptr, n);
            for (int i = 0; i < n; ++i) {
                ASSERT_NEAR(p.GainAfter(i, kFadeOut), c.gain(at + i), 1e-6f) << at + i;
                if (c.inputGain != nullptr) {
                    ASSERT_NEAR(p.inputLeft[i], c.inputGain(at + i), 1e-6f) << at + i;
                }
            }
            p.AdvanceFade(n, kFadeOut);
        }
        EXPECT_NEAR(p.CurrentGain(), c.gain(kTotal), 1e-6f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PresetInstanceFadeSplit, ::testing::ValuesIn(kFadeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rate and latencies go in; delay and fade are the expected results in samples. The warm-up comes
// last with a default so that cases without one can omit it.
struct TimingCase {
    const char* name;
    double rate;
    int incomingLatency;
    int otherLatency;
    int delay;
    int fade;
    int incomingWarmUp = 0;
};

// InstanceListTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class SwitchTimingTest : public InstanceListTest, public ::testing::WithParamInterface<TimingCase> {};

// The latencies alone time a switch: a graph's warm-up is played to it before it is
// committed (the mixer's warm run), so it never delays what is heard.
TEST_P(SwitchTimingTest, DelayAndFadeFollowTheLatenciesAlone) {
    const TimingCase& c = GetParam();
    list.SetSampleRate(c.rate);
    auto incoming = MakeInstance("in", c.incomingLatency, false, c.incomingWarmUp);
    const auto timing = list.ComputeSwitchTiming(*incoming, c.otherLatency);
    EXPECT_EQ(timing.delay, c.delay);
    EXPECT_EQ(timing.fade, c.fade);
}

// The fade is the difference of the two latencies, at least 1024 samples and at most 12000 at 48
// kHz: 100 against 0 gives 1024, and 20000 against 0 gives 12000. An incoming latency adds a delay
// of itself plus a 25 ms pad, 2048 + 1200 = 3248, capped at 12000 as well. Without incoming
// latency there is no delay, even when the other side has 5000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchTimingTest,
    ::testing::Values(TimingCase{"NoLatency", 48000, 0, 0, 0, 1024},
                      TimingCase{"Latency2048OverZero", 48000, 2048, 0, 3248, 2048},
                      TimingCase{"SmallDifferenceKeepsMinimumFade", 48000, 100, 0, 1300, 1024},
                      TimingCase{"HugeLatencyCapped", 48000, 20000, 0, 12000, 12000},
                      TimingCase{"OutgoingLongerLatency", 44100, 0, 5000, 0, 5000},
                      // 44.1 kHz: the pad is round(1102.5) = 1103 samples.
                      TimingCase{"LatencyAt44100", 44100, 48, 0, 1151, 1024},
                      TimingCase{"WarmUpWithoutLatency", 48000, 0, 0, 0, 1024, 4093},
                      TimingCase{"WarmUpAfterLatencyAndItsPad", 48000, 2048, 0, 3248, 2048, 4093},
                      TimingCase{"LongWarmUpWithLatency", 48000, 2048, 0, 3248, 2048, 12000}),
    [](const auto& info) { return info.param.name; });

// ---- List operations ----------------------------------------------------------------

TEST_F(InstanceListTest, FadeSamplesAndSwitchTailFollowTheirRules) {
    // A quarter of a second at the current rate, recomputed by SetSampleRate: 48000 / 4 = 12000
    // and 44100 / 4 = 11025.
    EXPECT_EQ(list.fadeSamples, 12000);
    list.SetSampleRate(44100.0);
    EXPECT_EQ(list.fadeSamples, 11025);
    // Values above 20 are clamped to 20, but infinity is treated like NaN and negative numbers and
    // becomes 0: a value that is not finite turns the tail off instead of giving the longest one.
    const std::pair<double, double> cases[] = {{NAN, 0.0}, {25.0, 20.0}, {-1.0, 0.0}, {2.5, 2.5}, {INFINITY, 0.0}};
    for (const auto& [in, out] : cases) {
        list.SetSwitchTailSeconds(in);
        EXPECT_EQ(list.switchTailSeconds, out) << in;
    }
}

TEST_F(InstanceListTest, CommitWithNoOtherInstanceFadesInWithoutDelay) {
    list.SetStaged(MakeInstance("a", 512));
    ASSERT_TRUE(list.CommitStaged());
    ASSERT_EQ(list.instances.size(), 1u);
    const PresetInstance& a = *list.instances[0];
    EXPECT_EQ(a.handOverState, PresetInstance::FadingIn);
    EXPECT_EQ(a.fadeLength, 1024);
    // With nothing to fade out there is no sound to bridge, so the 512 samples of latency cause no
    // delay here.
    EXPECT_EQ(a.startDelay, 0);
    EXPECT_EQ(list.staged, nullptr);
    // The first commit moved the staged instance into the list, so a second one has nothing to
    // work on and reports failure.
    EXPECT_FALSE(list.CommitStaged());
}

TEST_F(InstanceListTest, CommitFadesOutLiveAndDropsMutedAtOnce) {
    list.Append(MakeInstance("live", 0));
    auto muted = MakeInstance("muted", 4000);
    muted->muted = true;
    list.Append(std::move(muted));
    list.SetStaged(MakeInstance("next", 2048));
    ASSERT_TRUE(list.CommitStaged());
    // The muted instance is gone without a fade, as it was not heard. Had its 4000 samples been
    // the other latency, the fade would have been 4000 - 2048 = 1952.
    ASSERT_EQ(list.instances.size(), 2u);
    EXPECT_EQ(list.instances[0]->presetId, "live");
    EXPECT_EQ(list.instances[0]->handOverState, PresetInstance::FadingOut);
    EXPECT_EQ(list.instances[0]->startDelay, 3248);
    EXPECT_EQ(list.instances[0]->fadeLength, 2048);
    // The muted instance's 4000 samples do not count: fade from |0 - 2048|.
    EXPECT_EQ(list.instances[1]->presetId, "next");
    EXPECT_EQ(list.instances[1]->fadeLength, 2048);
    // Both sides get the same delay and length; a difference would make their gains stop summing
    // to one during the switch.
    EXPECT_EQ(list.instances[1]->startDelay, 3248);
    // An outgoing instance stays in the list until it is reaped, but lookups by id must not find
    // it any more.
    EXPECT_EQ(list.FindLive("live"), nullptr);
    EXPECT_NE(list.FindLive("next"), nullptr);
}

TEST_F(InstanceListTest, FourQuickSwitchesLeaveAtMostThreeOutgoing) {
    list.Append(MakeInstance("p0"));
    // No fade is advanced between the commits, so none can finish. The fourth commit would leave
    // p0 to p3 outgoing, one more than the three allowed.
    for (int i = 1; i <= 4; ++i) {
        list.SetStaged(MakeInstance("p" + std::to_string(i)));
        ASSERT_TRUE(list.CommitStaged());
    }
    EXPECT_EQ(list.CountFading(), 3u);
    EXPECT_EQ(list.CountLive(), 1u);
    // The oldest (p0) was cut off; p1..p3 fade, p4 comes in.
    ASSERT_EQ(list.instances.size(), 4u);
    EXPECT_EQ(list.instances[0]->presetId, "p1");
    EXPECT_EQ(list.instances[3]->presetId, "p4");
}

TEST_F(InstanceListTest, LongTailInstanceHoldsAndASecondHoldCollapsesTheFirst) {
    list.SetSwitchTailSeconds(2.0);
    list.Append(MakeInstance("verb1", 0, true));
    list.SetStaged(MakeInstance("verb2", 0, true));
    ASSERT_TRUE(list.CommitStaged());
    PresetInstance& first = *list.instances[0];
    EXPECT_EQ(first.handOverState, PresetInstance::Holding);
    // The hold is the switch tail at the current rate, 2.0 s * 48000 = 96000 samples, while the
    // input fade takes the length of the switch's own fade.
    EXPECT_EQ(first.holdRemaining, 96000);
    EXPECT_EQ(first.inputFadeLength, 1024);
    // New instance fades in once the outgoing one started (no latency: no delay).
    EXPECT_EQ(list.instances[1]->startDelay, 0);

    list.SetStaged(MakeInstance("dry"));
    ASSERT_TRUE(list.CommitStaged());
    // Starting a second hold turns the first into a plain fade-out over fadeSamples. No block has
    // run in between, so its gain is still 1 and the full 12000 samples remain.
    EXPECT_EQ(list.instances[0]->handOverState, PresetInstance::FadingOut);
    EXPECT_EQ(list.instances[0]->fadeLength, 12000);
    EXPECT_EQ(list.instances[0]->fadeRemaining, 12000);
    EXPECT_EQ(list.instances[1]->handOverState, PresetInstance::Holding);
}

TEST_F(InstanceListTest, SwapTakesOverSlotSettingsAndMutedTargetIsReplacedInPlace) {
    auto a = MakeInstance("a");
    a->mix = 0.3;
    a->pan = -0.5;
    a->solo = true;
    list.Append(std::move(a));
    list.Append(MakeInstance("b"));
    auto replacement = MakeInstance("a");
    replacement->name = "A2";
    list.SetStaged(std::move(replacement));
    ASSERT_TRUE(list.SwapStaged("a"));
    // The old "a" fades out in its place and the replacement is appended, so for a while two
    // instances share the id. FindLive has to return the new one.
    ASSERT_EQ(list.instances.size(), 3u);
    PresetInstance* live = list.FindLive("a");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live, list.instances[2].get());
    EXPECT_EQ(live->name, "A2");
    EXPECT_DOUBLE_EQ(live->mix, 0.3);
    EXPECT_DOUBLE_EQ(live->pan, -0.5);
    EXPECT_TRUE(live->solo);
    // Solo moves over instead of being copied: the outgoing instance gives it up, so just one of
    // the two has it set. Mix and pan are taken from the old instance, the name from the
    // replacement.
    EXPECT_FALSE(list.instances[0]->solo);
    EXPECT_EQ(list.instances[0]->handOverState, PresetInstance::FadingOut);
}

TEST_F(InstanceListTest, SwapOfMutedTargetReplacesItInPlaceWithoutFade) {
    list.Append(MakeInstance("a"));
    list.Append(MakeInstance("b"));
    list.instances[0]->muted = true;
    list.SetStaged(MakeInstance("a", 2048));
    ASSERT_TRUE(list.SwapStaged("a"));
    // A muted target needs no crossfade, so the new instance takes its index and its muted flag,
    // and no outgoing copy remains. The start delay is 0, where latency 2048 against 0 would
    // otherwise mean 3248.
    ASSERT_EQ(list.instances.size(), 2u);
    EXPECT_EQ(list.instances[0]->presetId, "a");
    EXPECT_TRUE(list.instances[0]->muted);
    EXPECT_EQ(list.instances[0]->startDelay, 0);
    EXPECT_EQ(list.instances[0]->fadeLength, 2048);
    EXPECT_FALSE(list.SwapStaged("a")); // nothing staged any more
}

TEST_F(InstanceListTest, RenameAndRemoveConsiderOnlyLiveInstances) {
    list.Append(MakeInstance("b"));
    list.instances[0]->StartFadeOut(1024, 0); // outgoing "b"
    list.Append(MakeInstance("a"));
    EXPECT_TRUE(list.Rename("a", "b", "Bee")); // the outgoing b does not count
    EXPECT_EQ(list.instances[1]->presetId, "b");
    list.Append(MakeInstance("c"));
    // Refused because a live "c" already has the id. An empty or unknown source id is refused
    // below as well.
    EXPECT_FALSE(list.Rename("b", "c", "x"));
    EXPECT_FALSE(list.Rename("", "z", "x"));
    EXPECT_FALSE(list.Rename("missing", "z", "x"));
    // Renaming to the same id is allowed and changes just the name; the duplicate check must not
    // trip over the instance itself.
    EXPECT_TRUE(list.Rename("c", "c", "See"));
    EXPECT_EQ(list.FindLive("c")->name, "See");

    list.Remove("b"); // removes the live b only
    ASSERT_EQ(list.instances.size(), 2u);
    // The outgoing "b" is still at index 0 to finish its fade, and "c" has moved down to index 1.
    EXPECT_EQ(list.instances[0]->handOverState, PresetInstance::FadingOut);
    EXPECT_EQ(list.instances[1]->presetId, "c");
}

TEST_F(InstanceListTest, AddStagedNeedsMatchingIdAndNoLiveDuplicate) {
    list.Append(MakeInstance("a"));
    list.SetStaged(MakeInstance("a"));
    // Fails because a live "a" exists; the next call fails because the staged instance's id is not
    // "other".
    EXPECT_FALSE(list.AddStaged("a"));
    EXPECT_FALSE(list.AddStaged("other"));
    list.SetStaged(MakeInstance("b"));
    EXPECT_TRUE(list.AddStaged("b"));
    // An added instance starts Steady: it replaces nothing, so it gets no fade-in.
    EXPECT_EQ(list.instances[1]->handOverState, PresetInstance::Steady);
}

TEST_F(InstanceListTest, ReaderPostponesReapingUntilItLeaves) {
    list.Append(MakeInstance("gone"));
    list.Append(MakeInstance("kept"));
    list.instances[0]->StartFadeOut(64, 0);
    list.instances[0]->AdvanceFade(64, 12000);
    ASSERT_TRUE(list.instances[0]->IsFadedOut());
    {
        PresetInstanceList::ReaderGuard reader(list);
        // Declared after the reader and closed before the checks, so the guard covers just the
        // reap and not what the test framework itself may allocate.
        AllocationGuard guard;
        // The reader is held by this same thread, so waiting for it to leave would hang. The reap
        // has to give up at once and leave the faded-out instance for a later call.
        list.ReapFadedOut();
    }
    EXPECT_EQ(list.instances.size(), 2u);
    // The writer flag must be cleared again after a reap that gave up, or the next reader would
    // wait on it.
    EXPECT_FALSE(list.writerBusy.load());
    {
        AllocationGuard guard;
        list.AdvanceFades(64);
        list.ReapFadedOut();
    }
    ASSERT_EQ(list.instances.size(), 1u);
    EXPECT_EQ(list.instances[0]->presetId, "kept");
}

TEST_F(InstanceListTest, ReapedInstanceIsFreedOnTheRetireThread) {
    // Each test instance has one delay node, so freeing one instance raises the count by one. It
    // is read before the reap so that earlier destructions do not matter.
    const int before = test::DestructionLog::Count().load();
    list.Append(MakeInstance("gone"));
    list.instances[0]->StartFadeOut(1, 0);
    list.instances[0]->AdvanceFade(1, 12000);
    {
        AllocationGuard guard;
        list.ReapFadedOut();
    }
    ASSERT_TRUE(list.instances.empty());
    // The retire thread wakes at least every 250 ms; allow generous time.
    for (int i = 0; i < 400 && test::DestructionLog::Count().load() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(test::DestructionLog::Count().load(), before + 1);
    // The reap just hands the instance over; running its destructor on the calling thread would
    // free memory there.
    EXPECT_NE(test::DestructionLog::LastThread().load(), std::this_thread::get_id());
}

TEST_F(InstanceListTest, ReaderWaitsWhileTheWriterFlagIsSet) {
    // Sets the flag by hand to stand in for a writer at work, which makes the reader's wait
    // visible without a second writer thread.
    list.writerBusy.store(true);
    std::atomic<bool> entered{false};
    std::thread reader([&] {
        PresetInstanceList::ReaderGuard guard(list);
        entered.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A check that does not end the test: returning here would leave the flag set and destroy a
    // thread that is still joinable, which terminates the program.
    EXPECT_FALSE(entered.load());
    list.writerBusy.store(false);
    reader.join();
    EXPECT_TRUE(entered.load());
    // The guard's destructor must take its count back, or a later reap would find a reader inside
    // and keep postponing.
    EXPECT_EQ(list.readerCount.load(), 0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
