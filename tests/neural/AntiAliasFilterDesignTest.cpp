// Filter recipes checked against references computed here from textbook formulas:
// the library's Bessel function, windowed sincs, Butterworth and Chebyshev type I
// magnitude and pole formulas mapped through the bilinear transform.

#include "effects/neural/AntiAliasFilterDesign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kPi = std::numbers::pi;
using Complex = std::complex<double>;

// Evaluates the filter's Fourier sum at one frequency, with f in cycles per sample, so 0.5 is the
// highest meaningful value. At f = 0 it is the absolute sum of the taps: {0.25, 0.75} gives 1
// there and 0.5 at f = 0.5.
double FirMagnitude(const std::vector<double>& taps, double f) {
    Complex sum = 0.0;
    for (size_t n = 0; n < taps.size(); ++n)
        sum += taps[n] * std::polar(1.0, -2.0 * kPi * f * static_cast<double>(n));
    return std::abs(sum);
}

// Multiplies the section responses at one point of the unit circle. It assumes a leading
// denominator coefficient of 1 and feedback terms stored with a plus sign, so a design that stored
// them negated would fail here.
double CascadeMagnitude(const std::vector<BiquadSection>& sections, double f) {
    const Complex z1 = std::polar(1.0, -2.0 * kPi * f);
    const Complex z2 = z1 * z1;
    Complex h = 1.0;
    for (const auto& s : sections)
        h *= (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
    return std::abs(h);
}

// A magnitude of zero gives minus infinity, which still passes the "less than" stopband checks.
double Db(double v) { return 20.0 * std::log10(v); }

TEST(BesselI0, MatchesStandardLibraryAcrossRange) {
    for (double x : {0.0, 0.5, 1.0, 3.0, 6.0, 8.6, 12.0, 20.0}) {
        const double expected = std::cyl_bessel_i(0.0, x);
        // The tolerance is relative, because the function grows roughly exponentially and a fixed
        // one would be meaningless at x = 20.
        EXPECT_NEAR(BesselI0(x), expected, expected * 1e-10) << "x=" << x;
    }
    EXPECT_DOUBLE_EQ(BesselI0(0.0), 1.0);
    EXPECT_NEAR(BesselI0(6.0), 67.234406976, 1e-6);
}

TEST(BesselI0, StopsAtTermLimitForLargeArguments) {
    // At x = 30 the series has not converged after 31 terms: the sum is the partial sum.
    const double q = 30.0 * 30.0 / 4.0;
    double term = 1.0, sum = 1.0;
    // Each term is the one before times 225 / k^2, so terms grow until k = 15 and shrink after it.
    // At k = 31 the factor is still about 0.23, which leaves a visible tail. Adding in this order
    // also keeps the rounding comparable with the tested function.
    for (int k = 1; k <= 31; ++k) {
        term = term * q / (double(k) * k);
        sum += term;
    }
    EXPECT_DOUBLE_EQ(BesselI0(30.0), sum);
    // The series has positive terms alone, so cutting it short must land below the true value.
    EXPECT_LT(BesselI0(30.0), std::cyl_bessel_i(0.0, 30.0));
}

TEST(KaiserLowpass, EqualsWindowedSincFromItsFormula) {
    struct Case {
        int taps;
        double cutoff;
        double beta;
    };
    // The cases cover odd and even lengths and a beta above the limit. With 64 taps the centre
    // lies at 31.5, between two taps, so the m == 0 branch is not reached.
    for (const Case c : {Case{129, 0.25, 6.0}, Case{1025, 0.2497, 6.0}, Case{64, 0.1, 8.0}, Case{129, 0.2, 45.0}}) {
        const std::vector<double> taps = DesignKaiserLowpass(c.taps, c.cutoff, c.beta);
        ASSERT_EQ(static_cast<int>(taps.size()), c.taps);
        // The design treats a beta above 30 as 30, so the case with 45 must equal a window made
        // with 30.
        const double beta = std::min(c.beta, 30.0);
        std::vector<double> ref(c.taps);
        for (int i = 0; i < c.taps; ++i) {
            const double m = i - (c.taps - 1) / 2.0;
            // At the centre the quotient would be 0 / 0, so its limit, twice the cutoff, is used.
            const double sinc = m == 0.0 ? 2.0 * c.cutoff : std::sin(2.0 * kPi * c.cutoff * m) / (kPi * m);
            // Runs from -1 at the first tap to 1 at the last, so the root below stays real. At
            // both ends the window is 1 / I0(beta), about 0.015 for beta 6.
            const double r = 2.0 * i / (c.taps - 1.0) - 1.0;
            ref[i] = sinc * std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - r * r)) / std::cyl_bessel_i(0.0, beta);
        }
        // Dividing by the sum gives unit gain at zero frequency, which the truncated and windowed
        // sinc does not have by itself.
        const double sum = std::accumulate(ref.begin(), ref.end(), 0.0);
        for (int i = 0; i < c.taps; ++i)
            ASSERT_NEAR(taps[i], ref[i] / sum, 1e-9) << "taps=" << c.taps << " i=" << i;
        EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-12);
        // Mirror symmetry gives the filter its linear phase, so the tolerance leaves room for
        // rounding alone.
        for (int i = 0; i < c.taps; ++i)
            ASSERT_NEAR(taps[i], taps[c.taps - 1 - i], 1e-15);
    }
}

TEST(KaiserLowpass, PassesBandAndRejectsStopband) {
    const std::vector<double> taps = DesignKaiserLowpass(129, 0.25, 6.0);
    EXPECT_NEAR(FirMagnitude(taps, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(Db(FirMagnitude(taps, 0.22)), 0.0, 0.01);
    EXPECT_NEAR(FirMagnitude(taps, 0.25), 0.5, 0.01);  // windowed sinc is -6 dB at its cutoff
    // -60 dB is a magnitude of 0.001. The gap between 0.22 and 0.28 is the transition band, where
    // just the cutoff itself is checked.
    for (double f = 0.28; f <= 0.5; f += 0.005)
        EXPECT_LT(Db(FirMagnitude(taps, f)), -60.0) << f;
}

TEST(KaiserHalfBand, HasExactZerosAndOddLength) {
    const std::vector<double> taps = DesignKaiserHalfBand(33, 6.0);
    ASSERT_EQ(taps.size(), 33u);
    // An even length is raised to the next odd one, so that a centre tap exists.
    EXPECT_EQ(DesignKaiserHalfBand(32, 6.0).size(), 33u);
    const int centre = 16;
    for (int j = 0; j < 33; ++j) {
        if (j != centre) {
            EXPECT_LT(std::abs(taps[j]), taps[centre]);
        }
        // At a cutoff of 0.25 the sinc vanishes at even distances from the centre. The comparison
        // is exact on purpose: sin(pi) evaluated in doubles leaves about 1e-16, not 0. Comparing
        // the remainder with 0 also works for negative distances, where an odd one gives -1.
        if (j != centre && (j - centre) % 2 == 0)
            EXPECT_EQ(taps[j], 0.0) << j;
        else
            EXPECT_NE(taps[j], 0.0) << j;
    }
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-12);
    // A half-band filter is -6 dB at a quarter of the rate and symmetric around it.
    EXPECT_NEAR(FirMagnitude(taps, 0.25), 0.5, 1e-3);
    EXPECT_NEAR(FirMagnitude(taps, 0.1) + FirMagnitude(taps, 0.4), 1.0, 1e-3);
}

TEST(BlackmanLowpass, EqualsWindowedSincFromItsFormula) {
    const double fc = 0.436406;
    const std::vector<double> taps = DesignBlackmanLowpass(fc);
    ASSERT_EQ(taps.size(), 255u);
    std::vector<double> ref(255);
    for (int n = 0; n < 255; ++n) {
        const double m = n - 127;
        const double sinc = m == 0 ? 2.0 * fc : std::sin(2.0 * kPi * fc * m) / (kPi * m);
        // The window is 0.42 - 0.5 + 0.08 = 0 at both ends and 0.42 + 0.5 + 0.08 = 1 at n = 127,
        // so the outermost taps contribute nothing.
        ref[n] = sinc * (0.42 - 0.5 * std::cos(2.0 * kPi * n / 254.0) + 0.08 * std::cos(4.0 * kPi * n / 254.0));
    }
    const double sum = std::accumulate(ref.begin(), ref.end(), 0.0);
    for (int n = 0; n < 255; ++n)
        ASSERT_NEAR(taps[n], ref[n] / sum, 1e-12);
    EXPECT_NEAR(Db(FirMagnitude(taps, 0.40)), 0.0, 0.05);
    EXPECT_NEAR(FirMagnitude(taps, fc), 0.5, 0.02);
    EXPECT_LT(Db(FirMagnitude(taps, 0.47)), -70.0);
}

TEST(ButterworthLowpass, MatchesBilinearButterworthMagnitude) {
    for (int order : {2, 8, 16, 40, 64}) {
        for (double fc : {0.05, 0.2259, 0.239583}) {
            const auto sections = DesignButterworthLowpass(fc, order);
            // Each second-order section holds one pair of poles, so order 64 needs 32 sections.
            ASSERT_EQ(static_cast<int>(sections.size()), order / 2);
            for (double f : {0.0, 0.5 * fc, 0.9 * fc, fc, 1.1 * fc, 1.5 * fc, 0.45}) {
                // |H|^2 = 1 / (1 + (tan(pi f) / tan(pi fc))^(2N)) after pre-warping.
                const double ratio = std::tan(kPi * f) / std::tan(kPi * fc);
                const double expected = 1.0 / std::sqrt(1.0 + std::pow(ratio, 2.0 * order));
                const double got = CascadeMagnitude(sections, f);
                // Far down the slope a decibel comparison would measure rounding instead of the
                // design. Order 64 with fc 0.05 at f = 0.075 expects about 3e-12, so an upper
                // bound is enough there.
                if (expected > 1e-6)
                    EXPECT_NEAR(Db(got), Db(expected), 1e-6) << "order " << order << " fc " << fc << " f " << f;
                else
                    EXPECT_LT(got, 1e-5);
            }
            // At the cutoff the ratio is 1 whatever the order, so the magnitude is 1 / sqrt(2), or
            // -3.0103 dB.
            EXPECT_NEAR(Db(CascadeMagnitude(sections, fc)), -3.0103, 1e-3);
        }
    }
}

TEST(ButterworthLowpass, ClampsCutoff) {
    struct Case {
        double given;
        double used;
    };
    // Cutoffs are held between 0.001 and 0.49. The bilinear mapping uses tan(pi fc), which is 0 at
    // 0 and unbounded at 0.5, so the limits keep it positive and finite.
    for (const Case c : {Case{0.0, 0.001}, Case{-1.0, 0.001}, Case{0.7, 0.49}, Case{0.49, 0.49}}) {
        const auto got = DesignButterworthLowpass(c.given, 4);
        const auto want = DesignButterworthLowpass(c.used, 4);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].b0, want[i].b0);
            EXPECT_DOUBLE_EQ(got[i].a1, want[i].a1);
            EXPECT_DOUBLE_EQ(got[i].a2, want[i].a2);
        }
    }
}

// Roots of z^2 + a1 z + a2, mapped to the analogue plane with s = 2 (z - 1) / (z + 1).
std::vector<Complex> AnaloguePoles(const BiquadSection& s) {
    // The complex type lets a negative discriminant yield a conjugate pair instead of NaN. For a1
    // = 0 and a2 = 0.25 the roots are +-0.5j, which map to -1.2 +- 1.6j; a root inside the unit
    // circle lands in the left half-plane.
    const Complex disc = std::sqrt(Complex(s.a1 * s.a1 - 4.0 * s.a2, 0.0));
    std::vector<Complex> out;
    for (const Complex z : {(-s.a1 + disc) / 2.0, (-s.a1 - disc) / 2.0})
        out.push_back(2.0 * (z - 1.0) / (z + 1.0));
    return out;
}

TEST(ChebyshevLowpass, PolesMatchClosedFormOfTypeOne) {
    const double fc = 0.408844;
    const auto sections = DesignChebyshevLowpass(fc);
    ASSERT_EQ(sections.size(), 16u);
    const double eps = std::sqrt(std::pow(10.0, 0.1 / 10.0) - 1.0);
    const double mu = std::asinh(1.0 / eps) / 32.0;
    // The factor 2 must match the one in AnaloguePoles, since both sides have to use the same
    // scaling of s.
    const double omegaC = 2.0 * std::tan(kPi * fc);
    for (int i = 0; i < 16; ++i) {
        // Analogue type I poles for a unit cutoff: -sinh(mu) sin(theta_k) +- j cosh(mu) cos(theta_k).
        const double theta = (2.0 * i + 1.0) * kPi / 64.0;
        const Complex want = omegaC * Complex(-std::sinh(mu) * std::sin(theta), std::cosh(mu) * std::cos(theta));
        const auto poles = AnaloguePoles(sections[i]);
        // The closed form gives the pole with positive imaginary part, because theta stays below
        // pi / 2, so the matching one of the pair is picked. Comparing by index also fixes the
        // order of the sections.
        const Complex got = std::imag(poles[0]) >= 0 ? poles[0] : poles[1];
        EXPECT_NEAR(std::abs(got - want), 0.0, 1e-7 * std::abs(want)) << "section " << i;
        EXPECT_NEAR(CascadeMagnitude({sections[i]}, 0.0), 1.0, 1e-12);
    }
}

TEST(ChebyshevLowpass, RipplesWithinPointOneDbAndMatchesTypeOneMagnitude) {
    for (double fc : {0.4, 0.408844, 0.2}) {
        const auto sections = DesignChebyshevLowpass(fc);
        const double eps = std::sqrt(std::pow(10.0, 0.1 / 10.0) - 1.0);
        const double ripple = std::pow(10.0, 0.1 / 20.0);
        EXPECT_NEAR(CascadeMagnitude(sections, 0.0), 1.0, 1e-9);
        for (int k = 0; k <= 400; ++k) {
            const double f = fc * k / 400.0;
            const double got = CascadeMagnitude(sections, f);
            EXPECT_LE(got, ripple * (1.0 + 1e-9)) << f;
            // With an even order, zero frequency sits at the bottom of the ripple. Scaled to 1
            // there, the passband swings between 1 and about 1.0116 and does not dip below 1.
            EXPECT_GE(got, 1.0 - 1e-6) << f;
        }
        for (double f : {0.3 * fc, 0.77 * fc, fc, 1.02 * fc, 1.1 * fc}) {
            const double w = std::tan(kPi * f) / std::tan(kPi * fc);
            // The Chebyshev polynomial of order 32, by cosine up to the cutoff and by hyperbolic
            // cosine beyond it, where acos is undefined. At f = fc it is 1, so the expected gain
            // is 1 again.
            const double t = w <= 1.0 ? std::cos(32.0 * std::acos(w)) : std::cosh(32.0 * std::acosh(w));
            // Even order: the prototype has 1/sqrt(1+eps^2) at DC; the design is scaled to unit DC.
            const double expected = std::sqrt(1.0 + eps * eps) / std::sqrt(1.0 + eps * eps * t * t);
            EXPECT_NEAR(Db(CascadeMagnitude(sections, f)), Db(expected), 1e-4) << "fc " << fc << " f " << f;
        }
        EXPECT_LT(Db(CascadeMagnitude(sections, std::min(0.49, 1.15 * fc))), -80.0);
    }
}

TEST(NormalizeToUnitSum, LeavesNearZeroSumsAlone) {
    // The sum is 1e-21, and dividing by it would blow the taps up to about 1e21, so they must come
    // back untouched.
    std::vector<double> taps = {1.0, -1.0, 1e-21};
    NormalizeToUnitSum(taps);
    EXPECT_EQ(taps[0], 1.0);
    EXPECT_EQ(taps[2], 1e-21);
    std::vector<double> scaled = {1.0, 3.0};
    NormalizeToUnitSum(scaled);
    // The sum of 4 turns 1 into 0.25, and the vector is changed in place.
    EXPECT_DOUBLE_EQ(scaled[0], 0.25);
    const auto f = ToFloatTaps({0.1, 1.0 / 3.0});
    // Exact equality holds because each tap is just rounded to the nearest float, with no
    // rescaling.
    EXPECT_EQ(f[0], 0.1f);
    EXPECT_EQ(f[1], static_cast<float>(1.0 / 3.0));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
