#include "engine/dsp/HalfBandFir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <vector>

#include "platform/CpuFeatures.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Impulse response of the upsampler (65 samples, one per output sample), measured by
// running an impulse through the stage rather than read from the taps.
std::vector<double> UpsamplerImpulseResponse() {
    HalfBandFirStage stage;
    stage.SetTaps(DesignBlackmanHalfBand65());
    std::vector<float> in(64, 0.0f), out(128, 0.0f);
    in[0] = 1.0f;
    stage.Upsample(in.data(), 64, out.data());
    return std::vector<double>(out.begin(), out.begin() + 65);
}

// Magnitude (dB) of an impulse response at f (fraction of its rate), by a naive DFT.
// The upsampler's gain of 2 is taken out.
double ResponseDb(const std::vector<double>& h, double f) {
    double re = 0.0, im = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n) {
        re += h[n] * std::cos(2.0 * std::numbers::pi * f * static_cast<double>(n));
        im -= h[n] * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(n));
    }
    return 20.0 * std::log10(std::hypot(re, im) / 2.0 + 1e-300);
}

TEST(HalfBandFir, TapsAreTheSymmetricBlackmanHalfBandWithThePublishedValues) {
    const HalfBandFirTaps t = DesignBlackmanHalfBand65();
    double up = 0.0, down = 0.0;
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(t.up[i], t.up[31 - i]) << i;
        EXPECT_EQ(t.up[i], 2.0f * t.down[i]) << i;
        up += t.up[i];
        down += t.down[i];
    }
    EXPECT_NEAR(up, 1.0, 1e-6);
    EXPECT_NEAR(down, 0.5, 1e-6);
    // Middle taps, then outwards.
    const double published[] = {0.634098, -0.204773, 0.115278, -0.074766};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(t.up[15 - k], published[k], 5e-7) << k;
        EXPECT_NEAR(t.up[16 + k], published[k], 5e-7) << k;
    }
    // Independent check of one outer tap: w(b)·sin(bπ/2)/(πb) for b = −31, scaled by 1/Σ.
    const double b = -31.0;
    const double w = 0.42 + 0.5 * std::cos(b * std::numbers::pi / 32) + 0.08 * std::cos(b * std::numbers::pi / 16);
    EXPECT_NEAR(t.up[0], 2.0 * w * std::sin(b * std::numbers::pi / 2) / (std::numbers::pi * b) / (2.0 * down),
                1e-8);
}

struct BandCase {
    const char* name;
    double from, to;     // band, as fractions of the higher rate
    double worstDb;      // bound of |H| in dB (stopband) or of |ripple| (passband)
    bool passband;
};

std::ostream& operator<<(std::ostream& os, const BandCase& c) { return os << c.name; }

class HalfBandResponse : public ::testing::TestWithParam<BandCase> {};

// Measured on the 65-tap design: within ±0.003 dB up to 20 kHz at 96 kHz (0.208), at
// least 63 dB down from 0.29 (where the first image of a 20 kHz band lands at 2×48 kHz)
// and 75 dB from 0.30.
TEST_P(HalfBandResponse, StaysWithinItsBand) {
    const BandCase& c = GetParam();
    const std::vector<double> h = UpsamplerImpulseResponse();
    double worst = c.passband ? 0.0 : -1e9;
    for (int k = 0; k <= 400; ++k) {
        const double db = ResponseDb(h, c.from + (c.to - c.from) * k / 400.0);
        worst = c.passband ? std::max(worst, std::fabs(db)) : std::max(worst, db);
    }
    EXPECT_LT(worst, c.worstDb);
}

INSTANTIATE_TEST_SUITE_P(Bands, HalfBandResponse,
                         ::testing::Values(BandCase{"PassbandTo20kAt96k", 0.0, 0.208, 0.003, true},
                                           BandCase{"PassbandTo15Percent", 0.0, 0.15, 0.0006, true},
                                           BandCase{"StopbandFrom29Percent", 0.29, 0.5, -63.0, false},
                                           BandCase{"StopbandFrom30Percent", 0.30, 0.5, -75.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HalfBandFir, DownsamplerRejectsWhatWouldFoldIntoTheBand) {
    // A sine in the upper half of the higher rate would alias; after the decimator only
    // the stopband's residue is left.
    for (const double f : {0.3, 0.35, 0.42, 0.48}) {
        HalfBandFirStage stage;
        stage.SetTaps(DesignBlackmanHalfBand65());
        std::vector<float> in(2048), out(1024);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i)));
        for (int k = 0; k < 8; ++k) stage.Downsample(in.data() + 256 * k, 128, out.data() + 128 * k);
        double peak = 0.0;
        for (std::size_t i = 64; i < out.size(); ++i) peak = std::max(peak, std::fabs(static_cast<double>(out[i])));
        EXPECT_LT(20.0 * std::log10(peak), -74.0) << f;
    }
}

TEST(HalfBandFir, ConstantReturnsAfterTheRoundTripDelay) {
    // 2x: up then down, 32 base samples; 4x: two stages each way, 16 + 8 + 8 + 16 = 48.
    struct Case {
        int stages;
        int delay;
    } const cases[] = {{1, 32}, {2, 48}};
    for (const Case c : cases) {
        HalfBandFirStage up[2], down[2];
        for (int s = 0; s < 2; ++s) {
            up[s].SetTaps(DesignBlackmanHalfBand65());
            down[s].SetTaps(DesignBlackmanHalfBand65());
        }
        std::vector<float> x(64, 0.75f), a(128), b(256), y;
        for (int block = 0; block < 4; ++block) {
            std::vector<float> out(64);
            if (c.stages == 1) {
                up[0].Upsample(x.data(), 64, a.data());
                down[0].Downsample(a.data(), 64, out.data());
            } else {
                up[0].Upsample(x.data(), 64, a.data());
                up[1].Upsample(a.data(), 128, b.data());
                down[1].Downsample(b.data(), 128, a.data());
                down[0].Downsample(a.data(), 64, out.data());
            }
            y.insert(y.end(), out.begin(), out.end());
        }
        EXPECT_NEAR(y[c.delay + 40], 0.75f, 1e-5f) << c.stages;
        EXPECT_NEAR(y.back(), 0.75f, 1e-5f) << c.stages;
        // Before the delay has passed only the filters' pre-ringing shows.
        EXPECT_LT(std::fabs(y[c.delay - 20]), 0.01f) << c.stages;
    }
}

TEST(HalfBandFir, ImpulseRoundTripPeaksThirtyTwoSamplesLater) {
    HalfBandFirStage up, down;
    up.SetTaps(DesignBlackmanHalfBand65());
    down.SetTaps(DesignBlackmanHalfBand65());
    std::vector<float> x(64, 0.0f), mid(128), y(64);
    x[5] = 1.0f;
    up.Upsample(x.data(), 64, mid.data());
    down.Downsample(mid.data(), 64, y.data());
    std::size_t peak = 0;
    for (std::size_t i = 1; i < y.size(); ++i)
        if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
    EXPECT_EQ(peak, 5u + 32u);
}

TEST(HalfBandFir, AbsentInputDrainsTheHistoryThenGivesZeros) {
    HalfBandFirStage stage;
    stage.SetTaps(DesignBlackmanHalfBand65());
    std::vector<float> x(64, 1.0f), out(128);
    stage.Upsample(x.data(), 64, out.data());
    stage.Upsample(nullptr, 64, out.data());
    EXPECT_NE(out[1], 0.0f) << "the history still reaches the first outputs";
    stage.Upsample(nullptr, 64, out.data());
    for (const float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(HalfBandFir, ClearKeepsTheTapsAndForgetsTheSignal) {
    HalfBandFirStage stage;
    stage.SetTaps(DesignBlackmanHalfBand65());
    std::vector<float> x(64, 0.5f), out(128), fresh(128);
    stage.Upsample(x.data(), 64, out.data());
    {
        test::AllocationGuard guard;
        stage.Clear();
        stage.Upsample(x.data(), 64, out.data());
    }
    HalfBandFirStage other;
    other.SetTaps(DesignBlackmanHalfBand65());
    other.Upsample(x.data(), 64, fresh.data());
    EXPECT_EQ(out, fresh);
}

TEST(HalfBandFir, VectorAndScalarKernelsAgree) {
    const HalfBandFirTaps t = DesignBlackmanHalfBand65();
    std::vector<float> in(31 + 128);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
    for (const int count : {1, 7, 8, 64, 128}) {
        std::vector<float> a(128), b(128);
        HalfBandFir32(t.up, in.data() + 31, count, a.data());
        HalfBandFir32Scalar(t.up, in.data() + 31, count, b.data());
        for (int j = 0; j < count; ++j) {
            double direct = 0.0;
            for (int k = 0; k < 32; ++k) direct += static_cast<double>(t.up[k]) * in[31 + j - k];
            EXPECT_NEAR(a[j], b[j], 1e-6f) << count << " " << j;
            EXPECT_NEAR(b[j], direct, 1e-6) << count << " " << j;
        }
    }
}

// A host's block size decides where a chunk ends: an output must be the same bits whether
// it was computed inside a full vector or among the last few of a chunk.
TEST(HalfBandFir, AnOutputIsTheSameWhereverTheChunkEnds) {
    const HalfBandFirTaps t = DesignBlackmanHalfBand65();
    std::vector<float> in(31 + 128);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f + 1e-3f * i;
    std::vector<float> whole(128);
    HalfBandFir32(t.up, in.data() + 31, 128, whole.data());
    for (const int count : {1, 3, 7, 9, 15, 63, 127}) {
        std::vector<float> part(128, -1.0f);
        for (int start = 0; start < 128; start += count) {
            const int n = std::min(count, 128 - start);
            HalfBandFir32(t.up, in.data() + 31 + start, n, part.data() + start);
        }
        for (int j = 0; j < 128; ++j) ASSERT_EQ(part[j], whole[j]) << "chunks of " << count << ", output " << j;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
