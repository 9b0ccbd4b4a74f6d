/*
 * Compares the peaking, low-shelf and high-shelf designers with reference coefficients from the
 * test support code, then with the gains their curves must have at the corner and at both ends of
 * the spectrum. One table of cases drives both comparisons through Design, which picks the
 * designer for a row. Separate tests cover the limits on frequency and rate, the 0 dB case and
 * ClampFinite.
 */
#include "engine/dsp/BiquadDesign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/dsp/FilterTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::CookbookKind;

struct SlopeCase {
    std::string name;
    CookbookKind kind;
    double frequency;
    double widthOrSlope; // Q for peaking, slope S for shelves
    double gainDb;
    double sampleRate;
};

// Routes a row to the designer of its kind. The default branch serves HighShelf, so a new kind
// needs its own case here or it would be designed as a high shelf.
BiquadCoefficients Design(const SlopeCase& c) {
    switch (c.kind) {
    case CookbookKind::Peaking: return DesignPeakingEQ(c.frequency, c.widthOrSlope, c.gainDb, c.sampleRate);
    case CookbookKind::LowShelf: return DesignLowShelf(c.frequency, c.widthOrSlope, c.gainDb, c.sampleRate);
    default: return DesignHighShelf(c.frequency, c.widthOrSlope, c.gainDb, c.sampleRate);
    }
}

// Must read widthOrSlope the same way as Design does: as Q for peaking and as slope for the
// shelves. The shelf alpha also depends on the gain, which is why gainDb is passed only there.
double ReferenceAlpha(const SlopeCase& c, double f) {
    return c.kind == CookbookKind::Peaking ? test::AlphaFromQ(f, c.sampleRate, c.widthOrSlope)
                                           : test::AlphaFromSlope(f, c.sampleRate, c.gainDb, c.widthOrSlope);
}

class SlopeFormDesign : public ::testing::TestWithParam<SlopeCase> {};

TEST_P(SlopeFormDesign, MatchesCookbookCoefficients) {
    const SlopeCase& c = GetParam();
    const BiquadCoefficients got = Design(c);
    const BiquadCoefficients want =
        test::Cookbook(c.kind, c.frequency, c.gainDb, c.sampleRate, ReferenceAlpha(c, c.frequency)).Normalised();
    EXPECT_NEAR(got.b0, want.b0, 1e-12);
    EXPECT_NEAR(got.b1, want.b1, 1e-12);
    EXPECT_NEAR(got.b2, want.b2, 1e-12);
    EXPECT_NEAR(got.a1, want.a1, 1e-12);
    EXPECT_NEAR(got.a2, want.a2, 1e-12);
}

// A peaking filter has its full gain at the centre and 0 dB at both ends. A shelf has the full
// gain at one end, half of it in dB at the corner and 0 dB at the other end. LowShelfBoost, for
// example, must give 9 dB at 0 Hz, 4.5 dB at 120 Hz and 0 dB at 24 kHz.
TEST_P(SlopeFormDesign, MagnitudeAtCornerAndFarBands) {
    const SlopeCase& c = GetParam();
    const BiquadCoefficients got = Design(c);
    const double nyquist = c.sampleRate / 2.0;
    switch (c.kind) {
    case CookbookKind::Peaking:
        EXPECT_NEAR(test::MagnitudeDb(got, c.frequency, c.sampleRate), c.gainDb, 1e-9);
        EXPECT_NEAR(test::MagnitudeDb(got, 0.0, c.sampleRate), 0.0, 1e-9);
        EXPECT_NEAR(test::MagnitudeDb(got, nyquist, c.sampleRate), 0.0, 1e-9);
        break;
    case CookbookKind::LowShelf:
        EXPECT_NEAR(test::MagnitudeDb(got, 0.0, c.sampleRate), c.gainDb, 1e-9);
        EXPECT_NEAR(test::MagnitudeDb(got, c.frequency, c.sampleRate), c.gainDb / 2.0, 1e-9);
        EXPECT_NEAR(test::MagnitudeDb(got, nyquist, c.sampleRate), 0.0, 1e-9);
        break;
    case CookbookKind::HighShelf:
        EXPECT_NEAR(test::MagnitudeDb(got, nyquist, c.sampleRate), c.gainDb, 1e-9);
        EXPECT_NEAR(test::MagnitudeDb(got, c.frequency, c.sampleRate), c.gainDb / 2.0, 1e-9);
        EXPECT_NEAR(test::MagnitudeDb(got, 0.0, c.sampleRate), 0.0, 1e-9);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cookbook, SlopeFormDesign,
    ::testing::Values(SlopeCase{"PeakBoost", CookbookKind::Peaking, 750.0, 0.9, 9.0, 48000.0},
                      SlopeCase{"PeakCut", CookbookKind::Peaking, 600.0, 0.7, -12.0, 44100.0},
                      SlopeCase{"PeakNarrowHigh", CookbookKind::Peaking, 9000.0, 4.0, 6.0, 96000.0},
                      SlopeCase{"LowShelfBoost", CookbookKind::LowShelf, 120.0, 0.8, 9.0, 48000.0},
                      SlopeCase{"LowShelfCutSteep", CookbookKind::LowShelf, 300.0, 1.0, -15.0, 44100.0},
                      SlopeCase{"HighShelfBoost", CookbookKind::HighShelf, 3500.0, 0.9, 9.0, 48000.0},
                      SlopeCase{"HighShelfCut", CookbookKind::HighShelf, 7000.0, 0.7, -12.0, 96000.0}),
    [](const auto& info) { return info.param.name; });

struct LimitCase {
    std::string name;
    double requested;
    double expectedDesign;
};

TEST(SlopeFormDesignLimits, FrequencyIsLimitedToOneHzAndFortyNinePercentOfRate) {
    const double fs = 48000.0;
    // The upper limit is 0.49 * 48000 = 23520 Hz and the lower one is 1 Hz. NaN has no order, so
    // its row fixes which end it goes to: the upper one.
    const std::vector<LimitCase> cases = {
        {"zero", 0.0, 1.0},
        {"negative", -50.0, 1.0},
        {"below one", 0.25, 1.0},
        {"above limit", 30000.0, 23520.0},
        {"nan", std::numeric_limits<double>::quiet_NaN(), 23520.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The requested frequency and the limited one must give the same design. A NaN that
        // reached a coefficient would fail here too, because NaN compares equal to nothing.
        const auto peak = DesignPeakingEQ(c.requested, 1.0, 6.0, fs);
        const auto peakRef = DesignPeakingEQ(c.expectedDesign, 1.0, 6.0, fs);
        EXPECT_DOUBLE_EQ(peak.b0, peakRef.b0);
        EXPECT_DOUBLE_EQ(peak.a2, peakRef.a2);
        const auto low = DesignLowShelf(c.requested, 0.8, 6.0, fs);
        const auto lowRef = DesignLowShelf(c.expectedDesign, 0.8, 6.0, fs);
        EXPECT_DOUBLE_EQ(low.b1, lowRef.b1);
        const auto high = DesignHighShelf(c.requested, 0.8, 6.0, fs);
        const auto highRef = DesignHighShelf(c.expectedDesign, 0.8, 6.0, fs);
        EXPECT_DOUBLE_EQ(high.a1, highRef.a1);
    }
    // The published upper limits: 21609 Hz at 44.1 kHz.
    EXPECT_DOUBLE_EQ(DesignPeakingEQ(1e9, 1.0, 6.0, 44100.0).b1, DesignPeakingEQ(21609.0, 1.0, 6.0, 44100.0).b1);
}

// At 0 dB the numerator and denominator of the filter coincide. After normalising that means b0 =
// 1, b1 = a1 and b2 = a2, and the response is flat at each probe frequency.
TEST(SlopeFormDesignLimits, ZeroGainPassesSignalUnchangedForAllThree) {
    for (double f : {40.0, 1000.0, 15000.0}) {
        for (const auto& c : {DesignPeakingEQ(f, 0.7, 0.0, 48000.0), DesignLowShelf(f, 0.8, 0.0, 48000.0),
                              DesignHighShelf(f, 0.8, 0.0, 48000.0)}) {
            EXPECT_NEAR(c.b0, 1.0, 1e-12);
            EXPECT_NEAR(c.b1, c.a1, 1e-12);
            EXPECT_NEAR(c.b2, c.a2, 1e-12);
            for (double probe : {20.0, 500.0, 5000.0, 20000.0})
                EXPECT_NEAR(test::MagnitudeDb(c, probe, 48000.0), 0.0, 1e-9);
        }
    }
}

// In the peaking form b1 and a1 are both -2·cos(w)/a0. The comparison is exact, so computing the
// two by different routes could fail it in the last bit.
TEST(SlopeFormDesignLimits, PeakingNumeratorAndDenominatorShareTheCosineTerm) {
    for (double g : {-18.0, -3.0, 2.0, 18.0})
        for (double f : {100.0, 2000.0, 20000.0}) {
            const auto c = DesignPeakingEQ(f, 1.3, g, 44100.0);
            EXPECT_EQ(c.b1, c.a1);
        }
}

TEST(SlopeFormDesignLimits, RateNotAboveZeroDesignsAtDefaultRate) {
    const auto want = DesignPeakingEQ(1000.0, 1.0, 6.0, 48000.0);
    // The negative rate must give the 48 kHz design and not the one for 44100, so the sign is not
    // simply dropped.
    for (double rate : {0.0, -44100.0}) {
        const auto got = DesignPeakingEQ(1000.0, 1.0, 6.0, rate);
        EXPECT_DOUBLE_EQ(got.b0, want.b0);
        EXPECT_DOUBLE_EQ(got.a1, want.a1);
    }
}

TEST(ClampFinite, CleansValuesAsDocumented) {
    struct Case {
        const char* name;
        double value, lower, upper, fallback, expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Infinities go to the fallback and not to the nearer bound: plus infinity in 0..1 gives 0.5
    // here, not 1. Values on a bound are kept as they are.
    const Case cases[] = {
        {"inside", 0.3, 0.0, 1.0, 0.5, 0.3},
        {"below", -2.0, 0.0, 1.0, 0.5, 0.0},
        {"above", 7.0, 0.0, 1.0, 0.5, 1.0},
        {"on lower bound", 0.0, 0.0, 1.0, 0.5, 0.0},
        {"on upper bound", 1.0, 0.0, 1.0, 0.5, 1.0},
        {"plus infinity", inf, 0.0, 1.0, 0.5, 0.5},
        {"minus infinity", -inf, 0.0, 1.0, 0.25, 0.25},
        {"nan", std::numeric_limits<double>::quiet_NaN(), -24.0, 24.0, 0.0, 0.0},
    };
    // The result is one of the four arguments, with no arithmetic on it, so exact comparison is
    // right.
    for (const auto& c : cases) EXPECT_EQ(ClampFinite(c.value, c.lower, c.upper, c.fallback), c.expected) << c.name;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
