// The oversampling processor end to end with identity models: rate and size choices,
// round trips on every road and factor with the latency found by cross-correlation,
// rejection of a tone the model makes above the host band, the real-time rule, and
// failure handling on the audio thread.

#include "effects/neural/NamOversamplingProcessor.h"
#include "effects/neural/ResamplerProfile.h"
#include "nam/Linear.h"
#include "nam/PolyphaseOversampledDSP.h"
#include "tests/neural/NeuralTestSignals.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using Road = ResamplingContainer::Road;
using test::RecordingIdentityModel;

// The setting is rounded, clamped to 0 to 5 and used as a power of two for the factor, while the
// phase mode stops at 2. So 2.5 rounds to the even 2 and gives 4x with mode 2, 3.5 rounds to 4 and
// gives 16x, 9.0 is held at 5 for 32x, and NaN counts as 0.
TEST(NamOversamplingSettings, RoundTiesToEvenAndClamp) {
    struct Case {
        double r;
        int factor;
        int mode;
    };
    for (const Case c : {Case{0.0, 1, 0}, Case{0.5, 1, 0}, Case{1.5, 4, 2}, Case{2.5, 4, 2}, Case{3.5, 16, 2},
                         Case{-3.0, 1, 0}, Case{9.0, 32, 2}, Case{1.0, 2, 1}, Case{std::nan(""), 1, 0}}) {
        EXPECT_EQ(NamOversamplingFactor(c.r), c.factor) << c.r;
        EXPECT_EQ(NamAntiAliasPhaseMode(c.r), c.mode) << c.r;
    }
}

// One row of rates and the choices expected from Prepare. In the rows below, dilation is target
// divided by model: 192000 / 48000 = 4 for a 96 kHz host at factor 2.
struct PrepareCase {
    const char* name;
    double host;
    double model;
    int factor;
    int mode;
    double target;
    int dilation;
    Road road;
};

class ProcessorPrepare : public testing::TestWithParam<PrepareCase> {};

TEST_P(ProcessorPrepare, ChoosesTargetRateDilationAndRoad) {
    const PrepareCase& c = GetParam();
    RecordingIdentityModel model;
    NamOversamplingProcessor p;
    p.Prepare(model, c.host, c.model, 256, c.factor, c.mode);
    EXPECT_DOUBLE_EQ(p.GetTargetRate(), c.target);
    EXPECT_EQ(p.GetDilationMultiplier(), c.dilation);
    EXPECT_EQ(model.dilation, c.dilation);
    EXPECT_DOUBLE_EQ(model.resetRate, c.target);
    // The model-rate block is rounded up and gets one spare sample, since a fractional ratio does
    // not give the same count for each block. From 44100 to 96000, 256 frames make 557.3, so 558 +
    // 1 = 559.
    const int block = static_cast<int>(std::ceil(256.0 * c.target / c.host)) + 1;
    EXPECT_EQ(p.GetModelMaxBlockSize(), block);
    EXPECT_EQ(model.resetBlock, block);
    // Road::kNone is expected to mean that no container exists, in which case there is no latency
    // to report.
    EXPECT_EQ(p.HasResampler(), c.road != Road::kNone);
    if (p.HasResampler()) {
        EXPECT_EQ(p.GetResampler()->GetRoad(), c.road);
    } else {
        EXPECT_EQ(p.GetLatencySamples(), 0);
    }
}

// The rows vary where the target comes from. At factor 1 it is the model rate, whatever the host.
// At factor 2 a host of 24, 48 or 96 kHz is doubled, while 44.1 kHz, not a power of two away from
// the model rate, takes the doubled model rate and the interpolating road. Factor 0 acts as 1, and
// 64 is held at 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessorPrepare,
    testing::Values(PrepareCase{"Native", 48000, 48000, 1, 0, 48000, 1, Road::kNone},
                    PrepareCase{"TwiceMinPhase", 48000, 48000, 2, 0, 96000, 2, Road::kMinimumPhaseCascade},
                    PrepareCase{"TwiceLinear", 48000, 48000, 2, 1, 96000, 2, Road::kLinearPhaseCascade},
                    PrepareCase{"Host441Native", 44100, 48000, 1, 0, 48000, 1, Road::kInterpolating},
                    PrepareCase{"Host441Twice", 44100, 48000, 2, 0, 96000, 2, Road::kInterpolating},
                    PrepareCase{"Host96Twice", 96000, 48000, 2, 1, 192000, 4, Road::kLinearPhaseCascade},
                    PrepareCase{"Host96Native", 96000, 48000, 1, 0, 48000, 1, Road::kInterpolating},
                    PrepareCase{"Host24Twice", 24000, 48000, 2, 1, 48000, 1, Road::kLinearPhaseCascade},
                    PrepareCase{"FactorZero", 48000, 48000, 0, 0, 48000, 1, Road::kNone},
                    PrepareCase{"Factor64", 48000, 48000, 64, 1, 1536000, 32, Road::kLinearPhaseCascade}),
    [](const testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

TEST(NamOversamplingProcessor, BlockSizeBelowOneCountsAsOne) {
    RecordingIdentityModel model;
    NamOversamplingProcessor p;
    // Size 0 is taken as one frame; at ratio 1 that gives 1 rounded up plus the spare, so 2.
    p.Prepare(model, 48000, 48000, 0, 1, 0);
    EXPECT_EQ(model.resetBlock, 2);
}

// Runs x through a prepared processor in blocks, each under the allocation guard.
std::vector<double> RunProcessor(NamOversamplingProcessor& p, nam::DSP& model, const std::vector<double>& x,
                                 int block) {
    std::vector<double> y(x.size(), 0.0);
    // The input is copied because Process is handed a non-const pointer. This copy and y are made
    // before the first guard, as the loop body must not allocate.
    std::vector<double> in(x);
    for (size_t pos = 0; pos < x.size(); pos += block) {
        const int n = static_cast<int>(std::min<size_t>(block, x.size() - pos));
        tonewell::test::AllocationGuard guard;
        p.Process(model, in.data() + pos, y.data() + pos, n);
    }
    return y;
}

struct RoundTripCase {
    const char* name;
    double host;
    int factor;
    int mode;
    Road road;
    int statedLatency;  // -1: measured only (minimum-phase and interpolating roads)
};

class ProcessorRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(ProcessorRoundTrip, DelaysByReportedLatencyWithUnitGain) {
    const RoundTripCase& c = GetParam();
    RecordingIdentityModel model;
    NamOversamplingProcessor p;
    p.Prepare(model, c.host, 48000.0, 256, c.factor, c.mode);
    ASSERT_TRUE(p.HasResampler());
    ASSERT_EQ(p.GetResampler()->GetRoad(), c.road);
    if (c.statedLatency >= 0) {
        EXPECT_EQ(p.GetResampler()->GetLatency(), c.statedLatency);
        EXPECT_EQ(p.GetLatencySamples(), c.statedLatency);
    }
    const std::vector<double> x = test::SmoothNoise(12000, 21);
    const std::vector<double> y = RunProcessor(p, model, x, 256);
    const int lag = test::CrossCorrelationLag(x, y, 2000, 10000, 700);
    // Linear-phase filters delay all frequencies by the same amount, so the measured lag must hit
    // the number exactly. The delay of the minimum-phase road varies with frequency and that of
    // the interpolating one need not be whole, hence two samples of slack.
    const int tolerance = c.statedLatency >= 0 ? 0 : 2;
    EXPECT_NEAR(lag, p.GetLatencySamples(), tolerance);
    EXPECT_FALSE(p.ProcessFailed());

    // A 1 kHz sine keeps its level.
    p.ResetModel(model);
    const std::vector<double> s = test::Sine(12000, 1000.0, c.host, 0.5);
    const std::vector<double> ys = RunProcessor(p, model, s, 256);
    // Dividing by the input amplitude of 0.5 gives the gain, and 0.2 dB allows about 2.3 percent
    // either way. The reset above keeps the noise run's tail out of the measurement.
    const double gain = test::ToneAmplitude(ys, 4000, 6000, 1000.0, c.host) / 0.5;
    EXPECT_NEAR(20.0 * std::log10(gain), 0.0, 0.2);
}

// Linear cascades: 32 host samples per side for the outer stage plus 4, 2, 1, 0.5 for each
// half-band stage further out, rounded to nearest: 64, 72, 76, 78, 79; steep: 256 per side.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessorRoundTrip,
    testing::Values(RoundTripCase{"LinearX2", 48000, 2, 1, Road::kLinearPhaseCascade, 64},
                    RoundTripCase{"LinearX4", 48000, 4, 1, Road::kLinearPhaseCascade, 72},
                    RoundTripCase{"LinearX8", 48000, 8, 1, Road::kLinearPhaseCascade, 76},
                    RoundTripCase{"LinearX16", 48000, 16, 1, Road::kLinearPhaseCascade, 78},
                    RoundTripCase{"LinearX32", 48000, 32, 1, Road::kLinearPhaseCascade, 79},
                    RoundTripCase{"SteepX2", 48000, 2, 2, Road::kLinearPhaseCascade, 512},
                    RoundTripCase{"SteepX4", 48000, 4, 2, Road::kLinearPhaseCascade, 520},
                    RoundTripCase{"MinPhaseX2", 48000, 2, 0, Road::kMinimumPhaseCascade, -1},
                    RoundTripCase{"MinPhaseX4", 48000, 4, 0, Road::kMinimumPhaseCascade, -1},
                    RoundTripCase{"MinPhaseX8", 48000, 8, 0, Road::kMinimumPhaseCascade, -1},
                    RoundTripCase{"MinPhaseX16", 48000, 16, 0, Road::kMinimumPhaseCascade, -1},
                    RoundTripCase{"MinPhaseX32", 48000, 32, 0, Road::kMinimumPhaseCascade, -1},
                    RoundTripCase{"Interp441MinPhase", 44100, 1, 0, Road::kInterpolating, -1},
                    RoundTripCase{"Interp441Linear", 44100, 1, 1, Road::kInterpolating, -1},
                    RoundTripCase{"Interp441TwiceMinPhase", 44100, 2, 0, Road::kInterpolating, -1},
                    RoundTripCase{"Interp441X32Linear", 44100, 32, 1, Road::kInterpolating, -1},
                    RoundTripCase{"Interp96Down", 96000, 1, 0, Road::kInterpolating, -1},
                    RoundTripCase{"WholeRatio3", 16000, 1, 0, Road::kInterpolating, -1}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// Adds a tone at the model rate: anything above the host band must not come back.
class ToneAddingModel : public nam::DSP {
public:
    ToneAddingModel(double freq) : nam::DSP(1, 1, 48000.0), freq_(freq) {}
    void reset(double rate, int maxBlock) override {
        // The rate passed in is the oversampled one, so the tone stays at freq_ Hz whatever the
        // factor.
        rate_ = rate;
        nam::DSP::reset(rate, maxBlock);
    }
    void process(double** in, double** out, int frames) override {
        for (int i = 0; i < frames; ++i) {
            out[0][i] = in[0][i] + 0.5 * std::sin(phase_);
            // The phase carries over between calls, so the tone has no jump at block borders, and
            // fmod keeps it below one turn so that precision does not fade on long runs.
            phase_ = std::fmod(phase_ + 2.0 * std::numbers::pi * freq_ / rate_, 2.0 * std::numbers::pi);
        }
    }

private:
    double freq_;
    double rate_ = 48000.0;
    double phase_ = 0.0;
};

// The tone has to lie above half the host rate and below half the rate the model runs at; for a
// 44.1 kHz host with a 48 kHz model that leaves 22050 to 24000, hence 23500.
struct StopbandCase {
    const char* name;
    double host;
    int factor;
    int mode;
    double tone;        // Hz, at the model rate
    double rejectionDb; // required
};

class ProcessorStopband : public testing::TestWithParam<StopbandCase> {};

TEST_P(ProcessorStopband, RejectsToneAboveHostBand) {
    const StopbandCase& c = GetParam();
    ToneAddingModel model(c.tone);
    NamOversamplingProcessor p;
    p.Prepare(model, c.host, 48000.0, 256, c.factor, c.mode);
    ASSERT_TRUE(p.HasResampler());
    const std::vector<double> silence(16384, 0.0);
    const std::vector<double> y = RunProcessor(p, model, silence, 256);
    // The tone can only come back as its alias below the host Nyquist frequency.
    const double alias = std::abs(c.host * std::round(c.tone / c.host) - c.tone);
    // A 30000 Hz tone at a 48000 host folds to |48000 * 1 - 30000| = 18000 Hz, and 23500 at 44100
    // folds to 20600.
    const double amplitude = test::ToneAmplitude(y, 4096, 12000, alias, c.host);
    EXPECT_LT(20.0 * std::log10(amplitude / 0.5 + 1e-300), -c.rejectionDb) << "alias at " << alias << " Hz";
    // The peak check catches residue at frequencies other than the alias. It starts at 4096 to
    // skip the onset, and allows 6 dB more: at 60 dB required, the peak must stay under about
    // 0.001.
    double peak = 0.0;
    for (size_t i = 4096; i < y.size(); ++i)
        peak = std::max(peak, std::abs(y[i]));
    EXPECT_LT(20.0 * std::log10(peak / 0.5 + 1e-300), -c.rejectionDb + 6.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessorStopband,
                         testing::Values(StopbandCase{"LinearX2", 48000, 2, 1, 30000, 60},
                                         StopbandCase{"SteepX2", 48000, 2, 2, 26000, 60},
                                         StopbandCase{"LinearX8", 48000, 8, 1, 70000, 60},
                                         StopbandCase{"MinPhaseX2", 48000, 2, 0, 30000, 60},
                                         StopbandCase{"MinPhaseX8", 48000, 8, 0, 70000, 60},
                                         StopbandCase{"Interp441MinPhase", 44100, 1, 0, 23500, 60},
                                         StopbandCase{"Interp441Linear", 44100, 1, 1, 23500, 60},
                                         StopbandCase{"Interp441Twice", 44100, 2, 0, 30000, 60},
                                         StopbandCase{"WholeRatio3MinPhase", 16000, 1, 0, 12000, 60},
                                         StopbandCase{"WholeRatio3Linear", 16000, 1, 1, 12000, 60}),
                         [](const testing::TestParamInfo<StopbandCase>& info) { return std::string(info.param.name); });

TEST(NamOversamplingProcessor, FusedFallbackRoundTripAndRejection) {
    // The variable is set ahead of Prepare, and the CleanFusedFallback assertion below confirms
    // that it took effect; otherwise the test would measure the default road. It is removed at the
    // end so that later tests do not inherit it.
    setenv("NAM_MINPHASE_IIR_CLEAN_FUSED", "1", 1);
    for (int factor : {2, 4, 16}) {
        RecordingIdentityModel model;
        NamOversamplingProcessor p;
        p.Prepare(model, 48000.0, 48000.0, 256, factor, 0);
        ASSERT_TRUE(p.GetResampler()->CleanFusedFallback());
        ASSERT_EQ(p.GetResampler()->DownIir().size(), 8u);
        const std::vector<double> x = test::SmoothNoise(12000, 4);
        const std::vector<double> y = RunProcessor(p, model, x, 256);
        EXPECT_NEAR(test::CrossCorrelationLag(x, y, 2000, 10000, 700), p.GetLatencySamples(), 2) << factor;
        p.ResetModel(model);
        const std::vector<double> s = test::Sine(12000, 1000.0, 48000.0, 0.5);
        const std::vector<double> ys = RunProcessor(p, model, s, 256);
        EXPECT_NEAR(20.0 * std::log10(test::ToneAmplitude(ys, 4000, 6000, 1000.0, 48000.0) / 0.5), 0.0, 0.2);

        ToneAddingModel tone(30000.0);
        NamOversamplingProcessor q;
        q.Prepare(tone, 48000.0, 48000.0, 256, factor, 0);
        const std::vector<double> yt = RunProcessor(q, tone, std::vector<double>(16384, 0.0), 256);
        EXPECT_LT(20.0 * std::log10(test::ToneAmplitude(yt, 4096, 12000, 18000.0, 48000.0) / 0.5), -60.0) << factor;
    }
    unsetenv("NAM_MINPHASE_IIR_CLEAN_FUSED");
}

TEST(NamOversamplingProcessor, TinyBlocksOnInterpolatingRoadMatchLargeBlocks) {
    // With one-frame blocks the model-rate buffers hold fewer samples than the
    // pre-population pops; the container must size them for that.
    const std::vector<double> x = test::SmoothNoise(6000, 6);
    struct Rates {
        double host;
        double model;
    };
    for (const Rates r : {Rates{44100, 48000}, Rates{48000, 44100}, Rates{96000, 48000}}) {
        for (int mode : {0, 1}) {
            std::vector<double> ys[4];
            int i = 0;
            for (int block : {512, 1, 2, 3}) {
                RecordingIdentityModel model;
                NamOversamplingProcessor p;
                // Prepare gets the same size that the run uses, so a block of 1 really gives the
                // smallest buffers; preparing with 512 would hide the case.
                p.Prepare(model, r.host, r.model, block, 1, mode);
                ys[i++] = RunProcessor(p, model, x, block);
            }
            // The runs are compared by lag and not sample by sample: a missing or extra sample in
            // the pre-population would show as a shift.
            const int reference = test::CrossCorrelationLag(x, ys[0], 1000, 5000, 300);
            for (int k = 1; k < 4; ++k)
                EXPECT_EQ(test::CrossCorrelationLag(x, ys[k], 1000, 5000, 300), reference)
                    << "host " << r.host << " mode " << mode << " case " << k;
        }
    }
}

TEST(NamOversamplingProcessor, LongBlocksAtHighRatioMatchShortBlocks) {
    // 44.1k host, 48k model, factor 32: 1.392 MHz, a ratio near 31.6. One 8192-frame block
    // carries about 259000 model samples, more than the resampler ring holds.
    const std::vector<double> x = test::SmoothNoise(3 * 8192, 5);
    std::vector<double> ys[2];
    int i = 0;
    for (int block : {256, 8192}) {
        RecordingIdentityModel model;
        NamOversamplingProcessor p;
        p.Prepare(model, 44100.0, 48000.0, block, 32, 0);
        ASSERT_EQ(p.GetResampler()->GetRoad(), Road::kInterpolating);
        ys[i++] = RunProcessor(p, model, x, block);
        // However long the host block, the container must hand the model pieces within the size
        // announced to it at reset.
        EXPECT_LE(model.largestBlock, p.GetModelMaxBlockSize());
    }
    // The first 8192 samples, one long block, are left out of the comparison. After them the
    // outputs may differ by 1e-9 at most, though one run was fed 32 times as many frames per call.
    for (size_t k = 8192; k < x.size(); ++k)
        ASSERT_NEAR(ys[0][k], ys[1][k], 1e-9) << k;
}

TEST(NamOversamplingProcessor, CoprimeRatesWithLongBlocksKeepClocksInRange) {
    // 44101 Hz is coprime with 29 x 48 kHz: one input sample is 1392000 clock units, so a
    // 4096-frame block would pass 2^31 units without rebasing inside the block.
    const std::vector<double> x = test::SmoothNoise(3 * 4096, 8);
    std::vector<double> ys[2];
    int i = 0;
    // With 128 frames a block spans 128 * 1392000, about 178 million units, well under 2^31. With
    // 4096 it spans 5.7 billion and crosses the limit after some 1543 samples. The short run
    // therefore serves as the reference for the long one.
    for (int block : {128, 4096}) {
        RecordingIdentityModel model;
        NamOversamplingProcessor p;
        p.Prepare(model, 44101.0, 48000.0, block, 32, 1);
        ys[i++] = RunProcessor(p, model, x, block);
    }
    for (size_t k = 4096; k < x.size(); ++k)
        ASSERT_NEAR(ys[0][k], ys[1][k], 1e-9) << k;
    const int lag = test::CrossCorrelationLag(x, ys[1], 4096, 10000, 400);
    // Two silent runs would also agree, so the output must contain some signal as well and lag
    // behind the input.
    EXPECT_GT(test::ToneAmplitude(ys[1], 4096, 6000, 1000.0, 44101.0), 0.0);
    EXPECT_GT(lag, 0);
}

TEST(NamOversamplingProcessor, ResetModelClearsStateWithoutHeapUse) {
    for (int mode : {0, 1}) {
        for (double host : {48000.0, 44100.0}) {
            RecordingIdentityModel model;
            NamOversamplingProcessor p;
            p.Prepare(model, host, 48000.0, 128, 2, mode);
            // Noise fills the filter histories first, so that the exact zeros required after the
            // reset prove the histories were cleared; a decaying tail, however small, would fail.
            const std::vector<double> noise = test::SmoothNoise(1024, 3);
            RunProcessor(p, model, noise, 128);
            {
                tonewell::test::AllocationGuard guard;
                p.ResetModel(model);
            }
            const std::vector<double> y = RunProcessor(p, model, std::vector<double>(512, 0.0), 128);
            for (double v : y)
                ASSERT_EQ(v, 0.0) << "mode " << mode << " host " << host;
        }
    }
}

// Three phases of another filter and bias each, so the stream a phase takes matters even
// at rest: the output there steps through three levels.
std::unique_ptr<nam::PolyphaseOversampledDSP> ThreePhasesOnOtherLevels() {
    std::vector<std::unique_ptr<nam::DSP>> phases;
    for (int p = 0; p < 3; ++p) {
        std::mt19937 rng(60u + static_cast<unsigned>(p));
        std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
        // Eight filter weights and the bias in the last place, which is then set to 0.2, 0.4 or
        // 0.6 by phase. The seed differs by phase too, so no two phases are interchangeable.
        std::vector<float> w(9);
        for (float& x : w) x = dist(rng);
        w.back() = 0.2f * static_cast<float>(p + 1);
        phases.push_back(std::make_unique<nam::Linear>(1, 1, 8, true, w, 48000.0));
    }
    return std::make_unique<nam::PolyphaseOversampledDSP>(std::move(phases), 144000.0, 1);
}

// An owner that runs silence through a prepared model and its resampler until they rest
// and keeps that state (as the amp does) gets exactly it back from a restore, the
// polyphase model's place in its frame included, on the road resampling from 44.1 kHz.
TEST(NamOversamplingProcessor, RestoreGivesBackThePolyphaseStateKeptAfterARun) {
    auto model = ThreePhasesOnOtherLevels();
    NamOversamplingProcessor p;
    p.Prepare(*model, 44100.0, 144000.0, 64, 1, 0);
    ASSERT_TRUE(p.HasResampler());
    RunProcessor(p, *model, std::vector<double>(64 * 7, 0.0), 64);
    // At cursor 0 a restore that forgot the phase position would pass unnoticed, so the run before
    // must end between frames.
    ASSERT_NE(model->get_phase_cursor(), 0) << "the run leaves the model mid-frame";
    p.KeepState(*model);
    const std::vector<double> tone = test::Sine(2048, 440.0, 44100.0, 0.4);
    // This run starts straight from the kept state and is the yardstick. The noise after it
    // disturbs the model and the resampler, and its 1000 samples end in a short block of 40.
    const std::vector<double> expected = RunProcessor(p, *model, tone, 64);
    RunProcessor(p, *model, test::SmoothNoise(1000, 5), 64);
    bool restored = false;
    {
        tonewell::test::AllocationGuard guard;
        restored = p.RestorePreparedState(*model);
    }
    ASSERT_TRUE(restored);
    const std::vector<double> after = RunProcessor(p, *model, tone, 64);
    double peak = 0.0, loudest = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        peak = std::max(peak, std::fabs(after[i] - expected[i]));
        loudest = std::max(loudest, std::fabs(expected[i]));
    }
    // Without this check, two outputs at almost nothing would meet the 1e-9 limit as well.
    EXPECT_GT(loudest, 1e-2) << "the model plays";
    EXPECT_LE(peak, 1e-9);
}

TEST(NamOversamplingProcessor, ResetModelWithoutContainerOnlyReconfiguresModel) {
    RecordingIdentityModel model;
    NamOversamplingProcessor p;
    p.Prepare(model, 48000.0, 48000.0, 128, 1, 0);
    for (int round = 0; round < 2; ++round) {
        // The recorded values are wiped in each round, so the expected ones have to come from this
        // ResetModel call. The second round shows that a repeat does the same and builds no
        // container.
        model.dilation = 0;
        model.resetBlock = 0;
        model.resetRate = 0.0;
        p.ResetModel(model);
        EXPECT_EQ(model.dilation, 1);
        EXPECT_EQ(model.resetBlock, 129);
        EXPECT_DOUBLE_EQ(model.resetRate, 48000.0);
        EXPECT_FALSE(p.HasResampler());
    }
}

TEST(NamOversamplingProcessor, FailedPrepareLeavesProcessorSilent) {
    RecordingIdentityModel model;
    NamOversamplingProcessor p;
    // The good Prepare comes first so that the failure has something to undo: a processor still
    // holding the earlier setup would be reported as prepared and play through it.
    p.Prepare(model, 48000.0, 48000.0, 64, 2, 1);
    ASSERT_TRUE(p.IsPrepared());
    // No host rate: the model rate becomes the target, which needs a container that
    // cannot be configured without a host rate.
    EXPECT_THROW(p.Prepare(model, 0.0, 48000.0, 64, 2, 1), std::runtime_error);
    EXPECT_FALSE(p.IsPrepared());
    // The output buffer starts at 3.0, so the zeros must be written by Process and are not left
    // over.
    std::vector<double> in(64, 0.5), out(64, 3.0);
    p.Process(model, in.data(), out.data(), 64);
    for (double v : out)
        ASSERT_EQ(v, 0.0);
}

class ThrowingModel : public nam::DSP {
public:
    ThrowingModel() : nam::DSP(1, 1, 48000.0) {}
    void process(double**, double**, int) override { throw std::runtime_error("model failed"); }
};

TEST(NamOversamplingProcessor, FailingBlockIsSilencedAndFlagged) {
    // At factor 1 the model is called without a container, at factor 2 from inside one, so the
    // exception has to be caught on both routes. It must not leave Process; the block turns to
    // silence and the flag stays up until it is cleared.
    for (int factor : {1, 2}) {
        ThrowingModel model;
        NamOversamplingProcessor p;
        // Prepare runs only identity functions through the container, so it succeeds.
        p.Prepare(model, 48000.0, 48000.0, 64, factor, 1);
        std::vector<double> in(64, 0.3), out(64, 9.0);
        p.Process(model, in.data(), out.data(), 64);
        EXPECT_TRUE(p.ProcessFailed());
        for (double v : out)
            ASSERT_EQ(v, 0.0);
        p.ClearProcessFailure();
        EXPECT_FALSE(p.ProcessFailed());
    }
}

TEST(NamOversamplingProcessor, UnpreparedProcessIsSilentAndResetModelDoesNothing) {
    RecordingIdentityModel model;
    NamOversamplingProcessor p;
    std::vector<double> in(16, 1.0), out(16, 5.0);
    p.Process(model, in.data(), out.data(), 16);
    for (double v : out)
        EXPECT_EQ(v, 0.0);
    // Prepare has not run, so ResetModel has no rates to apply and the model keeps its zero
    // values.
    p.ResetModel(model);
    EXPECT_EQ(model.dilation, 0);
    EXPECT_EQ(model.resetBlock, 0);
}

TEST(ResamplerProfile, AudioThreadOnlyCountsAndReportIsWrittenElsewhere) {
    const tonewell::test::TempFolder folder("tonewell-neural-profile");
    const std::filesystem::path& dir = folder.path();
    setenv("NAM_RESAMPLER_PROFILE", "1", 1);
    ResamplerProfile::Instance().Clear();
    RecordingIdentityModel model;
    NamOversamplingProcessor p;
    p.Prepare(model, 48000.0, 48000.0, 64, 2, 1);  // linear cascade, ratio 2
    // Prepare pushes identity blocks through the container, which could be counted. Clearing here
    // leaves just the 128 blocks of the run.
    ResamplerProfile::Instance().Clear();
    const std::vector<double> x = test::SmoothNoise(128 * 64, 2);
    RunProcessor(p, model, x, 64);  // 128 blocks, each under the allocation guard
    unsetenv("NAM_RESAMPLER_PROFILE");
    EXPECT_EQ(ResamplerProfile::Instance().Blocks(ResamplerProfile::Road::kLinearPhaseCascade), 128u);
    // The folder is still empty after the run: the report is put together later, when
    // WriteDueReports is called off the audio path.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    testing::internal::CaptureStderr();
    const std::string text = ResamplerProfile::Instance().WriteDueReports(dir.string());
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix. The timing figures after it change from run to run
    // and are not compared.
    EXPECT_EQ(text.rfind("[NAM Resampler Profile] blocks=128 avgOS=2 total_ms/block=", 0), 0u) << text;
    EXPECT_EQ(err, text);
    // The same text has to reach three places: the return value, stderr and the log file.
    std::ifstream file(dir / "NAM-Oversampler-resampler-profile.log");
    std::stringstream contents;
    contents << file.rdbuf();
    EXPECT_EQ(contents.str(), text);
    // Writing the report also takes it, so nothing is due a second time.
    EXPECT_TRUE(ResamplerProfile::Instance().TakeDueReports().empty());
}

TEST(ResamplerProfile, MinimumPhaseReportNamesItsRoad) {
    setenv("NAM_RESAMPLER_PROFILE", "1", 1);
    setenv("NAM_MINPHASE_IIR_CLEAN_FUSED", "yes", 1);
    RecordingIdentityModel model;
    NamOversamplingProcessor p;
    p.Prepare(model, 48000.0, 48000.0, 32, 4, 0);
    ResamplerProfile::Instance().Clear();
    // One block of 32 frames at factor 4 accounts for the figures in the report: 32 * 4 = 128
    // upsampled frames, and two doubling stages.
    RunProcessor(p, model, std::vector<double>(32, 0.1), 32);
    unsetenv("NAM_RESAMPLER_PROFILE");
    unsetenv("NAM_MINPHASE_IIR_CLEAN_FUSED");
    const std::string text = ResamplerProfile::Instance().TakeDueReports();
    EXPECT_EQ(text.rfind("[NAM Resampler Profile] mode=MinimumPhaseIIR_CLEAN_FUSED_FALLBACK blocks=1 nFrames=32 "
                         "upsampledFrames=128 stages=2 preIIRSections=0 total_ms/block=",
                         0),
              0u)
        << text;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
