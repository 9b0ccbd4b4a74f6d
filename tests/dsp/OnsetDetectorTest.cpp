/*
 * Checks a detector that takes one sample at a time and says whether an attack starts there.
 * Onsets feeds it a whole signal and returns the sample indexes that fired; it does not reset the
 * detector, so state carries over between calls. The signals are synthetic: silence, clicks,
 * stepped tones, plucked notes and a burst with a gap. Together they pin down the window sizes,
 * the power ratio that counts as an attack, the hold after each one, and recovery from samples
 * that are not finite.
 */
#include "engine/dsp/AttackDetector.h"
#include "engine/dsp/OnsetDetector.h"
#include "engine/dsp/TransientDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

std::vector<int> Onsets(OnsetDetector& d, const std::vector<float>& x) {
    std::vector<int> at;
    // Space for 64 onsets is reserved before the guard begins, so adding them in the loop does not
    // have to allocate.
    at.reserve(64);
    test::AllocationGuard guard;
    for (std::size_t n = 0; n < x.size(); ++n)
        if (d.ProcessSample(x[n])) at.push_back(static_cast<int>(n));
    return at;
}

struct SizeCase {
    std::string name;
    double rate, hold;
    // All three are expected lengths: block and refractory in samples, history in blocks.
    int block, history, refractory;
};

TEST(OnsetDetector, WindowSizesFollowRateAndHold) {
    // A block is 1 ms, rounded to 44 samples at 44.1 kHz. The history stays at 45 blocks at every
    // rate. The refractory length is rate times hold: 96000 · 0.012 = 1152. A rate of 0 counts as
    // 48000.
    const SizeCase cases[] = {
        {"gate at 48k", 48000.0, 0.035, 48, 45, 1680},
        {"shifter at 48k", 48000.0, 0.012, 48, 45, 576},
        {"gate at 44.1k (1543.5 rounds up)", 44100.0, 0.035, 44, 45, 1544},
        {"96k", 96000.0, 0.012, 96, 45, 1152},
        {"rate not set", 0.0, 0.035, 48, 45, 1680},
    };
    for (const auto& c : cases) {
        OnsetDetector d;
        d.Prepare(c.rate, c.hold);
        EXPECT_EQ(d.BlockLength(), c.block) << c.name;
        EXPECT_EQ(d.HistoryLength(), c.history) << c.name;
        EXPECT_EQ(d.RefractoryLength(), c.refractory) << c.name;
    }
}

TEST(OnsetDetector, SilenceNeverTriggers) {
    OnsetDetector d;
    d.Prepare(48000.0, 0.035);
    EXPECT_TRUE(Onsets(d, std::vector<float>(96000, 0.0f)).empty());
    // Far below the envelope floor of 1e-7 as well.
    std::vector<float> hiss(96000);
    // An amplitude of 1e-5 has a power of 1e-10, a thousandth of the floor. The irregular signs
    // give it content at high frequencies, so it is not merely a constant that the highpass
    // removes.
    for (std::size_t n = 0; n < hiss.size(); ++n) hiss[n] = 1e-5f * ((n * 7919u) % 3 == 0 ? 1.0f : -1.0f);
    EXPECT_TRUE(Onsets(d, hiss).empty());
}

TEST(OnsetDetector, ArmedRightAfterResetSoTheFirstAudibleSampleTriggers) {
    OnsetDetector d;
    d.Prepare(48000.0, 0.035);
    std::vector<float> x(2000, 0.0f);
    // Only index 100 is not zero. It must fire on that very sample, without waiting for a block or
    // the history to fill.
    x[100] = 1.0f;
    const auto at = Onsets(d, x);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0], 100);
}

// A 3 kHz tone (well above the highpass) held at one level for 300 ms, then stepped.
std::vector<float> SteppedTone(double fs, float before, float after) {
    std::vector<float> x(static_cast<std::size_t>(0.5 * fs));
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float a = n < static_cast<std::size_t>(0.3 * fs) ? before : after;
        x[n] = a * static_cast<float>(std::sin(2.0 * std::numbers::pi * 3000.0 * n / fs));
    }
    return x;
}

TEST(OnsetDetector, StepAboveEightTimesTheSteadyPowerTriggersFourTimesDoesNot) {
    const double fs = 48000.0;
    struct Case {
        const char* name;
        // Amplitudes are squared to get power: 3 gives 9, above the factor of 8, while 2 gives 4
        // and 1.41 about 2.
        float amplitudeRatio; // power ratio = square
        bool fires;
    } cases[] = {{"x9 power", 3.0f, true}, {"x4 power", 2.0f, false}, {"x2 power", 1.41f, false}};
    for (const auto& c : cases) {
        OnsetDetector d;
        d.Prepare(fs, 0.035);
        // 300 ms at the first level is far longer than the 45 ms of history, so the detector
        // compares the step with a settled level.
        const auto at = Onsets(d, SteppedTone(fs, 0.05f, 0.05f * c.amplitudeRatio));
        ASSERT_FALSE(at.empty()) << c.name;
        EXPECT_LT(at[0], 10) << "the tone start itself is an attack";
        int after = 0;
        // Separates the onset at the step, sample 14400, from the one at the start of the tone.
        for (int n : at) after += n >= static_cast<int>(0.3 * fs) ? 1 : 0;
        EXPECT_EQ(after, c.fires ? 1 : 0) << c.name;
        EXPECT_EQ(static_cast<int>(at.size()), 1 + after) << c.name << ": no other triggers";
    }
}

// Plucked notes: a short noisy pick transient plus harmonics that decay, upper ones faster.
std::vector<float> PluckedNotes(double fs, const std::vector<double>& fundamentals, double spacing,
                                std::vector<int>& starts) {
    const auto noteLength = static_cast<std::size_t>(spacing * fs);
    std::vector<float> x(noteLength * fundamentals.size(), 0.0f);
    std::uint32_t seed = 42;
    for (std::size_t k = 0; k < fundamentals.size(); ++k) {
        // Each note fills its own stretch and is cut off where the next begins, so no two notes
        // overlap.
        const std::size_t start = k * noteLength;
        starts.push_back(static_cast<int>(start));
        const double f0 = fundamentals[k];
        for (std::size_t n = 0; n < noteLength; ++n) {
            const double t = n / fs;
            double v = 0.0;
            // At most 40 harmonics, and none above 0.45 of the sample rate, which keeps them below
            // the Nyquist limit.
            for (int h = 1; h <= 40 && f0 * h < 0.45 * fs; ++h) {
                // The first harmonic decays at 4.5 per second and the fortieth at 63, so the tone
                // grows duller as it rings.
                const double decay = std::exp(-t * (3.0 + 1.5 * h));
                v += decay * std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
            }
            seed = seed * 1664525u + 1013904223u;
            // The noise fades with a time constant of 2 ms. The fixed seed makes every run the
            // same.
            const double pick = std::exp(-t / 0.002) * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
            x[start + n] += static_cast<float>(0.3 * v + 0.2 * pick);
        }
    }
    return x;
}

TEST(OnsetDetector, EachPluckedNoteGivesExactlyOneOnset) {
    struct Case {
        const char* name;
        double rate, hold, spacing;
        std::vector<double> notes;
    } cases[] = {
        {"gate hold, open strings", 48000.0, 0.035, 0.4, {82.41, 110.0, 146.83, 196.0, 246.94, 329.63}},
        {"shifter hold, fast phrase", 48000.0, 0.012, 0.15, {220.0, 246.94, 261.63, 293.66, 329.63, 349.23, 392.0}},
        {"44.1k, low notes", 44100.0, 0.035, 0.5, {41.2, 55.0, 73.42, 98.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> starts;
        const auto x = PluckedNotes(c.rate, c.notes, c.spacing, starts);
        OnsetDetector d;
        d.Prepare(c.rate, c.hold);
        const auto at = Onsets(d, x);
        // Equal counts come first, since the loop pairs onset i with note i.
        ASSERT_EQ(at.size(), starts.size());
        for (std::size_t i = 0; i < at.size(); ++i) {
            EXPECT_GE(at[i], starts[i]);
            // Each onset may come at most 5 ms late, less than 240 samples at 48 kHz, and never
            // early.
            EXPECT_LT(at[i], starts[i] + static_cast<int>(0.005 * c.rate)) << "note " << i;
        }
    }
}

// 3 kHz tone: 20 ms at power P, a 10 ms gap at `gapPower`·P, then `attackPower`·P.
std::vector<float> BurstGapAttack(double fs, double gapPower, double attackPower) {
    std::vector<float> x(static_cast<std::size_t>(0.06 * fs));
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = n / fs;
        const double power = t < 0.02 ? 1.0 : (t < 0.03 ? gapPower : attackPower);
        // The root turns a power into an amplitude: twice the power gives 0.1 · 1.414.
        x[n] = static_cast<float>(0.1 * std::sqrt(power) * std::sin(2.0 * std::numbers::pi * 3000.0 * t));
    }
    return x;
}

TEST(OnsetDetector, AttackOutOfNearSilenceNeedsOnlyTheLowerPeakFactor) {
    const double fs = 48000.0;
    struct Case {
        const char* name;
        double gapPower, attackPower;
        bool fires;
    } cases[] = {
        {"from near silence, 2x the earlier peak", 1e-4, 2.0, true},
        {"from a shallow dip, 2x the earlier peak", 0.1, 2.0, false},
        {"from a shallow dip, 3x the earlier peak", 0.1, 3.0, true},
        {"from near silence, 1.3x the earlier peak", 1e-4, 1.3, false},
    };
    for (const auto& c : cases) {
        OnsetDetector d;
        // The hold of 12 ms that follows the first onset is over before the attack at 30 ms, so it
        // cannot be what blocks it.
        d.Prepare(fs, 0.012);
        const auto at = Onsets(d, BurstGapAttack(fs, c.gapPower, c.attackPower));
        ASSERT_FALSE(at.empty()) << c.name;
        EXPECT_LT(at[0], 10) << c.name;
        int late = 0;
        for (int n : at) late += n >= static_cast<int>(0.03 * fs) ? 1 : 0;
        EXPECT_EQ(late, c.fires ? 1 : 0) << c.name;
    }
}

TEST(OnsetDetector, RefractoryHoldBlocksASecondAttackInsideIt) {
    const double fs = 48000.0;
    std::vector<float> x(static_cast<std::size_t>(0.2 * fs), 0.0f);
    x[1000] = 0.5f;
    // The hold after sample 1000 lasts until about 1576. The click at 1500 is stronger than the
    // first one and is still ignored, and it is not reported later either.
    x[1000 + 500] = 1.0f;  // 500 samples later: inside a 576-sample hold
    x[1000 + 5000] = 1.0f; // well after
    OnsetDetector d;
    d.Prepare(fs, 0.012);
    const auto at = Onsets(d, x);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[0], 1000);
    EXPECT_EQ(at[1], 6000);
}

TEST(OnsetDetector, NonFiniteSampleDoesNotPoisonTheEnvelope) {
    OnsetDetector d;
    d.Prepare(48000.0, 0.012);
    std::vector<float> x(48000, 0.0f);
    x[10] = std::numeric_limits<float>::infinity();
    x[30000] = 1.0f;
    Onsets(d, x);
    // One infinite value kept in a recursive envelope would stay there for good, so the envelope
    // has to be finite after the run.
    EXPECT_TRUE(std::isfinite(d.Envelope()));
    d.Reset();
    std::vector<float> click(1000, 0.0f);
    click[500] = 1.0f;
    EXPECT_EQ(Onsets(d, click).size(), 1u);
}

struct BadSampleCase {
    std::string name;
    float value;
    std::vector<int> onsets; // clicks at 1000 and 20000, the bad sample at 5000
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failure messages then show the case name.
void PrintTo(const BadSampleCase& c, std::ostream* os) { *os << c.name; }

class OnsetDetectorBadSample : public ::testing::TestWithParam<BadSampleCase> {};

// No Reset between the bad sample and the later click: the detector has to recover alone.
TEST_P(OnsetDetectorBadSample, FiresAgainAfterTheBadSampleWithoutAReset) {
    OnsetDetector d;
    d.Prepare(48000.0, 0.012);
    std::vector<float> x(30000, 0.0f);
    x[1000] = 1.0f;
    // The bad sample comes 4000 samples after the first click, well past the 576-sample hold, and
    // 15000 samples before the next one.
    x[5000] = GetParam().value;
    x[20000] = 1.0f;
    EXPECT_EQ(Onsets(d, x), GetParam().onsets);
    EXPECT_TRUE(std::isfinite(d.Envelope()));
}

INSTANTIATE_TEST_SUITE_P(
    Values, OnsetDetectorBadSample,
    ::testing::Values(BadSampleCase{"quiet_nan", std::numeric_limits<float>::quiet_NaN(), {1000, 20000}},
                      BadSampleCase{"plus_infinity", std::numeric_limits<float>::infinity(), {1000, 20000}},
                      BadSampleCase{"minus_infinity", -std::numeric_limits<float>::infinity(), {1000, 20000}},
                      // Finite, so it is a real (absurdly loud) attack, and the envelope decays.
                      BadSampleCase{"largest_finite", std::numeric_limits<float>::max(), {1000, 5000, 20000}}),
    [](const ::testing::TestParamInfo<BadSampleCase>& info) { return info.param.name; });

TEST(OnsetDetector, OtherNamesAreTheSameDetector) {
    AttackDetector a;
    TransientDetector t;
    a.Prepare(48000.0, 0.035);
    t.Prepare(48000.0, 0.035);
    // The numbers are those of the 48 kHz case with a 35 ms hold: 48000 · 0.035 = 1680, and blocks
    // of 48.
    EXPECT_EQ(a.RefractoryLength(), 1680);
    EXPECT_EQ(t.BlockLength(), 48);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
