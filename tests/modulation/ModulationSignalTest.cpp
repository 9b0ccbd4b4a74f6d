// The modulation effects measured from their output: LFO rate and depth from a sine's
// instantaneous frequency (chorus, flanger, vibe), the amplitude envelope of the tremolo
// in each of its four modes, the ring modulator's sidebands and the rotor speeds.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/modulation/RingModEffect.h"
#include "effects/fx/modulation/TremoloEffect.h"
#include "tests/modulation/TimeEffectTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;

// ---- modulated delays -------------------------------------------------------------------

struct SweepCase {
    const char* name;
    const char* type;
    double rateHz;
    double depthMs;
    double delayMs;
    double sweepShare; // 1 for a sweep around the delay, 0.5 for the flanger's one-sided sweep
};

class ModulatedDelaySweep : public ::testing::TestWithParam<SweepCase> {};

// Wet only and no feedback: the output is the input read d(t) = delay + depth·s·sin(2πrt)
// ms back, so a 1 kHz sine's frequency is f0·(1 − d'(t)): it swings by f0·depth·s·2πr.
TEST_P(ModulatedDelaySweep, RateAndDepthShowInTheInstantaneousFrequency) {
    const SweepCase& c = GetParam();
    auto fx = MakeEffect(c.type, {{"mix", 1}, {"feedback", 0}, {"rate", c.rateHz}, {"depth", c.depthMs},
                                  {"delay", c.delayMs}});
    const double f0 = 1000.0;
    const Signal in = Sine(f0, kRate, 8 * 48000, 0.5);
    const Stereo out = RunBoth(*fx, in, 333);
    for (const Signal* channel : {&out.left, &out.right}) {
        const Deviation d = MeasureDeviation(ZeroCrossingFrequency(*channel, 48000, channel->size(), kRate), kRate);
        const double expected = f0 * c.depthMs * 0.001 * c.sweepShare * 2.0 * std::numbers::pi * c.rateHz;
        EXPECT_NEAR(d.mean, f0, 0.003 * f0);
        EXPECT_NEAR(d.amplitude, expected, 0.08 * expected);
        EXPECT_NEAR(d.cyclesPerSecond, c.rateHz, 0.03 * c.rateHz);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ModulatedDelaySweep,
                         ::testing::Values(SweepCase{"ChorusSlowDeep", "chorus", 0.8, 6.0, 15.0, 1.0},
                                           SweepCase{"ChorusFastShallow", "chorus", 4.0, 1.0, 5.0, 1.0},
                                           SweepCase{"FlangerOneSided", "flanger", 1.5, 4.0, 1.0, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModulatedDelay, RightLfoRunsAQuarterCycleAheadOfTheLeft) {
    auto fx = MakeEffect("chorus", {{"mix", 1}, {"feedback", 0}, {"rate", 1.0}, {"depth", 4}, {"delay", 10}});
    const Signal in = Sine(1000.0, kRate, 4 * 48000, 0.5);
    const Stereo out = RunBoth(*fx, in, 256);
    // The left frequency track at time t equals the right one a quarter period earlier.
    const auto left = ZeroCrossingFrequency(out.left, 48000, out.left.size(), kRate);
    const auto right = ZeroCrossingFrequency(out.right, 48000, out.right.size(), kRate);
    Signal l, r;
    for (const auto& p : left) l.push_back(static_cast<float>(p.second - 1000.0));
    for (const auto& p : right) r.push_back(static_cast<float>(p.second - 1000.0));
    const std::size_t n = std::min(l.size(), r.size()) - 400;
    // One frequency value per millisecond: a quarter of a 1 Hz cycle is 250 values.
    const double lag = CrossCorrelationLag(r, l, 50, n - 300, 150, 350);
    EXPECT_NEAR(lag, 250.0, 8.0);
}

TEST(ModulatedDelay, ZeroMixPassesTheInputExactly) {
    for (const char* type : {"chorus", "flanger", "phaser"}) {
        auto fx = MakeEffect(type, {{"mix", 0}});
        const Signal in = Noise(4096, 0.5);
        const Stereo out = RunBoth(*fx, in, 128);
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out.left[i], in[i]) << type << " " << i;
    }
}

TEST(Flanger, FullFeedbackStaysBounded) {
    auto fx = MakeEffect("flanger", {{"feedback", 0.85}, {"mix", 1}, {"depth", 0}, {"delay", 1}});
    const Signal in = Noise(4 * 48000, 1.0);
    const Stereo out = RunBoth(*fx, in, 512);
    // The fed-back term is 0.5·tanh(·): at most 0.5 on top of the input.
    EXPECT_LE(PeakAbs(out.left), 1.5 + 1e-4);
}

// ---- vibe -----------------------------------------------------------------------------

struct VibeCase {
    const char* name;
    double rate;
    double bpm;
    int division; // -1: free
};

class VibeRate : public ::testing::TestWithParam<VibeCase> {};

// In Vibrato mode only the phase-shifted signal is heard; the lamp's sweep moves the
// phase, so a sine's frequency swings at the LFO rate.
TEST_P(VibeRate, VibratoSwingsASineAtTheLfoRate) {
    const VibeCase& c = GetParam();
    std::vector<Setting> settings = {{"mode", 1}, {"intensity", 1}, {"rate", c.rate}};
    double expected = c.rate;
    if (c.division >= 0) {
        settings.push_back({"syncMode", 1});
        settings.push_back({"syncDivision", c.division});
        settings.push_back({"bpm", c.bpm});
        const double beats[] = {4, 2, 3, 4.0 / 3, 1, 1.5, 2.0 / 3, 0.5};
        expected = c.bpm / 60.0 / beats[c.division];
    }
    auto fx = MakeEffect("vibe", settings);
    const Signal in = Sine(800.0, kRate, 8 * 48000, 0.5);
    const Stereo out = RunBoth(*fx, in, 256);
    const Deviation d = MeasureDeviation(ZeroCrossingFrequency(out.left, 96000, out.left.size(), kRate), kRate);
    EXPECT_NEAR(d.mean, 800.0, 1.0);
    EXPECT_GT(d.amplitude, 2.0) << "the sweep moves the pitch";
    EXPECT_NEAR(d.cyclesPerSecond, expected, 0.04 * expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, VibeRate,
                         ::testing::Values(VibeCase{"Free2Hz", 2.0, 120, -1}, VibeCase{"Free5Hz", 5.0, 120, -1},
                                           VibeCase{"QuarterAt97", 2.0, 97, 4}, VibeCase{"EighthAt120", 2.0, 120, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Vibe, ChorusModeMakeUpFollowsTheIntensityTable) {
    // Intensity 1, level 0: wet = dry = 0.5·10^(6.6/20); a DC input passes the all-pass
    // chain unchanged, so the output settles at 2·0.5·10^(6.6/20) times the input.
    auto fx = MakeEffect("vibe", {{"mode", 0}, {"intensity", 1}, {"level", 0}});
    const Signal in(48000, 0.25f);
    const Stereo out = RunBoth(*fx, in, 256);
    EXPECT_NEAR(out.left.back(), 0.25 * std::pow(10.0, 6.6 / 20.0), 1e-3);
}

// ---- tremolo ----------------------------------------------------------------------------

// Envelope of a steady 2 kHz carrier: RMS over each 1 ms window, times √2.
std::vector<double> Envelope(const Signal& x, std::size_t first) {
    std::vector<double> e;
    for (std::size_t k = first; k + 48 <= x.size(); k += 48) e.push_back(Rms(x, k, 48) * std::sqrt(2.0));
    return e;
}

struct TremoloCase {
    const char* name;
    int mode;
    double depth;
};

class TremoloEnvelope : public ::testing::TestWithParam<TremoloCase> {};

TEST_P(TremoloEnvelope, ClassicAndPanSwingBetweenOneMinusDepthAndOne) {
    const TremoloCase& c = GetParam();
    const double rate = 5.0;
    auto fx = MakeEffect("tremolo", {{"mode", c.mode}, {"rate", rate}, {"depth", c.depth}, {"shape", 0}, {"mix", 1}});
    const Signal in = Sine(2000.0, kRate, 4 * 48000, 0.5);
    const Stereo out = RunBoth(*fx, in, 256);
    const std::vector<double> left = Envelope(out.left, 48000);
    const std::vector<double> right = Envelope(out.right, 48000);
    double lo = 1e9, hi = 0.0, worstPower = 0.0;
    Signal leftTrack;
    for (std::size_t k = 0; k < left.size(); ++k) {
        lo = std::min(lo, left[k]);
        hi = std::max(hi, left[k]);
        leftTrack.push_back(static_cast<float>(left[k]));
        if (c.mode == 2)
            worstPower = std::max(worstPower, std::fabs((left[k] * left[k] + right[k] * right[k]) / (2 * 0.25) - 1.0));
    }
    if (c.mode == 0) {
        EXPECT_NEAR(hi, 0.5, 0.01);
        EXPECT_NEAR(lo, 0.5 * (1.0 - c.depth), 0.01);
        for (std::size_t k = 0; k < left.size(); ++k) ASSERT_NEAR(left[k], right[k], 1e-3) << "both swell together";
    } else {
        // Equal power: the two gains are cos and sin of one angle (times √2).
        EXPECT_LT(worstPower, 0.02);
        EXPECT_NEAR(hi, 0.5 * std::sqrt(2.0) * std::cos(std::numbers::pi / 4 * (1 - c.depth)), 0.01);
    }
    // The swing repeats at the rate: one period of 5 Hz is 200 windows of 1 ms.
    std::vector<std::pair<double, double>> track;
    for (std::size_t k = 0; k < leftTrack.size(); ++k) track.emplace_back(k * 48.0, leftTrack[k]);
    EXPECT_NEAR(MeasureDeviation(track, kRate).cyclesPerSecond, rate, 0.05 * rate);
}

INSTANTIATE_TEST_SUITE_P(Modes, TremoloEnvelope,
                         ::testing::Values(TremoloCase{"ClassicHalf", 0, 0.5}, TremoloCase{"ClassicFull", 0, 1.0},
                                           TremoloCase{"PanFull", 2, 1.0}, TremoloCase{"PanHalf", 2, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tremolo, HarmonicModeMovesLowsAgainstHighs) {
    auto fx = MakeEffect("tremolo", {{"mode", 1}, {"rate", 4}, {"depth", 1}, {"crossover", 650}, {"mix", 1}});
    const Signal in = Add(Sine(100.0, kRate, 3 * 48000, 0.3), Sine(6000.0, kRate, 3 * 48000, 0.3));
    const Stereo out = RunBoth(*fx, in, 256);
    // Band levels every 5 ms; they must move in opposite directions.
    std::vector<double> low, high;
    for (std::size_t k = 48000; k + 960 <= out.left.size(); k += 240) {
        low.push_back(std::sqrt(BinPower(out.left, k, 960, 100.0, kRate)));
        high.push_back(std::sqrt(BinPower(out.left, k, 960, 6000.0, kRate)));
    }
    double ml = 0, mh = 0;
    for (std::size_t k = 0; k < low.size(); ++k) ml += low[k], mh += high[k];
    ml /= low.size();
    mh /= high.size();
    double cov = 0, vl = 0, vh = 0;
    for (std::size_t k = 0; k < low.size(); ++k) {
        cov += (low[k] - ml) * (high[k] - mh);
        vl += (low[k] - ml) * (low[k] - ml);
        vh += (high[k] - mh) * (high[k] - mh);
    }
    EXPECT_LT(cov / std::sqrt(vl * vh), -0.9);
}

TEST(Tremolo, SlicerPulseSilencesEveryOtherStep) {
    // "Pulse" is 1010...: at depth 1, steps 1, 3, 5, ... close the gate. One step per LFO
    // cycle: at 10 Hz a step lasts 100 ms.
    auto fx = MakeEffect("tremolo", {{"mode", 3}, {"rate", 10}, {"depth", 1}, {"shape", 0}, {"pattern", 0}, {"mix", 1}});
    const Signal in = Sine(2000.0, kRate, 48000 * 2, 0.5);
    const Stereo out = RunBoth(*fx, in, 256);
    for (int step = 0; step < 16; ++step) {
        const double level = Rms(out.left, static_cast<std::size_t>(step * 4800 + 960), 2880) * std::sqrt(2.0);
        if (step % 2 == 0) EXPECT_NEAR(level, 0.5, 0.01) << "step " << step;
        else EXPECT_LT(level, 0.005) << "step " << step;
    }
}

TEST(Tremolo, PatternMasksFollowTheirStepTable) {
    const char* steps[] = {"1010101010101010", "1011101110111011", "1101110111011101", "0101010101010101",
                           "1001001010010010", "1011011011010110", "1100110011001100", "1000100010101111"};
    for (int p = 0; p < 8; ++p) {
        unsigned expected = 0;
        for (int k = 0; k < 16; ++k) expected = (expected << 1) | (steps[p][k] == '1' ? 1u : 0u);
        EXPECT_EQ(TremoloEffect::PatternMask(p), expected) << p;
    }
}

// ---- phaser -------------------------------------------------------------------------------

TEST(Phaser, WetOnlyWithoutFeedbackIsAnAllPass) {
    auto fx = MakeEffect("phaser", {{"mix", 1}, {"feedback", 0}, {"depth", 0}});
    for (const double f : {200.0, 700.0, 3000.0}) {
        fx->Reset();
        const Signal in = Sine(f, kRate, 48000, 0.5);
        const Stereo out = RunBoth(*fx, in, 256);
        EXPECT_NEAR(Rms(out.left, 24000, 24000), Rms(in, 24000, 24000), 1e-3) << f;
    }
}

TEST(Phaser, HalfMixPutsNotchesWhereTheStagesTurnOddHalfCycles) {
    // Depth 0: every stage breaks at 700 Hz. A first-order all-pass turns by
    // 2·atan(tan(πf/fs) / tan(π·700/fs)); four of them turn π (and 3π) where each turns a
    // quarter (three quarters) of that, and half the wet cancels the dry there.
    auto fx = MakeEffect("phaser", {{"mix", 0.5}, {"feedback", 0}, {"depth", 0}});
    const double tb = std::tan(std::numbers::pi * 700.0 / kRate);
    for (const double turn : {std::numbers::pi / 8, 3 * std::numbers::pi / 8}) {
        const double expected = std::atan(tb * std::tan(turn)) * kRate / std::numbers::pi;
        double best = 1e9, where = 0;
        for (double f = 0.7 * expected; f <= 1.4 * expected; f *= std::pow(2.0, 1.0 / 240.0)) {
            fx->Reset();
            const Signal in = Sine(f, kRate, 24000, 0.5);
            const Stereo out = RunBoth(*fx, in, 256);
            const double level = Rms(out.left, 12000, 12000);
            if (level < best) best = level, where = f;
        }
        EXPECT_NEAR(where, expected, 0.01 * expected);
        EXPECT_LT(best, 0.01);
    }
}

// ---- ring modulator -------------------------------------------------------------------

TEST(RingMod, SineCarrierMovesAToneToSumAndDifference) {
    auto fx = MakeEffect("ring_mod", {{"frequency", 440}, {"mix", 1}, {"tone", 1}});
    const Signal in = Sine(300.0, kRate, 48000, 0.5);
    const Stereo out = RunBoth(*fx, in, 256);
    const double sum = BinPower(out.left, 24000, 24000, 740.0, kRate);
    const double difference = BinPower(out.left, 24000, 24000, 140.0, kRate);
    const double original = BinPower(out.left, 24000, 24000, 300.0, kRate);
    const double carrier = BinPower(out.left, 24000, 24000, 440.0, kRate);
    // The RMS-1 sine carrier (√2·sin) times 0.5·sin: 0.3536 in each sideband.
    EXPECT_NEAR(std::sqrt(sum) * 2.0, 0.3536, 0.01);
    EXPECT_NEAR(std::sqrt(difference) * 2.0, 0.3536, 0.01);
    EXPECT_LT(original, 1e-6);
    EXPECT_LT(carrier, 1e-6);
    EXPECT_NEAR(fx->GetParameter("carrierFrequency"), 440.0, 1e-9);
}

struct WaveCase {
    const char* name;
    int waveform;
    double phase;
    double increment;
    double expected;
};

class RingModWaveform : public ::testing::TestWithParam<WaveCase> {};

TEST_P(RingModWaveform, BandLimitedShapesHaveTheirCornerValues) {
    const WaveCase& c = GetParam();
    EXPECT_NEAR(RingModEffect::Waveform(c.waveform, c.phase, c.increment), c.expected, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Points, RingModWaveform,
                         ::testing::Values(WaveCase{"SinePeak", 0, 0.25, 0.01, 1.4142135},
                                           WaveCase{"TrianglePeakRounded", 1, 0.25, 0.01, (1 - 0.01 * 4.0 / 3) * 1.7320508},
                                           WaveCase{"SquareAwayFromEdges", 2, 0.25, 0.01, 1.0},
                                           WaveCase{"SquareAfterRisingEdge", 2, 0.005, 0.01, 0.75},
                                           WaveCase{"SquareBeforeRisingEdge", 2, 0.995, 0.01, -0.75},
                                           WaveCase{"UnknownIndexIsSine", 3, 0.25, 0.01, 1.4142135},
                                           WaveCase{"NegativeIndexIsSine", -1, 0.25, 0.01, 1.4142135}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RingMod, TrackingCarrierFollowsThePlayedNote) {
    // A 220 Hz note an octave up: the carrier settles at 440 Hz.
    auto fx = MakeEffect("ring_mod", {{"mode", 1}, {"interval", 12}, {"glide", 0}});
    const Signal in = Sine(220.0, kRate, 48000, 0.5);
    RunBoth(*fx, in, 256);
    EXPECT_NEAR(fx->GetParameter("trackedFrequency"), 220.0, 2.0);
    EXPECT_NEAR(fx->GetParameter("carrierFrequency"), 440.0, 4.0);
}

TEST(RingMod, CarrierRequestAboveTheCeilingIsCapped) {
    // 2000 Hz plus three octaves of LFO would be 16 kHz; min(fs/4, 8000) = 8000 at 48 kHz.
    auto fx = MakeEffect("ring_mod", {{"frequency", 2000}, {"lfoDepth", 3}, {"lfoShape", 2}, {"lfoRate", 0.05}});
    const Signal in = Sine(300.0, kRate, 4800, 0.5);
    RunBoth(*fx, in, 256);
    EXPECT_NEAR(fx->GetParameter("carrierFrequency"), 8000.0, 1e-6);
}

// ---- rotary -----------------------------------------------------------------------------

TEST(Rotary, RotorsSpinUpToFastAndCoastToAStopOnBrake) {
    auto fx = MakeEffect("rotary", {{"speed", 0}, {"ramp", 0}});
    Signal in = Sine(500.0, kRate, 48000, 0.3);
    RunBoth(*fx, in, 256);
    EXPECT_NEAR(fx->GetParameter("hornHz"), 0.8, 1e-6);
    EXPECT_NEAR(fx->GetParameter("drumHz"), 0.68, 1e-6);
    fx->SetParameter("speed", 1);
    RunBoth(*fx, in, 256); // one second: far beyond the 0.16 s and 0.7 s spin-up
    EXPECT_NEAR(fx->GetParameter("hornHz"), 6.7, 0.01);
    EXPECT_NEAR(fx->GetParameter("drumHz"), 6.7 * 0.88, 0.1);
    fx->SetParameter("speed", 2);
    // The horn covers 95 % of the way in 0.24 s with ramp 0.
    const Signal quarter(static_cast<std::size_t>(0.24 * kRate), 0.0f);
    RunBoth(*fx, quarter, 256);
    EXPECT_NEAR(fx->GetParameter("hornHz"), 0.05 * 6.7, 0.02);
    EXPECT_GT(fx->GetParameter("drumHz"), 0.05 * 5.896) << "the drum is the slower to follow";
}

TEST(Rotary, ZeroMixPassesTheInputAndBalanceChoosesARotor) {
    auto dry = MakeEffect("rotary", {{"mix", 0}});
    const Signal in = Noise(4096, 0.5);
    const Stereo out = RunBoth(*dry, in, 128);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out.left[i], in[i], 1e-6);

    // Drum only (balance −1): a 5 kHz tone lies above the 800 Hz crossover and is gone.
    auto drum = MakeEffect("rotary", {{"balance", -1}, {"drive", 0}});
    auto horn = MakeEffect("rotary", {{"balance", 1}, {"drive", 0}});
    const Signal high = Sine(5000.0, kRate, 24000, 0.3);
    EXPECT_LT(Rms(RunBoth(*drum, high).left, 12000, 12000), 0.01 * Rms(RunBoth(*horn, high).left, 12000, 12000));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
