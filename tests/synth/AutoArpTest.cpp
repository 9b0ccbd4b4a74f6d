// The auto arpeggiator: step lengths against the tempo, the pattern's pitches heard in
// the output, sequences by direction, the pitch trigger and the read-back.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/synth/AutoArpEffect.h"
#include "tests/synth/SynthTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Drives the arpeggiator effect and its pitch shifter with synthetic tones and checks what comes
// out against arithmetic done in the test. Most cases build an effect from a list of settings, run
// a sine through it block by block, then measure the left output: where it falls silent, or which
// frequency sounds. Others read the effect's own sequence, trigger state and parameters, which
// needs a cast to the concrete type after the effect is made by its id. An effect keeps its state
// between runs, so the trigger case depends on the order of its calls. The last group feeds the
// shifter directly, without the effect around it.
Signal RunArp(EffectProcessor& fx, const Signal& in, int block = 256) {
    Signal out(in.size()), right(in.size());
    for (std::size_t k = 0; k < in.size(); k += static_cast<std::size_t>(block)) {
        // The last block takes what is left: 98400 samples in blocks of 256 make 384 full blocks
        // and one of 96.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), in.size() - k));
        // Both inputs read the same mono signal, while each output needs a buffer of its own; the
        // right one is then dropped.
        const float* ins[2] = {in.data() + k, in.data() + k};
        float* outs[2] = {out.data() + k, right.data() + k};
        // Scoped to one Process call, after the output buffers have been allocated.
        AllocationGuard guard;
        fx.Process(ins, outs, n);
    }
    return out;
}

// Where each silent stretch of at least `minimum` samples begins.
std::vector<std::size_t> GapStarts(const Signal& x, std::size_t minimum) {
    std::vector<std::size_t> starts;
    std::size_t run = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Only exact zeros count, and one nonzero sample starts the count again.
        run = x[i] == 0.0f ? run + 1 : 0;
        // Equality, not >=, records a long stretch once. With a minimum of 16 and zeros from
        // sample 100, the count reaches 16 at i = 115 and gives 115 + 1 - 16 = 100.
        if (run == minimum) starts.push_back(i + 1 - minimum);
    }
    return starts;
}

struct StepCase {
    const char* name;
    double bpm;
    int stepRate;
    // The expected step is 60 / bpm seconds times the note's share of a beat, at 48 kHz: an eighth
    // at 120 bpm is 0.5 s * 0.5 * 48000 = 12000 samples.
    double stepSamples;
};

class ArpSteps : public ::testing::TestWithParam<StepCase> {};

// With "mix" 1 the step's envelope closes from gate + release (0.88 of a step) to its
// end: the silent stretches begin once a step.
TEST_P(ArpSteps, TheGatedGapsComeOnceAStepAtTheTempo) {
    const StepCase k = GetParam();
    auto fx = MakeEffect("arp_auto", {{"mix", 1}, {"bpm", k.bpm}, {"stepRate", k.stepRate}, {"pattern", 3}});
    // 8.2 steps hold eight closings, the last at 7.88 steps, one more than the test requires.
    const Signal out = RunArp(*fx, Sine(220.0, static_cast<std::size_t>(k.stepSamples * 8.2), 0.3));
    // Sixteen zeros in a row are more than a sine's own zero crossing gives, and well under the
    // shortest gap here: 0.12 of 800 samples is 96.
    const auto gaps = GapStarts(out, 16);
    ASSERT_GE(gaps.size(), 7u);
    EXPECT_NEAR(static_cast<double>(gaps[0]), 0.88 * k.stepSamples, 1.5);
    // Positions are measured from the start of the run, not from the gap before, so a small error
    // in step length adds up and shows. For 12000-sample steps the gaps begin at 10560, 22560,
    // 34560 and so on.
    for (std::size_t i = 1; i < gaps.size(); ++i)
        EXPECT_NEAR(static_cast<double>(gaps[i]), (0.88 + static_cast<double>(i)) * k.stepSamples, 1.5) << i;
    EXPECT_NEAR(static_cast<AutoArpEffect&>(*fx).StepIncrement() * k.stepSamples, 1.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Tempo, ArpSteps,
                         ::testing::Values(StepCase{"EighthsAt120", 120, 1, 12000.0},
                                           StepCase{"QuartersAt90", 90, 0, 32000.0},
                                           StepCase{"SixteenthsAt140", 140, 2, 60.0 / 140 * 0.25 * 48000},
                                           StepCase{"ThirtySecondsAt200", 200, 3, 60.0 / 200 * 0.125 * 48000},
                                           StepCase{"EighthTripletsAt97", 97, 4, 60.0 / 97 / 3 * 48000},
                                           StepCase{"SixteenthTripletsAt60", 60, 5, 8000.0},
                                           StepCase{"ThirtySecondTripletsAt300", 300, 6, 800.0},
                                           StepCase{"TempoBelowTheRangeIsThirty", 10, 0, 96000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The settings are changes to the defaults, so an empty list tests the default pattern and
// direction.
struct PatternCase {
    const char* name;
    std::vector<Setting> settings;
    std::vector<int> sequence;
};

class ArpPatterns : public ::testing::TestWithParam<PatternCase> {};

TEST_P(ArpPatterns, BuildTheirSequence) {
    const PatternCase k = GetParam();
    auto fx = MakeEffect("arp_auto", k.settings);
    const auto s = static_cast<AutoArpEffect&>(*fx).Sequence();
    EXPECT_EQ(std::vector<int>(s.begin(), s.end()), k.sequence);
}

// Up-down plays neither end twice: four notes give 2 * 4 - 2 = 6 entries, and two notes stay two.
// Custom steps count from step0, so with numSteps 3 a change to step3 is beyond the sequence.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ArpPatterns,
    ::testing::Values(PatternCase{"MajorUp", {}, {0, 4, 7, 12}},
                      PatternCase{"MajorUpDown", {{"direction", 2}}, {0, 4, 7, 12, 7, 4}},
                      PatternCase{"MinorDown", {{"pattern", 1}, {"direction", 1}}, {12, 7, 3, 0}},
                      PatternCase{"PowerChord", {{"pattern", 2}}, {0, 7, 12}},
                      PatternCase{"OctavesUpDown", {{"pattern", 3}, {"direction", 2}}, {0, 12}},
                      PatternCase{"CustomThreeIgnoresTheRest", {{"pattern", 4}, {"numSteps", 3}, {"step3", 5}}, {0, 4, 7}},
                      PatternCase{"CustomEightUpDown",
                                  {{"pattern", 4}, {"numSteps", 8}, {"direction", 2}, {"step4", -5}, {"step7", 24}},
                                  {0, 4, 7, 12, -5, 0, 0, 24, 0, 0, -5, 12, 7, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoArp, RandomStepsStayWithinAnOctaveEitherWay) {
    auto fx = MakeEffect("arp_auto", {{"pattern", 5}, {"numSteps", 8}, {"stepRate", 3}, {"bpm", 300}});
    auto& arp = static_cast<AutoArpEffect&>(*fx);
    // A step lasts 60 / 300 * 0.125 * 48000 = 1200 samples, so this run plays 40 steps, five times
    // through the sequence, before it is read.
    RunArp(*fx, Sine(220.0, 48000, 0.3));
    bool varied = false;
    for (int v : arp.Sequence()) {
        EXPECT_GE(v, -12);
        EXPECT_LE(v, 12);
        varied = varied || v != arp.Sequence()[0];
    }
    EXPECT_EQ(arp.Sequence().size(), 8u);
    EXPECT_TRUE(varied);
}

// Quarter notes at 120 bpm: each 24000-sample step sounds 220 Hz moved by its interval.
TEST(AutoArp, EachStepSoundsItsIntervalAboveThePlayedNote) {
    auto fx = MakeEffect("arp_auto", {{"mix", 1}, {"stepRate", 0}});
    const Signal out = RunArp(*fx, Sine(220.0, 24000 * 8, 0.3));
    const int intervals[] = {0, 4, 7, 12, 0, 4, 7, 12};
    for (int step = 0; step < 8; ++step) {
        // Listens from 6000 to 18000 samples into the step, clear of the change of interval at its
        // start and of the silence from 21120. Step 1 should sound 220 * 2^(4/12), about 277.2 Hz.
        const std::size_t from = static_cast<std::size_t>(step) * 24000 + 6000;
        const double hz = ZeroCrossingHz(out, from, from + 12000);
        EXPECT_NEAR(1200.0 * std::log2(hz / (220.0 * std::exp2(intervals[step] / 12.0))), 0.0, 15.0) << "step " << step;
    }
}

TEST(AutoArp, AboveTriggerRunsTheSequenceOnlyWhileThePitchIsHigh) {
    auto fx = MakeEffect("arp_auto", {{"pitchMode", 1}, {"pitchThreshold", 330}, {"mix", 1}});
    const auto& arp = static_cast<AutoArpEffect&>(*fx);
    // Low notes pass untouched.
    const Signal low = Sine(220.0, 48000, 0.3);
    const Signal a = RunArp(*fx, low);
    // Equality at the same index also shows that the untouched path adds no delay.
    for (std::size_t i = 0; i < low.size(); ++i) ASSERT_EQ(a[i], low[i]) << i;
    EXPECT_FALSE(arp.TriggerOpen());
    // A high note opens the trigger on the second 2048-sample window that hears it.
    std::size_t opened = 0;
    const Signal high = Sine(440.0, 2048, 0.3);
    // Zero means not opened yet, so a trigger that stays shut fails the lower bound below.
    for (std::size_t w = 1; w <= 8 && opened == 0; ++w) {
        RunArp(*fx, high, 2048);
        if (arp.TriggerOpen()) opened = w;
    }
    EXPECT_GE(opened, 2u);
    // The 48000 samples before are 23 windows and 896 samples over, so these calls need not line
    // up with the detector's windows; one more call is allowed.
    EXPECT_LE(opened, 3u);
    // Back low: it closes on the fifth window without.
    std::size_t closed = 0;
    for (std::size_t w = 1; w <= 10 && closed == 0; ++w) {
        RunArp(*fx, Sine(220.0, 2048, 0.3), 2048);
        if (!arp.TriggerOpen()) closed = w;
    }
    EXPECT_GE(closed, 5u);
    EXPECT_LE(closed, 6u);
}

TEST(AutoArp, ReadBackLatencyAndPresets) {
    AutoArpEffect fx;
    EXPECT_EQ(fx.GetParameter("step3"), 12.0);
    // The eight steps are step0 to step7; a name past them, or without a digit, reads as 0.
    EXPECT_EQ(fx.GetParameter("step8"), 0.0);
    EXPECT_EQ(fx.GetParameter("step"), 0.0);
    EXPECT_EQ(fx.GetParameter("bpm"), 120.0);
    EXPECT_EQ(fx.GetLatencySamples(), 0);
    fx.Prepare(48000.0, 256);
    EXPECT_EQ(fx.GetLatencySamples(), 480);
    // A NaN leaves the old tempo in place, whereas a number past the range is clamped, as 11 steps
    // become 8.
    fx.SetParameter("bpm", std::nan(""));
    EXPECT_EQ(fx.GetParameter("bpm"), 120.0);
    fx.SetParameter("numSteps", 11);
    EXPECT_EQ(fx.GetParameter("numSteps"), 8.0);

    RegisterAllEffects();
    const auto d = EffectRegistry::Instance().FindDescriptor("arp_auto");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->receivesTempo);
    ASSERT_EQ(d->presets.size(), 8u);
    EXPECT_EQ(d->presets[0].id, "major-arp");
    EXPECT_TRUE(d->presets[0].isDefault);
    EXPECT_EQ(d->presets[2].parameters.at("numSteps"), 3.0);
    // No preset touches the pitch trigger.
    for (const auto& p : d->presets) {
        EXPECT_FALSE(p.parameters.contains("pitchMode")) << p.id;
        EXPECT_FALSE(p.parameters.contains("pitchThreshold")) << p.id;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(ArpPitchShifter, CorrelationOfAWindowWithItselfItsNegationAndSilence) {
    // 37 samples: two blocks of sixteen and a tail.
    const Signal x = Add(Sine(1234.0, 37, 0.5), Noise(37, 0.1));
    Signal negated = x;
    for (float& v : negated) v = -v;
    const Signal silence(37, 0.0f);
    EXPECT_NEAR(NormalizedCrossCorrelation(x.data(), x.data(), 37), 1.0, 1e-6);
    EXPECT_NEAR(NormalizedCrossCorrelation(x.data(), negated.data(), 37), -1.0, 1e-6);
    // Silence has no energy to divide by; the result must be exactly 0, not NaN.
    EXPECT_EQ(NormalizedCrossCorrelation(x.data(), silence.data(), 37), 0.0);
    // Against a naive double-precision sum.
    const Signal y = Sine(345.0, 37, 0.7, 0.3);
    double xy = 0, xx = 0, yy = 0;
    for (int i = 0; i < 37; ++i) {
        xy += double(x[i]) * y[i];
        xx += double(x[i]) * x[i];
        yy += double(y[i]) * y[i];
    }
    EXPECT_NEAR(NormalizedCrossCorrelation(x.data(), y.data(), 37), xy / std::sqrt(xx * yy), 1e-5);
}

TEST(ArpPitchShifter, ASpliceSearchWithoutHistoryFallsBackToTheRangeStart) {
    ArpPitchShifter shifter;
    shifter.Prepare(kRate);
    // Starts away from zero so that the check shows the search has written it.
    double c = 0.5;
    EXPECT_EQ(shifter.FindSpliceDelay(10.0, 300.0, 900.0, c), 300.0);
    EXPECT_EQ(c, 0.0);
    // A range that starts below 2 samples is raised to 2.
    EXPECT_EQ(shifter.FindSpliceDelay(0.0, -50.0, 10.0, c), 2.0);
    EXPECT_EQ(shifter.LatencySamples(), 480);
}

// A history of a 200 Hz tone: the best splice lies a whole number of periods (240
// samples) from the reference, and matches fully.
TEST(ArpPitchShifter, ASpliceLandsAWholeNumberOfPeriodsAway) {
    ArpPitchShifter shifter;
    shifter.Prepare(kRate);
    const Signal tone = Sine(200.0, 6000, 0.4);
    for (float v : tone) shifter.PushInput(v, v);
    double c = 0.0;
    const double delay = shifter.FindSpliceDelay(100.0, 300.0, 600.0, c);
    // 100 + 240 = 340. Two periods away, 580, is in the range too and matches a steady tone as
    // well, so this also pins the choice of the nearer one.
    EXPECT_NEAR(delay, 340.0, 1.0);
    EXPECT_GT(c, 0.99);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
