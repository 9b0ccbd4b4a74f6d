/*
 * Checks an analyser node that passes audio through unchanged and publishes meters, levels,
 * channel activity, loudness and a spectrum in one Readouts structure. Most tests follow one path:
 * Prepared builds an instance for a rate and block size, Play feeds it synthetic signals in blocks
 * under an allocation guard, and GetAnalyzerReadouts shows the state after the last block.
 * Expected values come from closed formulas, so signal lengths are chosen to fill a window or let
 * a follower settle. Meters, holds and loudness windows carry over from one Play to the next,
 * which several tests use to change the signal midway.
 */
#include "effects/fx/InputAnalyzerEffect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/dsp/DspLevels.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kPi = 3.14159265358979323846;
using Readouts = InputAnalyzerEffect::Readouts;

// The sample index starts at 0 in each call, so a caller that wants to continue an earlier tone
// has to pass the phase it had reached.
std::vector<float> Sine(double rate, double hz, double amplitude, std::size_t count, double phase = 0.0) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate + phase));
    return out;
}

std::vector<float> Constant(float value, std::size_t count) { return std::vector<float>(count, value); }

// Takes its argument by value, so the caller's signal stays as it was.
std::vector<float> Negated(std::vector<float> x) {
    for (float& v : x)
        v = -v;
    return x;
}

// Plays the two channels (either may be null: that input is missing) block by block
// under the allocation guard; the output goes to scratch buffers.
void Play(InputAnalyzerEffect& fx, const std::vector<float>* left, const std::vector<float>* right, int block) {
    // At least one channel must be given, because the length comes from it. When both are given,
    // the right one must be at least as long as the left.
    const std::size_t total = left ? left->size() : right->size();
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(static_cast<std::size_t>(block));
    for (std::size_t pos = 0; pos < total; pos += static_cast<std::size_t>(block)) {
        // The last block may be shorter: 48000 samples in blocks of 512 make 93 full blocks and
        // one of 384.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), total - pos));
        const float* in[2] = {left ? left->data() + pos : nullptr, right ? right->data() + pos : nullptr};
        float* out[2] = {outL.data(), outR.data()};
        // The guard starts after the scratch buffers exist and ends with each pass, so it covers
        // just the Process call.
        test::AllocationGuard guard;
        fx.Process(in, out, n);
    }
}

// The caller must keep the returned pointer for as long as it uses the reference it takes from it.
std::unique_ptr<InputAnalyzerEffect> Prepared(double rate, int block) {
    auto fx = std::make_unique<InputAnalyzerEffect>();
    fx->Prepare(rate, block);
    return fx;
}

// Inverse of 20·log10, so -20 dB gives 0.1.
double DbToAmplitude(double db) { return std::pow(10.0, db / 20.0); }

// ---------------------------------------------------------------------------------------
// Node behaviour

TEST(InputAnalyzerNode, PassesEveryChannelThroughUnchanged) {
    auto fxHolder = Prepared(48000.0, 256);
    InputAnalyzerEffect& fx = *fxHolder;
    // A fixed seed gives the same noise on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> l(256), r(256);
    for (int i = 0; i < 256; ++i) {
        l[static_cast<std::size_t>(i)] = dist(rng);
        r[static_cast<std::size_t>(i)] = dist(rng);
    }
    l[5] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> outL(256, 9.0f), outR(256, 9.0f);
    const float* in[2] = {l.data(), r.data()};
    float* out[2] = {outL.data(), outR.data()};
    {
        test::AllocationGuard guard;
        fx.Process(in, out, 256);
    }
    // Bytes are compared because the NaN at index 5 is not equal to itself, so a comparison of
    // values would fail even on a perfect copy.
    EXPECT_EQ(std::memcmp(outL.data(), l.data(), 256 * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(outR.data(), r.data(), 256 * sizeof(float)), 0);

    // A missing input gives silence on its output; a missing output is skipped.
    std::fill(outL.begin(), outL.end(), 9.0f);
    const float* onlyRight[2] = {nullptr, r.data()};
    float* onlyLeftOut[2] = {outL.data(), nullptr};
    {
        test::AllocationGuard guard;
        fx.Process(onlyRight, onlyLeftOut, 256);
        fx.Process(in, nullptr, 256);
        fx.Process(nullptr, out, 256);
    }
    // The buffer held 9.0 before these calls, so zeros show that silence was written for the
    // missing input, not that the output was skipped.
    EXPECT_TRUE(std::all_of(outL.begin(), outL.end(), [](float v) { return v == 0.0f; }));
}

TEST(InputAnalyzerNode, ReportsItsFixedAnswers) {
    InputAnalyzerEffect fx;
    EXPECT_EQ(fx.GetTypeId(), "input_analyzer");
    EXPECT_EQ(fx.GetGroup(), "utility");
    EXPECT_FALSE(fx.SupportsMonoProcessing());
    EXPECT_FALSE(fx.CanWidenToStereo());
    EXPECT_TRUE(fx.SupportsDualMono());
    EXPECT_EQ(fx.GetLatencySamples(), 0);
    // The node has no parameters: a write is dropped and a read gives 0.
    fx.SetParameter("anything", 3.0);
    EXPECT_EQ(fx.GetParameter("anything"), 0.0);
    EXPECT_TRUE(fx.GetReadouts().empty());
}

TEST(InputAnalyzerNode, RegisteredFactoryBuildsTheAnalyzerForEveryAlias) {
    RegisterAllEffects();
    // The three ids have to create the same class, so a node stored under any of them still loads.
    for (const char* id : {"input_analyzer", "analyzer_input", "audio_analyzer"}) {
        auto p = EffectRegistry::Instance().Create(id);
        ASSERT_NE(p, nullptr) << id;
        EXPECT_NE(dynamic_cast<InputAnalyzerEffect*>(p.get()), nullptr) << id;
    }
}

TEST(InputAnalyzerNode, FreshAnalyzerHasNoValues) {
    InputAnalyzerEffect fx;
    const Readouts& r = fx.GetAnalyzerReadouts();
    EXPECT_FALSE(r.hasData);
    EXPECT_FALSE(r.loudnessValid);
    // A missing loudness is the lowest double, which is an ordinary finite number, so
    // loudnessValid has to be checked before such a value is shown.
    EXPECT_EQ(r.momentaryLufs, std::numeric_limits<double>::lowest());
    EXPECT_EQ(r.shortTermLufs, std::numeric_limits<double>::lowest());
    EXPECT_EQ(r.integratedLufs, std::numeric_limits<double>::lowest());
    EXPECT_EQ(r.activeChannels, 0);
    // The two displays have different floors: -120 dB for single bins and -96 dB for bands.
    EXPECT_EQ(r.spectrum.front(), -120.0f);
    EXPECT_EQ(r.bands.back(), -96.0f);
    EXPECT_EQ(fx.LoudnessHistoryCount(), 0);
    for (int i = 0; i < InputAnalyzerEffect::kHistoryCapacity; ++i)
        ASSERT_EQ(fx.LoudnessHistoryValue(i), 0.0);
    // Windows hold one sample before Prepare, so their length is not zero.
    EXPECT_EQ(fx.MomentaryWindowSamples(), 1);
}

struct SizeCase {
    const char* label;
    double rate;
    int block;
    // All in samples. At 48 kHz they stand for a hold of 2 s, windows of 0.4 s and 3 s, and a hop
    // of 0.1 s.
    std::int64_t hold, momentary, shortTerm, hop;
};

class InputAnalyzerSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(InputAnalyzerSizes, PrepareDerivesWindowsFromTheRate) {
    const SizeCase& c = GetParam();
    InputAnalyzerEffect fx;
    // With a rate or block size that cannot be used the call has no effect. NaN needs its own case
    // because it fails every comparison, so a test for a rate of zero or less would not stop it.
    fx.Prepare(c.rate, c.block);
    EXPECT_EQ(fx.ActivityHoldSamples(), c.hold);
    EXPECT_EQ(fx.MomentaryWindowSamples(), c.momentary);
    EXPECT_EQ(fx.ShortTermWindowSamples(), c.shortTerm);
    EXPECT_EQ(fx.LoudnessHopSamples(), c.hop);
}

INSTANTIATE_TEST_SUITE_P(Rates, InputAnalyzerSizes,
                         ::testing::Values(SizeCase{"Rate48000", 48000.0, 512, 96000, 19200, 144000, 4800},
                                           SizeCase{"Rate44100", 44100.0, 512, 88200, 17640, 132300, 4410},
                                           SizeCase{"Rate22050", 22050.0, 64, 44100, 8820, 66150, 2205},
                                           // Not prepared: the construction sizes stay.
                                           SizeCase{"RateZeroIgnored", 0.0, 512, 1, 1, 1, 1},
                                           SizeCase{"BlockZeroIgnored", 48000.0, 0, 1, 1, 1, 1},
                                           SizeCase{"RateNaNIgnored", std::numeric_limits<double>::quiet_NaN(), 512,
                                                    1, 1, 1, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// Meters and levels

TEST(InputAnalyzerMeters, FollowersRiseWithTheirTimeConstants) {
    // 480 samples at 48 kHz: dt = 10 ms. Constant 0.5 on both channels.
    auto fxHolder = Prepared(48000.0, 480);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> dc = Constant(0.5f, 480);
    Play(fx, &dc, &dc, 480);
    // 0.5 (1 - e^(-0.01/0.02)) and 0.5 (1 - e^(-0.01/0.06)).
    EXPECT_NEAR(fx.GetAnalyzerReadouts().peakPercent, 19.67347, 1e-4);
    EXPECT_NEAR(fx.GetAnalyzerReadouts().rmsPercent, 7.67591, 1e-4);
    // One more second is 50 time constants for the 20 ms peak follower but only about 17 for the
    // 60 ms RMS follower, hence the looser tolerance for the latter.
    const std::vector<float> longer = Constant(0.5f, 48000);
    Play(fx, &longer, &longer, 480);
    EXPECT_NEAR(fx.GetAnalyzerReadouts().peakPercent, 50.0, 1e-6);
    EXPECT_NEAR(fx.GetAnalyzerReadouts().rmsPercent, 50.0, 1e-4);
}

TEST(InputAnalyzerMeters, QuietSignalAfterLoudFallsWithTheFallTimes) {
    auto fxHolder = Prepared(48000.0, 480);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> loud = Constant(0.5f, 96000);
    Play(fx, &loud, &loud, 480);
    // A level of 1e-6 still counts as signal, so the meters keep running.
    const std::vector<float> quiet = Constant(1e-6f, 4800); // 0.1 s
    // Ten blocks of 10 ms are played, but the expectation uses a single step of 0.1 s. That is
    // valid because exponential decays multiply: RMS falls from 50 to about 37.6 % and peak to
    // about 35.8 %.
    Play(fx, &quiet, &quiet, 480);
    const double x = 1e-6;
    EXPECT_NEAR(fx.GetAnalyzerReadouts().rmsPercent, 100.0 * (x + (0.5 - x) * std::exp(-0.1 / 0.35)), 1e-6);
    EXPECT_NEAR(fx.GetAnalyzerReadouts().peakPercent, 100.0 * (x + (0.5 - x) * std::exp(-0.1 / 0.3)), 1e-6);
}

TEST(InputAnalyzerMeters, PeakMeterTakesTheLouderChannel) {
    auto fxHolder = Prepared(48000.0, 480);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> l = Constant(0.2f, 96000);
    std::vector<float> r = Constant(0.0f, 96000);
    // The meter takes the largest absolute value in each block, so one negative sample in 480 is
    // enough to hold it at 80 % while the steady left channel stands at 20 %.
    for (std::size_t i = 0; i < r.size(); i += 480)
        r[i] = -0.8f; // one spike per block
    Play(fx, &l, &r, 480);
    EXPECT_NEAR(fx.GetAnalyzerReadouts().peakPercent, 80.0, 1e-4);
}

struct LevelCase {
    const char* label;
    double rmsDbfs;
    double nominalDbfs; // the process-wide level as set; clamped by the analyzer
    // The nominal level stands for +4 dBu. dBV lies 2.21 below dBu, and volts are
    // 0.775·10^(dBu/20), so the nominal level reads 1.79 dBV and 1.228292 V.
    double dbu, dbv, volts;
};

class InputAnalyzerLevels : public ::testing::TestWithParam<LevelCase> {
protected:
    // The nominal level is shared by the whole process, so it is put back after each case, even a
    // failed one, or later tests would depend on the order they run in.
    void TearDown() override { DspLevels::NominalOperatingLevelDbfs().store(DspLevels::kDefaultNominalLevelDbfs); }
};

TEST_P(InputAnalyzerLevels, RmsLevelReadsAgainstTheNominalLevel) {
    const LevelCase& c = GetParam();
    auto fxHolder = Prepared(48000.0, 480);
    InputAnalyzerEffect& fx = *fxHolder;
    // Something else first: the analyzer must read the level in force, not one it kept.
    DspLevels::NominalOperatingLevelDbfs().store(-24.0);
    const std::vector<float> warm = Constant(0.1f, 4800);
    Play(fx, &warm, &warm, 480);
    // The level changes on a running analyser, without a new Prepare, and has to take effect from
    // the next block.
    DspLevels::NominalOperatingLevelDbfs().store(c.nominalDbfs);
    // DC has an RMS equal to its value; two seconds settle the 60 ms follower fully.
    const std::vector<float> dc = Constant(static_cast<float>(DbToAmplitude(c.rmsDbfs)), 96000);
    Play(fx, &dc, &dc, 480);
    const Readouts& r = fx.GetAnalyzerReadouts();
    EXPECT_NEAR(r.levelDbu, c.dbu, 1e-4);
    EXPECT_NEAR(r.levelDbv, c.dbv, 1e-4);
    EXPECT_NEAR(r.levelVolts, c.volts, 1e-4);
}

// A signal at -18 against a nominal level of -12 lies 6 dB low and reads 4 - 6 = -2 dBu. A nominal
// level of 0 is limited to -6, so a signal at -6 reads +4, and NaN counts as -18.
INSTANTIATE_TEST_SUITE_P(
    Levels, InputAnalyzerLevels,
    ::testing::Values(LevelCase{"NominalAtNominal", -18.0, -18.0, 4.0, 1.79, 1.228292},
                      LevelCase{"SixBelowHotterNominal", -18.0, -12.0, -2.0, -4.21, 0.615604},
                      LevelCase{"NominalClampedToMinus6", -6.0, 0.0, 4.0, 1.79, 1.228292},
                      LevelCase{"NominalNaNMeansMinus18", -18.0, std::numeric_limits<double>::quiet_NaN(), 4.0,
                                1.79, 1.228292}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// Channels and stereo

struct ChannelCase {
    const char* label;
    // Missing passes a null pointer and Silent passes a buffer of zeros. Both have to count as one
    // active channel.
    enum class Right { Missing, Silent, Same, Inverted, OtherTone } right;
    int activeChannels;
    bool stereo;
};

class InputAnalyzerChannels : public ::testing::TestWithParam<ChannelCase> {};

// Activity and stereo are separate questions: two identical channels are both active but not
// stereo, because stereo depends on the difference between them.
TEST_P(InputAnalyzerChannels, CountsActiveChannelsAndDetectsTrueStereo) {
    const ChannelCase& c = GetParam();
    auto fxHolder = Prepared(48000.0, 480);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> l = Sine(48000.0, 220.0, 0.3, 4800);
    std::vector<float> r;
    switch (c.right) {
    case ChannelCase::Right::Missing:
        break;
    case ChannelCase::Right::Silent:
        r = Constant(0.0f, l.size());
        break;
    case ChannelCase::Right::Same:
        r = l;
        break;
    case ChannelCase::Right::Inverted:
        r = Negated(l);
        break;
    case ChannelCase::Right::OtherTone:
        r = Sine(48000.0, 331.0, 0.3, 4800);
        break;
    }
    // L and -L are told apart in the very first block.
    if (c.right == ChannelCase::Right::Inverted) {
        // Only the first 480 samples are played here. The whole signal then plays from its
        // beginning, so the inverted case gets one block more than the others.
        const std::vector<float> first(l.begin(), l.begin() + 480), firstR(r.begin(), r.begin() + 480);
        Play(fx, &first, &firstR, 480);
        EXPECT_TRUE(fx.GetAnalyzerReadouts().stereo);
    }
    Play(fx, &l, c.right == ChannelCase::Right::Missing ? nullptr : &r, 480);
    EXPECT_EQ(fx.GetAnalyzerReadouts().activeChannels, c.activeChannels);
    EXPECT_EQ(fx.GetAnalyzerReadouts().stereo, c.stereo);
    EXPECT_TRUE(fx.GetAnalyzerReadouts().hasData);
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputAnalyzerChannels,
                         ::testing::Values(ChannelCase{"RightMissing", ChannelCase::Right::Missing, 1, false},
                                           ChannelCase{"RightSilent", ChannelCase::Right::Silent, 1, false},
                                           ChannelCase{"Identical", ChannelCase::Right::Same, 2, false},
                                           ChannelCase{"Inverted", ChannelCase::Right::Inverted, 2, true},
                                           ChannelCase{"DifferentTones", ChannelCase::Right::OtherTone, 2, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The left channel goes on playing, so the count falls to 1 and not to 0.
TEST(InputAnalyzerChannelHold, ChannelCountsDropTwoSecondsAfterTheLastSignal) {
    auto fxHolder = Prepared(48000.0, 480);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> both = Sine(48000.0, 220.0, 0.3, 48000);
    const std::vector<float> other = Sine(48000.0, 330.0, 0.3, 48000);
    Play(fx, &both, &other, 480);
    ASSERT_EQ(fx.GetAnalyzerReadouts().activeChannels, 2);
    // Right goes quiet; the hold is 96000 samples = 200 blocks after its last block.
    const std::vector<float> l = Sine(48000.0, 220.0, 0.3, 480);
    const std::vector<float> silent = Constant(0.0f, 480);
    for (int block = 1; block <= 200; ++block) {
        // Each call restarts the sine at phase 0 although 480 samples hold 2.2 cycles. The small
        // jump between blocks does not matter, as only activity is checked.
        Play(fx, &l, &silent, 480);
        // The hold ends exactly when 96000 silent samples have passed: after block 199 it is
        // 95520, and after block 200 the channel is gone.
        const int expected = block < 200 ? 2 : 1;
        ASSERT_EQ(fx.GetAnalyzerReadouts().activeChannels, expected) << "block " << block;
        if (block == 199) {
            EXPECT_TRUE(fx.GetAnalyzerReadouts().stereo);
        }
    }
    // Stereo needs two active channels, so it ends together with the right channel's hold.
    EXPECT_FALSE(fx.GetAnalyzerReadouts().stereo);
}

TEST(InputAnalyzerChannelHold, StereoHoldsAfterChannelsBecomeEqual) {
    auto fxHolder = Prepared(48000.0, 480);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> l = Sine(48000.0, 220.0, 0.3, 48000);
    const std::vector<float> inv = Negated(l);
    Play(fx, &l, &inv, 480);
    ASSERT_TRUE(fx.GetAnalyzerReadouts().stereo);
    // Identical from here on: the smoothed difference needs ~1.4 s to fall below the
    // keep threshold, then the 2 s hold runs out.
    const std::vector<float> two = Sine(48000.0, 220.0, 0.3, 96000);
    Play(fx, &two, &two, 480);
    // After these 2 s the difference has been below the threshold for about 0.6 s, so the hold is
    // still running.
    EXPECT_TRUE(fx.GetAnalyzerReadouts().stereo);
    const std::vector<float> more = Sine(48000.0, 220.0, 0.3, 96000);
    Play(fx, &more, &more, 480);
    // After 4 s in total, the 1.4 s of decay and the 2 s of hold are both over.
    EXPECT_FALSE(fx.GetAnalyzerReadouts().stereo);
}

TEST(InputAnalyzerChannelHold, DigitalSilenceClearsActivityAndHasData) {
    auto fxHolder = Prepared(48000.0, 480);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> l = Sine(48000.0, 220.0, 0.3, 4800);
    Play(fx, &l, &l, 480);
    const double rms = fx.GetAnalyzerReadouts().rmsPercent;
    const std::vector<float> zero = Constant(0.0f, 480);
    // One 10 ms block of zeros on both channels is enough. The 2 s hold applies only while another
    // channel still carries a signal.
    Play(fx, &zero, &zero, 480);
    const Readouts& r = fx.GetAnalyzerReadouts();
    EXPECT_EQ(r.activeChannels, 0);
    EXPECT_FALSE(r.stereo);
    EXPECT_FALSE(r.hasData);
    EXPECT_EQ(r.rmsPercent, rms); // meters hold their last values
}

// ---------------------------------------------------------------------------------------
// Loudness

struct LoudnessCase {
    const char* label;
    double peakDbfs;
    // False sends zeros to the right channel, not a null pointer.
    bool bothChannels;
    double lufs; // BS.1770 published readings of a 997 Hz sine
};

class InputAnalyzerLoudness : public ::testing::TestWithParam<LoudnessCase> {};

TEST_P(InputAnalyzerLoudness, SteadySineReadsItsLoudness) {
    const LoudnessCase& c = GetParam();
    auto fxHolder = Prepared(48000.0, 512);
    InputAnalyzerEffect& fx = *fxHolder;
    // Four seconds fill the 3 s window completely, so all three readings settle on the same value.
    // A hop of 4800 samples is not a multiple of the 512-sample block, so hops also end in the
    // middle of a block.
    const std::vector<float> tone = Sine(48000.0, 997.0, DbToAmplitude(c.peakDbfs), 48000 * 4);
    const std::vector<float> silent = Constant(0.0f, tone.size());
    Play(fx, &tone, c.bothChannels ? &tone : &silent, 512);
    const Readouts& r = fx.GetAnalyzerReadouts();
    ASSERT_TRUE(r.loudnessValid);
    EXPECT_NEAR(r.momentaryLufs, c.lufs, 0.05);
    EXPECT_NEAR(r.shortTermLufs, c.lufs, 0.05);
    EXPECT_NEAR(r.integratedLufs, c.lufs, 0.05);
}

// Loudness adds the power of the channels, so one channel alone reads 10·log10(1/2) = -3.01 below
// the pair. That takes the -20 dBFS tone to -23.01.
INSTANTIATE_TEST_SUITE_P(Sines, InputAnalyzerLoudness,
                         ::testing::Values(LoudnessCase{"FullScaleStereo", 0.0, true, 0.0},
                                           LoudnessCase{"FullScaleOneChannel", 0.0, false, -3.01},
                                           LoudnessCase{"Minus23Stereo", -23.0, true, -23.0},
                                           LoudnessCase{"Minus20OneChannel", -20.0, false, -23.01}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(InputAnalyzerLoudnessWindows, MomentaryNeedsFourHundredMilliseconds) {
    auto fxHolder = Prepared(48000.0, 480);
    InputAnalyzerEffect& fx = *fxHolder;
    // 18720 samples stop one block short of the 19200 that make up 400 ms, so no reading may
    // appear yet.
    const std::vector<float> tone = Sine(48000.0, 997.0, 1.0, 19200 - 480);
    Play(fx, &tone, &tone, 480);
    EXPECT_FALSE(fx.GetAnalyzerReadouts().loudnessValid);
    EXPECT_EQ(fx.GetAnalyzerReadouts().momentaryLufs, InputAnalyzerEffect::kNoValue);
    // The phase continues where the first piece stopped. A jump there would add energy of its own
    // at the moment the first reading is taken.
    const std::vector<float> rest = Sine(48000.0, 997.0, 1.0, 480, 2.0 * kPi * 997.0 * (19200 - 480) / 48000.0);
    Play(fx, &rest, &rest, 480);
    const Readouts& r = fx.GetAnalyzerReadouts();
    ASSERT_TRUE(r.loudnessValid);
    EXPECT_NEAR(r.momentaryLufs, 0.0, 0.1);
    // The 3 s window divides by its full length from the start: 0.4 s of 3 s.
    EXPECT_NEAR(r.shortTermLufs, 10.0 * std::log10(0.4 / 3.0), 0.1);
    // The first reading is stored only when the momentary window is full, so the three earlier 100
    // ms hops leave no entries.
    EXPECT_EQ(fx.LoudnessHistoryCount(), 1);
}

TEST(InputAnalyzerLoudnessWindows, IntegratedLoudnessGatesQuietPassages) {
    // 4 s at -20 LUFS (one channel, -17 dBFS peak... measured as a stereo pair here),
    // then 4 s at -45 LUFS: the relative gate (-33 LU of the loud part) drops the quiet
    // part, so the integrated reading stays near -20 while the momentary one falls.
    auto fxHolder = Prepared(48000.0, 512);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> loud = Sine(48000.0, 997.0, DbToAmplitude(-20.0), 48000 * 4);
    const std::vector<float> quiet = Sine(48000.0, 997.0, DbToAmplitude(-45.0), 48000 * 4);
    Play(fx, &loud, &loud, 512);
    EXPECT_NEAR(fx.GetAnalyzerReadouts().integratedLufs, -20.0, 0.05);
    // Windows of 0.4 s move in steps of 0.1 s, so those across the change hold about three, two
    // and one quarters of the loud energy and read near -21.2, -23.0 and -26.0. Without a relative
    // gate the two 4 s halves would average about -23, outside the margin below.
    Play(fx, &quiet, &quiet, 512);
    EXPECT_NEAR(fx.GetAnalyzerReadouts().momentaryLufs, -45.0, 0.05);
    // Blocks in the 400 ms crossover pass the relative gate and pull a little down.
    EXPECT_NEAR(fx.GetAnalyzerReadouts().integratedLufs, -20.0, 0.6);
    EXPECT_GT(fx.GetAnalyzerReadouts().integratedLufs, -21.0);

    // Below -70 LUFS the absolute gate drops everything.
    auto faintHolder = Prepared(48000.0, 512);
    InputAnalyzerEffect& faint = *faintHolder;
    const std::vector<float> tiny = Sine(48000.0, 997.0, DbToAmplitude(-75.0), 48000 * 2);
    Play(faint, &tiny, &tiny, 512);
    // The momentary reading is not gated, so it still shows a tone that the integrated one leaves
    // out.
    EXPECT_NEAR(faint.GetAnalyzerReadouts().momentaryLufs, -75.0, 0.1);
    EXPECT_EQ(faint.GetAnalyzerReadouts().integratedLufs, InputAnalyzerEffect::kNoValue);
}

TEST(InputAnalyzerLoudnessWindows, HistoryKeepsTheLatest4096Readings) {
    // At 8 kHz a hop is 800 samples; 4100 hops overflow the history.
    auto fxHolder = Prepared(8000.0, 800);
    InputAnalyzerEffect& fx = *fxHolder;
    // The first reading needs four hops, so 4104 hops produce 4101 readings, five more than the
    // history can hold.
    const std::vector<float> tone = Sine(8000.0, 997.0, 0.5, 800 * (4100 + 4));
    Play(fx, &tone, &tone, 800);
    EXPECT_EQ(fx.LoudnessHistoryCount(), InputAnalyzerEffect::kHistoryCapacity);
    EXPECT_TRUE(std::isfinite(fx.GetAnalyzerReadouts().integratedLufs));

    fx.Reset();
    EXPECT_EQ(fx.LoudnessHistoryCount(), 0);
    // Reset has to wipe the stored readings as well, not only set the count back to 0.
    EXPECT_EQ(fx.LoudnessHistoryValue(100), 0.0);
    EXPECT_EQ(fx.GetAnalyzerReadouts().integratedLufs, InputAnalyzerEffect::kNoValue);
    EXPECT_FALSE(fx.GetAnalyzerReadouts().loudnessValid);
}

TEST(InputAnalyzerLoudnessWindows, NonFiniteSamplesDoNotPoisonTheMeasurement) {
    auto fxHolder = Prepared(48000.0, 512);
    InputAnalyzerEffect& fx = *fxHolder;
    std::vector<float> tone = Sine(48000.0, 997.0, 1.0, 48000 * 2);
    // Without a guard a NaN would stay in the recursive weighting filter and in running sums for
    // good. Both bad samples lie within the first 50 ms, so the last 400 ms window holds only tone
    // and has to read 0 LUFS again.
    tone[1000] = std::numeric_limits<float>::quiet_NaN();
    tone[2000] = std::numeric_limits<float>::infinity();
    Play(fx, &tone, &tone, 512);
    const Readouts& r = fx.GetAnalyzerReadouts();
    EXPECT_NEAR(r.momentaryLufs, 0.0, 0.05);
    EXPECT_TRUE(std::isfinite(r.integratedLufs));
    EXPECT_TRUE(std::isfinite(r.rmsPercent));
    for (float v : r.spectrum)
        ASSERT_TRUE(std::isfinite(v));
}

// ---------------------------------------------------------------------------------------
// Spectrum

TEST(InputAnalyzerSpectrum, SineOnABinReadsHalfItsWindowedAmplitude) {
    constexpr int kBlock = 4096;
    const int bin = 40;
    const double hz = InputAnalyzerEffect::SpectrumBinHz(bin); // about 1.6 kHz
    auto fxHolder = Prepared(48000.0, kBlock);
    InputAnalyzerEffect& fx = *fxHolder;
    // Whole blocks restart the window, so each block sees the tone afresh.
    const std::vector<float> tone = Sine(48000.0, hz, 0.5, kBlock * 40);
    Play(fx, &tone, &tone, kBlock);
    const Readouts& r = fx.GetAnalyzerReadouts();
    // A Hann-windowed sine of amplitude A gives a Goertzel magnitude of A N / 4.
    const double expected = 20.0 * std::log10(0.5 / 4.0);
    EXPECT_NEAR(r.spectrum[bin], expected, 0.3);
    // Bins are spaced by a constant factor of about 1.116, so six of them are nearly an octave,
    // far outside the main lobe of a 4096-point Hann window.
    EXPECT_LT(r.spectrum[bin - 6], expected - 40.0);
    EXPECT_LT(r.spectrum[bin + 6], expected - 40.0);

    // Its band averages the tone's energy over the band's bins.
    int band = -1;
    for (int b = 0; b < InputAnalyzerEffect::kBands; ++b) {
        // A band includes its lower edge but not its upper one, so a frequency on an edge belongs
        // to one band only. The bins are counted below by the same rule.
        if (hz >= InputAnalyzerEffect::BandEdgeHz(b) && hz < InputAnalyzerEffect::BandEdgeHz(b + 1))
            band = b;
    }
    ASSERT_GE(band, 0);
    int binsInBand = 0;
    for (int k = 0; k < InputAnalyzerEffect::kSpectrumBins; ++k) {
        const double f = InputAnalyzerEffect::SpectrumBinHz(k);
        binsInBand += (f >= InputAnalyzerEffect::BandEdgeHz(band) && f < InputAnalyzerEffect::BandEdgeHz(band + 1));
    }
    ASSERT_GT(binsInBand, 0);
    // With the energy in a single bin, averaging over n bins lowers the level by 10·log10(n), for
    // example 3 dB for two bins.
    EXPECT_NEAR(r.bands[band], expected - 10.0 * std::log10(binsInBand), 0.3);
    // Looks five bands away, downwards where there is room and otherwise upwards, so the index
    // does not become negative.
    EXPECT_LT(r.bands[band > 5 ? band - 5 : band + 5], expected - 40.0);
}

TEST(InputAnalyzerSpectrum, SingleSampleBlocksReadTheFloor) {
    auto fxHolder = Prepared(48000.0, 1);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> tone = Sine(48000.0, 1000.0, 0.9, 200);
    Play(fx, &tone, &tone, 1);
    // The one-point window weight is 0: every bin settles at -120 dB.
    for (float v : fx.GetAnalyzerReadouts().spectrum)
        EXPECT_NEAR(v, -120.0f, 1e-3f);
    // The bands stop at their own floor of -96 dB although their bins lie at -120.
    for (float v : fx.GetAnalyzerReadouts().bands)
        EXPECT_NEAR(v, -96.0f, 1e-3f);
}

TEST(InputAnalyzerSpectrum, BlockLongerThanPreparedStillAnalyses) {
    auto smallHolder = Prepared(48000.0, 256);
    InputAnalyzerEffect& small = *smallHolder;
    auto largeHolder = Prepared(48000.0, 1024);
    InputAnalyzerEffect& large = *largeHolder;
    const std::vector<float> tone = Sine(48000.0, 1000.0, 0.5, 1024 * 4);
    // Blocks four times the prepared length have to be analysed in full, and without allocating,
    // since Play's guard covers them too. Cutting them to 256 samples would widen the peaks and
    // differ from the other instance.
    Play(small, &tone, &tone, 1024);
    Play(large, &tone, &tone, 1024);
    for (int k = 0; k < InputAnalyzerEffect::kSpectrumBins; ++k)
        EXPECT_NEAR(small.GetAnalyzerReadouts().spectrum[k], large.GetAnalyzerReadouts().spectrum[k], 1e-3) << k;
}

TEST(InputAnalyzerSpectrum, BinsSpanTwentyHertzToTwentyKilohertz) {
    EXPECT_DOUBLE_EQ(InputAnalyzerEffect::SpectrumBinHz(0), 20.0);
    // The last of the 64 bins comes out of a power function, so it is compared with a small
    // tolerance.
    EXPECT_NEAR(InputAnalyzerEffect::SpectrumBinHz(63), 20000.0, 1e-6);
    EXPECT_EQ(InputAnalyzerEffect::BandEdgeHz(0), 20.0);
    EXPECT_EQ(InputAnalyzerEffect::BandEdgeHz(24), 15500.0);
}

TEST(InputAnalyzerReset, ReadoutsReturnToTheirResetValues) {
    auto fxHolder = Prepared(48000.0, 512);
    InputAnalyzerEffect& fx = *fxHolder;
    const std::vector<float> tone = Sine(48000.0, 440.0, 0.5, 48000);
    Play(fx, &tone, &tone, 512);
    ASSERT_TRUE(fx.GetAnalyzerReadouts().hasData);
    // The time stamp has to be set first, or its return to 0 after Reset would prove nothing.
    ASSERT_GT(fx.GetAnalyzerReadouts().lastAnalysisMs, 0);
    {
        test::AllocationGuard guard;
        fx.Reset();
    }
    const Readouts& r = fx.GetAnalyzerReadouts();
    EXPECT_FALSE(r.hasData);
    EXPECT_EQ(r.peakPercent, 0.0);
    EXPECT_EQ(r.momentaryLufs, InputAnalyzerEffect::kNoValue);
    EXPECT_EQ(r.activeChannels, 0);
    EXPECT_EQ(r.spectrum[20], -120.0f);
    EXPECT_EQ(r.lastAnalysisMs, 0);
    // The followers restart from zero, not from the old level.
    const std::vector<float> dc = Constant(0.5f, 480);
    // The reference is prepared like the first instance but has heard nothing. After the same
    // block both must show the same peak, so nothing of the 440 Hz tone may remain in the
    // follower.
    auto referenceHolder = Prepared(48000.0, 512);
    InputAnalyzerEffect& reference = *referenceHolder;
    Play(fx, &dc, &dc, 480);
    Play(reference, &dc, &dc, 480);
    EXPECT_EQ(fx.GetAnalyzerReadouts().peakPercent, reference.GetAnalyzerReadouts().peakPercent);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
