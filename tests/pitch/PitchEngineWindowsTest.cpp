#include "effects/fx/pitch/PitchEngineWindows.h"
#include "effects/fx/pitch/PitchEngineStft.h"
#include "effects/fx/pitch/PitchShifterEngine.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

std::vector<float> Kaiser(std::size_t length, double beta, double warp) {
    std::vector<float> w(length);
    FillKaiserWindow(w.data(), length, beta, 1.0 / BesselI0Series(beta * beta), warp);
    return w;
}

std::vector<float> Gaussian(std::size_t length, double c, double warp) {
    std::vector<float> w(length);
    FillConfinedGaussianWindow(w.data(), length, c, warp);
    return w;
}

// The approximate confined Gaussian as usually published: G(x) = exp(−((x − centre)/(2·L·σ))²)
// and w(x) = G(x) − G(edge)·(G(x + L) + G(x − L)) / (G(edge + L) + G(edge − L)) with the
// edge half a sample before the first one, unnormalised.
double PublishedConfinedGaussian(double x, double centre, double l, double sigma) {
    const auto g = [&](double t) {
        const double u = (t - centre) / (2.0 * l * sigma);
        return std::exp(-u * u);
    };
    const double edge = centre - l / 2.0;
    return g(x) - g(edge) * (g(x + l) + g(x - l)) / (g(edge + l) + g(edge - l));
}

struct GaussianCase {
    const char* name;
    std::size_t length;
    double sigma;
};

class ConfinedGaussianWindow : public ::testing::TestWithParam<GaussianCase> {};

// Odd lengths centre a sample on the peak; even ones sit one sample later and end on the
// zero, so both match the published form once its peak is scaled to 1.
TEST_P(ConfinedGaussianWindow, MatchesThePublishedFormScaledToAPeakOfOne) {
    const GaussianCase k = GetParam();
    const auto w = Gaussian(k.length, 1.0 / (16.0 * k.sigma * k.sigma), 0.0);
    const double l = static_cast<double>(k.length);
    const double centre = (k.length % 2 == 1) ? (l - 1.0) / 2.0 : l / 2.0 - 1.0;
    const double peak = PublishedConfinedGaussian(centre, centre, l, k.sigma);
    for (std::size_t i = 0; i < k.length; ++i)
        EXPECT_NEAR(w[i], PublishedConfinedGaussian(static_cast<double>(i), centre, l, k.sigma) / peak, 2e-7) << i;
    EXPECT_FLOAT_EQ(*std::max_element(w.begin(), w.end()), 1.0f);
    EXPECT_FLOAT_EQ(w[static_cast<std::size_t>(centre)], 1.0f);
    if (k.length % 2 == 0) {
        EXPECT_NEAR(w.back(), 0.0f, 1e-7);
    }
    // Symmetric about the peak sample.
    const std::size_t c = static_cast<std::size_t>(centre);
    for (std::size_t d = 1; d <= c; ++d) EXPECT_FLOAT_EQ(w[c - d], w[c + d]) << d;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConfinedGaussianWindow,
                         ::testing::Values(GaussianCase{"Odd101Narrow", 101, 0.1}, GaussianCase{"Even400Engine", 400, 0.15},
                                           GaussianCase{"Even3840Wide", 3840, 0.3}, GaussianCase{"Odd9", 9, 0.2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The defining property: for a narrow width σ the window's RMS duration (|w|² as the
// density, in units of the length) is σ, since the two correcting copies are negligible.
TEST(ConfinedGaussianWindow, RmsDurationIsTheWidthForNarrowShapes) {
    for (const double sigma : {0.08, 0.1, 0.12}) {
        const std::size_t n = 4001;
        const auto w = Gaussian(n, 1.0 / (16.0 * sigma * sigma), 0.0);
        double m2 = 0.0, m0 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = (static_cast<double>(i) - 2000.0) / static_cast<double>(n);
            m2 += t * t * double(w[i]) * w[i];
            m0 += double(w[i]) * w[i];
        }
        EXPECT_NEAR(std::sqrt(m2 / m0), sigma, 0.01 * sigma) << sigma;
    }
}

struct KaiserCase {
    const char* name;
    std::size_t length;
    double beta;
};

class KaiserWindowShape : public ::testing::TestWithParam<KaiserCase> {};

// Against the library Bessel function; the series stops at terms of 1e-4, which bounds
// the difference.
TEST_P(KaiserWindowShape, FollowsTheBesselFormAndIsSymmetric) {
    const KaiserCase k = GetParam();
    const auto w = Kaiser(k.length, k.beta, 0.0);
    const double l = static_cast<double>(k.length);
    const double o = (k.length % 2 == 1) ? 1.0 : 0.0;
    for (std::size_t i = 0; i < k.length; ++i) {
        const double p = (2.0 * static_cast<double>(i) + o) / l - 1.0;
        const double expected = std::cyl_bessel_i(0.0, k.beta * std::sqrt(1.0 - p * p)) / std::cyl_bessel_i(0.0, k.beta);
        EXPECT_NEAR(w[i], expected, 5e-4) << i;
    }
    // Odd lengths mirror about the middle sample, even ones about sample L/2 (sample 0 is
    // the lone edge).
    for (std::size_t i = 0; i < k.length; ++i) {
        const std::size_t j = (k.length % 2 == 1) ? k.length - 1 - i : (k.length - i) % k.length;
        if (i != j && j != 0) {
            EXPECT_FLOAT_EQ(w[i], w[j]) << i;
        }
    }
    EXPECT_FLOAT_EQ(*std::max_element(w.begin(), w.end()), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KaiserWindowShape,
                         ::testing::Values(KaiserCase{"Flat", 16, 0.0}, KaiserCase{"Odd33", 33, 4.0},
                                           KaiserCase{"Engine3840", 3840, 10.9}, KaiserCase{"Even64Steep", 64, 20.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KaiserWindowShape, ZeroShapeIsAllOnes) {
    for (const std::size_t n : {1u, 2u, 7u, 16u})
        for (const float v : Kaiser(n, 0.0, 0.0)) EXPECT_EQ(v, 1.0f);
}

// A warp w moves the peak from position p = 1 to p = 1 − w and keeps it at 1; an end
// sample keeps its unwarped value v scaled by √((w + 1) / (w·(2v − 1) + 1)).
struct WarpCase {
    const char* name;
    double warp;
};
class WindowWarp : public ::testing::TestWithParam<WarpCase> {};

TEST_P(WindowWarp, MovesThePeakAndKeepsTheEnds) {
    const double w = GetParam().warp;
    const std::size_t n = 40;
    const double beta = 6.0;
    const double i0 = BesselI0Series(beta * beta);
    const auto kaiser = Kaiser(n, beta, w);
    // Kaiser, even length: p = 2i / L, so the peak sits at i = L(1 − w)/2.
    const auto kPeak = static_cast<std::size_t>(std::lround(20.0 * (1.0 - w)));
    EXPECT_FLOAT_EQ(kaiser[kPeak], 1.0f);
    EXPECT_EQ(std::max_element(kaiser.begin(), kaiser.end()) - kaiser.begin(), static_cast<std::ptrdiff_t>(kPeak));
    const double edge = 1.0 / i0;
    EXPECT_FLOAT_EQ(kaiser[0], static_cast<float>(edge * std::sqrt((w + 1.0) / (w * (2.0 * edge - 1.0) + 1.0))));

    // Confined Gaussian, even length: p = (2i + 2) / L; it still ends on its zero.
    const auto gauss = Gaussian(n, 2.5, w);
    const auto gPeak = kPeak - 1;
    EXPECT_FLOAT_EQ(gauss[gPeak], 1.0f);
    EXPECT_EQ(std::max_element(gauss.begin(), gauss.end()) - gauss.begin(), static_cast<std::ptrdiff_t>(gPeak));
    EXPECT_NEAR(gauss.back(), 0.0f, 1e-7);

    // Both stay single-humped: rising to the moved peak, falling after it.
    for (const auto* v : {&kaiser, &gauss}) {
        const auto peak = static_cast<std::size_t>(std::max_element(v->begin(), v->end()) - v->begin());
        for (std::size_t i = 1; i < n; ++i) {
            if (i <= peak) {
                EXPECT_GE((*v)[i], (*v)[i - 1]) << i;
            } else {
                EXPECT_LE((*v)[i], (*v)[i - 1]) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Warps, WindowWarp,
                         ::testing::Values(WarpCase{"Early", 0.5}, WarpCase{"SlightlyEarly", 0.1}, WarpCase{"Late", -0.4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each hop phase of a power-normalised window has squares summing to 1.
void ExpectPowerNormalised(const std::vector<float>& w, std::size_t interval) {
    for (std::size_t i = 0; i < interval; ++i) {
        double sum = 0.0;
        for (std::size_t j = i; j < w.size(); j += interval) sum += double(w[j]) * w[j];
        EXPECT_NEAR(sum, 1.0, 1e-5) << i;
    }
}

// The transform comes up with the confined Gaussian for its interval and takes the Kaiser
// window on request; Keep changes only the interval.
TEST(PitchEngineStftWindow, ConfigureUsesTheConfinedGaussianAndKaiserReplacesIt) {
    PitchEngineStft stft;
    stft.Configure(1, 400, 101, 100);
    const std::vector<float> gaussian = stft.Window();
    const double sigma = 0.3 / std::sqrt(4.0);
    const auto raw = Gaussian(400, 0.0625 / (sigma * sigma), 0.0);
    ExpectPowerNormalised(gaussian, 100);
    EXPECT_EQ(gaussian.back(), 0.0f);
    for (std::size_t i = 0; i + 100 < 399; ++i)
        EXPECT_NEAR(gaussian[i] / raw[i], gaussian[i + 100] / raw[i + 100], 1e-5) << i;
    EXPECT_EQ(stft.SynthesisPeak(), 199u);

    stft.SetInterval(100, PitchEngineStft::WindowKind::Kaiser);
    const std::vector<float> kaiser = stft.Window();
    ExpectPowerNormalised(kaiser, 100);
    EXPECT_GT(kaiser.back(), 0.0f);
    const auto plain = PitchEngineStft::KaiserWindow(400, std::numbers::pi * std::sqrt(std::pow(4.0 + 8.0 / 49.0, 2) * 0.25 - 1.0));
    for (std::size_t i = 1; i + 100 < 400; ++i)
        EXPECT_NEAR(kaiser[i] / plain[i], kaiser[i + 100] / plain[i + 100], 1e-5) << i;
    EXPECT_EQ(stft.SynthesisPeak(), 200u);

    stft.SetInterval(80, PitchEngineStft::WindowKind::Keep);
    EXPECT_EQ(stft.Interval(), 80u);
    EXPECT_EQ(stft.Window(), kaiser);
}

// The engine replaces the transform's default window by the Kaiser window for its hop.
TEST(PitchEngineStftWindow, EngineRunsOnTheKaiserWindowForItsInterval) {
    PitchShifterEngine engine;
    engine.Configure(2, 3840, 960, false);
    PitchEngineStft reference;
    reference.Configure(2, 3840, 961, 0);
    const std::vector<float> gaussian = reference.Window();
    reference.SetInterval(960, PitchEngineStft::WindowKind::Kaiser);
    EXPECT_EQ(engine.Transform().Window(), reference.Window());
    EXPECT_NE(engine.Transform().Window(), gaussian);
    EXPECT_EQ(engine.Transform().Interval(), 960u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
