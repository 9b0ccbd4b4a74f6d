#include "engine/dsp/SaturationCurves.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(PadeTanh, ReachesItsRailsAtThreeAndFollowsTheRationalFormBelow) {
    EXPECT_EQ(PadeTanh(3.0f), 1.0f);
    EXPECT_EQ(PadeTanh(10.0f), 1.0f);
    EXPECT_EQ(PadeTanh(-3.0f), -1.0f);
    EXPECT_FLOAT_EQ(SoftClip(0.5f), 0.5f * 27.25f / 29.25f);
    // Continuous into the rail: the formula gives 1 at x = 3 itself.
    EXPECT_NEAR(PadeTanh(2.9999f), 1.0f, 1e-6f);
    for (float x = -4.0f; x <= 4.0f; x += 0.125f) EXPECT_EQ(PadeTanh(-x), -PadeTanh(x)) << x;
}

TEST(RationalTanh, StaysWithinTwoHundredThousandthsOfTanhUpToFour) {
    for (float v = -4.0f; v <= 4.0f; v += 1.0f / 64.0f)
        EXPECT_NEAR(RationalTanh(v), std::tanh(v), 2e-5) << v;
}

struct SoftClipAboveCase {
    float x, threshold, ceiling, expected;
};

class SoftClipAboveTable : public ::testing::TestWithParam<SoftClipAboveCase> {};

TEST_P(SoftClipAboveTable, IsLinearUpToTheThresholdAndBendsTowardsTheCeiling) {
    const SoftClipAboveCase& c = GetParam();
    EXPECT_NEAR(SoftClipAbove(c.x, c.threshold, c.ceiling), c.expected, 2e-6f);
    EXPECT_NEAR(SoftClipAbove(-c.x, c.threshold, c.ceiling), -c.expected, 2e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Points, SoftClipAboveTable,
    ::testing::Values(SoftClipAboveCase{0.2f, 0.25f, 0.5f, 0.2f},       // below: untouched
                      SoftClipAboveCase{0.25f, 0.25f, 0.5f, 0.25f},     // at the threshold
                      // One span over the threshold: threshold + span·T(1), T(1) = 152839/200683.
                      SoftClipAboveCase{0.5f, 0.25f, 0.5f, 0.25f + 0.25f * (152839.0f / 200683.0f)},
                      // Four spans, and far beyond (held at u = 4): T(4) = 2052796/2054143.
                      SoftClipAboveCase{1.25f, 0.25f, 0.5f, 0.25f + 0.25f * (2052796.0f / 2054143.0f)},
                      SoftClipAboveCase{100.0f, 0.9f, 1.4f, 0.9f + 0.5f * (2052796.0f / 2054143.0f)}));

TEST(BiasedTanhSaturate, NoDriveIsTheIdentityEvenForLargeInput) {
    for (const float x : {0.0f, 0.3f, -7.5f, 1e6f}) EXPECT_EQ(BiasedTanhSaturate(x, 0.0f, 0.4f), x);
}

TEST(BiasedTanhSaturate, SilenceStaysSilentForEveryBias) {
    for (const float d : {0.1f, 0.6f, 3.0f})
        for (const float c : {-5.0f, -0.2f, 0.0f, 0.1f, 2.0f}) EXPECT_EQ(BiasedTanhSaturate(0.0f, d, c), 0.0f) << d << " " << c;
}

TEST(BiasedTanhSaturate, LargeInputsSaturateAtTheBiasedRail) {
    const float d = 0.6f, c = 0.1f;
    const float rail = (RationalTanh(4.0f) - RationalTanh(c)) / (1.0f + d);
    EXPECT_FLOAT_EQ(BiasedTanhSaturate(50.0f, d, c), rail);
    EXPECT_FLOAT_EQ(BiasedTanhSaturate(-50.0f, d, c), (RationalTanh(-4.0f) - RationalTanh(c)) / (1.0f + d));
    // The bias bends the curve: the two rails differ.
    EXPECT_GT(std::fabs(BiasedTanhSaturate(50.0f, d, c) + BiasedTanhSaturate(-50.0f, d, c)), 0.05f);
    // Small signals keep a gain near 1 (the slope of tanh at the bias, 1 − tanh²(0.1)).
    EXPECT_NEAR(BiasedTanhSaturate(1e-3f, d, c) / 1e-3f, 1.0f - std::pow(std::tanh(0.1f), 2.0f), 2e-3f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
