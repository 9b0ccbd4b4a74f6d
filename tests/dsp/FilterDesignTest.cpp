/*
 * Checks biquad designs, their alias functions, the running filter state and the two smoothers
 * against values worked out separately. The parameterised suite sends its cases through DesignQ
 * and compares the result with the cookbook formulas, with the expected gain at three frequencies
 * and with the aliases. The remaining tests cover inputs at or beyond the limits, such as zero
 * gain, a Q of zero or NaN, frequencies out of range and unusable sample rates. Their tables often
 * list the requested value beside the one the code is expected to use in its place.
 */
#include "engine/dsp/EqSectionAliases.h"
#include "engine/dsp/FilterDesign.h"
#include "engine/dsp/Smoothers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/dsp/FilterTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::CookbookKind;

struct QCase {
    // Becomes the suffix of the test name, so it must be unique in the list and contain only
    // letters, digits or underscores, as GoogleTest requires.
    std::string name;
    CookbookKind kind;
    double frequency;
    double q;
    double gainDb;
    double sampleRate;
};

BiquadCoefficients DesignQ(CookbookKind kind, double f, double q, double g, double fs) {
    // Nines match neither the identity section (1, 0, 0, 0, 0) nor a cookbook result here, so
    // coefficients handed back unwritten would fail the comparisons.
    BiquadCoefficients c{9, 9, 9, 9, 9};
    switch (kind) {
    case CookbookKind::Peaking: return DesignPeakingEQOrIdentity(c, f, q, g, fs);
    case CookbookKind::LowShelf: return DesignLowShelfOrIdentity(c, f, q, g, fs);
    default: return DesignHighShelfOrIdentity(c, f, q, g, fs);
    }
}

class QFormDesign : public ::testing::TestWithParam<QCase> {};

TEST_P(QFormDesign, MatchesCookbookCoefficients) {
    const QCase& c = GetParam();
    const BiquadCoefficients got = DesignQ(c.kind, c.frequency, c.q, c.gainDb, c.sampleRate);
    // The cookbook section has six coefficients. Normalised() divides by a0, which gives the
    // five-value form with an implied a0 of 1 that the designs return.
    const BiquadCoefficients want =
        test::Cookbook(c.kind, c.frequency, c.gainDb, c.sampleRate, test::AlphaFromQ(c.frequency, c.sampleRate, c.q))
            .Normalised();
    EXPECT_NEAR(got.b0, want.b0, 1e-12);
    EXPECT_NEAR(got.b1, want.b1, 1e-12);
    EXPECT_NEAR(got.b2, want.b2, 1e-12);
    EXPECT_NEAR(got.a1, want.a1, 1e-12);
    EXPECT_NEAR(got.a2, want.a2, 1e-12);
}

TEST_P(QFormDesign, MagnitudeAtCentreAndFarBands) {
    const QCase& c = GetParam();
    const BiquadCoefficients h = DesignQ(c.kind, c.frequency, c.q, c.gainDb, c.sampleRate);
    const double fs = c.sampleRate;
    // A shelf reaches its full gain at its own end of the spectrum and 0 dB at the other, and
    // passes half its gain in dB at the corner. The 6 dB low shelf at 100 Hz gives 6 dB at DC, 3
    // dB at 100 Hz and 0 dB at 24 kHz. A bell is 0 dB at both ends.
    const double low = c.kind == CookbookKind::HighShelf ? 0.0 : (c.kind == CookbookKind::LowShelf ? c.gainDb : 0.0);
    const double high = c.kind == CookbookKind::HighShelf ? c.gainDb : 0.0;
    const double centre = c.kind == CookbookKind::Peaking ? c.gainDb : c.gainDb / 2.0;
    EXPECT_NEAR(test::MagnitudeDb(h, c.frequency, fs), centre, 1e-9);
    EXPECT_NEAR(test::MagnitudeDb(h, 0.0, fs), low, 1e-9);
    EXPECT_NEAR(test::MagnitudeDb(h, fs / 2.0, fs), high, 1e-9);
}

TEST_P(QFormDesign, AliasesGiveTheSameSection) {
    const QCase& c = GetParam();
    const BiquadCoefficients want = DesignQ(c.kind, c.frequency, c.q, c.gainDb, c.sampleRate);
    BiquadCoefficients a, b;
    switch (c.kind) {
    case CookbookKind::Peaking:
        a = DesignPeakingBiquad(c.frequency, c.q, c.gainDb, c.sampleRate);
        b = DesignBellSection(c.frequency, c.q, c.gainDb, c.sampleRate);
        break;
    case CookbookKind::LowShelf:
        a = DesignLowShelfBiquad(c.frequency, c.q, c.gainDb, c.sampleRate);
        b = DesignLowShelfSection(c.frequency, c.q, c.gainDb, c.sampleRate);
        break;
    default:
        a = DesignHighShelfBiquad(c.frequency, c.q, c.gainDb, c.sampleRate);
        b = DesignHighShelfSection(c.frequency, c.q, c.gainDb, c.sampleRate);
    }
    for (const auto& x : {a, b}) {
        // Equality is exact here, so an alias that did the same sums in another order could fail
        // on the last bit.
        EXPECT_EQ(x.b0, want.b0);
        EXPECT_EQ(x.b1, want.b1);
        EXPECT_EQ(x.a2, want.a2);
    }
}

INSTANTIATE_TEST_SUITE_P(Cookbook, QFormDesign,
                         ::testing::Values(QCase{"BellBoost", CookbookKind::Peaking, 3600.0, 1.8, 8.0, 48000.0},
                                           QCase{"BellCut", CookbookKind::Peaking, 150.0, 1.0, -6.0, 44100.0},
                                           QCase{"LowShelfBoost", CookbookKind::LowShelf, 100.0, 0.7071067811865476,
                                                 6.0, 48000.0},
                                           QCase{"LowShelfCut", CookbookKind::LowShelf, 250.0, 1.2, -9.0, 96000.0},
                                           QCase{"HighShelfBoost", CookbookKind::HighShelf, 7000.0, 0.7, 12.0, 48000.0},
                                           QCase{"HighShelfCut", CookbookKind::HighShelf, 4000.0, 0.5, -12.0, 44100.0}),
                         [](const auto& info) { return info.param.name; });

TEST(QFormDesignLimits, ZeroGainIsExactIdentityWhateverFrequencyAndQ) {
    // NaN gain has to be treated like zero gain. At 0 dB the cookbook formulas give b1 = a1 and b2
    // = a2, which is a flat response but not the literal identity, so these checks pass only if
    // the design handles zero gain separately. The frequencies 0 and 1e6 show that this holds
    // outside the usable range too.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto kind : {CookbookKind::Peaking, CookbookKind::LowShelf, CookbookKind::HighShelf})
        for (double f : {0.0, 20.0, 1000.0, 1e6})
            for (double q : {0.1, 0.707, 10.0})
                for (double g : {0.0, -0.0, nan}) {
                    const auto c = DesignQ(kind, f, q, g, 48000.0);
                    EXPECT_EQ(c.b0, 1.0);
                    EXPECT_EQ(c.b1, 0.0);
                    EXPECT_EQ(c.b2, 0.0);
                    EXPECT_EQ(c.a1, 0.0);
                    EXPECT_EQ(c.a2, 0.0);
                }
}

TEST(QFormDesignLimits, NonPositiveQGivesIdentityInsteadOfInfiniteCoefficients) {
    for (auto kind : {CookbookKind::Peaking, CookbookKind::LowShelf, CookbookKind::HighShelf})
        for (double q : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
            // The gain of 6 dB rules out the zero-gain path, so the identity must come from Q.
            // Alpha is sin(w) / (2Q), which has no finite value at Q = 0. NaN makes a test such as
            // q <= 0 false, so it needs its own case.
            const auto c = DesignQ(kind, 1000.0, q, 6.0, 48000.0);
            EXPECT_EQ(c.b0, 1.0);
            EXPECT_EQ(c.a2, 0.0);
        }
}

TEST(QFormDesignLimits, FrequencyOutsideRangeIsDesignedAtTheLimit) {
    const double fs = 48000.0;
    struct Case {
        const char* name;
        // The usable range runs from 1 Hz to 0.49 of the sample rate: at 48 kHz a request for
        // 40000 Hz is designed at 23520 Hz, and 0.3 Hz or -5 Hz at 1 Hz.
        double requested, used;
    } cases[] = {{"above", 40000.0, 0.49 * fs}, {"below one", 0.3, 1.0}, {"negative", -5.0, 1.0}};
    for (auto kind : {CookbookKind::Peaking, CookbookKind::LowShelf, CookbookKind::HighShelf})
        for (const auto& c : cases) {
            const auto got = DesignQ(kind, c.requested, 0.9, 5.0, fs);
            const auto want = DesignQ(kind, c.used, 0.9, 5.0, fs);
            EXPECT_EQ(got.b0, want.b0) << c.name;
            EXPECT_EQ(got.a1, want.a1) << c.name;
        }
}

TEST(BiquadState, TransposedFormMatchesDirectDifferenceEquation) {
    const BiquadCoefficients c = DesignPeakingBiquad(1200.0, 0.8, 7.0, 48000.0);
    BiquadState s;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int n = 0; n < 2000; ++n) {
        // The sine, about 382 Hz at this rate, exercises the steady state, and the extra impulse
        // at n = 10 adds a broadband transient.
        const double x = std::sin(0.05 * n) + (n == 10 ? 1.0 : 0.0);
        const double direct = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        // The older sample must be moved before the newer one is overwritten. y1 takes the direct
        // result and not the filter's output, so an error in Process cannot leak into the
        // reference.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = direct;
        double got;
        {
            test::AllocationGuard guard;
            got = s.Process(c, x);
        }
        ASSERT_NEAR(got, direct, 1e-12) << n;
    }
}

TEST(BiquadState, DecayingTailFlushesToZero) {
    const BiquadCoefficients c = DesignLowShelfBiquad(100.0, 0.7, 6.0, 48000.0);
    BiquadState s;
    s.Process(c, 1.0);
    // 200000 samples are a little over 4 seconds at 48 kHz. The state must then equal zero
    // exactly; a tail that is merely tiny, even a subnormal one, fails.
    for (int n = 0; n < 200000; ++n) s.Process(c, 0.0);
    EXPECT_EQ(s.s1, 0.0);
    EXPECT_EQ(s.s2, 0.0);
}

TEST(OnePoleLowpassCoefficient, MatchesExponentialAndLimits) {
    // The coefficient is exp(-2 pi f / fs), with f held between 1 Hz and 0.49 fs. At the upper
    // limit fs cancels out, which is why the last row contains no rate; its value is about 0.046.
    struct Case {
        const char* name;
        double f, fs, expected;
    } cases[] = {
        {"tape 12.8 Hz", 12.8, 48000.0, std::exp(-2.0 * std::numbers::pi * 12.8 / 48000.0)},
        {"below 1 Hz", 0.1, 48000.0, std::exp(-2.0 * std::numbers::pi * 1.0 / 48000.0)},
        {"above limit", 1e6, 44100.0, std::exp(-2.0 * std::numbers::pi * 0.49)},
    };
    for (const auto& c : cases) {
        // An exponential is never negative, so -1 reveals an output that was not written.
        float out = -1.0f;
        OnePoleLowpassCoefficient(&out, c.f, c.fs);
        EXPECT_FLOAT_EQ(out, static_cast<float>(c.expected)) << c.name;
    }
    // With a sample rate of zero the output keeps its previous value, so a caller needs a valid
    // coefficient there beforehand.
    float untouched = 0.123f;
    OnePoleLowpassCoefficient(&untouched, 1000.0, 0.0);
    EXPECT_EQ(untouched, 0.123f);
}

TEST(DesignLowpassFloat, MatchesCookbookLowpassAndLeavesOutputWithoutRate) {
    // fUsed and qUsed are the values after limiting: Q has a floor of 0.05, and 30000 Hz at 48 kHz
    // becomes 0.49 * 48000 = 23520 Hz.
    struct Case {
        const char* name;
        double f, fs, q, fUsed, qUsed;
    } cases[] = {
        {"tape noise 32 Hz", 32.0, 48000.0, 1.4, 32.0, 1.4},
        {"butterworth", 1000.0, 44100.0, 0.7071067811865476, 1000.0, 0.7071067811865476},
        {"q floor", 500.0, 48000.0, 0.0, 500.0, 0.05},
        {"above limit", 30000.0, 48000.0, 1.0, 23520.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order is b0, b1, b2, a1, a2, already divided by a0.
        float out[5];
        DesignLowpassFloat(out, c.f, c.fs, c.q);
        const double w = 2.0 * std::numbers::pi * c.fUsed / c.fs;
        const double alpha = std::sin(w) / (2.0 * c.qUsed);
        const double a0 = 1.0 + alpha;
        EXPECT_FLOAT_EQ(out[0], static_cast<float>((1.0 - std::cos(w)) / 2.0 / a0));
        EXPECT_FLOAT_EQ(out[1], static_cast<float>((1.0 - std::cos(w)) / a0));
        EXPECT_FLOAT_EQ(out[2], out[0]);
        EXPECT_FLOAT_EQ(out[3], static_cast<float>(-2.0 * std::cos(w) / a0));
        EXPECT_FLOAT_EQ(out[4], static_cast<float>((1.0 - alpha) / a0));
        // Unity gain at DC is the defining property of the lowpass.
        const BiquadCoefficients d{out[0], out[1], out[2], out[3], out[4]};
        // In the 32 Hz case 1 + a1 + a2 is only about 1.75e-5, left over from terms near 2, so
        // rounding to float moves the DC gain visibly. The tolerance is therefore far wider than
        // for double coefficients.
        EXPECT_NEAR(test::MagnitudeDb(d, 0.0, c.fs), 0.0, 0.01); // float coefficients
    }
    float keep[5] = {1, 2, 3, 4, 5};
    // A negative rate must leave the array as it was; the first and last elements are checked.
    DesignLowpassFloat(keep, 1000.0, -1.0, 0.7);
    EXPECT_EQ(keep[0], 1.0f);
    EXPECT_EQ(keep[4], 5.0f);
}

TEST(ParameterSmoother, CoefficientFollowsTimeAndRate) {
    // The coefficient is 1 - exp(-1 / samples), with the time converted to samples: 10 ms at 48
    // kHz is 480 samples, or about 0.00208. A time of zero or less gives 1, and a rate of 0 falls
    // back to 48000.
    struct Case {
        const char* name;
        double timeMs, rate, expectedCoefficient;
    } cases[] = {
        {"10 ms at 48k", 10.0, 48000.0, 1.0 - std::exp(-1.0 / 480.0)},
        {"zero time", 0.0, 48000.0, 1.0},
        {"negative time", -5.0, 44100.0, 1.0},
        {"rate defaults", 20.0, 0.0, 1.0 - std::exp(-1000.0 / (20.0 * 48000.0))},
    };
    for (const auto& c : cases) {
        ParameterSmoother s;
        s.timeMs = c.timeMs;
        // timeMs has to be set first, because Prepare derives the coefficient from it.
        s.Prepare(c.rate);
        EXPECT_DOUBLE_EQ(s.coefficient, c.expectedCoefficient) << c.name;
    }
    ParameterSmoother instant;
    instant.timeMs = 0.0;
    instant.Prepare(48000.0);
    double v = 0.0;
    // With a coefficient of 1 a single step lands exactly on the target. The smoothed value lives
    // with the caller and is updated in place.
    instant.Step(v, 0.75);
    EXPECT_EQ(v, 0.75);
}

TEST(AttackReleaseSmoother, TimesHaveAFloorAndCoefficientsAreOnePole) {
    // Times that are zero, negative or NaN become 0.01 ms, and a rate of -1 becomes 48000. At
    // 44100 Hz the floor is 0.441 samples, so the coefficient is about 0.896: very fast, but not
    // the instant jump of ParameterSmoother at zero time.
    struct Case {
        const char* name;
        double attack, release, rate;
        double attackUsed, releaseUsed, rateUsed;
    } cases[] = {
        {"plain", 5.0, 120.0, 48000.0, 5.0, 120.0, 48000.0},
        {"floor", 0.0, -3.0, 44100.0, 0.01, 0.01, 44100.0},
        {"nan", std::numeric_limits<double>::quiet_NaN(), 50.0, -1.0, 0.01, 50.0, 48000.0},
    };
    for (const auto& c : cases) {
        AttackReleaseSmoother s;
        s.attackMs = c.attack;
        s.releaseMs = c.release;
        s.Prepare(c.rate);
        EXPECT_EQ(s.sampleRate, c.rateUsed) << c.name;
        // Prepare writes the limited time back into the field, so after the call attackMs may
        // differ from what was assigned.
        EXPECT_EQ(s.attackMs, c.attackUsed) << c.name;
        EXPECT_FLOAT_EQ(s.attackCoefficient, static_cast<float>(1.0 - std::exp(-1000.0 / (c.attackUsed * c.rateUsed))));
        EXPECT_FLOAT_EQ(s.releaseCoefficient, static_cast<float>(1.0 - std::exp(-1000.0 / (c.releaseUsed * c.rateUsed))));
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
