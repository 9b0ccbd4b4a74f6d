#include "engine/loudness/KWeightingFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kPi = 3.14159265358979323846;

TEST(KWeightingFilter, MatchesPublishedCoefficientsAt48k) {
    // ITU-R BS.1770, tables 1 and 2 (48 kHz).
    KWeightingFilter f;
    DesignKWeighting(f, 48000.0);
    EXPECT_NEAR(f.b0, 1.53512485958697, 1e-9);
    EXPECT_NEAR(f.b1, -2.69169618940638, 1e-9);
    EXPECT_NEAR(f.b2, 1.19839281085285, 1e-9);
    EXPECT_NEAR(f.a1, -1.69065929318241, 1e-9);
    EXPECT_NEAR(f.a2, 0.73248077421585, 1e-9);
    EXPECT_EQ(f.hb0, 1.0);
    EXPECT_EQ(f.hb1, -2.0);
    EXPECT_EQ(f.hb2, 1.0);
    EXPECT_NEAR(f.ha1, -1.99004745483398, 1e-9);
    EXPECT_NEAR(f.ha2, 0.99007225036621, 1e-9);
}

// The same filter written with the rounded constants (shelf gain Vh, 1/Q, Vb/Q and
// pi * f0 given directly) instead of gain in dB, Q and the Vb exponent.
KWeightingFilter ConstantForm(double rate) {
    KWeightingFilter f;
    const double k = std::tan(5284.078578647624 / rate);
    const double a0 = 1.0 + 1.4140766640886218 * k + k * k;
    f.b0 = (1.5848647011302448 + 1.7799278940418206 * k + k * k) / a0;
    f.b1 = 2.0 * (k * k - 1.5848647011302448) / a0;
    f.b2 = (1.5848647011302448 - 1.7799278940418206 * k + k * k) / a0;
    f.a1 = 2.0 * (k * k - 1.0) / a0;
    f.a2 = (1.0 - 1.4140766640886218 * k + k * k) / a0;
    const double kh = std::tan(119.80611514566837 / rate);
    const double ha0 = 1.0 + 1.998692705766438 * kh + kh * kh;
    f.hb0 = 1.0;
    f.hb1 = -2.0;
    f.hb2 = 1.0;
    f.ha1 = 2.0 * (kh * kh - 1.0) / ha0;
    f.ha2 = (1.0 - 1.998692705766438 * kh + kh * kh) / ha0;
    return f;
}

class KWeightingRate : public ::testing::TestWithParam<double> {};

TEST_P(KWeightingRate, DerivedAndConstantFormsAgree) {
    const double rate = GetParam();
    KWeightingFilter f;
    DesignKWeighting(f, rate);
    const KWeightingFilter g = ConstantForm(rate);
    // The two forms differ only in the last digits of their constants (about 1e-12).
    EXPECT_NEAR(f.b0, g.b0, 1e-10);
    EXPECT_NEAR(f.b1, g.b1, 1e-10);
    EXPECT_NEAR(f.b2, g.b2, 1e-10);
    EXPECT_NEAR(f.a1, g.a1, 1e-10);
    EXPECT_NEAR(f.a2, g.a2, 1e-10);
    EXPECT_NEAR(f.ha1, g.ha1, 1e-10);
    EXPECT_NEAR(f.ha2, g.ha2, 1e-10);
}

double ResponseDb(const KWeightingFilter& f, double hz, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * hz / rate);
    const std::complex<double> z2 = z1 * z1;
    const auto shelf = (f.b0 + f.b1 * z1 + f.b2 * z2) / (1.0 + f.a1 * z1 + f.a2 * z2);
    const auto hp = (f.hb0 + f.hb1 * z1 + f.hb2 * z2) / (1.0 + f.ha1 * z1 + f.ha2 * z2);
    return 20.0 * std::log10(std::abs(shelf * hp));
}

TEST_P(KWeightingRate, ResponseMatchesThe48kFilterBelowTenKilohertz) {
    const double rate = GetParam();
    KWeightingFilter f;
    DesignKWeighting(f, rate);
    KWeightingFilter reference;
    DesignKWeighting(reference, 48000.0);
    // Pre-warped bilinear designs agree closely well below Nyquist of the lowest rate.
    for (double hz : {20.0, 38.0, 100.0, 500.0, 997.0, 1682.0, 4000.0, 10000.0}) {
        EXPECT_NEAR(ResponseDb(f, hz, rate), ResponseDb(reference, hz, 48000.0), 0.05) << hz << " Hz";
    }
    // The -0.691 dB offset of the loudness formula cancels the weighting gain at 1 kHz
    // (0.691 dB at 48 kHz; the bilinear warping moves it by about 0.02 dB at 96 kHz).
    EXPECT_NEAR(ResponseDb(f, 997.0, rate), 0.691, 0.02);
    // High shelf: about +4 dB at high frequencies.
    EXPECT_NEAR(ResponseDb(f, 10000.0, rate), 4.04, 0.05);
}

TEST_P(KWeightingRate, ProcessRunsTheTransferFunction) {
    const double rate = GetParam();
    KWeightingFilter f;
    DesignKWeighting(f, rate);
    for (double hz : {50.0, 997.0, 8000.0}) {
        f.ClearState();
        const int settle = static_cast<int>(rate);  // 1 s lets the 38 Hz poles die out
        const int measure = static_cast<int>(rate); // whole number of cycles for these tones
        double in2 = 0.0;
        double out2 = 0.0;
        for (int i = 0; i < settle + measure; ++i) {
            const double x = std::sin(2.0 * kPi * hz * i / rate);
            const double y = f.Process(x);
            if (i >= settle) {
                in2 += x * x;
                out2 += y * y;
            }
        }
        EXPECT_NEAR(10.0 * std::log10(out2 / in2), ResponseDb(f, hz, rate), 0.01) << hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, KWeightingRate, ::testing::Values(44100.0, 48000.0, 96000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

TEST(KWeightingFilter, DesignClearsStateAndUnusableRatesMean48k) {
    KWeightingFilter reference;
    DesignKWeighting(reference, 48000.0);
    for (double bad : {0.0, -44100.0, std::nan(""), static_cast<double>(INFINITY)}) {
        KWeightingFilter f;
        f.s1 = f.s2 = f.s3 = f.s4 = 3.0;
        DesignKWeighting(f, bad);
        EXPECT_EQ(f.b0, reference.b0) << bad;
        EXPECT_EQ(f.ha2, reference.ha2) << bad;
        EXPECT_EQ(f.s1 + f.s2 + f.s3 + f.s4, 0.0) << bad;
    }
}

TEST(KWeightingFilter, UndesignedFilterIsIdentity) {
    KWeightingFilter f;
    for (double x : {1.0, -0.5, 0.25, 0.0}) {
        EXPECT_EQ(f.Process(x), x);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
