// The impulse-response resampler against an independent windowed-sinc interpolator
// written from the formula, published values, a naive DFT of the response before and
// after, and its refusals.

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/cab/ImpulseResponseResampler.h"
#include "tests/cab/CabTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// y[i] = (from/to) Σ_j c·sinc(c(p − j))·w(p − j)·s[j], p = i·from/to, over every j within
// the 128-sample window; no tables, no polyphase.
std::vector<double> ReferenceResample(const std::vector<float>& s, double from, double to) {
    // For shorter output the cut-off c falls with the ratio, so nothing above the new Nyquist
    // frequency folds back: 48000 to 44100 gives 0.91875. For longer output it stays at 1.
    const double ratio = to / from;
    const double c = std::min(1.0, ratio);
    // Rounded up so the tail is kept: 700 samples from 44100 to 48000 give 761.9, so 762.
    const auto m = static_cast<std::size_t>(std::ceil(static_cast<double>(s.size()) * ratio));
    std::vector<double> y(m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        // Computed from i each time rather than summed step by step, so rounding errors don't pile
        // up along the response.
        const double p = static_cast<double>(i) * (from / to);
        const auto q = static_cast<long>(std::floor(p));
        double sum = 0.0;
        // The range is one wider than needed on each side of the window; the test on t below trims
        // it to at most 128 terms. Samples outside the input count as zero.
        for (long j = q - 64; j <= q + 64; ++j) {
            if (j < 0 || j >= static_cast<long>(s.size())) continue;
            const double t = p - static_cast<double>(j);
            if (std::fabs(t) >= 64.0) continue;
            const double u = c * t;
            // At the centre the quotient would be 0/0; its limit is 1.
            const double sinc = std::fabs(u) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
            // Blackman window: 0.42 + 0.5 + 0.08 = 1 at the centre, and 0.42 - 0.5 + 0.08 = 0 at
            // 64 samples from it.
            const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * t / 64.0) + 0.08 * std::cos(2.0 * std::numbers::pi * t / 64.0);
            sum += c * sinc * w * s[static_cast<std::size_t>(j)];
        }
        // More output samples would add up to a louder response in convolution; this factor keeps
        // the sum, and with it the gain, about the same.
        y[i] = (from / to) * sum;
    }
    return y;
}

struct RatePair {
    const char* name;
    double from;
    double to;
};

class ResamplerAgainstReference : public ::testing::TestWithParam<RatePair> {};

TEST_P(ResamplerAgainstReference, EverySampleMatchesTheWindowedSinc) {
    const RatePair& r = GetParam();
    const std::vector<float> input = DecayingImpulse(700, 5, 3, 0.008);
    std::vector<float> output = input;
    ASSERT_TRUE(ResampleImpulseResponse(output, r.from, r.to));
    const std::vector<double> expected = ReferenceResample(input, r.from, r.to);
    ASSERT_EQ(output.size(), expected.size());
    // Checks the length against the formula as well, so an error shared with the reference would
    // still show.
    ASSERT_EQ(output.size(), static_cast<std::size_t>(std::ceil(700.0 * r.to / r.from)));
    double worst = 0.0;
    for (std::size_t i = 0; i < output.size(); ++i) worst = std::max(worst, std::fabs(output[i] - expected[i]));
    EXPECT_LT(worst, 2e-6);
}

// 44100 to 48000 reduces to 147/160, which suits a table of phases. 44100 to 44103 only reduces to
// 14700/14701, and 44100.25 is not a whole rate.
INSTANTIATE_TEST_SUITE_P(Rates, ResamplerAgainstReference,
                         ::testing::Values(RatePair{"Up44k1To48k", 44100, 48000}, RatePair{"Down48kTo44k1", 48000, 44100},
                                           RatePair{"Halve96kTo48k", 96000, 48000}, RatePair{"Double48kTo96k", 48000, 96000},
                                           RatePair{"Up22k05To48k", 22050, 48000}, RatePair{"Down48kTo8k", 48000, 8000},
                                           RatePair{"FractionalRateTakesDirectRoad", 44100.25, 48000},
                                           RatePair{"LargeReducedTermTakesDirectRoad", 44100, 44103},
                                           RatePair{"Down192kTo44k1", 192000, 44100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImpulseResponseResampler, SingleSampleDoubledGivesThePublishedPair) {
    // The second output lies half a sample from the input: 0.5 · sinc(0.5) · w(0.5) = 0.5 · 0.6366
    // · 0.9998, about 0.3182.
    std::vector<float> x{1.0f};
    ASSERT_TRUE(ResampleImpulseResponse(x, 44100, 88200));
    ASSERT_EQ(x.size(), 2u);
    EXPECT_NEAR(x[0], 0.5, 1e-7);
    EXPECT_NEAR(x[1], 0.3182, 1e-4);
}

TEST(ImpulseResponseResampler, HalvingARunOfOnesDoublesItAndKeepsItsSum) {
    std::vector<float> x(4000, 1.0f);
    ASSERT_TRUE(ResampleImpulseResponse(x, 96000, 48000));
    ASSERT_EQ(x.size(), 2000u);
    // The gain is 96000 / 48000 = 2. The ends are left out because there the window reaches past
    // the run: 64 input samples are 32 output samples.
    for (std::size_t i = 200; i < 1800; ++i) ASSERT_NEAR(x[i], 2.0, 2e-3) << i;
    double sum = 0.0;
    for (float v : x) sum += v;
    EXPECT_NEAR(sum, 4000.0, 4000.0 * 2e-3);
}

TEST(ImpulseResponseResampler, ResponseAt44k1KeepsItsFrequencyResponseAt48k) {
    // A cabinet-like response: a few samples of lead-in (files start a little before
    // the speaker), then decaying noise low-passed by a short average.
    std::vector<float> h = DecayingImpulse(2048, 17, 80, 0.004);
    // Runs from the end backwards so the earlier samples are still unfiltered when read; forwards,
    // the average would feed on its own output.
    for (std::size_t i = h.size() - 1; i >= 3; --i) h[i] = 0.25f * (h[i] + h[i - 1] + h[i - 2] + h[i - 3]);
    std::vector<float> converted = h;
    ASSERT_TRUE(ResampleImpulseResponse(converted, 44100, 48000));
    double worstDb = 0.0;
    for (double f = 40.0; f <= 16000.0; f *= 1.25) {
        const double before = std::abs(NaiveDft(h, f, 44100));
        const double after = std::abs(NaiveDft(converted, f, 48000));
        // The two sums are compared without a correction for the rates, because the resampler's
        // from/to factor already makes up for the different number of samples.
        worstDb = std::max(worstDb, std::fabs(20.0 * std::log10(after / before)));
    }
    EXPECT_LT(worstDb, 0.05);
}

TEST(ImpulseResponseResampler, RatesWithinOneHertzLeaveTheSamplesAlone) {
    const std::vector<float> original = Noise(100, 3);
    // The one-hertz limit is inclusive, in both directions.
    for (double to : {48000.5, 48001.0, 47999.0}) {
        std::vector<float> x = original;
        EXPECT_TRUE(ResampleImpulseResponse(x, 48000, to));
        EXPECT_EQ(x, original) << to;
    }
    // An empty response is a success and stays empty, not a refusal.
    std::vector<float> empty;
    EXPECT_TRUE(ResampleImpulseResponse(empty, 44100, 48000));
    EXPECT_TRUE(empty.empty());
}

TEST(ImpulseResponseResampler, BadRatesAndUnboundedRatiosAreRefusedUnchanged) {
    const std::vector<float> original = Noise(100, 4);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double from, to;
        std::size_t cap;
    };
    // Rates that are zero, negative, infinite or NaN, ratios beyond 64 either way, and an output
    // above the cap: 100 samples to 48000 need 109, and 100 are allowed.
    for (const Case& c : {Case{0, 48000, 1u << 24}, Case{48000, 0, 1u << 24}, Case{-44100, 48000, 1u << 24},
                          Case{inf, 48000, 1u << 24}, Case{44100, nan, 1u << 24},
                          Case{8000, 8000 * 65, 1u << 24},   // ratio 65
                          Case{48000 * 65, 48000, 1u << 24}, // ratio 1/65
                          Case{44100, 48000, 100}}) {        // output longer than allowed
        // A fresh copy per case, since a refusal must leave the vector as it was.
        std::vector<float> x = original;
        EXPECT_FALSE(ResampleImpulseResponse(x, c.from, c.to, c.cap)) << c.from << " -> " << c.to;
        EXPECT_EQ(x, original);
    }
    std::vector<float> x = original;
    EXPECT_TRUE(ResampleImpulseResponse(x, 8000, 8000 * 64)); // the largest ratio allowed
    EXPECT_EQ(x.size(), 6400u);
}

TEST(ImpulseResponseResampler, FastKernelMatchesTheFormulaTapForTap) {
    for (double c : {1.0, 0.91875, 0.5}) {
        // 1/160 is the smallest step between positions when converting 44100 to 48000; the others
        // spread over the gap between two samples.
        for (double x : {0.0, 1.0 / 160.0, 0.25, 0.5, 0.75, 0.999}) {
            double taps[kResampleTaps];
            ComputeResampleKernel(x, c, taps);
            for (int k = 0; k < kResampleTaps; ++k)
                ASSERT_NEAR(taps[k], ResampleKernelTap(x, c, k), 1e-12) << "c " << c << " x " << x << " k " << k;
            // On a sample position, tap 63 sits at the centre and tap 127 is 64 samples away,
            // where the window ends. It must be exactly zero, not a rounding remainder.
            if (x == 0.0) {
                EXPECT_EQ(taps[127], 0.0);
                EXPECT_NEAR(taps[63], c, 1e-15); // t = 0: c·sinc(0)·w(0) = c
            }
        }
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
