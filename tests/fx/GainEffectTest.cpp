/*
 * Checks a gain node: the conversion from decibels to a linear factor, the 10 ms ramp between
 * levels, and its answers to bad values, missing channels and unknown ids. The first block after
 * Prepare or Reset takes the target gain at once, while a change after that starts a linear ramp.
 * Tests of the ramp therefore play a short seed block before they set a new level. Audio runs
 * under an allocation guard, so processing must not allocate.
 */
#include "effects/fx/GainEffect.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Runs one block of n samples through the effect (both channels), under the guard.
struct Block {
    std::vector<float> inL, inR, outL, outR;
    // The defaults differ in size and sign between left and right, so swapped channels would show.
    // All four buffers are allocated here, outside the guard.
    explicit Block(int n, float l = 1.0f, float r = -0.5f) : inL(n, l), inR(n, r), outL(n, 0.0f), outR(n, 0.0f) {}
    void Run(EffectProcessor& fx) {
        const float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        // The guard covers only the Process call and ends with the function.
        test::AllocationGuard guard;
        fx.Process(in, out, static_cast<int>(inL.size()));
    }
};

struct LevelCase {
    const char* name;
    double db;
    double linear; // hand-computed 10^(dB/20)
};
// GoogleTest uses this to print a failing parameter by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const LevelCase& c) { return os << c.name; }

class GainLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(GainLevels, FirstBlockAppliesLinearGainWithoutRamp) {
    GainEffect fx;
    fx.Prepare(48000.0, 64);
    fx.SetParameter("gainDb", GetParam().db);
    Block b(64, 0.5f, -0.25f);
    b.Run(fx);
    for (int i = 0; i < 64; ++i) {
        // The tolerance scales with the gain, giving 1e-4 at +40 dB and 1e-9 at -60 dB. A fixed
        // one would be too strict for the first or too loose for the second.
        EXPECT_NEAR(b.outL[i], 0.5 * GetParam().linear, 1e-6 * GetParam().linear) << i;
        EXPECT_NEAR(b.outR[i], -0.25 * GetParam().linear, 1e-6 * GetParam().linear) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, GainLevels,
                         ::testing::Values(LevelCase{"Unity", 0.0, 1.0}, LevelCase{"Minus6", -6.0, 0.50118723},
                                           LevelCase{"Plus6", 6.0, 1.99526231}, LevelCase{"Minus20", -20.0, 0.1},
                                           LevelCase{"Min", -24.0, 0.06309573}, LevelCase{"Max", 24.0, 15.8489319},
                                           // Outside the descriptor range: played as stored.
                                           LevelCase{"Plus40", 40.0, 100.0},
                                           LevelCase{"Minus60", -60.0, 0.001}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GainEffect, ChangeRampsLinearlyOverTenMilliseconds) {
    GainEffect fx;
    fx.Prepare(48000.0, 1024);
    // 10 ms at 48 kHz are 480 samples.
    EXPECT_EQ(fx.RampLengthSamples(), 480);
    Block first(16);
    first.Run(fx); // seeds at 0 dB
    fx.SetParameter("gainDb", -6.0);
    Block b(1000, 1.0f, 2.0f);
    b.Run(fx);
    const double target = 0.50118723362727;
    for (int k = 1; k <= 480; ++k) {
        // The first sample after the change is already one step along, and sample k is k steps
        // along. At k = 240 the gain is 0.7506, halfway from 1.0 to 0.5012.
        const double expected = 1.0 + k * (target - 1.0) / 480.0;
        ASSERT_NEAR(b.outL[k - 1], expected, 2e-6) << k;
        ASSERT_NEAR(b.outR[k - 1], 2.0 * expected, 4e-6) << k;
    }
    // Equality means that the ramp ends on the target itself, not on a sum of 480 rounded steps.
    EXPECT_EQ(b.outL[479], static_cast<float>(target)); // lands exactly
    for (int i = 480; i < 1000; ++i)
        ASSERT_EQ(b.outL[i], static_cast<float>(target)) << i;
}

TEST(GainEffect, NewChangeDuringRampRestartsFromCurrentGain) {
    GainEffect fx;
    fx.Prepare(48000.0, 1024);
    Block seed(8);
    seed.Run(fx);
    fx.SetParameter("gain", -20.0); // 1.0 -> 0.1
    Block half(240);
    half.Run(fx);
    const double mid = 1.0 + 240 * (0.1 - 1.0) / 480.0; // 0.55
    EXPECT_NEAR(half.outL[239], mid, 1e-6);
    fx.SetParameter("gainDb", 0.0); // back towards 1.0 from 0.55
    Block b(480);
    b.Run(fx);
    // The new ramp takes a full 480 samples from 0.55, so its first step is 0.45/480 and sample
    // 240 reaches 0.775. Finishing within the old ramp's remaining 240 samples would already give
    // 1.0 there.
    EXPECT_NEAR(b.outL[0], mid + (1.0 - mid) / 480.0, 1e-6);
    EXPECT_NEAR(b.outL[239], mid + 240 * (1.0 - mid) / 480.0, 1e-6);
    EXPECT_EQ(b.outL[479], 1.0f);
}

TEST(GainEffect, ResetMakesNextBlockJumpToTarget) {
    GainEffect fx;
    fx.Prepare(44100.0, 256);
    Block seed(8);
    seed.Run(fx);
    fx.SetParameter("gainDb", 6.0);
    {
        // Reset is held to the same rule as Process and must not allocate.
        test::AllocationGuard guard;
        fx.Reset();
    }
    Block b(8);
    b.Run(fx);
    // Without the Reset a ramp of 441 samples would start here, and the first sample would be only
    // about 1.0023.
    EXPECT_NEAR(b.outL[0], 1.99526231, 1e-6);
}

TEST(GainEffect, NonFiniteValuesAreIgnored) {
    GainEffect fx;
    fx.SetParameter("gainDb", -6.0);
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        fx.SetParameter("gainDb", bad);
        fx.SetParameter("gain", bad);
        EXPECT_EQ(fx.GetParameter("gainDb"), -6.0);
    }
    // The level was set before Prepare and has to survive it.
    fx.Prepare(48000.0, 16);
    Block b(16);
    b.Run(fx);
    EXPECT_NEAR(b.outL[0], 0.50118723, 1e-6);
}

TEST(GainEffect, BothIdsReadAndWriteTheSameValue) {
    GainEffect fx;
    fx.SetParameter("gainDb", -6.0);
    EXPECT_EQ(fx.GetParameter("gain"), -6.0);
    fx.SetParameter("gain", 3.0);
    EXPECT_EQ(fx.GetParameter("gainDb"), 3.0);
    // An unknown id changes nothing and reads as 0.
    fx.SetParameter("level", 9.0);
    EXPECT_EQ(fx.GetParameter("gainDb"), 3.0);
    EXPECT_EQ(fx.GetParameter("level"), 0.0);
}

TEST(GainEffect, MissingChannelLeavesItsOutputUntouched) {
    GainEffect fx;
    fx.Prepare(48000.0, 8);
    fx.SetParameter("gainDb", -20.0);
    // The 7.0 in the outputs marks samples that nobody has written.
    std::vector<float> inL(8, 1.0f), outL(8, 7.0f), outR(8, 7.0f);
    const float* in[2] = {inL.data(), nullptr};
    float* out[2] = {outL.data(), outR.data()};
    {
        test::AllocationGuard guard;
        fx.Process(in, out, 8);
        // A null channel array makes the call do nothing: the left output keeps the 0.1 from the
        // first call, and the right one keeps its marker.
        fx.Process(nullptr, out, 8);
        fx.Process(in, nullptr, 8);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(outL[i], 0.1f, 1e-7);
        EXPECT_EQ(outR[i], 7.0f);
    }
}

TEST(GainEffect, NonFiniteInputSamplesBecomeSilence) {
    GainEffect fx;
    fx.Prepare(48000.0, 4);
    Block b(4);
    // Only the non-finite samples turn into 0. Their neighbours pass at 0 dB unchanged, so the
    // effect treats each sample by itself.
    b.inL = {std::numeric_limits<float>::quiet_NaN(), 1.0f, std::numeric_limits<float>::infinity(), -1.0f};
    b.Run(fx);
    EXPECT_EQ(b.outL, (std::vector<float>{0.0f, 1.0f, 0.0f, -1.0f}));
}

struct RampCase {
    const char* name;
    double rate;
    int expected;
};
std::ostream& operator<<(std::ostream& os, const RampCase& c) { return os << c.name; }

class GainRampLength : public ::testing::TestWithParam<RampCase> {};

TEST_P(GainRampLength, IsTenMillisecondsRoundedAndAtLeastOne) {
    GainEffect fx;
    fx.Prepare(GetParam().rate, 64);
    EXPECT_EQ(fx.RampLengthSamples(), GetParam().expected);
    // The rate is stored as given, even when it is zero or negative and the ramp falls back to one
    // sample.
    EXPECT_EQ(fx.sampleRate, GetParam().rate);
}

// 22050 Hz gives 220.5 samples, rounded up to 221, and 50 Hz gives 0.5, rounded to 1. Zero and
// negative rates are raised to 1, so a ramp always has a length to divide by.
INSTANTIATE_TEST_SUITE_P(Rates, GainRampLength,
                         ::testing::Values(RampCase{"Rate44100", 44100.0, 441}, RampCase{"Rate22050", 22050.0, 221},
                                           RampCase{"Rate96000", 96000.0, 960}, RampCase{"Rate50", 50.0, 1},
                                           RampCase{"Zero", 0.0, 1}, RampCase{"Negative", -48000.0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GainEffect, FixedAnswersAndRegistration) {
    GainEffect fx;
    EXPECT_FALSE(fx.SupportsMonoProcessing());
    EXPECT_FALSE(fx.CanWidenToStereo());
    EXPECT_TRUE(fx.SupportsDualMono());
    EXPECT_EQ(fx.GetTypeId(), "gain");
    EXPECT_EQ(fx.GetGroup(), "utility");
    EXPECT_EQ(fx.GetLatencySamples(), 0);
    EXPECT_TRUE(fx.LoadResource("x.wav"));

    RegisterGainEffect();
    auto made = EffectRegistry::Instance().Create("gain");
    ASSERT_NE(made, nullptr);
    // The registry hands out a base-class pointer, so the cast checks which class was really
    // built.
    EXPECT_NE(dynamic_cast<GainEffect*>(made.get()), nullptr);
    EXPECT_EQ(made->GetParameter("gainDb"), 0.0);
    // An instance that has not been prepared reports 44100 Hz.
    EXPECT_EQ(made->sampleRate, 44100.0);
}

// The mono entry point works although the node reports no support for mono processing, and it uses
// the target at once on its first block as well.
TEST(GainEffect, MonoPathUsesTheSameGain) {
    GainEffect fx;
    fx.Prepare(48000.0, 8);
    fx.SetParameter("gainDb", -20.0);
    std::vector<float> in(8, 2.0f), out(8, 0.0f);
    {
        test::AllocationGuard guard;
        fx.ProcessMono(in.data(), out.data(), 8);
    }
    for (float v : out)
        EXPECT_NEAR(v, 0.2f, 1e-6);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
