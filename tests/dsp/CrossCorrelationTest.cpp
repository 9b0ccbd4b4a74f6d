/*
 * Checks FftCrossCorrelate and ComputeBlendCorrelation against a plain double-precision sum on
 * seeded noise. DirectCorrelation is the reference for both: one test compares FftCrossCorrelate
 * with it lag by lag, and the last one averages it over channel pairs to check the blend record.
 * Lag k sits at index k + maxLag of a buffer of 2 * maxLag + 1 doubles, and a positive lag means
 * that the first signal is the later one.
 */
#include "engine/dsp/CrossCorrelation.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// The seed fixes the sequence, so a failing lag fails again on the next run; different seeds keep
// two inputs unrelated.
std::vector<float> Noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// sum_n a[n + k] b[n] over the n where both exist, in double.
double DirectCorrelation(const std::vector<float>& a, const std::vector<float>& b, long k) {
    double sum = 0.0;
    for (long n = 0; n < static_cast<long>(b.size()); ++n) {
        // Signed arithmetic lets a negative index be skipped before the cast to size_t: k = -40
        // and n = 10 give i = -30, and the term drops out.
        const long i = n + k;
        if (i >= 0 && i < static_cast<long>(a.size())) {
            sum += static_cast<double>(a[static_cast<std::size_t>(i)]) * b[static_cast<std::size_t>(n)];
        }
    }
    return sum;
}

struct CorrelationCase {
    const char* name;
    std::size_t lengthA;
    std::size_t lengthB;
    std::int32_t maxLag;
    double weight;
};

class FftCrossCorrelation : public ::testing::TestWithParam<CorrelationCase> {};

TEST_P(FftCrossCorrelation, AddsWeightedDirectCorrelationAtEveryLag) {
    const CorrelationCase& c = GetParam();
    const auto a = Noise(c.lengthA, 1);
    const auto b = Noise(c.lengthB, 2);
    // Start from non-zero content: the routine adds, it does not overwrite.
    std::vector<double> out(2 * static_cast<std::size_t>(c.maxLag) + 1);
    // The ramp gives each slot its own start value, so an overwritten slot or a shifted index
    // shows up.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.25 * static_cast<double>(i);
    const auto start = out;
    FftCrossCorrelate(a, b, c.maxLag, c.weight, out);
    // FFT rounding error spreads over all lags in proportion to the signal level, so the tolerance
    // follows the peak, not the lag under test. Starting at 1.0 gives it a floor for weak
    // correlations.
    double peak = 1.0;
    for (long k = -c.maxLag; k <= c.maxLag; ++k) peak = std::max(peak, std::abs(DirectCorrelation(a, b, k)));
    for (long k = -c.maxLag; k <= c.maxLag; ++k) {
        const std::size_t idx = static_cast<std::size_t>(k + c.maxLag);
        const double expected = start[idx] + c.weight * DirectCorrelation(a, b, k);
        EXPECT_NEAR(out[idx], expected, 2e-5 * peak * std::abs(c.weight) + 1e-9) << "lag " << k;
    }
}

// With lengths 20 and 30 only lags -29 to 19 overlap; in the rest of the 161 slots the start value
// must survive. The negative weight is why the tolerance takes abs.
INSTANTIATE_TEST_SUITE_P(Cases, FftCrossCorrelation,
                         ::testing::Values(CorrelationCase{"equalLengths", 300, 300, 40, 1.0},
                                           CorrelationCase{"aLonger", 1000, 120, 60, 0.5},
                                           CorrelationCase{"bLonger", 90, 777, 100, 2.0},
                                           CorrelationCase{"lagBeyondLengths", 20, 30, 80, 1.0},
                                           CorrelationCase{"zeroLag", 64, 64, 0, -1.0},
                                           CorrelationCase{"cabinetSized", 2400, 2000, 481, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FftCrossCorrelation, RejectsBadArgumentsWithoutTouchingOutput) {
    const auto a = Noise(10, 3);
    std::vector<double> out(5, 1.0);
    EXPECT_THROW(FftCrossCorrelate(a, a, -1, 1.0, out), std::invalid_argument);
    // Five slots fit maxLag 2; maxLag 3 would need seven, so this size mismatch must throw before
    // anything is added.
    EXPECT_THROW(FftCrossCorrelate(a, a, 3, 1.0, out), std::invalid_argument);
    for (double v : out) EXPECT_EQ(v, 1.0);
}

TEST(FftCrossCorrelation, PeakSitsAtTheDelayOfB) {
    // a is b delayed by 17 samples: the correlation peaks at lag +17.
    const auto b = Noise(400, 4);
    std::vector<float> a(417, 0.0f);
    std::copy(b.begin(), b.end(), a.begin() + 17);
    std::vector<double> out(61, 0.0);
    FftCrossCorrelate(a, b, 30, 1.0, out);
    // Index 0 is lag -30, so the peak belongs at index 47, and 47 - 30 = 17.
    const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
    EXPECT_EQ(peak - 30, 17);
}

using Impulse = std::pair<std::vector<float>, std::vector<float>>;

TEST(BlendCorrelation, MissingLeftChannelGivesEmptyRecord) {
    const Impulse full{Noise(100, 5), {}};
    const Impulse empty{{}, {}};
    // Both orders run, since an empty first vector on either side must be enough to empty the
    // record.
    for (const auto& [x, y] : {std::pair{full, empty}, std::pair{empty, full}}) {
        const auto r = ComputeBlendCorrelation(x, y, 48000.0);
        EXPECT_EQ(r.energyA, 0.0);
        EXPECT_EQ(r.energyB, 0.0);
        EXPECT_EQ(r.maxLag, 0);
        EXPECT_TRUE(r.correlation.empty());
    }
}

TEST(BlendCorrelation, LagRangeFollowsSampleRate) {
    const Impulse a{Noise(50, 6), {}};
    struct RateCase {
        double rate;
        std::int32_t lag;
    };
    // The expected lags equal a hundredth of the rate plus one: 44100 / 100 + 1 = 442. Zero and
    // negative rates must give the 48000 result.
    for (const RateCase& c : {RateCase{48000.0, 481}, RateCase{44100.0, 442}, RateCase{96000.0, 961},
                              RateCase{0.0, 481}, RateCase{-5.0, 481}}) {
        const auto r = ComputeBlendCorrelation(a, a, c.rate);
        EXPECT_EQ(r.maxLag, c.lag) << c.rate;
        EXPECT_EQ(r.correlation.size(), 2 * static_cast<std::size_t>(c.lag) + 1) << c.rate;
    }
}

TEST(BlendCorrelation, PassesAndWeightsFollowChannelCounts) {
    const auto al = Noise(300, 7), ar = Noise(280, 8), bl = Noise(250, 9), br = Noise(320, 10);
    auto energy = [](const std::vector<float>& v) {
        double e = 0.0;
        for (float x : v) e += static_cast<double>(x) * x;
        return e;
    };
    struct PairCase {
        const char* name;
        Impulse a, b;
        // The two passes the record must average (one pass when both are mono).
        std::vector<std::pair<const std::vector<float>*, const std::vector<float>*>> passes;
    };
    const std::vector<PairCase> cases = {
        {"bothMono", {al, {}}, {bl, {}}, {{&al, &bl}}},
        {"stereoAndMono", {al, ar}, {bl, {}}, {{&al, &bl}, {&ar, &bl}}},
        {"monoAndStereo", {al, {}}, {bl, br}, {{&al, &bl}, {&al, &br}}},
        {"bothStereo", {al, ar}, {bl, br}, {{&al, &bl}, {&ar, &br}}},
    };
    for (const auto& c : cases) {
        const auto r = ComputeBlendCorrelation(c.a, c.b, 4000.0); // L = 41
        ASSERT_EQ(r.maxLag, 41) << c.name;
        // One pass weighs 1, two weigh 0.5 each. In stereoAndMono energyA is thus the mean of al
        // and ar, while bl counts twice at half weight and keeps its full energy.
        const double w = 1.0 / static_cast<double>(c.passes.size());
        double ea = 0.0, eb = 0.0;
        for (const auto& p : c.passes) {
            ea += w * energy(*p.first);
            eb += w * energy(*p.second);
        }
        EXPECT_NEAR(r.energyA, ea, 1e-9 * ea) << c.name;
        EXPECT_NEAR(r.energyB, eb, 1e-9 * eb) << c.name;
        for (long k = -41; k <= 41; ++k) {
            double expected = 0.0;
            for (const auto& p : c.passes) expected += w * DirectCorrelation(*p.first, *p.second, k);
            EXPECT_NEAR(r.correlation[static_cast<std::size_t>(k + 41)], expected, 1e-3) << c.name << " lag " << k;
        }
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
