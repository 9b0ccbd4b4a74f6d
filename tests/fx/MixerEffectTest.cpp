/*
 * Pins down the numeric behaviour of MixerEffect: per-branch level, pan, mute and delay in
 * MixBranch, the master gain in Process, and the string ids that set and read parameters. Most
 * tests prepare a mixer at 48 kHz, set parameters, push constant, impulse or ramp signals through
 * it, and compare the result sample by sample with a closed-form value. State carries over between
 * calls on the same mixer: the first mix of a branch takes its settings at once, while later
 * changes glide over 480 samples. That is why several tests run a warm-up block before changing a
 * parameter.
 */
#include "effects/fx/MixerEffect.h"

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kCentre = 0.70710678118654752; // cos(pi/4)

// Node input buffers the executor would own; MixBranch adds into them.
struct Mix {
    // Start at zero, so after one Add they hold just that branch's contribution, and after several
    // Adds the sum.
    std::vector<float> nodeL, nodeR;
    explicit Mix(int n) : nodeL(n, 0.0f), nodeR(n, 0.0f) {}
    // The frame count comes from nodeL, so l and r must each hold at least as many samples as the
    // Mix was built with. The guard lives only around the MixBranch call, which keeps the vector
    // set-up in the tests outside it.
    void Add(MixerEffect& m, int branch, const std::vector<float>& l, const std::vector<float>& r,
             float edgeGain = 1.0f) {
        test::AllocationGuard guard;
        m.MixBranch(branch, l.data(), r.data(), nodeL.data(), nodeR.data(), static_cast<int>(nodeL.size()),
                    edgeGain);
    }
};

// Returning a local by value means MixerEffect has to stay movable or copyable. At the default
// rate a 10 ms ramp is 480 samples and 1 ms of delay is 48, figures the tests below rely on.
MixerEffect Prepared(double rate = 48000.0) {
    MixerEffect m;
    m.Prepare(rate, 1024);
    return m;
}

struct BranchCase {
    // Becomes the test name suffix, so it must be unique within the suite and made of letters,
    // digits or underscores.
    const char* name;
    const char* id;
    double value;
    double expectL; // per unit input on both channels
    double expectR;
};
// GoogleTest finds this operator when it prints a failing parameter; without it the struct would
// be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const BranchCase& c) { return os << c.name; }

class MixerBranchGains : public ::testing::TestWithParam<BranchCase> {};

// The parameter is set before the branch is ever mixed, so the gain is expected in full from
// sample 0 with no ramp. Branch 1 is the one mixed, whichever branch the case's id names.
TEST_P(MixerBranchGains, FirstMixAddsLevelTimesEqualPowerPan) {
    const BranchCase& c = GetParam();
    MixerEffect m = Prepared();
    m.SetParameter(c.id, c.value);
    Mix mix(32);
    const std::vector<float> one(32, 1.0f);
    mix.Add(m, 1, one, one);
    for (int i = 0; i < 32; ++i) {
        ASSERT_NEAR(mix.nodeL[i], c.expectL, 1e-6) << i;
        ASSERT_NEAR(mix.nodeR[i], c.expectR, 1e-6) << i;
    }
}

// Expected values are 10^(dB/20) times cos and sin of (pan + 1) * pi/4. Pan 0.5 gives an angle of
// 3*pi/8, hence 0.3827 left and 0.9239 right; -6 dB at centre gives 0.50119 * 0.70711 = 0.35439.
// Out-of-range settings land on the nearest limit, so 30 dB acts as 12 dB (3.981) and -200 dB as
// -60 dB (0.001).
INSTANTIATE_TEST_SUITE_P(
    Settings, MixerBranchGains,
    ::testing::Values(BranchCase{"Defaults", "masterLevel", 0.0, kCentre, kCentre},
                      BranchCase{"PanFullLeft", "pan_1", -1.0, 1.0, 0.0},
                      BranchCase{"PanFullRight", "pan_1", 1.0, 0.0, 1.0},
                      BranchCase{"PanHalfRight", "pan_1", 0.5, 0.38268343, 0.92387953},
                      BranchCase{"PanClampedBeyondLeft", "pan_1", -7.0, 1.0, 0.0},
                      BranchCase{"LevelMinus6", "level_1", -6.0, 0.35439289, 0.35439289},
                      BranchCase{"LevelClampedAt12", "level_1", 30.0, 3.98107171 * kCentre, 3.98107171 * kCentre},
                      BranchCase{"LevelClampedAtMinus60", "level_1", -200.0, 0.001 * kCentre, 0.001 * kCentre},
                      BranchCase{"OtherBranchUntouched", "level_0", -60.0, kCentre, kCentre},
                      BranchCase{"MutedFromTheStart", "mute_1", 1.0, 0.0, 0.0},
                      BranchCase{"MuteAtHalfIsOff", "mute_1", 0.5, kCentre, kCentre}),
    [](const auto& info) { return std::string(info.param.name); });

// Hard panning keeps the two contributions apart: branch 0 puts 0.5 * 0.5 = 0.25 in the left node
// only, branch 2 puts 2.0 * 2.0 = 4.0 in the right only. Had a branch overwritten the node instead
// of adding, one side would read zero.
TEST(MixerEffect, EdgeGainScalesAndBranchesAccumulate) {
    MixerEffect m = Prepared();
    m.SetParameter("pan_0", -1.0);
    m.SetParameter("pan_2", 1.0);
    Mix mix(8);
    const std::vector<float> a(8, 0.5f), b(8, 2.0f);
    mix.Add(m, 0, a, a, 0.5f);
    mix.Add(m, 2, b, b, 2.0f);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(mix.nodeL[i], 0.25, 1e-6);
        EXPECT_NEAR(mix.nodeR[i], 4.0, 1e-6);
    }
}

TEST(MixerEffect, DelayShiftsTheBranchBySamples) {
    MixerEffect m = Prepared();
    m.SetParameter("delay_3", 10.0); // trunc(48000 * 0.010) = 480
    EXPECT_EQ(m.BranchDelaySamples(3), 480u);
    std::vector<float> l(1000, 0.0f), r(1000, 0.0f);
    l[0] = 1.0f;
    // A different position and sign from the left impulse, so swapped channels or a shared delay
    // line would show up at 480 or 485.
    r[5] = -1.0f;
    Mix mix(1000);
    mix.Add(m, 3, l, r);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_NEAR(mix.nodeL[i], i == 480 ? kCentre : 0.0, 1e-7) << i;
        ASSERT_NEAR(mix.nodeR[i], i == 485 ? -kCentre : 0.0, 1e-7) << i;
    }
}

// 60 ms at 48 kHz is 2880 samples, and the ring holds one more because the current sample needs a
// slot too. The longest usable delay is therefore the ring length minus one.
TEST(MixerEffect, DelayIsClampedToSixtyMillisecondsAndTheRing) {
    MixerEffect m = Prepared();
    EXPECT_EQ(m.RingLength(), 2881u);
    m.SetParameter("delay_1", 80.0);
    EXPECT_EQ(m.GetParameter("delay_1"), 60.0);
    EXPECT_EQ(m.BranchDelaySamples(1), 2880u);
    // The tap still reads within the ring: an impulse comes out 2880 samples later.
    std::vector<float> l(3000, 0.0f);
    l[0] = 1.0f;
    Mix mix(3000);
    mix.Add(m, 1, l, l);
    EXPECT_NEAR(mix.nodeL[2880], kCentre, 1e-7);
    // The sample just before the impulse must be silent, which catches a tap that is one sample
    // short.
    EXPECT_NEAR(mix.nodeL[2879], 0.0, 1e-7);
}

// The input is a ramp whose value equals its sample index across both blocks, so each output
// reveals which moment the tap read from. The second block's first delayed reads reach back into
// the first block, for example index 552 at i = 0.
TEST(MixerEffect, DelayChangeCrossfadesLinearlyFromOldTap) {
    MixerEffect m = Prepared();
    const int n = 600;
    std::vector<float> first(n), second(n);
    for (int i = 0; i < n; ++i) {
        first[i] = static_cast<float>(i);
        second[i] = static_cast<float>(n + i);
    }
    Mix a(n);
    a.Add(m, 0, first, first); // delay 0, snapped
    m.SetParameter("delay_0", 1.0); // 48 samples
    Mix b(n);
    b.Add(m, 0, second, second);
    const int R = 480;
    for (int i = 0; i < n; ++i) {
        const double x = n + i;              // newest input
        const double newTap = x - 48;        // delayed by 48
        const double oldTap = x;             // delayed by 0
        const int c = R - i;                 // crossfade samples left before this one
        // At i = 0 the weight is 480/480, so the output is still entirely the old tap. At i = 240
        // the input is 840, the new tap 792, and the blend 816. From i = 480 only the new tap is
        // left.
        const double tapped = c > 0 ? newTap + (double(c) / R) * (oldTap - newTap) : newTap;
        // The looser tolerance allows for float rounding on values that climb to about 1200.
        ASSERT_NEAR(b.nodeL[i], tapped * kCentre, 2e-3) << i;
    }
}

TEST(MixerEffect, MuteRampsTheBranchToSilenceOverTenMilliseconds) {
    MixerEffect m = Prepared();
    const std::vector<float> one(480, 1.0f);
    // Without this block the mute would apply at once, as in the MutedFromTheStart case, and there
    // would be no ramp to measure.
    Mix warm(480);
    warm.Add(m, 2, one, one);
    m.SetParameter("mute_2", 1.0);
    EXPECT_EQ(m.GetParameter("mute_2"), 1.0);
    Mix mix(480);
    mix.Add(m, 2, one, one);
    // The gain moves before it is applied, so the first sample is already 1/480 of the way down
    // and the 480th is exactly zero. The delay crossfade differs here: its first sample is still
    // the old value.
    for (int k = 1; k <= 480; ++k)
        ASSERT_NEAR(mix.nodeL[k - 1], (1.0 - k / 480.0) * kCentre, 1e-5) << k;
    EXPECT_EQ(mix.nodeL[479], 0.0f);
}

// The first Process call takes the master gain straight to its target, so it serves as the warm-up
// for the ramp. In the second block the gain falls from 1.0 to 0.001 in equal linear steps, not in
// decibels: after 240 samples it is 0.5005.
TEST(MixerEffect, MasterLevelRampsLinearlyAfterFirstBlock) {
    MixerEffect m = Prepared();
    const int n = 600;
    std::vector<float> inL(n, 1.0f), inR(n, -2.0f), outL(n), outR(n);
    const float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    {
        test::AllocationGuard guard;
        m.Process(in, out, n);
    }
    EXPECT_EQ(outL[0], 1.0f);
    m.SetParameter("masterLevel", -60.0);
    {
        test::AllocationGuard guard;
        m.Process(in, out, n);
    }
    for (int k = 1; k <= 480; ++k) {
        const double g = 1.0 + k * (0.001 - 1.0) / 480.0;
        ASSERT_NEAR(outL[k - 1], g, 1e-5) << k;
        ASSERT_NEAR(outR[k - 1], -2.0 * g, 2e-5) << k;
    }
    for (int i = 480; i < n; ++i)
        ASSERT_NEAR(outL[i], 0.001, 1e-9) << i;
}

// Outputs are prefilled with 9.0 to show that Process overwrites its buffers, unlike MixBranch,
// which adds. A null input channel still has its output written, with zeros.
TEST(MixerEffect, MasterFirstBlockStartsAtTargetAndMissingInputReadsZero) {
    MixerEffect m = Prepared();
    m.SetParameter("masterLevel", 12.0);
    std::vector<float> inL(4, 0.5f), outL(4, 9.0f), outR(4, 9.0f);
    const float* in[2] = {inL.data(), nullptr};
    float* out[2] = {outL.data(), outR.data()};
    {
        test::AllocationGuard guard;
        m.Process(in, out, 4);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(outL[i], 0.5 * 3.98107171, 1e-5);
        EXPECT_EQ(outR[i], 0.0f);
    }
}

class MixerBadIds : public ::testing::TestWithParam<const char*> {};

TEST_P(MixerBadIds, ChangeNothingReadZeroAndNeverThrow) {
    MixerEffect m = Prepared();
    // Two non-default settings are in place first, so the loop below can tell a refused write from
    // one that wiped or replaced existing state.
    m.SetParameter("level_0", -3.0);
    m.SetParameter("pan_1", 0.5);
    const std::string id = GetParam();
    EXPECT_NO_THROW(m.SetParameter(id, -12.0));
    EXPECT_NO_THROW(m.SetParameter(id, 1.0));
    // Starts away from zero, so the check passes only if GetParameter itself returned zero.
    double read = 1.0;
    EXPECT_NO_THROW(read = m.GetParameter(id));
    EXPECT_EQ(read, 0.0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m.GetParameter("level_" + std::to_string(i)), i == 0 ? -3.0 : 0.0);
        EXPECT_EQ(m.GetParameter("pan_" + std::to_string(i)), i == 1 ? 0.5 : 0.0);
        EXPECT_EQ(m.GetParameter("delay_" + std::to_string(i)), 0.0);
        EXPECT_EQ(m.GetParameter("mute_" + std::to_string(i)), 0.0);
    }
    EXPECT_EQ(m.GetParameter("masterLevel"), 0.0);
}

// An id whose rest has no number ("pan_x") names no branch: it is refused without the
// exception a string-to-int reading would raise, as is one beyond 32 bits.
INSTANTIATE_TEST_SUITE_P(Ids, MixerBadIds,
                         ::testing::Values("level_4", "level_-1", "pan_x", "pan_", "pan_ ", "pan_+", "level_+-1",
                                           "level_99999999999999999999", "level_3000000000", "level_-2147483649",
                                           "level", "Level_0", "level_ x1", ""));

// The rest of the id reads as a string-to-int reading does: blanks and a sign first,
// trailing characters ignored.
struct BranchIdCase {
    const char* name;
    const char* id;
    const char* canonical; // the plain id of the same parameter
};

class MixerBranchIds : public ::testing::TestWithParam<BranchIdCase> {};

TEST_P(MixerBranchIds, NameTheBranchOfTheirLeadingNumber) {
    const BranchIdCase& k = GetParam();
    MixerEffect m = Prepared();
    const bool mute = std::string(k.canonical).rfind("mute_", 0) == 0;
    // Mutes read back as 0 or 1 only, so 0.25 could not survive the round trip; the other kinds
    // return it unchanged.
    const double value = mute ? 1.0 : 0.25;
    m.SetParameter(k.id, value);
    EXPECT_EQ(m.GetParameter(k.canonical), value);
    EXPECT_EQ(m.GetParameter(k.id), value);
    // Scans the other fifteen branch parameters to confirm that an oddly written id touched its
    // own target and nothing else.
    for (int i = 0; i < 4; ++i)
        for (const char* prefix : {"level_", "pan_", "delay_", "mute_"}) {
            const std::string plain = prefix + std::to_string(i);
            if (plain != k.canonical) {
                EXPECT_EQ(m.GetParameter(plain), 0.0) << plain;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Ids, MixerBranchIds,
                         ::testing::Values(BranchIdCase{"PlusSign", "level_+1", "level_1"},
                                           BranchIdCase{"LeadingBlanks", "mute_ \t2", "mute_2"},
                                           BranchIdCase{"TrailingLetters", "delay_1x", "delay_1"},
                                           BranchIdCase{"Fraction", "pan_3.9", "pan_3"},
                                           BranchIdCase{"NegativeZero", "pan_-0", "pan_0"},
                                           BranchIdCase{"LeadingZeros", "level_002", "level_2"},
                                           BranchIdCase{"BlankThenSign", "level_ +3 dB", "level_3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs without Prepare: parameters can be stored and read before a sample rate is known. A mute of
// 0.9 reads back as 1.0 because the value is reduced to on or off.
TEST(MixerEffect, ParameterReadBack) {
    MixerEffect m;
    EXPECT_EQ(m.GetParameter("mute_0"), 0.0);
    m.SetParameter("level_2", -7.5);
    m.SetParameter("delay_3", 12.5);
    m.SetParameter("mute_1", 0.9);
    m.SetParameter("masterLevel", -3.0);
    EXPECT_EQ(m.GetParameter("level_2"), -7.5);
    EXPECT_EQ(m.GetParameter("delay_3"), 12.5);
    EXPECT_EQ(m.GetParameter("mute_1"), 1.0);
    EXPECT_EQ(m.GetParameter("masterLevel"), -3.0);
    EXPECT_EQ(m.GetParameter("level_02"), -7.5); // leading zeros still name branch 2
}

// level_0 and masterLevel hold non-default values, so a bad write that reset them to zero would be
// noticed. Infinity is ignored outright, not clamped to the upper limit.
TEST(MixerEffect, NonFiniteValuesAreIgnored) {
    MixerEffect m = Prepared();
    m.SetParameter("level_0", -6.0);
    m.SetParameter("masterLevel", 3.0);
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        for (const char* id : {"level_0", "pan_0", "delay_0", "mute_0", "masterLevel"})
            m.SetParameter(id, bad);
    }
    EXPECT_EQ(m.GetParameter("level_0"), -6.0);
    EXPECT_EQ(m.GetParameter("pan_0"), 0.0);
    EXPECT_EQ(m.GetParameter("delay_0"), 0.0);
    EXPECT_EQ(m.GetParameter("mute_0"), 0.0);
    EXPECT_EQ(m.GetParameter("masterLevel"), 3.0);
}

class MixerBadBranch : public ::testing::TestWithParam<int> {};

TEST_P(MixerBadBranch, OutOfRangeBranchAddsNothing) {
    MixerEffect m = Prepared();
    Mix mix(16);
    const std::vector<float> one(16, 1.0f);
    mix.Add(m, GetParam(), one, one);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(mix.nodeL[i], 0.0f);
        EXPECT_EQ(mix.nodeR[i], 0.0f);
    }
}

// Valid branches are 0 to 3. The int extremes would expose an index that is used or offset before
// its range check.
INSTANTIATE_TEST_SUITE_P(Branches, MixerBadBranch, ::testing::Values(-1, 4, 5, INT_MIN, INT_MAX));

TEST(MixerEffect, UnpreparedMixerAndBadEdgeGainAddNothing) {
    MixerEffect fresh;
    Mix mix(8);
    const std::vector<float> one(8, 1.0f);
    mix.Add(fresh, 0, one, one);
    EXPECT_EQ(mix.nodeL, std::vector<float>(8, 0.0f));

    MixerEffect m = Prepared();
    mix.Add(m, 0, one, one, std::numeric_limits<float>::quiet_NaN());
    mix.Add(m, 1, one, one, std::numeric_limits<float>::infinity());
    EXPECT_EQ(mix.nodeL, std::vector<float>(8, 0.0f));
}

// Each bad sample is replaced by zero on its own: the good sample between the NaN and the infinity
// still comes through at full gain.
TEST(MixerEffect, MissingOrNonFiniteBranchSamplesReadZero) {
    MixerEffect m = Prepared();
    std::vector<float> l = {1.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f, -std::numeric_limits<float>::infinity()};
    Mix mix(4);
    {
        test::AllocationGuard guard;
        m.MixBranch(0, l.data(), nullptr, mix.nodeL.data(), mix.nodeR.data(), 4, 1.0f);
    }
    EXPECT_NEAR(mix.nodeL[0], kCentre, 1e-7);
    EXPECT_EQ(mix.nodeL[1], 0.0f);
    EXPECT_NEAR(mix.nodeL[2], kCentre, 1e-7);
    EXPECT_EQ(mix.nodeL[3], 0.0f);
    EXPECT_EQ(mix.nodeR, std::vector<float>(4, 0.0f));
    // A null node channel is skipped without touching the other.
    Mix other(4);
    m.MixBranch(0, l.data(), l.data(), other.nodeL.data(), nullptr, 4, 1.0f);
    EXPECT_NEAR(other.nodeL[0], kCentre, 1e-7);
}

// The warm-up fills the delay line with ones and settles the gain, so leftovers of either would be
// visible after Reset. Parameters survive it: the 48-sample delay still applies, giving 48 zeros,
// and then the new -6 dB level appears at once.
TEST(MixerEffect, ResetSnapsBranchAndClearsItsDelayLine) {
    MixerEffect m = Prepared();
    m.SetParameter("delay_0", 1.0);
    const std::vector<float> one(64, 1.0f);
    Mix warm(64);
    warm.Add(m, 0, one, one);
    m.SetParameter("level_0", -6.0);
    {
        test::AllocationGuard guard;
        m.Reset();
    }
    Mix mix(64);
    mix.Add(m, 0, one, one);
    for (int i = 0; i < 48; ++i)
        ASSERT_EQ(mix.nodeL[i], 0.0f) << i; // history gone
    for (int i = 48; i < 64; ++i)
        ASSERT_NEAR(mix.nodeL[i], 0.35439289, 1e-6) << i; // no ramp after Reset
}

struct RateCase {
    const char* name;
    double rate;
    size_t ring;
    int ramp;
};
std::ostream& operator<<(std::ostream& os, const RateCase& c) { return os << c.name; }

class MixerPrepare : public ::testing::TestWithParam<RateCase> {};

// The longest delay is requested before Prepare, so it must be fitted to whatever ring the rate
// yields. At 44100 Hz that is 2646 + 1 = 2647 slots and a 441-sample ramp. A zero, negative or NaN
// rate falls back to one slot and a one-sample ramp, which leaves room for no delay at all.
TEST_P(MixerPrepare, SizesRingAndRampFromRateEvenWhenRateIsUnusable) {
    MixerEffect m;
    m.SetParameter("delay_0", 60.0);
    m.Prepare(GetParam().rate, 256);
    EXPECT_EQ(m.RingLength(), GetParam().ring);
    EXPECT_EQ(m.RampLengthSamples(), GetParam().ramp);
    Mix mix(16);
    const std::vector<float> one(16, 1.0f);
    mix.Add(m, 0, one, one); // must stay inside the ring
    for (float v : mix.nodeL)
        EXPECT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(Rates, MixerPrepare,
                         ::testing::Values(RateCase{"Rate44100", 44100.0, 2647, 441},
                                           RateCase{"Rate96000", 96000.0, 5761, 960},
                                           RateCase{"Zero", 0.0, 1, 1}, RateCase{"Negative", -48000.0, 1, 1},
                                           RateCase{"NaN", std::numeric_limits<double>::quiet_NaN(), 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// These answers do not depend on Prepare. Zero latency is reported because branch delay is a
// setting of the mix.
TEST(MixerEffect, FixedAnswers) {
    MixerEffect m;
    EXPECT_FALSE(m.SupportsMonoProcessing());
    EXPECT_TRUE(m.CanWidenToStereo());
    EXPECT_TRUE(m.SupportsDualMono());
    EXPECT_EQ(m.GetTypeId(), "mixer");
    EXPECT_EQ(m.GetGroup(), "utility");
    EXPECT_EQ(m.GetLatencySamples(), 0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
