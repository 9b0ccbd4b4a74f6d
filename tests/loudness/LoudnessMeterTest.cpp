#include "engine/loudness/LoudnessMeter.h"

#include "tests/loudness/TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::AppendSine;
using test::Sine;

void FeedStereo(LoudnessMeter& meter, const std::vector<float>& signal, std::size_t chunk = 512) {
    for (std::size_t i = 0; i < signal.size(); i += chunk) {
        const std::size_t n = std::min(chunk, signal.size() - i);
        meter.Process(signal.data() + i, signal.data() + i, n);
    }
}

TEST(LoudnessMeter, ConstructedStateIs48kWithIdentityFilters) {
    LoudnessMeter meter;
    EXPECT_EQ(meter.SampleRate(), 48000.0);
    EXPECT_EQ(meter.BlockLength(), 4800u);
    // Identity weighting: a DC of 0.5 in both channels gives a block power of 0.5.
    const std::vector<float> dc(4 * 4800, 0.5f);
    meter.Process(dc.data(), dc.data(), dc.size());
    const LoudnessWindow m = meter.WindowLoudness(4);
    ASSERT_TRUE(m.valid);
    EXPECT_NEAR(m.value, 10.0 * std::log10(0.5) - 0.691, 1e-9);
}

TEST(LoudnessMeter, WindowsBelowTheFloorHaveNoValue) {
    // Identity weighting again: a DC of a in both channels gives the power 2 a^2.
    // a = 1e-6: 2e-12 lies above the 1e-12 floor; a = 5e-7: 5e-13 lies below it.
    struct Case {
        float level;
        bool valid;
    };
    for (const Case c : {Case{1e-6f, true}, Case{5e-7f, false}}) {
        LoudnessMeter meter;
        const std::vector<float> dc(4800, c.level);
        meter.Process(dc.data(), dc.data(), dc.size());
        const LoudnessWindow w = meter.WindowLoudness(1);
        EXPECT_EQ(w.valid, c.valid) << c.level;
        if (c.valid) {
            const double a = c.level;
            EXPECT_NEAR(w.value, 10.0 * std::log10(2.0 * a * a) - 0.691, 1e-6);
        }
    }
}

TEST(LoudnessMeter, PrepareSetsBlockLengthAndReplacesUnusableRates) {
    struct Case {
        double rate;
        double expectedRate;
        std::uint64_t block;
    };
    for (const Case c : {Case{44100.0, 44100.0, 4410}, Case{96000.0, 96000.0, 9600}, Case{25.0, 25.0, 2},
                         Case{0.0, 48000.0, 4800}, Case{-5.0, 48000.0, 4800}, Case{INFINITY, 48000.0, 4800},
                         Case{std::nan(""), 48000.0, 4800}}) {
        LoudnessMeter meter;
        meter.Prepare(c.rate);
        EXPECT_EQ(meter.SampleRate(), c.expectedRate) << c.rate;
        EXPECT_EQ(meter.BlockLength(), c.block) << c.rate;
    }
}

TEST(LoudnessMeter, BlocksCompleteEvery100ms) {
    LoudnessMeter meter;
    meter.Prepare(48000.0);
    const std::vector<float> tone = Sine(48000.0, 1000.0, -23.0, 0.5);
    meter.Process(tone.data(), tone.data(), 4799);
    EXPECT_EQ(meter.BlocksDone(), 0u);
    meter.Process(tone.data() + 4799, tone.data() + 4799, 1);
    EXPECT_EQ(meter.BlocksDone(), 1u);
    // Momentary needs four blocks: invalid at 300 ms, valid at 400 ms.
    meter.Process(tone.data() + 4800, tone.data() + 4800, 2 * 4800);
    EXPECT_EQ(meter.TotalSamples(), 3u * 4800u);
    EXPECT_FALSE(meter.WindowLoudness(4).valid);
    EXPECT_FALSE(meter.Integrated().has_value());
    meter.Process(tone.data() + 3 * 4800, tone.data() + 3 * 4800, 4800);
    EXPECT_TRUE(meter.WindowLoudness(4).valid);
    EXPECT_FALSE(meter.WindowLoudness(30).valid);
    // The first gated 400 ms block makes the integrated value valid.
    EXPECT_TRUE(meter.Integrated().has_value());
}

TEST(LoudnessMeter, SteadyToneReadsItsLevelInEveryWindow) {
    // EBU Tech 3341: 1 kHz at -23 dBFS in both channels is -23.0 LUFS momentary,
    // short-term and integrated (see the analysis tests for the derivation).
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        LoudnessMeter meter;
        meter.Prepare(rate);
        FeedStereo(meter, Sine(rate, 1000.0, -23.0, 3.0));
        const LoudnessWindow m = meter.WindowLoudness(4);
        const LoudnessWindow s = meter.WindowLoudness(30);
        ASSERT_TRUE(m.valid && s.valid) << rate;
        EXPECT_NEAR(m.value, -23.0, 0.1) << rate;
        EXPECT_NEAR(s.value, -23.0, 0.1) << rate;
        ASSERT_TRUE(meter.Integrated().has_value());
        EXPECT_NEAR(*meter.Integrated(), -23.0, 0.1) << rate;
    }
}

TEST(LoudnessMeter, WindowsFollowALevelStep) {
    // 3 s at -33 dBFS, then -23 dBFS.
    LoudnessMeter meter;
    meter.Prepare(48000.0);
    std::vector<float> signal;
    AppendSine(signal, 48000.0, 1000.0, -33.0, 3.0);
    FeedStereo(meter, signal);
    EXPECT_NEAR(meter.WindowLoudness(30).value, -33.0, 0.1);

    std::vector<float> louder;
    AppendSine(louder, 48000.0, 1000.0, -23.0, 0.4);
    FeedStereo(meter, louder);
    // Momentary covers only the new level after 400 ms.
    EXPECT_NEAR(meter.WindowLoudness(4).value, -23.0, 0.1);
    // Short-term: 26 blocks at P(-33) and 4 at P(-23) = 10 P(-33):
    // -33 + 10 log10((26 + 40) / 30) = -29.58.
    EXPECT_NEAR(meter.WindowLoudness(30).value, -33.0 + 10.0 * std::log10(66.0 / 30.0), 0.1);

    std::vector<float> more;
    AppendSine(more, 48000.0, 1000.0, -23.0, 0.6);
    FeedStereo(meter, more);
    // After 1 s at -23: 20 blocks at -33 and 10 at -23: -23 + 10 log10((10 + 20 / 10) / 30).
    EXPECT_NEAR(meter.WindowLoudness(30).value, -23.0 + 10.0 * std::log10(12.0 / 30.0), 0.1);
    // Integrated: the -33 blocks are exactly 10 LU below -23 but the gate is relative to the
    // mean of all passing blocks, which is below -23, so they still count here.
    ASSERT_TRUE(meter.Integrated().has_value());
    EXPECT_LT(*meter.Integrated(), -23.0);
    EXPECT_GT(*meter.Integrated(), -33.0);
}

TEST(LoudnessMeter, IntegratedAppliesGatesLikeTheStandard) {
    // EBU Tech 3341 case 4 shape: -72 / -36 / -23 / -36 / -72 dBFS, 10 / 10 / 60 / 10 / 10 s.
    LoudnessMeter meter;
    meter.Prepare(48000.0);
    std::vector<float> signal;
    for (const auto& [db, secs] : std::vector<std::pair<double, double>>{
             {-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}, {-72.0, 10.0}}) {
        AppendSine(signal, 48000.0, 1000.0, db, secs);
    }
    FeedStereo(meter, signal, 4096);
    ASSERT_TRUE(meter.Integrated().has_value());
    EXPECT_NEAR(*meter.Integrated(), -23.0, 0.1);
}

TEST(LoudnessMeter, SilenceFallsAndLeavesIntegratedAlone) {
    LoudnessMeter meter;
    meter.Prepare(48000.0);
    FeedStereo(meter, Sine(48000.0, 1000.0, -23.0, 1.0));
    meter.FeedSilence(48000);
    EXPECT_EQ(meter.TotalSamples(), 96000u);
    const LoudnessWindow m = meter.WindowLoudness(4);
    // Only the filter's decay is left: far below the absolute gate, or no value at all.
    EXPECT_TRUE(!m.valid || m.value < -100.0);
    // 1 s of tone gave seven 400 ms blocks at the tone's power P; the three blocks that
    // reach into the silence hold 3/4, 1/2 and 1/4 of it and pass both gates, pure
    // silence passes neither: -23 + 10 log10((7 + 1.5) / 10).
    ASSERT_TRUE(meter.Integrated().has_value());
    EXPECT_NEAR(*meter.Integrated(), -23.0 + 10.0 * std::log10(0.85), 0.03);
    EXPECT_FALSE(meter.WindowLoudness(30).valid); // only 20 blocks so far
    const double afterSilence = *meter.Integrated();
    meter.FeedSilence(48000);
    EXPECT_DOUBLE_EQ(*meter.Integrated(), afterSilence);
    // Short-term over 1 s of tone and 2 s of silence: -23 + 10 log10(10 / 30).
    const LoudnessWindow s = meter.WindowLoudness(30);
    ASSERT_TRUE(s.valid);
    EXPECT_NEAR(s.value, -23.0 + 10.0 * std::log10(10.0 / 30.0), 0.05);
}

TEST(LoudnessMeter, MonoEqualsIdenticalStereoAndContinuesIntoStereo) {
    const std::vector<float> signal = Sine(48000.0, 700.0, -18.0, 3.2);
    LoudnessMeter stereo;
    stereo.Prepare(48000.0);
    FeedStereo(stereo, signal, 1000);

    // Mono for the first half, stereo after: the right filter must carry on from the left one.
    LoudnessMeter mixed;
    mixed.Prepare(48000.0);
    const std::size_t half = signal.size() / 2;
    for (std::size_t i = 0; i < half; i += 1000) {
        mixed.Process(signal.data() + i, nullptr, std::min<std::size_t>(1000, half - i));
    }
    for (std::size_t i = half; i < signal.size(); i += 1000) {
        const std::size_t n = std::min<std::size_t>(1000, signal.size() - i);
        mixed.Process(signal.data() + i, signal.data() + i, n);
    }
    for (int k : {4, 30}) {
        ASSERT_TRUE(stereo.WindowLoudness(k).valid && mixed.WindowLoudness(k).valid);
        EXPECT_NEAR(mixed.WindowLoudness(k).value, stereo.WindowLoudness(k).value, 1e-9) << k;
    }
    EXPECT_NEAR(*mixed.Integrated(), *stereo.Integrated(), 1e-9);
}

TEST(LoudnessMeter, WindowLengthsOutsideTheRingAreInvalid) {
    LoudnessMeter meter;
    meter.Prepare(48000.0);
    FeedStereo(meter, Sine(48000.0, 1000.0, -10.0, 4.0));
    for (int k : {0, -1, 31, 1000}) {
        EXPECT_FALSE(meter.WindowLoudness(k).valid) << k;
    }
    for (int k : {1, 4, 30}) {
        EXPECT_TRUE(meter.WindowLoudness(k).valid) << k;
    }
}

TEST(LoudnessMeter, ResetStartsOverAndNullLeftIsSkipped) {
    LoudnessMeter meter;
    meter.Prepare(44100.0);
    FeedStereo(meter, Sine(44100.0, 1000.0, -10.0, 1.0));
    meter.Reset();
    EXPECT_EQ(meter.TotalSamples(), 0u);
    EXPECT_EQ(meter.BlocksDone(), 0u);
    EXPECT_FALSE(meter.Integrated().has_value());
    EXPECT_FALSE(meter.WindowLoudness(1).valid);
    EXPECT_EQ(meter.BlockLength(), 4410u);

    const float x[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    meter.Process(nullptr, x, 8);
    EXPECT_EQ(meter.TotalSamples(), 0u);

    // After reset the same tone reads the same as a fresh meter.
    const std::vector<float> tone = Sine(44100.0, 1000.0, -23.0, 1.0);
    FeedStereo(meter, tone);
    LoudnessMeter fresh;
    fresh.Prepare(44100.0);
    FeedStereo(fresh, tone);
    EXPECT_DOUBLE_EQ(meter.WindowLoudness(4).value, fresh.WindowLoudness(4).value);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
