/*
 * Drives a pitch tracker sample by sample with synthetic tones, noise and silence, and compares
 * the sum kernels it is tested with against plain reference loops. A change in AnalysisCount marks
 * a finished analysis frame; the tests then read the frame's own estimate and validity, and
 * separately the confirmed pitch, which follows stricter rules. Prepare sizes the buffers from the
 * sample rate and the lowest frequency set before it, and later changes of that frequency must fit
 * into those buffers without allocating. Pushing and resetting are also held to the no-allocation
 * rule.
 */
#include "engine/dsp/PitchDetector.h"
#include "engine/dsp/PitchTracker.h"
#include "engine/dsp/SumOfSquaredDifferences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CpuFeatures.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Restores automatic kernel choice when a test forced the scalar path.
struct ScalarKernelScope {
    // The switch lives outside this object, and the destructor turns it off whatever it was
    // before. Scopes must therefore not be nested: the end of an inner one would also cancel the
    // outer one's forcing.
    explicit ScalarKernelScope(bool force) { platform::ForceScalarKernels(force); }
    ~ScalarKernelScope() { platform::ForceScalarKernels(false); }
};

// Harmonic h has amplitude 1/h and phase 0.3·h, so amplitude is the level of the fundamental and
// the sum can peak higher. The phase starts afresh on each call, so feeding two tones in a row
// puts a jump at the join.
std::vector<float> Tone(double f, double fs, double seconds, int harmonics, double amplitude = 0.5) {
    std::vector<float> x(static_cast<std::size_t>(seconds * fs));
    for (std::size_t n = 0; n < x.size(); ++n) {
        double v = 0.0;
        for (int h = 1; h <= harmonics; ++h) {
            // A partial at or above half the sample rate would fold back to a false, lower
            // frequency.
            if (f * h >= fs / 2) break;
            v += std::sin(2.0 * std::numbers::pi * f * h * n / fs + 0.3 * h) / h;
        }
        x[n] = static_cast<float>(amplitude * v);
    }
    return x;
}

std::vector<float> Noise(std::size_t count, float amplitude, std::uint32_t seed) {
    std::vector<float> x(count);
    for (auto& v : x) {
        // The unsigned product wraps modulo 2^32, which makes the sequence the same on each run
        // for a given seed. The top 24 bits fit a float exactly; divided by 2^23 and shifted by 1
        // they cover −1 up to just below 1.
        seed = seed * 1664525u + 1013904223u;
        v = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

struct RunStats {
    int analyses = 0;
    int valid = 0;
    double worstCents = 0.0; // largest error of a valid estimate, cents
    double lastPitch = 0.0;
};

// Feeds x under the allocation guard and records every analysis frame after skipSeconds.
RunStats Feed(PitchTracker& t, const std::vector<float>& x, double fs, double expectedHz, double skipSeconds) {
    // The count is read at entry, so a tracker that has already run can be fed again and only new
    // frames are recorded.
    RunStats s;
    std::uint64_t seen = t.AnalysisCount();
    const auto skip = static_cast<std::size_t>(skipSeconds * fs);
    // The signal is built by the caller before this point, so the guard covers only the tracker's
    // own work.
    test::AllocationGuard guard;
    for (std::size_t n = 0; n < x.size(); ++n) {
        t.PushSample(x[n]);
        if (t.AnalysisCount() == seen) continue;
        seen = t.AnalysisCount();
        // This test stands after the update of seen; otherwise the last skipped frame would be
        // counted again at the first sample past the skip.
        if (n < skip) continue;
        ++s.analyses;
        if (t.Valid()) {
            ++s.valid;
            // An expected pitch of 0 means there is none to compare with. Errors are
            // 1200·log2(ratio), so 5 cents at 440 Hz is about 1.3 Hz. With no valid frame
            // worstCents stays 0, so callers that check it must check the valid count as well.
            if (expectedHz > 0.0)
                s.worstCents = std::max(s.worstCents, std::fabs(1200.0 * std::log2(t.CurrentEstimate() / expectedHz)));
        }
    }
    // Read after the last sample, so it is the confirmed pitch at the end of the signal and does
    // not depend on the skip.
    s.lastPitch = t.LastPitch();
    return s;
}

// The expected sizes for one rate: hop, ringN, window and span count decimated samples, while
// ringM counts samples at the full rate.
struct SizeCase {
    std::string name;
    double rate;
    double lowest;
    int decimation, minLag, hop, halfWidth, ringN, ringM, window, span;
    double decimatedRate;
};

class PitchTrackerSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PitchTrackerSizes, PrepareSizesEverythingForTheRate) {
    const SizeCase& c = GetParam();
    PitchTracker t;
    // The lowest frequency has to be set first, because Prepare derives the ring lengths from it.
    t.SetLowestFrequency(c.lowest);
    t.Prepare(c.rate);
    EXPECT_EQ(t.DecimationFactor(), c.decimation);
    EXPECT_DOUBLE_EQ(t.DecimatedRate(), c.decimatedRate);
    // At a decimated rate of 12000 Hz a lag of 6 is 2000 Hz. At 11025 Hz the same limit is 5.5
    // samples, and the expected value is rounded down to 5.
    EXPECT_EQ(t.MinimumLag(), c.minLag);
    EXPECT_EQ(t.Hop(), c.hop);
    EXPECT_EQ(t.RefinementHalfWidth(), c.halfWidth);
    // The rings never hold less than a 45 Hz setting needs. With 80 Hz the window shrinks to 150 +
    // 1 = 151, but the ring keeps 2·267 + 4 = 538, which leaves room to lower the frequency to 45
    // Hz later.
    EXPECT_EQ(t.DecimatedRingLength(), c.ringN);
    EXPECT_EQ(t.FullRateRingLength(), c.ringM);
    EXPECT_EQ(t.WindowLength(), c.window);
    EXPECT_EQ(t.MaximumLag(), c.window);
    EXPECT_EQ(t.LagSpan(), c.span);
}

// Hand-computed from the sizing rules: D = round(rate/12000), p = ceil(Fd/min(lowest,45)),
// N = 2p + 4, M = R + N·D + 2, W = ceil(Fd/lowest) + 1, S = 2·ceil(Fd/lowest) + 4.
INSTANTIATE_TEST_SUITE_P(
    Rates, PitchTrackerSizes,
    ::testing::Values(SizeCase{"Default48k", 48000.0, 45.0, 4, 6, 60, 4, 538, 2158, 268, 538, 12000.0},
                      SizeCase{"RateZeroIs48k", 0.0, 45.0, 4, 6, 60, 4, 538, 2158, 268, 538, 12000.0},
                      SizeCase{"Rate44k1", 44100.0, 45.0, 4, 5, 55, 4, 494, 1982, 246, 494, 11025.0},
                      SizeCase{"Rate96k", 96000.0, 45.0, 8, 6, 60, 6, 538, 4312, 268, 538, 12000.0},
                      SizeCase{"Tuner16Hz", 48000.0, 16.0, 4, 6, 60, 4, 1504, 6022, 751, 1504, 12000.0},
                      SizeCase{"RaisedLowest", 48000.0, 80.0, 4, 6, 60, 4, 538, 2158, 151, 304, 12000.0}),
    [](const auto& info) { return info.param.name; });

struct ToneCase {
    std::string name;
    double frequency;
    int harmonics;
    double lowest;
};

class PitchTrackerTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(PitchTrackerTones, TracksFundamentalWithinFiveCents) {
    const ToneCase& c = GetParam();
    const double fs = 48000.0;
    PitchTracker t;
    t.SetLowestFrequency(c.lowest);
    t.Prepare(fs);
    // The first 0.3 s are left out while the buffers fill and the pitch settles. A hop of 60
    // samples at 12 kHz is 5 ms, so about 180 frames remain.
    const RunStats s = Feed(t, Tone(c.frequency, fs, 1.2, c.harmonics), fs, c.frequency, 0.3);
    // The comparison is strict, so a run without a single analysis fails here as 0 > 0 instead of
    // passing the error limit below.
    EXPECT_GT(s.valid, s.analyses * 9 / 10) << "of " << s.analyses;
    EXPECT_LT(s.worstCents, 5.0);
    EXPECT_NEAR(1200.0 * std::log2(s.lastPitch / c.frequency), 0.0, 5.0);
}

// Tones at 16 Hz settings use a window of 751 decimated samples, in which low E at 145.6 samples
// repeats five times, so reporting a multiple of the period would show up as a wrong pitch. At the
// top, 1318.5 Hz is 36.4 full-rate samples; rounding to 36 would be 19 cents off, so the 5 cent
// limit can only be met with fractional lags.
INSTANTIATE_TEST_SUITE_P(
    GuitarRange, PitchTrackerTones,
    ::testing::Values(ToneCase{"Sine16Hz5", 16.5, 1, 16.0}, ToneCase{"Sine20Hz6", 20.6, 1, 16.0},
                      ToneCase{"Harmonic27Hz5", 27.5, 12, 16.0}, ToneCase{"SineLowB31Hz", 30.87, 1, 16.0},
                      ToneCase{"SineLowE", 82.41, 1, 45.0}, ToneCase{"HarmonicLowE", 82.41, 12, 45.0},
                      ToneCase{"HarmonicLowEOnTuner", 82.41, 12, 16.0}, ToneCase{"SineA110", 110.0, 1, 45.0},
                      ToneCase{"HarmonicA110", 110.0, 12, 45.0}, ToneCase{"HarmonicG196", 196.0, 8, 45.0},
                      ToneCase{"SineE329", 329.63, 1, 45.0}, ToneCase{"HarmonicA440", 440.0, 6, 45.0},
                      ToneCase{"SineE659", 659.26, 1, 45.0}, ToneCase{"HarmonicC1046", 1046.5, 3, 45.0},
                      ToneCase{"SineE1318", 1318.5, 1, 45.0}, ToneCase{"HarmonicE1318", 1318.5, 2, 45.0}),
    [](const auto& info) { return info.param.name; });

struct RejectCase {
    std::string name;
    std::vector<float> signal;
    double lowest;
};

// An amplitude of 1e-3 is −60 dB at the peak. The 2500 Hz tone has a period of 4.8 decimated
// samples, below the shortest lag of 6, but it also repeats after 9.6, so the case also shows that
// 1250 Hz is not reported in its place. A 30 Hz period is 400 samples, longer than the window of
// 268.
TEST(PitchTracker, SilenceQuietNoiseAndOutOfRangeTonesGiveNoPitch) {
    const double fs = 48000.0;
    const std::vector<RejectCase> cases = {
        {"silence", std::vector<float>(static_cast<std::size_t>(fs), 0.0f), 45.0},
        {"below -55 dB", Tone(110.0, fs, 1.0, 1, 1e-3), 45.0},
        {"white noise", Noise(static_cast<std::size_t>(fs), 0.5f, 1234u), 45.0},
        {"white noise on tuner", Noise(static_cast<std::size_t>(fs), 0.5f, 99u), 16.0},
        {"above 2 kHz", Tone(2500.0, fs, 1.0, 1), 45.0},
        {"below lowest", Tone(30.0, fs, 1.0, 1), 45.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PitchTracker t;
        t.SetLowestFrequency(c.lowest);
        t.Prepare(fs);
        const RunStats s = Feed(t, c.signal, fs, 0.0, 0.0);
        // One second holds at most 200 hops of 5 ms. The lower bound makes sure that no valid
        // frame means rejected frames and not a tracker that never ran.
        EXPECT_GT(s.analyses, 150);
        EXPECT_EQ(s.valid, 0);
        EXPECT_EQ(s.lastPitch, 0.0);
    }
    PitchTracker quiet;
    quiet.Prepare(fs);
    Feed(quiet, Tone(110.0, fs, 0.5, 1, 1e-3), fs, 0.0, 0.0);
    EXPECT_EQ(quiet.Confidence(), 0.0f);
}

TEST(PitchTracker, FirstEstimateBecomesLastPitchOnlyWhenConfirmed) {
    const double fs = 48000.0;
    PitchTracker t;
    t.Prepare(fs);
    const auto x = Tone(110.0, fs, 0.5, 1);
    std::vector<std::pair<double, double>> frames; // (estimate, last pitch) of valid frames
    std::uint64_t seen = 0;
    for (float v : x) {
        t.PushSample(v);
        if (t.AnalysisCount() != seen) {
            seen = t.AnalysisCount();
            // LastPitch is taken at the same frame as the estimate, so each pair shows what was
            // confirmed at that moment.
            if (t.Valid()) frames.emplace_back(t.CurrentEstimate(), t.LastPitch());
        }
    }
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].second, 0.0);            // a single estimate is only a candidate
    EXPECT_EQ(frames[1].second, frames[1].first); // the second agreeing one confirms it
    EXPECT_NEAR(frames[1].first, 110.0, 0.5);
    // Half a second gives up to a hundred analyses, yet the count is 4, so the history is bounded
    // and does not grow with the length of a note.
    EXPECT_EQ(t.HistoryCount(), 4);
}

TEST(PitchTracker, JumpOfMoreThanASemitoneNeedsTwoAgreeingEstimates) {
    const double fs = 48000.0;
    PitchTracker t;
    t.Prepare(fs);
    Feed(t, Tone(110.0, fs, 0.5, 4), fs, 0.0, 0.0);
    ASSERT_NEAR(t.LastPitch(), 110.0, 0.5);

    // The period of 110 Hz is also two periods of 220 Hz, so the old lag still fits the new tone
    // and the tracker has to prefer the shorter one.
    const auto up = Tone(220.0, fs, 0.5, 4);
    std::uint64_t seen = t.AnalysisCount();
    int firstHigh = -1, confirmedAt = -1, frame = 0;
    for (float v : up) {
        t.PushSample(v);
        if (t.AnalysisCount() == seen) continue;
        seen = t.AnalysisCount();
        ++frame;
        // Frames are numbered from 1 and −1 means not seen yet. While the buffers hold both tones
        // the estimates may lie in between, so only one within 2 Hz of the target counts as the
        // first high one, and the old pitch is given room up to 150 Hz.
        if (t.Valid() && std::fabs(t.CurrentEstimate() - 220.0) < 2.0 && firstHigh < 0) {
            firstHigh = frame;
            EXPECT_LT(t.LastPitch(), 150.0) << "a single estimate must not move the pitch";
        }
        if (confirmedAt < 0 && std::fabs(t.LastPitch() - 220.0) < 2.0) confirmedAt = frame;
    }
    ASSERT_GT(firstHigh, 0);
    // The strict order proves that the pitch moved at least one frame after the first estimate
    // near 220 Hz.
    ASSERT_GT(confirmedAt, firstHigh);
    EXPECT_EQ(t.HistoryCount(), 4);
}

TEST(PitchTracker, SmallGlideWithinASemitoneFollowsAtOnce) {
    const double fs = 48000.0;
    PitchTracker t;
    t.Prepare(fs);
    Feed(t, Tone(196.0, fs, 0.5, 3), fs, 0.0, 0.0);
    ASSERT_NEAR(t.LastPitch(), 196.0, 0.5);
    // 196 → 200 Hz is about a third of a semitone: every valid estimate is taken directly.
    const auto x = Tone(200.0, fs, 0.3, 3);
    std::uint64_t seen = t.AnalysisCount();
    for (float v : x) {
        t.PushSample(v);
        if (t.AnalysisCount() == seen) continue;
        seen = t.AnalysisCount();
        if (t.Valid()) {
            // Exact equality: inside a semitone the estimate itself becomes the pitch, without
            // smoothing or a waiting frame. If no frame were valid, the check after the loop would
            // fail, since the pitch would still be near 196 Hz.
            EXPECT_EQ(t.LastPitch(), t.CurrentEstimate());
        }
    }
    EXPECT_NEAR(t.LastPitch(), 200.0, 0.5);
}

TEST(PitchTracker, SilenceAfterANoteRollsBackToTheStablePitch) {
    const double fs = 48000.0;
    PitchTracker t;
    t.Prepare(fs);
    Feed(t, Tone(146.8, fs, 0.6, 4), fs, 0.0, 0.0);
    ASSERT_NEAR(t.LastPitch(), 146.8, 0.5);
    // Valid and Confidence describe the current frame and drop to zero in silence, while LastPitch
    // holds the note. Frames that contain only the tail of the note must not leave a stray value
    // behind, which is why the pitch is checked again at the end.
    Feed(t, std::vector<float>(static_cast<std::size_t>(fs / 2), 0.0f), fs, 0.0, 0.0);
    EXPECT_FALSE(t.Valid());
    EXPECT_EQ(t.Confidence(), 0.0f);
    EXPECT_EQ(t.HistoryCount(), 1);
    EXPECT_NEAR(t.LastPitch(), 146.8, 0.5);
}

TEST(PitchTracker, NonFiniteInputResetsAndTrackingRecovers) {
    const double fs = 48000.0;
    PitchTracker t;
    t.Prepare(fs);
    Feed(t, Tone(110.0, fs, 0.4, 2), fs, 0.0, 0.0);
    std::vector<float> bad(10, std::numeric_limits<float>::quiet_NaN());
    // Resizing keeps the ten NaNs at the front and adds zeros. Ten in a row contain at least one
    // complete decimation block of four samples, and the zeros then give the tracker about 83 ms
    // of finite input.
    bad.resize(4000, 0.0f);
    Feed(t, bad, fs, 0.0, 0.0);
    // Unlike plain silence, which keeps the last note, a non-finite sample clears the pitch.
    EXPECT_EQ(t.LastPitch(), 0.0);
    const RunStats s = Feed(t, Tone(164.8, fs, 0.6, 2), fs, 164.8, 0.2);
    EXPECT_GT(s.valid, 0);
    EXPECT_LT(s.worstCents, 5.0);
    EXPECT_NEAR(t.LastPitch(), 164.8, 0.5);
}

struct LowestCase {
    std::string name;
    double floor; // lowest frequency at Prepare (48 kHz); 0 = not prepared
    double input;
    double stored;
    int window; // also the maximum lag; 0 when sizes are left to Prepare
    int span;
    bool resets;
};

class PitchTrackerLowestFrequency : public ::testing::TestWithParam<LowestCase> {};

TEST_P(PitchTrackerLowestFrequency, SetterLimitsTheValueAndResizesAPreparedTracker) {
    const LowestCase& c = GetParam();
    const double fs = 48000.0;
    PitchTracker t;
    // A floor of 0 leaves the tracker unprepared, so the setter can only store the value and the
    // sizes stay 0.
    if (c.floor > 0.0) {
        t.SetLowestFrequency(c.floor);
        t.Prepare(fs);
        ASSERT_EQ(t.BufferFrequency(), std::min(c.floor, 45.0));
        // Gives the tracker a count and a pitch, so that a reset by the setter can be told from a
        // state that was empty all along.
        Feed(t, Tone(110.0, fs, 0.3, 2), fs, 0.0, 0.0);
        ASSERT_GT(t.LastPitch(), 0.0);
    }
    const std::uint64_t before = t.AnalysisCount();
    const double pitchBefore = t.LastPitch();
    {
        // The new window has to fit into the rings made by Prepare, so changing the frequency must
        // not allocate.
        test::AllocationGuard guard;
        t.SetLowestFrequency(c.input);
    }
    EXPECT_EQ(t.LowestFrequency(), c.stored);
    EXPECT_EQ(t.WindowLength(), c.window);
    EXPECT_EQ(t.MaximumLag(), c.window);
    EXPECT_EQ(t.LagSpan(), c.span);
    if (c.resets) {
        EXPECT_EQ(t.AnalysisCount(), 0u);
        EXPECT_EQ(t.LastPitch(), 0.0);
    } else {
        EXPECT_EQ(t.AnalysisCount(), before);
        EXPECT_EQ(t.LastPitch(), pitchBefore);
    }
}

// Lags count decimated samples (12 kHz at 48 kHz): 45 Hz gives ceil(12000/45) = 267.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Finite input is limited to 16..500 Hz, and on a prepared tracker also to what the buffers can
// hold; NaN and both infinities give 45 instead of the nearest limit. Prepared at 70 Hz, the
// buffers reach down to 45, so an input of 30 becomes 45, with window 267 + 1 = 268 and span 2·267
// + 4 = 538. At 500 Hz the period is 24 samples, giving 25 and 52. The state is cleared only when
// the stored value changes.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PitchTrackerLowestFrequency,
    ::testing::Values(LowestCase{"UnpreparedTenIsSixteen", 0.0, 10.0, 16.0, 0, 0, false},
                      LowestCase{"UnpreparedZeroIsSixteen", 0.0, 0.0, 16.0, 0, 0, false},
                      LowestCase{"UnpreparedNegativeIsSixteen", 0.0, -20.0, 16.0, 0, 0, false},
                      LowestCase{"UnpreparedAboveRangeIs500", 0.0, 1000.0, 500.0, 0, 0, false},
                      LowestCase{"UnpreparedNaNIs45", 0.0, kNaN, 45.0, 0, 0, false},
                      LowestCase{"UnpreparedInfinityIs45", 0.0, kInf, 45.0, 0, 0, false},
                      LowestCase{"UnpreparedInRangeKept", 0.0, 78.0, 78.0, 0, 0, false},
                      LowestCase{"PreparedRaiseResizes", 40.0, 45.0, 45.0, 268, 538, true},
                      LowestCase{"PreparedSameValueChangesNothing", 40.0, 40.0, 40.0, 301, 604, false},
                      LowestCase{"PreparedBelowFloorIsFloor", 40.0, 10.0, 40.0, 301, 604, false},
                      LowestCase{"PreparedBelowFloorFromHigher", 70.0, 30.0, 45.0, 268, 538, true},
                      LowestCase{"PreparedNaNIs45", 40.0, kNaN, 45.0, 268, 538, true},
                      LowestCase{"PreparedMinusInfinityIs45", 16.0, -kInf, 45.0, 268, 538, true},
                      LowestCase{"PreparedAboveRangeIs500", 40.0, 1000.0, 500.0, 25, 52, true},
                      LowestCase{"PreparedLowerWithinFloor", 16.0, 20.0, 20.0, 601, 1204, true}),
    [](const auto& info) { return info.param.name; });

TEST(PitchTracker, SameLowestFrequencyAgainKeepsTheTrackingState) {
    const double fs = 48000.0;
    PitchTracker t;
    t.SetLowestFrequency(40.0);
    t.Prepare(fs);
    t.SetLowestFrequency(45.0);
    Feed(t, Tone(110.0, fs, 0.3, 2), fs, 0.0, 0.0);
    const std::uint64_t analyses = t.AnalysisCount();
    ASSERT_GT(analyses, 0u);
    t.SetLowestFrequency(45.0);
    EXPECT_EQ(t.AnalysisCount(), analyses);
    EXPECT_NEAR(t.LastPitch(), 110.0, 0.5);
}

// A prepared tracker moved to a new lowest frequency finds a tone just above it and
// nothing below it.
TEST(PitchTracker, LoweredInPlaceTracksALowToneAndRejectsOneBelow) {
    const double fs = 48000.0;
    PitchTracker t;
    // Preparing at 16 Hz makes the buffers large enough for the settings that follow, so both
    // later changes work in place.
    t.SetLowestFrequency(16.0);
    t.Prepare(fs);
    t.SetLowestFrequency(40.0);
    ASSERT_EQ(t.MaximumLag(), 301);
    // 41.2 Hz, a bass's low E: 291 decimated samples, inside the resized search.
    const RunStats low = Feed(t, Tone(41.2, fs, 1.2, 6), fs, 41.2, 0.4);
    EXPECT_GT(low.valid, low.analyses * 9 / 10) << "of " << low.analyses;
    EXPECT_LT(low.worstCents, 5.0);
    EXPECT_NEAR(1200.0 * std::log2(low.lastPitch / 41.2), 0.0, 5.0);

    t.SetLowestFrequency(45.0);
    const RunStats below = Feed(t, Tone(41.2, fs, 1.0, 6), fs, 0.0, 0.0);
    EXPECT_GT(below.analyses, 150);
    // At 45 Hz the longest lag is 268, short of the 291 samples of this tone. Its second harmonic
    // at 82.4 Hz lies inside the search, so the tracker must not report that either.
    EXPECT_EQ(below.valid, 0);
    // Since rejected frames alone would keep the earlier 41.2 Hz, a zero here also shows that the
    // setter cleared it.
    EXPECT_EQ(below.lastPitch, 0.0);
}

TEST(PitchTracker, AbsurdRatesAreRefused) {
    PitchTracker t;
    // At 1e13 the decimation factor is about 8.3e8 and still fits an int, but the full-rate ring
    // of 538 times that does not. At 1e300 the factor itself is already out of range.
    EXPECT_THROW(t.Prepare(1e13), std::length_error);
    EXPECT_THROW(t.Prepare(1e300), std::length_error);
}

TEST(PitchTracker, PushBeforePrepareDoesNothing) {
    PitchTracker t;
    {
        test::AllocationGuard guard;
        // At 48 kHz this many samples would cover about 41 hops, so a prepared tracker would have
        // had ample input for an analysis.
        for (int i = 0; i < 10000; ++i) t.PushSample(std::sin(0.01f * i));
    }
    EXPECT_EQ(t.AnalysisCount(), 0u);
    EXPECT_FALSE(t.Valid());
}

TEST(PitchTracker, ResetUnderAllocationGuardClearsResults) {
    PitchTracker t;
    t.Prepare(48000.0);
    Feed(t, Tone(110.0, 48000.0, 0.4, 1), 48000.0, 0.0, 0.0);
    ASSERT_GT(t.LastPitch(), 0.0);
    {
        test::AllocationGuard guard;
        t.Reset();
    }
    EXPECT_EQ(t.LastPitch(), 0.0);
    EXPECT_EQ(t.HistoryCount(), 0);
    EXPECT_EQ(t.AnalysisCount(), 0u);
}

TEST(PitchTracker, ScalarAndVectorKernelsGiveTheSameEstimates) {
    if (!platform::CpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA on this machine";
    const double fs = 48000.0;
    const auto x = Tone(87.3, fs, 0.8, 10);
    std::vector<double> paths[2];
    for (int scalar = 0; scalar < 2; ++scalar) {
        // Declared before the tracker, so the choice of kernel holds from Prepare to the last
        // sample of this pass.
        ScalarKernelScope scope(scalar == 1);
        PitchTracker t;
        t.SetLowestFrequency(16.0);
        t.Prepare(fs);
        std::uint64_t seen = 0;
        for (float v : x) {
            t.PushSample(v);
            if (t.AnalysisCount() != seen) {
                seen = t.AnalysisCount();
                // Estimates are stored for each frame, valid or not, so both paths must also agree
                // on the frames they reject.
                paths[scalar].push_back(t.CurrentEstimate());
            }
        }
    }
    ASSERT_EQ(paths[0].size(), paths[1].size());
    // The allowed difference is about 0.09 Hz at 87.3 Hz, under 2 cents, and the added 1 keeps it
    // above zero where the estimate is 0.
    for (std::size_t i = 0; i < paths[0].size(); ++i) EXPECT_NEAR(paths[0][i], paths[1][i], 1e-3 * (1 + paths[1][i]));
}

TEST(PitchDetectorAlias, IsThePitchTrackerWithItsMinimumFrequencySetter) {
    PitchDetector d;
    d.SetMinimumFrequency(16.0);
    d.Prepare(48000.0);
    EXPECT_EQ(d.WindowLength(), 751);
}

// Kernels against a double-precision reference, for lengths around the 16-wide step.
TEST(SumKernels, MatchNaiveDoubleReferenceOnBothPaths) {
    const auto a = Noise(1100, 1.0f, 7u);
    const auto b = Noise(1100, 1.0f, 8u);
    // Besides the edges of the 16-wide step, 268 is the default window in decimated samples and
    // 1072 the same stretch at the full rate of 48 kHz.
    for (int n : {0, 1, 7, 8, 15, 16, 17, 31, 33, 268, 1072, 1100}) {
        double ssd = 0, sq = 0, dot = 0;
        for (int i = 0; i < n; ++i) {
            const double d = static_cast<double>(a[i]) - b[i];
            ssd += d * d;
            sq += static_cast<double>(a[i]) * a[i];
            dot += static_cast<double>(a[i]) * b[i];
        }
        for (int scalar = 0; scalar < 2; ++scalar) {
            // Without AVX2 the automatic path would have no vector kernel to test, so only the
            // forced scalar pass runs.
            if (scalar == 0 && !platform::CpuHasAvx2Fma()) continue;
            ScalarKernelScope scope(scalar == 1);
            SCOPED_TRACE(std::to_string(n) + (scalar ? " scalar" : " avx2"));
            EXPECT_NEAR(SumOfSquaredDifferences(a.data(), b.data(), n), ssd, 1e-5 * (1 + ssd));
            EXPECT_NEAR(SumOfSquares(a.data(), n), sq, 1e-5 * (1 + sq));
            EXPECT_NEAR(DotProductDouble(a.data(), b.data(), n), dot, 1e-9 * (1 + std::fabs(dot)));
        }
    }
    EXPECT_EQ(SumOfSquaredDifferences(a.data(), b.data(), -3), 0.0f);
}

TEST(SumKernels, VectorAndScalarTwinsAgreeWithinRounding) {
    // The twins are called directly, past the automatic choice, and running AVX2 instructions on a
    // processor without them would crash the test.
    if (!platform::CpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA on this machine";
    const auto a = Noise(777, 0.8f, 3u);
    const auto b = Noise(777, 0.8f, 4u);
    // 5 is shorter than one 16-wide step, 16 is exactly one, and 100 and 777 leave remainders of 4
    // and 9.
    for (int n : {5, 16, 100, 777}) {
        const float s = detail::SumOfSquaredDifferencesScalar(a.data(), b.data(), n);
        EXPECT_NEAR(detail::SumOfSquaredDifferencesAvx2(a.data(), b.data(), n), s, 1e-5f * (1 + s));
        const float q = detail::SumOfSquaresScalar(a.data(), n);
        EXPECT_NEAR(detail::SumOfSquaresAvx2(a.data(), n), q, 1e-5f * (1 + q));
        const double d = detail::DotProductDoubleScalar(a.data(), b.data(), n);
        EXPECT_NEAR(detail::DotProductDoubleAvx2(a.data(), b.data(), n), d, 1e-12 * (1 + std::fabs(d)));
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
