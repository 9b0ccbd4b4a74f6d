/*
 * Checks the band-pass, low-pass and high-pass designers from three sides: coefficients worked out
 * by hand, the fallback coefficients for a rate of zero or below, and the decibel response of a
 * small table of filters. The response checks go through MagnitudeDb, so they pin what a filter
 * does to a tone. The last test looks only at where the poles lie.
 */
#include "engine/dsp/BandPassDesign.h"
#include "engine/dsp/PassFilterDesign.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/dsp/FilterTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::MagnitudeDb;

TEST(DesignBandPass, QuarterRateWithUnitQHasTheHandComputedCoefficients) {
    // w = π/2: α = 1/2, a0 = 3/2.
    const BandPassFloat f = DesignBandPass(48000.0, 12000.0, 1.0);
    // b0 is α/a0 = (1/2)/(3/2) = 1/3, and a2 is (1 - α)/a0, which is 1/3 as well.
    EXPECT_FLOAT_EQ(f.b0, 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(f.b2, -1.0f / 3.0f);
    // The computed cosine of π/2 is a tiny number and not exactly 0, so a1 needs a tolerance while
    // b1 does not.
    EXPECT_NEAR(f.a1, 0.0f, 1e-7f);
    EXPECT_FLOAT_EQ(f.a2, 1.0f / 3.0f);
    const BiquadCoefficients d = DesignBandPassBiquad(48000.0, 12000.0, 1.0);
    EXPECT_DOUBLE_EQ(d.b0, 1.0 / 3.0);
    EXPECT_EQ(d.b1, 0.0);
    EXPECT_NEAR(d.a1, 0.0, 1e-16);
}

TEST(DesignBandPass, NoRateGivesTheDocumentedFallbacks) {
    const BandPassFloat f = DesignBandPass(0.0, 1000.0, 1.0);
    EXPECT_EQ(f.b0, 1.0f);
    EXPECT_EQ(f.b2, -1.0f);
    EXPECT_EQ(f.a1, 0.0f);
    EXPECT_EQ(f.a2, 0.0f);
    const BiquadCoefficients d = DesignBandPassBiquad(-1.0, 1000.0, 1.0);
    EXPECT_EQ(d.b0, 1.0);
    EXPECT_EQ(d.b1 + d.b2 + d.a1 + d.a2, 0.0);
}

struct PassCase {
    const char* name;
    double fs, f, q;
};

class PassFilters : public ::testing::TestWithParam<PassCase> {};

TEST_P(PassFilters, ResponsesHaveTheirCookbookShape) {
    const PassCase& c = GetParam();
    const BiquadCoefficients bp = DesignBandPassBiquad(c.fs, c.f, c.q);
    EXPECT_NEAR(MagnitudeDb(bp, c.f, c.fs), 0.0, 1e-9);
    EXPECT_LT(MagnitudeDb(bp, c.f / 8.0, c.fs), -6.0);
    const BiquadCoefficients lp = DesignLowPassSection(c.f, c.q, c.fs);
    const BiquadCoefficients hp = DesignHighPassSection(c.f, c.q, c.fs);
    // 0.001 Hz stands in for DC. The high-pass is probed just short of Nyquist, with a wider
    // tolerance.
    EXPECT_NEAR(MagnitudeDb(lp, 1e-3, c.fs), 0.0, 1e-6);
    EXPECT_NEAR(MagnitudeDb(hp, 0.499 * c.fs, c.fs), 0.0, 0.05);
    // At the corner both have the gain Q (their resonance).
    EXPECT_NEAR(MagnitudeDb(lp, c.f, c.fs), 20.0 * std::log10(c.q), 1e-9);
    EXPECT_NEAR(MagnitudeDb(hp, c.f, c.fs), 20.0 * std::log10(c.q), 1e-9);
    EXPECT_LT(MagnitudeDb(lp, 0.45 * c.fs, c.fs), MagnitudeDb(lp, c.f / 4.0, c.fs) - 12.0);
}

INSTANTIATE_TEST_SUITE_P(Cookbook, PassFilters,
                         ::testing::Values(PassCase{"rumble_filter", 48000.0, 25.0, 0.7071067811865475},
                                           PassCase{"tone_lowpass", 44100.0, 3000.0, 0.6},
                                           PassCase{"high_q", 96000.0, 1000.0, 4.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesignBandPass, CentresAboveNyquistStayStable) {
    // 6.2 kHz asked at 8 kHz: without the limit α < 0 and the poles leave the unit circle.
    const BandPassFloat f = DesignBandPass(8000.0, 6200.0, 0.8);
    // For z² + a1·z + a2 both roots lie inside the unit circle exactly when |a2| < 1 and |a1| < 1
    // + a2, so these two lines together prove stability.
    EXPECT_LT(std::fabs(f.a2), 1.0f);
    EXPECT_LT(std::fabs(f.a1), 1.0f + f.a2);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
