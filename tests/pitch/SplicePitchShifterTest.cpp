/*
 * Drives the time-domain splicing pitch shifter one sample at a time and checks its correlation
 * measure, its tuning at 48 kHz, and the pitch, level and splices it produces. RunShifter is the
 * shared path: it pushes a sample, takes one out, and watches the splice counter to record each
 * crossfade. The shifter keeps its state between runs, which the glide test relies on when it
 * changes direction in mid stream.
 */
#include "effects/fx/pitch/SplicePitchShifter.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pitch/PitchTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;

// The two lists go together: when fadeLengths is given, travels is written as well and must not be
// null. Their space is reserved before the guard starts, so that recording up to 4096 splices does
// not allocate inside the guarded loop.
Signal RunShifter(SplicePitchShifter& s, const Signal& x, std::vector<int>* fadeLengths = nullptr,
                  std::vector<double>* travels = nullptr) {
    Signal y(x.size());
    std::uint64_t splices = s.SpliceCount();
    if (fadeLengths) {
        fadeLengths->reserve(4096);
        travels->reserve(4096);
    }
    AllocationGuard guard;
    for (std::size_t i = 0; i < x.size(); ++i) {
        float r = 0.0f;
        s.PushInput(x[i], x[i]);
        s.Process(y[i], r);
        // The shifter reports just its latest splice, so the counter is polled after each sample
        // and the length and travel are read as soon as it moves.
        if (fadeLengths && s.SpliceCount() != splices) {
            splices = s.SpliceCount();
            fadeLengths->push_back(s.LastSpliceLength());
            travels->push_back(s.LastSpliceTravel());
        }
    }
    return y;
}

TEST(NormalizedCorrelation, DividesByTheReferenceAndTheCandidateEnergies) {
    const std::vector<float> ref = {1.0f, 2.0f, 3.0f, 4.0f, 0.0f, -1.0f, 2.0f, 1.0f, 0.5f};
    std::vector<float> cand = {2.0f, 1.0f, 0.0f, 3.0f, 1.0f, 1.0f, -2.0f, 0.0f, 4.0f};
    double cross = 0.0, er = 0.0, ec = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        cross += ref[i] * cand[i];
        er += ref[i] * ref[i];
        ec += cand[i] * cand[i];
    }
    const int n = static_cast<int>(ref.size());
    EXPECT_NEAR(NormalizedCorrelation(ref.data(), er, cand.data(), n), cross / std::sqrt(er * ec), 1e-9);
    // A scaled candidate matches exactly; a silent one counts as 0.
    std::vector<float> scaled = ref;
    for (float& v : scaled) v *= 7.0f;
    EXPECT_NEAR(NormalizedCorrelation(ref.data(), er, scaled.data(), n), 1.0, 1e-9);
    const std::vector<float> silent(ref.size(), 0.0f);
    EXPECT_EQ(NormalizedCorrelation(ref.data(), er, silent.data(), n), 0.0);
    EXPECT_EQ(NormalizedCorrelation(silent.data(), 0.0, ref.data(), n), 0.0);
}

// At 48 kHz the default window of 1440 samples is 30 ms. A request for 10 ms gives 720 samples (15
// ms) and one for 100 ms gives 2880 (60 ms), so both ends of the allowed range are pinned here.
TEST(SplicePitchShifter, TuningAtFortyEightKilohertz) {
    SplicePitchShifter s;
    s.Prepare(kRate);
    EXPECT_EQ(s.HistoryLength(), 16384);
    EXPECT_EQ(s.MaximumDelay(), 15168.0);
    EXPECT_EQ(s.Decimation(), 2);
    EXPECT_EQ(s.WindowLength(), 1440.0);
    EXPECT_EQ(s.AttackLatency(false), 192) << "minimum span + attack fade";
    EXPECT_EQ(s.AttackLatency(true), 499) << "upward floor + search margin + attack fade";
    EXPECT_EQ(s.LatencySamples(), 192) << "no shift asked for: the downward figure";
    s.targetSemitones = 3.0;
    EXPECT_EQ(s.LatencySamples(), 499);
    s.SetAttackLatency(300);
    EXPECT_EQ(s.LatencySamples(), 300);
    s.SetAttackLatency(0);
    s.targetSemitones = 0.0;
    s.SetWindowSeconds(0.01);
    EXPECT_EQ(s.WindowLength(), 720.0);
    s.SetWindowSeconds(0.1);
    EXPECT_EQ(s.WindowLength(), 2880.0);
}

TEST(SplicePitchShifter, ZeroShiftDelaysByTheMinimumSpan) {
    SplicePitchShifter s;
    s.Prepare(kRate);
    const Signal x = Pluck(220.0, 6000, kRate, 10);
    const Signal y = RunShifter(s, x);
    // The comparison begins at 96 because that is the delay; an earlier index would reach before
    // the start of x.
    for (std::size_t i = 96; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i - 96], 1e-6) << i;
    EXPECT_EQ(s.SpliceCount(), 0u);
}

struct SpliceCase {
    const char* name;
    double semitones;
    double inputHz;
};
class SpliceShift : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(SpliceShift, SineComesOutShiftedAndEveryCrossfadeEndsInsideItsTravel) {
    const SpliceCase c = GetParam();
    SplicePitchShifter s;
    s.Prepare(kRate);
    s.targetSemitones = c.semitones;
    s.Reset();
    const Signal x = Sine(c.inputHz, 96000, kRate, 0.4f);
    std::vector<int> fades;
    std::vector<double> travels;
    const Signal y = RunShifter(s, x, &fades, &travels);
    const double expected = c.inputHz * std::exp2(c.semitones / 12.0);
    EXPECT_NEAR(Cents(ZeroCrossingHz(y, 24000, 96000, kRate), expected), 0.0, 5.0);
    EXPECT_NEAR(Cents(TrackerHz(y, 24000, 96000, kRate), expected), 0.0, 5.0);
    ASSERT_GT(fades.size(), 3u);
    // A crossfade that outlasted its travel would run on past the material it was given; the bound
    // is the larger of the recorded travel and the span, plus one sample for rounding.
    for (std::size_t k = 0; k < fades.size(); ++k)
        EXPECT_LE(fades[k], std::max(travels[k], s.Span()) + 1.0) << "splice " << k;
    EXPECT_NEAR(Rms(y, 24000, 96000), Rms(x, 24000, 96000), 0.2 * Rms(x, 24000, 96000));
}

INSTANTIATE_TEST_SUITE_P(Intervals, SpliceShift,
                         ::testing::Values(SpliceCase{"OctaveDown", -12.0, 440.0}, SpliceCase{"FifthDown", -7.0, 330.0},
                                           SpliceCase{"FourthUp", 5.0, 220.0}, SpliceCase{"OctaveUp", 12.0, 196.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplicePitchShifter, AttackOnAnUpwardShiftPullsTheHeadNearTheWriteHead) {
    SplicePitchShifter s;
    s.Prepare(kRate);
    s.targetSemitones = 7.0;
    s.Reset();
    Signal x = Sine(110.0, 30000, kRate, 0.02f);
    // The background sine is 40 times weaker than the pluck, so the entry at sample 20000 stands
    // out clearly as an attack.
    const Signal pluck = Pluck(147.0, 30000, kRate, 20000, 0.8f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += pluck[i];
    RunShifter(s, x);
    EXPECT_GE(s.TransientSpliceCount(), 1u);
}

TEST(SplicePitchShifter, CrossingUnisonWithGlideLandsOnTheNewShift) {
    SplicePitchShifter s;
    s.Prepare(kRate);
    s.targetSemitones = 12.0;
    s.Reset();
    RunShifter(s, Sine(220.0, 20000, kRate));
    s.glide = true;
    s.targetSemitones = -12.0;
    // The second run continues with the same shifter and no Reset, so the shift has to glide from
    // +12 through 0 to −12. Pitch is measured from sample 30000, after the glide, where 220 Hz
    // must have become 110 Hz.
    const Signal y = RunShifter(s, Sine(220.0, 60000, kRate));
    EXPECT_NEAR(s.CurrentSemitones(), -12.0, 1e-3);
    EXPECT_NEAR(Cents(ZeroCrossingHz(y, 30000, 60000, kRate), 110.0), 0.0, 5.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
