#include "engine/loudness/LoudnessAnalysis.h"

#include "tests/loudness/TestSignals.h"

#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <string>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::AppendSilence;
using test::AppendSine;
using test::Sine;

// Feeds in chunks of an awkward size so piece and block boundaries fall inside calls.
LoudnessSummary Measure(double rate, const std::vector<float>& left, const std::vector<float>* right) {
    LoudnessAnalysis analysis(rate);
    const std::size_t chunk = 1237;
    for (std::size_t i = 0; i < left.size(); i += chunk) {
        const std::size_t n = std::min(chunk, left.size() - i);
        analysis.Process(left.data() + i, right != nullptr ? right->data() + i : nullptr, n);
    }
    return analysis.Result();
}

struct LengthCase {
    double rate;
    std::uint64_t gate;
    std::uint64_t step;
    std::uint64_t hop;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class LoudnessAnalysisLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LoudnessAnalysisLengths, BlockStepAndPieceLengthsFollowTheRate) {
    const LengthCase& c = GetParam();
    const LoudnessAnalysis analysis(c.rate);
    EXPECT_EQ(analysis.GateLength(), c.gate);
    EXPECT_EQ(analysis.StepLength(), c.step);
    EXPECT_EQ(analysis.HopLength(), c.hop);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LoudnessAnalysisLengths,
    ::testing::Values(LengthCase{48000.0, 19200, 4800, 4800}, LengthCase{44100.0, 17640, 4410, 4410},
                      LengthCase{96000.0, 38400, 9600, 9600},
                      // 0.1 * 25 = 2.5 rounds to even (2); 0.4 * 25 = 10; gcd 2.
                      LengthCase{25.0, 10, 2, 2},
                      // 0.1 * 15 = 1.5 rounds to even (2); 0.4 * 15 = 6.
                      LengthCase{15.0, 6, 2, 2},
                      // 0.1 * 1003 = 100.3 -> 100, 0.4 * 1003 = 401.2 -> 401: pieces of one sample.
                      LengthCase{1003.0, 401, 100, 1},
                      // Unusable rates measure at 48 kHz.
                      LengthCase{0.0, 19200, 4800, 4800}, LengthCase{-1.0, 19200, 4800, 4800},
                      LengthCase{std::nan(""), 19200, 4800, 4800}));

// Expected values. For a sine of peak A the mean square is A^2 / 2; at 997 Hz and 1 kHz
// the K-weighting gain is +0.691 dB, which the -0.691 of the formula cancels, so
// L = -0.691 + 10 log10(sum over channels of G^2 A^2 / 2) = 10 log10(sum of A^2 / 2).
// Stereo at peak P dBFS: 10 log10(2 * 10^(P/10) / 2) = P; one channel only: P - 3.01.
struct SineCase {
    std::string name;
    double rate;
    double hz;
    double peakDbfs;
    bool rightSilent;
    double expectedLufs;
    double expectedRmsDb;
};

void PrintTo(const SineCase& c, std::ostream* os) { *os << c.name; }

class LoudnessAnalysisSine : public ::testing::TestWithParam<SineCase> {};

TEST_P(LoudnessAnalysisSine, IntegratedPeakAndRmsOfSteadySine) {
    const SineCase& c = GetParam();
    const std::vector<float> left = Sine(c.rate, c.hz, c.peakDbfs, 10.0);
    const std::vector<float> right = c.rightSilent ? std::vector<float>(left.size(), 0.0f) : left;
    const LoudnessSummary s = Measure(c.rate, left, &right);
    ASSERT_TRUE(s.integrated.has_value());
    EXPECT_NEAR(*s.integrated, c.expectedLufs, 0.1);
    ASSERT_TRUE(s.peakDb.has_value());
    EXPECT_NEAR(*s.peakDb, c.peakDbfs, 0.02);
    ASSERT_TRUE(s.rmsDb.has_value());
    EXPECT_NEAR(*s.rmsDb, c.expectedRmsDb, 0.02);
    EXPECT_EQ(s.samples, left.size());
    EXPECT_EQ(s.sampleRate, c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoudnessAnalysisSine,
    ::testing::Values(
        // EBU Tech 3341 case 1: 1 kHz at -23 dBFS in both channels reads -23.0 LUFS.
        SineCase{"Ebu1Minus23", 48000.0, 1000.0, -23.0, false, -23.0, -23.0 - 3.0103},
        // EBU Tech 3341 case 2: -33 dBFS reads -33.0 LUFS.
        SineCase{"Ebu2Minus33", 48000.0, 1000.0, -33.0, false, -33.0, -33.0 - 3.0103},
        SineCase{"FullScale997", 48000.0, 997.0, 0.0, false, 0.0, -3.0103},
        SineCase{"FullScale997At44k", 44100.0, 997.0, 0.0, false, 0.0, -3.0103},
        SineCase{"FullScale997At96k", 96000.0, 997.0, 0.0, false, 0.0, -3.0103},
        // Left only: the loudness drops by 10 log10(2); the RMS over both channels by as much.
        SineCase{"LeftOnlyFullScale", 48000.0, 997.0, 0.0, true, -3.0103, -6.0206},
        SineCase{"LeftOnlyMinus23", 48000.0, 1000.0, -23.0, true, -26.0103, -29.0309}),
    [](const auto& info) { return info.param.name; });

struct Segment {
    double peakDbfs; // below -200 means silence
    double seconds;
};

struct SequenceCase {
    std::string name;
    std::vector<Segment> segments;
    double expectedLufs;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class LoudnessAnalysisGating : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(LoudnessAnalysisGating, ToneSequencesFollowTheGates) {
    const SequenceCase& c = GetParam();
    std::vector<float> signal;
    for (const Segment& seg : c.segments) {
        if (seg.peakDbfs < -200.0) {
            AppendSilence(signal, 48000.0, seg.seconds);
        } else {
            AppendSine(signal, 48000.0, 1000.0, seg.peakDbfs, seg.seconds);
        }
    }
    const LoudnessSummary s = Measure(48000.0, signal, &signal);
    ASSERT_TRUE(s.integrated.has_value());
    EXPECT_NEAR(*s.integrated, c.expectedLufs, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoudnessAnalysisGating,
    ::testing::Values(
        // EBU Tech 3341 case 3: -36 / -23 / -36 dBFS for 10 / 60 / 10 s. The -36 blocks sit
        // 13 LU under the -23 blocks; the relative gate (about -33.6 LUFS) drops them: -23.0.
        SequenceCase{"Ebu3", {{-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}}, -23.0},
        // EBU Tech 3341 case 4: -72 dBFS blocks fail the absolute gate as well: -23.0.
        SequenceCase{"Ebu4", {{-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}, {-72.0, 10.0}}, -23.0},
        // EBU Tech 3341 case 5: -26 / -20 / -26 dBFS for 20 / 20.1 / 20 s. Every block passes
        // the relative gate; by hand 10 log10((40 * 10^-2.6 + 20.1 * 10^-2) / 60.1) = -23.0.
        SequenceCase{"Ebu5", {{-26.0, 20.0}, {-20.0, 20.1}, {-26.0, 20.0}}, -23.0},
        // Silence never counts: 5 s of tone between 20 s of silence. The 47 blocks inside the
        // tone read P; the three blocks reaching in on each side hold 1/4, 1/2, 3/4 of it and
        // pass both gates: -23 + 10 log10((47 + 3) / 53).
        SequenceCase{"SilenceExcluded",
                     {{-300.0, 20.0}, {-23.0, 5.0}, {-300.0, 20.0}},
                     -23.0 + 10.0 * std::log10(50.0 / 53.0)},
        // -20 dBFS for 10 s and -26 for 10 s: 6 LU apart, both kept; by hand
        // -20 + 10 log10((1 + 10^-0.6) / 2) = -21.96 (two block transitions shift it < 0.05).
        SequenceCase{"TwoLevelsWithinGate",
                     {{-20.0, 10.0}, {-26.0, 10.0}},
                     -20.0 + 10.0 * std::log10((1.0 + std::pow(10.0, -0.6)) / 2.0)}),
    [](const auto& info) { return info.param.name; });

TEST(LoudnessAnalysis, LessThanOneBlockHasNoIntegratedButPeakAndRms) {
    for (const std::size_t frames : {std::size_t{100}, std::size_t{19199}}) {
        std::vector<float> signal = Sine(48000.0, 997.0, -6.0, 1.0);
        signal.resize(frames);
        const LoudnessSummary s = Measure(48000.0, signal, &signal);
        EXPECT_FALSE(s.integrated.has_value()) << frames;
        EXPECT_TRUE(s.peakDb.has_value()) << frames;
        EXPECT_TRUE(s.rmsDb.has_value()) << frames;
        EXPECT_EQ(s.samples, frames);
    }
    // One full 400 ms block is enough.
    std::vector<float> signal = Sine(48000.0, 997.0, -6.0, 1.0);
    signal.resize(19200);
    EXPECT_TRUE(Measure(48000.0, signal, &signal).integrated.has_value());
}

TEST(LoudnessAnalysis, BlocksStepBy100msAndIncompletePiecesNeverCount) {
    // 1.2 s of silence, then 100 ms of tone: 13 complete steps, blocks start every 100 ms
    // and the last complete one is [0.9, 1.3) s. Only that block holds the tone, for a
    // quarter of its length: -23 - 10 log10(4) = -29.02 LUFS.
    std::vector<float> signal;
    AppendSilence(signal, 48000.0, 1.2);
    AppendSine(signal, 48000.0, 1000.0, -23.0, 0.1);
    const LoudnessSummary s = Measure(48000.0, signal, &signal);
    ASSERT_TRUE(s.integrated.has_value());
    EXPECT_NEAR(*s.integrated, -23.0 - 10.0 * std::log10(4.0), 0.1);

    // 50 ms more tone completes no further step, so the blocks are the same.
    AppendSine(signal, 48000.0, 1000.0, -23.0, 0.05);
    const LoudnessSummary t = Measure(48000.0, signal, &signal);
    ASSERT_TRUE(t.integrated.has_value());
    EXPECT_DOUBLE_EQ(*t.integrated, *s.integrated);

    // Another 50 ms completes the step: block [1.0, 1.4) now holds 200 ms of tone.
    AppendSine(signal, 48000.0, 1000.0, -23.0, 0.05);
    const LoudnessSummary u = Measure(48000.0, signal, &signal);
    ASSERT_TRUE(u.integrated.has_value());
    // Powers P/4 and P/2: mean 3P/8 -> gate at 3P/80 keeps both: 10 log10(3/8) + (-23).
    EXPECT_NEAR(*u.integrated, -23.0 + 10.0 * std::log10(3.0 / 8.0), 0.1);
}

TEST(LoudnessAnalysis, DigitalSilenceReportsOnlyTheFrameCount) {
    const std::vector<float> silence(48000 * 2, 0.0f);
    const LoudnessSummary s = Measure(48000.0, silence, &silence);
    EXPECT_FALSE(s.integrated.has_value());
    EXPECT_FALSE(s.peakDb.has_value());
    EXPECT_FALSE(s.rmsDb.has_value());
    EXPECT_EQ(s.samples, silence.size());
}

TEST(LoudnessAnalysis, NothingFedReportsNothing) {
    LoudnessAnalysis analysis(48000.0);
    const float x[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    analysis.Process(nullptr, x, 4); // a null left channel is skipped entirely
    const LoudnessSummary s = analysis.Result();
    EXPECT_EQ(s.samples, 0u);
    EXPECT_FALSE(s.peakDb.has_value());
    EXPECT_FALSE(s.integrated.has_value());
}

TEST(LoudnessAnalysis, MonoFeedEqualsIdenticalStereo) {
    const std::vector<float> signal = Sine(44100.0, 440.0, -12.0, 3.0);
    const LoudnessSummary mono = Measure(44100.0, signal, nullptr);
    const LoudnessSummary stereo = Measure(44100.0, signal, &signal);
    ASSERT_TRUE(mono.integrated && stereo.integrated);
    EXPECT_DOUBLE_EQ(*mono.integrated, *stereo.integrated);
    EXPECT_DOUBLE_EQ(*mono.peakDb, *stereo.peakDb);
    EXPECT_DOUBLE_EQ(*mono.rmsDb, *stereo.rmsDb);
}

TEST(LoudnessAnalysis, ResultCanBeTakenRepeatedlyAndKeepsCounting) {
    const std::vector<float> signal = Sine(48000.0, 997.0, -23.0, 2.0);
    LoudnessAnalysis analysis(48000.0);
    analysis.Process(signal.data(), signal.data(), signal.size());
    const LoudnessSummary a = analysis.Result();
    const LoudnessSummary b = analysis.Result();
    ASSERT_TRUE(a.integrated && b.integrated);
    EXPECT_EQ(*a.integrated, *b.integrated);
    analysis.Process(signal.data(), signal.data(), signal.size());
    EXPECT_EQ(analysis.Result().samples, 2 * signal.size());
}

TEST(LoudnessAnalysis, NonFiniteSamplesSuppressPeakAndRmsWithoutCrashing) {
    std::vector<float> signal = Sine(48000.0, 997.0, -23.0, 1.0);
    signal[100] = INFINITY;
    const LoudnessSummary s = Measure(48000.0, signal, &signal);
    EXPECT_FALSE(s.rmsDb.has_value());
    EXPECT_FALSE(s.peakDb.has_value());
    if (s.integrated) {
        EXPECT_TRUE(std::isfinite(*s.integrated));
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
