/*
 * Checks the constants that AmpStageCurve derives from a shape between 0 and 1: three blend
 * weights and, for five stages, a bias, the curve's value there and a gain that undoes its slope.
 * The shape runs from an algebraic curve at 0 through tanh at 0.5 to a polynomial at 1, and each
 * pure point is compared with its own formula. A sweep then checks the rules that hold in between.
 */
#include "engine/dsp/AmpStageCurve.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// The stage biases before drive scaling; at shape 0.5 the scale is 1 and they appear unchanged.
constexpr double kBias[5] = {0.07, 0.15, -0.1, 0.12, -0.06};

TEST(AmpStageCurve, PureTanhAtMidShape) {
    AmpStageCurveSet s;
    AmpStageCurve(s, 0.5f);
    EXPECT_EQ(s.algebraicWeight, 0.0f);
    EXPECT_EQ(s.tanhWeight, 1.0f);
    EXPECT_EQ(s.polyWeight, 0.0f);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(s.bias[i], static_cast<float>(kBias[i]));
        EXPECT_NEAR(s.biasValue[i], std::tanh(kBias[i]), 1e-6);
        EXPECT_NEAR(s.slopeGain[i], 1.0 / (1.0 - std::tanh(kBias[i]) * std::tanh(kBias[i])), 1e-5);
    }
}

TEST(AmpStageCurve, PurePolynomialAtFullShape) {
    AmpStageCurveSet s;
    AmpStageCurve(s, 1.0f);
    EXPECT_EQ(s.polyWeight, 1.0f);
    EXPECT_EQ(s.tanhWeight, 0.0f);
    // Each bias is a fifth of its kBias value, since m = −0.5 gives a scale of 1 − 0.5 · (2.2 −
    // 0.6) = 0.2.
    const double expectedBias[5] = {0.014, 0.03, -0.02, 0.024, -0.012};
    for (int i = 0; i < 5; ++i) {
        const double u = expectedBias[i];
        EXPECT_NEAR(s.bias[i], u, 1e-7);
        EXPECT_NEAR(s.biasValue[i], u * (1 - 0.18962963 * u * u + 0.016181728 * u * u * u * u), 1e-7);
        // The denominator is the derivative of the polynomial above: 3 · 0.18962963 and 5 ·
        // 0.016181728.
        EXPECT_NEAR(s.slopeGain[i], 1.0 / (1 - 0.56888889 * u * u + 0.08090864 * u * u * u * u), 1e-6);
    }
}

TEST(AmpStageCurve, PureAlgebraicAtZeroShapeWithDriveScale) {
    AmpStageCurveSet s;
    AmpStageCurve(s, 0.0f);
    EXPECT_EQ(s.algebraicWeight, 1.0f);
    for (int i = 0; i < 5; ++i) {
        const double u = kBias[i] * 2.4;
        const double q = std::sqrt(u * u + 0.09);
        EXPECT_NEAR(s.bias[i], u, 1e-6);
        EXPECT_NEAR(s.biasValue[i], u / (q + 0.7), 1e-6);
        // Slope by central difference of the curve itself, an independent check of A'(u).
        const double h = 1e-5;
        auto curve = [](double v) { return v / (std::sqrt(v * v + 0.09) + 0.7); };
        const double slope = (curve(u + h) - curve(u - h)) / (2 * h);
        // The slope's floor of 0.1 limits the gain to 10.
        EXPECT_NEAR(s.slopeGain[i], 1.0 / std::max(slope, 0.1), 1e-3);
    }
}

TEST(AmpStageCurve, WeightsBlendAndSlopeGainStaysBetweenOneAndTen) {
    for (int k = 0; k <= 100; ++k) {
        const float c = k / 100.0f;
        AmpStageCurveSet s;
        {
            // The guard covers the curve call alone, so allocations by the test's own checks don't
            // count.
            test::AllocationGuard guard;
            AmpStageCurve(s, c);
        }
        EXPECT_NEAR(s.algebraicWeight + s.tanhWeight + s.polyWeight, 1.0f, 1e-6f) << c;
        const double m = 0.5 - c;
        const double drive = 1 + m * (2.2 + 1.2 * m);
        for (int i = 0; i < 5; ++i) {
            EXPECT_NEAR(s.bias[i], kBias[i] * drive, 1e-6) << c;
            EXPECT_GE(s.slopeGain[i], 1.0f) << c;
            EXPECT_LE(s.slopeGain[i], 10.0f) << c;
        }
    }
    AmpStageCurveSet quarter;
    AmpStageCurve(quarter, 0.25f);
    // Halfway between the algebraic and tanh points, each has half the weight.
    EXPECT_FLOAT_EQ(quarter.algebraicWeight, 0.5f);
    EXPECT_FLOAT_EQ(quarter.tanhWeight, 0.5f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
