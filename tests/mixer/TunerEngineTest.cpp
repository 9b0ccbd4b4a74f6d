#include "engine/mixer/TunerEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/mixer/TunerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::EqualTemperedNote;
using test::ResultCollector;
using test::SineSource;
using Result = TunerEngine::Result;

constexpr int kBlock = 512;

// Signal made of a fixed vector played once, then silence.
class BufferSource {
public:
    explicit BufferSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    void Fill(float* out, int n) {
        for (int i = 0; i < n; ++i)
            out[i] = position_ < samples_.size() ? samples_[position_++] : 0.0f;
    }

private:
    std::vector<float> samples_;
    std::size_t position_ = 0;
};

// Plays `intervals` publish intervals from source through Process, block by block and
// under the allocation guard, and waits for the worker's result after each interval so
// that no result is coalesced with the next one. A hand-over that found the lock busy
// is dropped by design (rare: the worker held it for a moment); no result is awaited
// for it. Returns the indices (within this call) of the intervals that gave a result.
template <typename Source>
std::vector<int> RunIntervals(TunerEngine& tuner, ResultCollector& collector, Source& source, int intervals) {
    std::vector<int> produced;
    std::vector<float> block(kBlock);
    for (int k = 0; k < intervals; ++k) {
        const std::size_t expected = collector.Count() + 1;
        const std::uint64_t dropsBefore = tuner.DroppedHandOvers();
        std::uint64_t left = tuner.PublishInterval();
        while (left > 0) {
            const int n = static_cast<int>(std::min<std::uint64_t>(left, kBlock));
            source.Fill(block.data(), n);
            {
                test::AllocationGuard guard;
                tuner.Process(block.data(), n);
            }
            left -= static_cast<std::uint64_t>(n);
        }
        if (tuner.DroppedHandOvers() != dropsBefore)
            continue;
        if (!collector.WaitForCount(expected)) {
            ADD_FAILURE() << "no result after interval " << k;
            return produced;
        }
        produced.push_back(k);
    }
    return produced;
}

// Runs a scenario that needs every hand-over to get through until one run had no
// dropped hand-over (a drop needs the worker to hold the lock at that very moment).
template <typename Scenario>
void WithoutDrops(Scenario&& scenario) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (scenario())
            return;
    }
    ADD_FAILURE() << "every attempt lost a hand-over";
}

struct TunerFixture {
    TunerFixture(double rate, double referenceHz = 440.0) {
        tuner.Prepare(rate);
        EXPECT_TRUE(tuner.SetReferenceHz(referenceHz));
        tuner.SetCallback(collector.Callback());
        tuner.SetActive(true);
    }
    // Declared first so it outlives the worker thread that calls into it.
    ResultCollector collector;
    TunerEngine tuner;
};

constexpr int kSettleIntervals = 14;

struct Reading {
    int interval; // index of the publish interval it came from
    Result result;
};

// Reads a steady sine for about 0.6 s and returns the readings of the last four
// intervals, which must all be settled.
std::vector<Reading> SettledReadings(double hz, double rate, double referenceHz = 440.0) {
    TunerFixture f(rate, referenceHz);
    SineSource sine(hz, rate);
    const std::vector<int> produced = RunIntervals(f.tuner, f.collector, sine, kSettleIntervals);
    const std::vector<Result> all = f.collector.Snapshot();
    std::vector<Reading> readings;
    for (std::size_t i = 0; i < produced.size() && i < all.size(); ++i) {
        if (produced[i] >= kSettleIntervals - 4)
            readings.push_back({produced[i], all[i]});
    }
    return readings;
}

// RMS of the samples of publish interval `index` of the same sine, summed directly.
double IntervalRms(double hz, double rate, std::uint64_t interval, int index) {
    SineSource sine(hz, rate);
    std::vector<float> x(static_cast<std::size_t>(interval));
    for (int k = 0; k <= index; ++k)
        sine.Fill(x.data(), static_cast<int>(interval));
    double sum = 0.0;
    for (float v : x)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(interval));
}

// ---------------------------------------------------------------------------------------
// Note conversion

struct ConversionCase {
    const char* label;
    double hz;
    double referenceHz;
    bool hasPitch;
    const char* name;
    int octave;
    double cents;    // hand-computed from 1200 log2(f / tempered note)
    double accuracy; // 1 - 0.02 |cents|
};

class TunerConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(TunerConversion, MakeResultNamesNoteOctaveAndCents) {
    const ConversionCase& c = GetParam();
    const Result r = TunerEngine::MakeResult(c.hz, c.referenceHz);
    EXPECT_EQ(r.hasPitch, c.hasPitch);
    EXPECT_EQ(r.noteName, c.name);
    if (!c.hasPitch) {
        EXPECT_EQ(r.frequencyHz, 0.0);
        EXPECT_EQ(r.octave, 0);
        EXPECT_EQ(r.cents, 0.0);
        EXPECT_EQ(r.accuracy, 0.0);
        return;
    }
    EXPECT_EQ(r.frequencyHz, c.hz);
    EXPECT_EQ(r.octave, c.octave);
    EXPECT_NEAR(r.cents, c.cents, 0.01);
    EXPECT_NEAR(r.accuracy, c.accuracy, 1e-4);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Notes, TunerConversion,
    ::testing::Values(ConversionCase{"A4", 440.0, 440.0, true, "A", 4, 0.0, 1.0},
                      ConversionCase{"ASharp4", 466.16, 440.0, true, "A#/Bb", 4, -0.014, 0.99972},
                      ConversionCase{"C4", 261.63, 440.0, true, "C", 4, 0.029, 0.99941},
                      ConversionCase{"SharpOfA", 452.0, 440.0, true, "A", 4, 46.583, 0.06834},
                      ConversionCase{"FlatOfASharp", 455.0, 440.0, true, "A#/Bb", 4, -41.964, 0.16071},
                      ConversionCase{"LowestBelowC0", 16.0, 480.0, true, "A#/Bb", -1, 11.731, 0.76537},
                      ConversionCase{"Highest", 20000.0, 400.0, true, "F", 10, -27.373, 0.45255},
                      ConversionCase{"BelowRange", 15.0, 440.0, false, "", 0, 0.0, 0.0},
                      ConversionCase{"AboveRange", 20001.0, 440.0, false, "", 0, 0.0, 0.0},
                      ConversionCase{"NotANumber", kNaN, 440.0, false, "", 0, 0.0, 0.0},
                      ConversionCase{"Infinite", kInf, 440.0, false, "", 0, 0.0, 0.0},
                      ConversionCase{"ReferenceNotANumber", 440.0, kNaN, false, "", 0, 0.0, 0.0},
                      ConversionCase{"ReferenceZero", 440.0, 0.0, false, "", 0, 0.0, 0.0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TunerConversionNames, EveryPitchClassGetsItsSpelling) {
    // One octave from C4, computed from equal temperament here rather than taken from
    // the engine's table.
    for (int midi = 60; midi < 72; ++midi) {
        const test::TemperedNote note = EqualTemperedNote(midi);
        const Result r = TunerEngine::MakeResult(note.hz, 440.0);
        EXPECT_EQ(r.noteName, note.name) << midi;
        EXPECT_EQ(r.octave, 4) << midi;
        EXPECT_NEAR(r.cents, 0.0, 1e-9) << midi;
    }
}

// ---------------------------------------------------------------------------------------
// Reference pitch

struct ReferenceCase {
    const char* label;
    double requested;
    bool accepted;
    double stored;
};

class TunerReferenceSetter : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(TunerReferenceSetter, ClampsFiniteValuesAndRejectsOthers) {
    const ReferenceCase& c = GetParam();
    TunerEngine tuner;
    ASSERT_TRUE(tuner.SetReferenceHz(444.0));
    EXPECT_EQ(tuner.SetReferenceHz(c.requested), c.accepted);
    EXPECT_EQ(tuner.ReferenceHz(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Values, TunerReferenceSetter,
                         ::testing::Values(ReferenceCase{"InRange", 432.0, true, 432.0},
                                           ReferenceCase{"LowerEdge", 400.0, true, 400.0},
                                           ReferenceCase{"BelowRange", 300.0, true, 400.0},
                                           ReferenceCase{"AboveRange", 500.0, true, 480.0},
                                           ReferenceCase{"NotANumber", kNaN, false, 444.0},
                                           ReferenceCase{"PlusInfinity", kInf, false, 444.0},
                                           ReferenceCase{"MinusInfinity", -kInf, false, 444.0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TunerEngineDefaults, StartInactiveAudibleAt440) {
    TunerEngine tuner;
    EXPECT_FALSE(tuner.IsActive());
    EXPECT_TRUE(tuner.PassesAudio());
    EXPECT_EQ(tuner.ReferenceHz(), 440.0);
    EXPECT_FALSE(tuner.WorkerRunning());
    const Result r;
    EXPECT_TRUE(r.noteName.empty());
    EXPECT_FALSE(r.hasPitch);
    EXPECT_EQ(r.level, 0.0);
}

// ---------------------------------------------------------------------------------------
// Readings of synthetic tones

struct ToneCase {
    const char* label;
    int midi;
    double rate;
};

class TunerTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(TunerTones, TemperedSineReadsItsNoteWithinOneCent) {
    const ToneCase& c = GetParam();
    const test::TemperedNote note = EqualTemperedNote(c.midi);
    const std::vector<Reading> readings = SettledReadings(note.hz, c.rate);
    ASSERT_FALSE(readings.empty());
    TunerEngine sizes;
    sizes.Prepare(c.rate);
    for (const Reading& reading : readings) {
        const Result& r = reading.result;
        ASSERT_TRUE(r.hasPitch) << note.hz;
        EXPECT_EQ(r.noteName, note.name);
        EXPECT_EQ(r.octave, note.octave);
        EXPECT_NEAR(r.cents, 0.0, 1.0) << note.hz << " Hz read " << r.frequencyHz;
        EXPECT_GT(r.accuracy, 0.98);
        EXPECT_NEAR(1200.0 * std::log2(r.estimateHz / note.hz), 0.0, 5.0);
        EXPECT_NEAR(r.level, IntervalRms(note.hz, c.rate, sizes.PublishInterval(), reading.interval), 1e-9);
    }
}

// E1 to E6: the open strings, the middle of the neck and the top fret area.
INSTANTIATE_TEST_SUITE_P(GuitarRange, TunerTones,
                         ::testing::Values(ToneCase{"E1_48k", 28, 48000.0}, ToneCase{"A1_48k", 33, 48000.0},
                                           ToneCase{"E2_48k", 40, 48000.0}, ToneCase{"FSharp2_48k", 42, 48000.0},
                                           ToneCase{"A2_48k", 45, 48000.0}, ToneCase{"D3_48k", 50, 48000.0},
                                           ToneCase{"G3_48k", 55, 48000.0}, ToneCase{"B3_48k", 59, 48000.0},
                                           ToneCase{"E4_48k", 64, 48000.0}, ToneCase{"ASharp4_48k", 70, 48000.0},
                                           ToneCase{"E5_48k", 76, 48000.0}, ToneCase{"CSharp6_48k", 85, 48000.0},
                                           ToneCase{"E6_48k", 88, 48000.0}, ToneCase{"E1_44k", 28, 44100.0},
                                           ToneCase{"E2_44k", 40, 44100.0}, ToneCase{"G3_44k", 55, 44100.0},
                                           ToneCase{"E4_44k", 64, 44100.0}, ToneCase{"E6_44k", 88, 44100.0}),
                         [](const auto& info) { return std::string(info.param.label); });

struct DetuneCase {
    const char* label;
    int midi;
    double cents;
};

class TunerDetune : public ::testing::TestWithParam<DetuneCase> {};

TEST_P(TunerDetune, DetunedSineReadsItsOffset) {
    const DetuneCase& c = GetParam();
    const test::TemperedNote note = EqualTemperedNote(c.midi);
    const double hz = note.hz * std::pow(2.0, c.cents / 1200.0);
    const std::vector<Reading> readings = SettledReadings(hz, 48000.0);
    ASSERT_FALSE(readings.empty());
    for (const auto& [interval, r] : readings) {
        ASSERT_TRUE(r.hasPitch);
        EXPECT_EQ(r.noteName, note.name);
        EXPECT_EQ(r.octave, note.octave);
        EXPECT_NEAR(r.cents, c.cents, 1.0) << hz << " Hz read " << r.frequencyHz;
        EXPECT_NEAR(r.accuracy, 1.0 - 0.02 * std::fabs(c.cents), 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, TunerDetune,
                         ::testing::Values(DetuneCase{"A2Plus10", 45, 10.0}, DetuneCase{"A2Minus10", 45, -10.0},
                                           DetuneCase{"E4Plus25", 64, 25.0}, DetuneCase{"E4Minus25", 64, -25.0},
                                           DetuneCase{"D3Plus49", 50, 49.0}, DetuneCase{"D3Minus49", 50, -49.0},
                                           DetuneCase{"E2Plus49", 40, 49.0}, DetuneCase{"B3Minus49", 59, -49.0}),
                         [](const auto& info) { return std::string(info.param.label); });

struct ReferenceToneCase {
    const char* label;
    double referenceHz;
    double toneHz;
    const char* name;
    double cents; // 1200 log2(tone / reference) worked out by hand
};

class TunerReferenceTones : public ::testing::TestWithParam<ReferenceToneCase> {};

TEST_P(TunerReferenceTones, ReferencePitchShiftsTheReading) {
    const ReferenceToneCase& c = GetParam();
    const std::vector<Reading> readings = SettledReadings(c.toneHz, 48000.0, c.referenceHz);
    ASSERT_FALSE(readings.empty());
    for (const auto& [interval, r] : readings) {
        ASSERT_TRUE(r.hasPitch);
        EXPECT_EQ(r.noteName, c.name);
        EXPECT_EQ(r.octave, 4);
        EXPECT_NEAR(r.cents, c.cents, 1.0) << r.frequencyHz;
    }
}

INSTANTIATE_TEST_SUITE_P(Pitches, TunerReferenceTones,
                         ::testing::Values(ReferenceToneCase{"A432At432", 432.0, 432.0, "A", 0.0},
                                           ReferenceToneCase{"A444At444", 444.0, 444.0, "A", 0.0},
                                           ReferenceToneCase{"A440At432", 432.0, 440.0, "A", 31.77},
                                           ReferenceToneCase{"A440At444", 444.0, 440.0, "A", -15.67},
                                           ReferenceToneCase{"A432At440", 440.0, 432.0, "A", -31.77}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TunerEngineReadings, SilenceGivesNoPitchAndZeroLevel) {
    TunerFixture f(48000.0);
    std::vector<float> none;
    BufferSource silence(none);
    const std::vector<int> produced = RunIntervals(f.tuner, f.collector, silence, 8);
    const std::vector<Result> all = f.collector.Snapshot();
    ASSERT_EQ(all.size(), produced.size());
    ASSERT_FALSE(all.empty());
    for (const Result& r : all) {
        EXPECT_FALSE(r.hasPitch);
        EXPECT_TRUE(r.noteName.empty());
        EXPECT_EQ(r.level, 0.0);
        EXPECT_EQ(r.estimateHz, 0.0);
    }
}

TEST(TunerEngineReadings, NonFiniteInputCountsAsSilence) {
    TunerFixture f(48000.0);
    std::vector<float> bad(static_cast<std::size_t>(f.tuner.PublishInterval()),
                           std::numeric_limits<float>::quiet_NaN());
    bad[3] = std::numeric_limits<float>::infinity();
    BufferSource source(bad);
    RunIntervals(f.tuner, f.collector, source, 2);
    for (const Result& r : f.collector.Snapshot()) {
        EXPECT_FALSE(r.hasPitch);
        EXPECT_EQ(r.level, 0.0);
    }
    // The tracker is still usable afterwards.
    SineSource sine(220.0, 48000.0);
    RunIntervals(f.tuner, f.collector, sine, 12);
    const Result last = f.collector.Snapshot().back();
    EXPECT_TRUE(last.hasPitch);
    EXPECT_EQ(last.noteName, "A");
    EXPECT_EQ(last.octave, 3);
}

TEST(TunerEngineReadings, PitchJumpRestartsTheRunningMean) {
    TunerFixture f(48000.0);
    const double low = EqualTemperedNote(45).hz;  // A2
    const double high = EqualTemperedNote(64).hz; // E4
    SineSource first(low, 48000.0);
    RunIntervals(f.tuner, f.collector, first, 12);
    // Switch in the middle of an interval so one interval holds both notes.
    std::vector<float> half(f.tuner.PublishInterval() / 2);
    first.Fill(half.data(), static_cast<int>(half.size()));
    f.tuner.Process(half.data(), static_cast<int>(half.size()));
    SineSource second(high, 48000.0);
    RunIntervals(f.tuner, f.collector, second, 10);

    const std::vector<Result> all = f.collector.Snapshot();
    for (std::size_t i = 11; i < all.size(); ++i) {
        if (!all[i].hasPitch)
            continue;
        // Every reading is one of the two notes, never a blend of both (a blend is at
        // least a semitone off both; the switch itself may leave a few cents).
        const bool isLow = std::fabs(1200.0 * std::log2(all[i].frequencyHz / low)) < 50.0;
        const bool isHigh = std::fabs(1200.0 * std::log2(all[i].frequencyHz / high)) < 50.0;
        EXPECT_TRUE(isLow || isHigh) << "reading " << i << " at " << all[i].frequencyHz << " Hz";
    }
    EXPECT_EQ(all.back().noteName, "E");
    EXPECT_EQ(all.back().octave, 4);
}

// ---------------------------------------------------------------------------------------
// Publishing

struct IntervalCase {
    const char* label;
    double rate;
    std::uint64_t interval;
};

class TunerPublishInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(TunerPublishInterval, OneResultPerIntervalOfSamples) {
    const IntervalCase& c = GetParam();
    WithoutDrops([&] {
        TunerFixture f(c.rate);
        EXPECT_EQ(f.tuner.PublishInterval(), c.interval);
        // A single full-scale sample in the last slot of the first interval: its energy
        // lands in the first result only when the interval is exactly that long.
        std::vector<float> pulse(static_cast<std::size_t>(c.interval), 0.0f);
        pulse.back() = 1.0f;
        BufferSource source(pulse);
        if (RunIntervals(f.tuner, f.collector, source, 2).size() != 2)
            return false;
        const std::vector<Result> all = f.collector.Snapshot();
        EXPECT_EQ(all.size(), 2u);
        EXPECT_DOUBLE_EQ(all[0].level, std::sqrt(1.0 / static_cast<double>(c.interval)));
        EXPECT_EQ(all[1].level, 0.0);
        return true;
    });
}

INSTANTIATE_TEST_SUITE_P(Rates, TunerPublishInterval,
                         ::testing::Values(IntervalCase{"Rate44100", 44100.0, 1882},
                                           IntervalCase{"Rate48000", 48000.0, 2048},
                                           IntervalCase{"Rate22050", 22050.0, 941},
                                           IntervalCase{"Rate96000", 96000.0, 4096},
                                           IntervalCase{"RateZeroMeans48000", 0.0, 2048},
                                           IntervalCase{"RateNaNMeans48000", kNaN, 2048}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TunerEnginePublishing, NothingIsFedWhileInactive) {
    WithoutDrops([] {
        ResultCollector collector;
        TunerEngine tuner;
        tuner.Prepare(48000.0);
        tuner.SetCallback(collector.Callback());
        std::vector<float> loud(4096, 0.75f);
        {
            test::AllocationGuard guard;
            tuner.Process(loud.data(), 4096);
            tuner.Process(nullptr, 16);
        }
        EXPECT_FALSE(tuner.WorkerRunning());

        tuner.SetActive(true);
        EXPECT_TRUE(tuner.WorkerRunning());
        std::vector<float> pulse(2048, 0.0f);
        pulse.back() = 1.0f;
        BufferSource source(pulse);
        if (RunIntervals(tuner, collector, source, 1).empty())
            return false;
        // The loud samples before activation are in no result.
        EXPECT_DOUBLE_EQ(collector.Snapshot().front().level, std::sqrt(1.0 / 2048.0));

        tuner.SetActive(false);
        {
            test::AllocationGuard guard;
            tuner.Process(loud.data(), 4096);
        }
        tuner.SetActive(true);
        BufferSource again(pulse);
        if (RunIntervals(tuner, collector, again, 1).empty())
            return false;
        EXPECT_DOUBLE_EQ(collector.Snapshot().back().level, std::sqrt(1.0 / 2048.0));
        return true;
    });
}

TEST(TunerEnginePublishing, ReactivationDiscardsPendingResult) {
    // The callback holds the worker on its first result, so the next hand-over waits.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool release = false;
    bool inFirst = false;
    std::vector<double> levels;
    TunerEngine tuner;
    tuner.Prepare(48000.0);
    tuner.SetCallback([&](const Result& r) {
        std::unique_lock<std::mutex> lock(gateMutex);
        levels.push_back(r.level);
        if (levels.size() == 1) {
            inFirst = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return release; });
        }
        gateChanged.notify_all();
    });
    tuner.SetActive(true);
    const int interval = static_cast<int>(tuner.PublishInterval());

    // Feeds one interval again until its hand-over got through.
    auto handOver = [&](const std::vector<float>& x) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::uint64_t before = tuner.DroppedHandOvers();
            tuner.Process(x.data(), interval);
            if (tuner.DroppedHandOvers() == before)
                return;
        }
        ADD_FAILURE() << "hand-over never got through";
    };
    std::vector<float> dc(static_cast<std::size_t>(interval), 0.25f);
    handOver(dc); // first result: level 0.25
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(20), [&] { return inFirst; }));
    }
    std::vector<float> stale(static_cast<std::size_t>(interval), 0.5f);
    tuner.Process(stale.data(), interval); // handed over while the worker is held
    tuner.SetActive(false);
    tuner.SetActive(true);
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        release = true;
    }
    gateChanged.notify_all();

    std::vector<float> fresh(static_cast<std::size_t>(interval), 0.125f);
    handOver(fresh);
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(20), [&] { return levels.size() >= 2; }));
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_DOUBLE_EQ(levels[0], 0.25);
    EXPECT_DOUBLE_EQ(levels[1], 0.125); // never the stale 0.5
}

TEST(TunerEnginePublishing, ReadingUsesReferenceInForceAtHandOver) {
    TunerFixture f(48000.0);
    SineSource sine(440.0, 48000.0);
    RunIntervals(f.tuner, f.collector, sine, 12);
    EXPECT_NEAR(f.collector.Snapshot().back().cents, 0.0, 1.0);
    ASSERT_TRUE(f.tuner.SetReferenceHz(444.0));
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!RunIntervals(f.tuner, f.collector, sine, 1).empty())
            break;
    }
    EXPECT_NEAR(f.collector.Snapshot().back().cents, -15.67, 1.0);
}

TEST(TunerEngineFlags, PassAudioAndLiveModeAreIndependentSwitches) {
    TunerEngine tuner;
    tuner.SetPassAudio(false);
    EXPECT_FALSE(tuner.PassesAudio());
    EXPECT_TRUE(tuner.IsLiveMode());
    tuner.SetLiveMode(false);
    EXPECT_FALSE(tuner.IsLiveMode());
    EXPECT_FALSE(tuner.PassesAudio());
    tuner.SetPassAudio(true);
    EXPECT_TRUE(tuner.PassesAudio());
    EXPECT_FALSE(tuner.IsLiveMode());
}

TEST(TunerEngineLifecycle, DestroyingStopsAnIdleOrBusyWorker) {
    for (bool active : {false, true}) {
        auto tuner = std::make_unique<TunerEngine>();
        tuner->Prepare(44100.0);
        tuner->SetCallback([](const Result&) {});
        tuner->SetActive(true);
        std::vector<float> dc(4096, 0.1f);
        tuner->Process(dc.data(), 4096);
        if (!active)
            tuner->SetActive(false);
        tuner.reset(); // must join without hanging
    }
}

// ---------------------------------------------------------------------------------------
// Threads: the audio thread only try-locks the engine lock the message thread holds for
// every change; readers of flags and the worker's callback run freely.

TEST(TunerEngineThreads, ConcurrentControlFeedAndDelivery) {
    std::mutex engineLock;
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::atomic<int> processedBlocks{0};
    TunerEngine tuner;
    tuner.Prepare(48000.0);

    tuner.SetCallback([&](const Result&) { delivered.fetch_add(1); });
    {
        std::lock_guard<std::mutex> lock(engineLock);
        tuner.SetActive(true);
    }

    std::thread audio([&] {
        SineSource sine(196.0, 48000.0);
        std::vector<float> block(256);
        while (!stop.load()) {
            sine.Fill(block.data(), 256);
            std::unique_lock<std::mutex> lock(engineLock, std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            if (tuner.IsActive()) {
                tuner.Process(block.data(), 256);
                processedBlocks.fetch_add(1);
                (void)tuner.PassesAudio();
            }
        }
    });

    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> lock(engineLock);
            tuner.SetReferenceHz(430.0 + (i % 40));
            tuner.SetPassAudio(i % 2 == 0);
            tuner.SetLiveMode(i % 3 == 0);
            if (i % 25 == 0) {
                tuner.SetActive(false);
                tuner.SetActive(true);
            }
            if (i % 50 == 0)
                tuner.SetCallback([&](const Result&) { delivered.fetch_add(1); });
        }
        (void)tuner.ReferenceHz();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Let results flow until several arrived (not a timing test: only a bound on waiting).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (delivered.load() < 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.store(true);
    audio.join();
    EXPECT_GT(processedBlocks.load(), 0);
    EXPECT_GE(delivered.load(), 5);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
