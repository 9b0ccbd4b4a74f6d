// The drive pedals' building blocks against published values and hand-computed
// references: clippers and their antiderivatives, the elliptic halfband design and its
// stopband, the op-amp stage, level normalisation and the soft limiter.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/drive/DriveBlocks.h"
#include "tests/drive/SignalTestSupport.h"

namespace tonewell::drive {
namespace {
namespace TONEWELL_UNITY_ID {

using test::Signal;

// Checks the drive building blocks one at a time, from the clip curves up to the oversampler, the
// op-amp stage and the level functions. The clip curve and its antiderivative are tested as plain
// functions first, then through AdaaClipper, which keeps its previous argument and so depends on
// the order of calls. The halfband tests go from the coefficients to their split over two paths
// and then to the filtered signal; an oversampler needs Design before it takes samples. Expected
// values are published numbers, closed forms or independent numerical integration.
TEST(AdaaClipper, HardClipperGivesThePublishedTriple) {
    const ClipperRecord hard{1.0, 1.0, ClipperShape::Hard, ClipperShape::Hard};
    AdaaClipper c;
    // The first call gives the curve itself; averaging from 0 would give 0.125 / 0.5 = 0.25.
    EXPECT_DOUBLE_EQ(c.Process(hard, 0.5, 0.0), 0.5);
    // Later calls give the change in the antiderivative divided by the change in input. From 0.5
    // to 2 that is (1.5 - 0.125) / 1.5 = 0.916667, and from 2 to -3 it is (2.5 - 1.5) / -5 = -0.2.
    // The three calls must therefore share one clipper and keep this order.
    EXPECT_NEAR(c.Process(hard, 2.0, 0.0), 0.916667, 1e-6);
    EXPECT_NEAR(c.Process(hard, -3.0, 0.0), -0.2, 1e-12);
}

struct ShapeCase {
    const char* name;
    ClipperShape shape;
    double threshold;
};

class ClipperShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ClipperShapes, AntiderivativeIsTheIntegralOfTheCurve) {
    const ShapeCase& p = GetParam();
    // Simpson's rule from 0 to x, independent of the closed forms.
    for (const double x : {0.1, 0.7, 1.9, 5.0}) {
        // Simpson's rule needs an even number of steps.
        const int steps = 2000;
        const double h = x / steps;
        double sum = ClipCurve(p.shape, p.threshold, 0.0) + ClipCurve(p.shape, p.threshold, x);
        // Inner points weigh 4 at odd and 2 at even indices, the two ends 1. The sum starts at 0,
        // so the match also requires the antiderivative to be zero there.
        for (int i = 1; i < steps; ++i) sum += (i % 2 ? 4.0 : 2.0) * ClipCurve(p.shape, p.threshold, i * h);
        EXPECT_NEAR(ClipAntiderivative(p.shape, p.threshold, x), sum * h / 3.0, 1e-6) << x;
    }
}

TEST_P(ClipperShapes, UnitSlopeAtZeroAndBoundedByTheThreshold) {
    const ShapeCase& p = GetParam();
    EXPECT_NEAR(ClipCurve(p.shape, p.threshold, 1e-6) / 1e-6, 1.0, 1e-4);
    // The bound is inclusive because the hard shape reaches its threshold exactly, while the lower
    // check makes sure the smooth shapes come within 1% of theirs.
    EXPECT_LE(ClipCurve(p.shape, p.threshold, 1e6), p.threshold);
    EXPECT_GT(ClipCurve(p.shape, p.threshold, 1e6), 0.99 * p.threshold);
}

TEST_P(ClipperShapes, ConstantInputSettlesExactlyOnTheCurve) {
    const ShapeCase& p = GetParam();
    const ClipperRecord r{p.threshold, p.threshold, p.shape, p.shape};
    for (const double x : {0.3, -1.4, 2.5}) {
        AdaaClipper c;
        double y = 0.0;
        // From the second call on, the input change is zero and the difference quotient would be 0
        // / 0, so the clipper has to fall back on the curve, here at the repeated input.
        for (int i = 0; i < 4; ++i) y = c.Process(r, x, 0.0);
        EXPECT_DOUBLE_EQ(y, ClipRecord(r, x)) << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ClipperShapes,
                         ::testing::Values(ShapeCase{"Arctangent", ClipperShape::Arctangent, 0.85},
                                           ShapeCase{"Algebraic", ClipperShape::Algebraic, 0.6},
                                           ShapeCase{"Hard", ClipperShape::Hard, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdaaClipper, BiasIsRemovedSoSilenceStaysSilent) {
    // The thresholds differ, so the two bias signs rest on different curves: 0.4 on the side
    // limited at 2.4, -0.4 on the side limited at 3.6. Without the removal, silence would come out
    // as a constant offset.
    const ClipperRecord r{2.4, 3.6, ClipperShape::Algebraic, ClipperShape::Algebraic};
    for (const double bias : {0.4, -0.4}) {
        AdaaClipper c;
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(c.Process(r, 0.0, bias), 0.0, 1e-15) << bias;
    }
}

TEST(AdaaClipper, NegativeSideUsesItsOwnShapeAndThreshold) {
    // The record lists the positive threshold, the negative threshold, then the two shapes in the
    // same order. Thresholds are magnitudes: -2 clips to -0.35, while +2 follows the arctangent to
    // about 1.026, still below 1.4.
    const ClipperRecord r{1.4, 0.35, ClipperShape::Arctangent, ClipperShape::Hard};
    EXPECT_DOUBLE_EQ(ClipRecord(r, -2.0), -0.35);
    EXPECT_NEAR(ClipRecord(r, 2.0), (2.8 / std::numbers::pi) * std::atan(std::numbers::pi * 2.0 / 2.8), 1e-15);
}

// ---- halfband -------------------------------------------------------------------------------

struct HalfbandCase {
    const char* name;
    int count;
    double transition;
    std::vector<double> expected;
};

class HalfbandDesign : public ::testing::TestWithParam<HalfbandCase> {};

TEST_P(HalfbandDesign, CoefficientsMatchThePublishedValues) {
    const HalfbandCase& p = GetParam();
    double c[kMaxHalfbandCoefficients] = {};
    // The count must match before the loop below reads the coefficients.
    ASSERT_EQ(DesignHalfbandCoefficients(p.count, p.transition, c), p.count);
    for (std::size_t i = 0; i < p.expected.size(); ++i) EXPECT_NEAR(c[i], p.expected[i], 2e-6) << i;
}

// Each transition lies halfway between the one before it and 0.25, as in (0.25 + 0.02325) / 2 =
// 0.136625, and the wider ones get by with fewer coefficients.
INSTANTIATE_TEST_SUITE_P(
    Slots, HalfbandDesign,
    ::testing::Values(HalfbandCase{"Slot0", 10, 0.02325,
                                   {0.035568, 0.132773, 0.268189, 0.415446, 0.554344, 0.674127, 0.772153, 0.850929,
                                    0.915568, 0.972364}},
                      HalfbandCase{"Slot1", 4, 0.136625, {0.06476, 0.240209, 0.490464, 0.804753}},
                      HalfbandCase{"Slot2", 3, 0.1933125, {0.083322, 0.320672, 0.713744}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HalfbandDesignLimits, CountIsLimitedToOneThroughTwelve) {
    double c[kMaxHalfbandCoefficients] = {};
    EXPECT_EQ(DesignHalfbandCoefficients(20, 0.05, c), 12);
    EXPECT_EQ(DesignHalfbandCoefficients(0, 0.05, c), 1);
    // The array now starts with the result of the second call, which designs a single coefficient.
    EXPECT_GT(c[0], 0.0);
    EXPECT_LT(c[0], 1.0);
}

TEST(HalfbandOversampler, PathsSplitTheCoefficientsAlternately) {
    HalfbandOversampler o;
    // Factor 8 uses all three stages, with 10, 4 and 3 coefficients. Even indices go to path A and
    // odd ones to path B, so the odd count of 3 splits into 2 and 1.
    o.Design(8);
    EXPECT_EQ(o.PathA(0).sections, 5);
    EXPECT_EQ(o.PathB(0).sections, 5);
    EXPECT_EQ(o.PathA(1).sections, 2);
    EXPECT_EQ(o.PathB(1).sections, 2);
    EXPECT_EQ(o.PathA(2).sections, 2);
    EXPECT_EQ(o.PathB(2).sections, 1);
    EXPECT_NEAR(o.PathA(0).a[0], 0.035568, 2e-6);
    EXPECT_NEAR(o.PathB(0).a[0], 0.132773, 2e-6);
}

class OversamplerFactors : public ::testing::TestWithParam<int> {};

TEST_P(OversamplerFactors, ConstantInputComesBackUnchanged) {
    HalfbandOversampler o;
    o.Design(GetParam());
    EXPECT_EQ(o.Factor(), GetParam());
    double up[8];
    double y = 0.0;
    // The filters keep state between calls and need many samples to settle; after that a constant
    // must pass both directions with a gain of one.
    for (int i = 0; i < 4000; ++i) {
        o.UpsampleOne(0.7, up);
        y = o.DownsampleOne(up);
    }
    EXPECT_NEAR(y, 0.7, 1e-9);
    for (int j = 0; j < o.Factor(); ++j) EXPECT_NEAR(up[j], 0.7, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Factors, OversamplerFactors, ::testing::Values(1, 2, 4, 8));

TEST(HalfbandOversampler, FactorOnePassesSamplesStraightThrough) {
    HalfbandOversampler o;
    // Factor 1 has no filter to settle, so even the first sample must be exact.
    o.Design(1);
    double up[8] = {};
    o.UpsampleOne(0.3, up);
    EXPECT_EQ(up[0], 0.3);
    double down[1] = {-0.8};
    EXPECT_EQ(o.DownsampleOne(down), -0.8);
}

// The first stage's image of an audio-band tone, measured with a DFT of the 2x output:
// the elliptic design keeps it far below the tone.
TEST(HalfbandOversampler, FirstStageRejectsTheImageOfAnAudioTone) {
    constexpr double kRate = 48000.0;
    constexpr std::size_t kCount = 9600; // 0.1 s at the 2x rate: 10 Hz bins
    HalfbandOversampler o;
    o.Design(2);
    const Signal x = test::Sine(15000.0, kRate, 12000, 0.5);
    Signal up(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        double pair[2];
        o.UpsampleOne(x[i], pair);
        up[2 * i] = static_cast<float>(pair[0]);
        up[2 * i + 1] = static_cast<float>(pair[1]);
    }
    const double tone = test::ToneAmplitude(up, kCount, 15000.0, 2 * kRate);
    // Doubling the rate mirrors the tone about 24 kHz, to 48000 - 15000 = 33000 Hz. Both
    // frequencies fall on whole 10 Hz bins, so the tone does not leak into the image's bin.
    const double image = test::ToneAmplitude(up, kCount, 33000.0, 2 * kRate);
    EXPECT_NEAR(tone, 0.5, 0.01);
    // -100 dB is a ratio of 1e-5, or 5e-6 for a tone of 0.5, still well above the rounding of the
    // float samples.
    EXPECT_LT(test::Db(image / tone), -100.0);
}

// ---- op-amp stage ---------------------------------------------------------------------------

TEST(OpAmpGainStage, NoBranchesWithTheDirectPathIsAWire) {
    OpAmpCoefficients c;
    // With both gains at zero only the direct path is left, so the output must equal the input
    // whatever gf is and whatever samples came before.
    c.k1 = c.k2 = 0.0;
    c.directPath = true;
    c.gf = OnePoleCoefficient(3000.0, 384000.0);
    OpAmpGainStage s;
    for (const double x : {0.0, 0.4, -1.3, 2.2, 0.01}) EXPECT_DOUBLE_EQ(s.Process(c, x), x);
}

TEST(OpAmpGainStage, RailsFlattenALargeSineAtBothRails) {
    constexpr double kRate = 384000.0;
    OpAmpCoefficients c;
    c.directPath = true;
    c.rails = true;
    c.rail = {4.8, 3.7, ClipperShape::Hard, ClipperShape::Hard};
    c.gc = OnePoleCoefficient(300.0, kRate);
    OpAmpGainStage s;
    double high = -1e9, low = 1e9;
    for (int i = 0; i < 38400; ++i) {
        const double y = s.Process(c, 20.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / kRate));
        // Skips the first 10 ms, ten periods of the sine, so that the start-up does not count
        // towards the extremes.
        if (i > 3840) {
            high = std::max(high, y);
            low = std::min(low, y);
        }
    }
    EXPECT_NEAR(high, 4.8, 1e-6);
    EXPECT_NEAR(low, -3.7, 1e-6);
}

// ---- level and limiter ----------------------------------------------------------------------

TEST(NominalLevelGain, MapsTheNominalLevelToAQuarterAndLimitsIt) {
    // The gain lifts the nominal level to 0.25: -18 dB is a factor of 10^-0.9, so the gain is 0.25
    // * 7.943 = 1.9858.
    EXPECT_NEAR(NominalLevelGain(-18.0), 0.25 * std::pow(10.0, 0.9), 1e-12);
    EXPECT_NEAR(NominalLevelGain(-18.0), 1.9858, 1e-4);
    // Levels are held to -30 through -6 dB, which bounds the gain on both sides.
    EXPECT_DOUBLE_EQ(NominalLevelGain(-60.0), NominalLevelGain(-30.0));
    EXPECT_DOUBLE_EQ(NominalLevelGain(0.0), NominalLevelGain(-6.0));
    // NaN needs its own case, since it fails every comparison and would slip through an ordinary
    // range limit; it counts as -18 dB.
    EXPECT_DOUBLE_EQ(NominalLevelGain(std::nan("")), NominalLevelGain(-18.0));
}

TEST(DriveSoftLimit, KneeAboveTheThresholdNeverPassesOne) {
    EXPECT_NEAR(DriveSoftLimit(0.95), 0.9487, 1e-4);
    EXPECT_NEAR(DriveSoftLimit(-0.95), -0.9487, 1e-4);
    EXPECT_EQ(DriveSoftLimit(0.5), 0.5f);
    // The bound includes 1 because a result just below it can round to 1.0f.
    for (const double y : {0.93, 1.0, 1.5, 10.0, 1e9, -1e9}) EXPECT_LE(std::fabs(DriveSoftLimit(y)), 1.0f) << y;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::drive
