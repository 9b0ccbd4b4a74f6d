// Priming, seeking, split computation and latency of the spectral pitch engine, as the
// practice tool's playback worker uses them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/pitch/PitchEngineStft.h"
#include "effects/fx/pitch/PitchShifterEngine.h"
#include "tests/pitch/PitchTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
// The practice tool's configuration at 48 kHz: trunc(f × 0.12) and trunc(f × 0.03).
constexpr int kBlock = 5760, kInterval = 1440;

// A steady tone with a few partials and a slow tremolo on one of them, so that a wrong
// start position or a wrong level shows.
Signal Tone(std::size_t n) {
    Signal s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        s[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                                  0.15 * std::sin(2.0 * std::numbers::pi * 442.2 * t + 1.0) +
                                  0.1 * std::sin(2.0 * std::numbers::pi * 660.0 * t) *
                                      (1.0 + 0.5 * std::sin(2.0 * std::numbers::pi * 1.3 * t)));
    }
    return s;
}

// Runs the engine on one signal (both channels) from `from`, writing `frames` output
// samples in calls of `block` output samples that each consume max(1, lround(block ×
// speed)) input samples, as the practice tool does.
Signal Play(PitchShifterEngine& engine, const Signal& x, std::size_t from, std::size_t frames, int block,
            double speed = 1.0) {
    Signal y, left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    std::size_t p = from;
    while (y.size() < frames) {
        const int in = std::max(1, static_cast<int>(std::lround(block * speed)));
        EXPECT_LE(p + static_cast<std::size_t>(in), x.size()) << "test signal too short";
        const float* ins[2] = {x.data() + p, x.data() + p};
        float* outs[2] = {left.data(), right.data()};
        {
            AllocationGuard guard;
            engine.Process(ins, in, outs, block);
        }
        p += static_cast<std::size_t>(in);
        y.insert(y.end(), left.begin(), left.end());
    }
    y.resize(frames);
    return y;
}

void PrimeFrom(PitchShifterEngine& engine, const Signal& x, std::size_t p, int n) {
    const float* ins[2] = {x.data() + p, x.data() + p};
    AllocationGuard guard;
    engine.Prime(ins, n);
}

double RelativeError(const Signal& y, std::size_t yBegin, const Signal& reference, std::size_t refBegin,
                     std::size_t count) {
    double error = 0.0, level = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        const double r = reference[refBegin + j];
        error += (y[yBegin + j] - r) * (y[yBegin + j] - r);
        level += r * r;
    }
    return std::sqrt(error / level);
}

// ---- latency ------------------------------------------------------------------------

struct LatencyCase {
    const char* name;
    int block, interval;
    bool split;
    int input, output; // by hand: the Kaiser window of an even length peaks at its middle
};
class PitchEngineLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(PitchEngineLatency, InputAndOutputLatencyFollowTheWindowPeaksAndSplitAddsAnInterval) {
    const LatencyCase c = GetParam();
    PitchShifterEngine engine;
    engine.Configure(2, c.block, c.interval, c.split);
    EXPECT_EQ(engine.SplitComputation(), c.split);
    EXPECT_EQ(engine.InputLatency(), c.input);
    EXPECT_EQ(engine.OutputLatency(), c.output);
    EXPECT_EQ(engine.InputLatency(), engine.BlockLength() - static_cast<int>(engine.Transform().AnalysisPeak()));
    EXPECT_EQ(engine.LatencySamples(), c.input + c.output);
}

INSTANTIATE_TEST_SUITE_P(Configurations, PitchEngineLatency,
                         ::testing::Values(LatencyCase{"Effects48k", 3840, 960, false, 1920, 1920},
                                           LatencyCase{"PracticeTool48k", 5760, 1440, false, 2880, 2880},
                                           LatencyCase{"PracticeTool48kSplit", 5760, 1440, true, 2880, 4320},
                                           LatencyCase{"SmallSplit", 256, 64, true, 128, 192}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- split computation ----------------------------------------------------------------

struct SplitCase {
    const char* name;
    float semitones;
    double speed;
};
class PitchEngineSplit : public ::testing::TestWithParam<SplitCase> {};

// The split road runs the same steps in the same order, only later, and reads out of an
// output ring one interval behind. Its output is the unsplit output one interval later,
// exactly, once the weights that Reset lays out (for the unsplit read position) have all
// been retired, i.e. from one block on. Before that the first blocks are divided by
// slightly different weights.
TEST_P(PitchEngineSplit, OutputIsTheUnsplitOutputOneIntervalLater) {
    const SplitCase c = GetParam();
    const int block = 256, interval = 64;
    PitchShifterEngine plain, split;
    plain.SetSeed(3);
    split.SetSeed(3);
    plain.Configure(2, block, interval, false);
    split.Configure(2, block, interval, true);
    plain.SetTransposeSemitones(c.semitones, 0.2f);
    split.SetTransposeSemitones(c.semitones, 0.2f);
    EXPECT_EQ(split.LatencySamples(), plain.LatencySamples() + interval);
    const Signal x = Tone(60000);
    const Signal a = Play(plain, x, 0, 20000, 37, c.speed), b = Play(split, x, 0, 20000, 37, c.speed);
    for (int t = 0; t < interval; ++t) ASSERT_EQ(b[t], 0.0f) << t;
    for (int t = interval; t < block; ++t) ASSERT_NEAR(b[t], a[t - interval], 0.01) << t;
    for (int t = block; t < 20000; ++t) ASSERT_EQ(b[t], a[t - interval]) << t;
}

INSTANTIATE_TEST_SUITE_P(Cases, PitchEngineSplit,
                         ::testing::Values(SplitCase{"Plain", 0.0f, 1.0}, SplitCase{"Stretched", 0.0f, 1.7},
                                           SplitCase{"Transposed", 5.0f, 1.0},
                                           SplitCase{"TransposedAndStretched", -7.0f, 0.6}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- priming ------------------------------------------------------------------------

class PitchEnginePrimeAtSpeedOne : public ::testing::TestWithParam<bool> {};

// A primed engine's next output is what an engine that has played the whole signal
// from 0 puts out for the primed position. At speed 1 without transposition the engine
// reconstructs its input (to about 1e-6), so once the first hop, whose windows still
// reach into the zeros in front of the primed history, has passed, the two agree to the
// same 1e-3 the plain engine test allows; the first hop is allowed 5 %. Without
// priming the start is a whole latency late.
TEST_P(PitchEnginePrimeAtSpeedOne, NextOutputStartsAtThePrimedPosition) {
    const bool split = GetParam();
    const Signal x = Tone(200000);
    PitchShifterEngine reference, primed, unprimed;
    for (PitchShifterEngine* e : {&reference, &primed, &unprimed}) {
        e->SetSeed(11);
        e->Configure(2, kBlock, kInterval, split);
        e->SetTransposeFactor(1.0f, static_cast<float>(8000.0 / kRate));
    }
    const std::size_t p = 61234;
    const int latency = reference.InputLatency() + reference.OutputLatency();
    const std::size_t frames = 8 * kInterval;
    const Signal y = Play(reference, x, 0, p + static_cast<std::size_t>(latency) + frames, 1024);

    PrimeFrom(primed, x, p, latency);
    EXPECT_FALSE(primed.AfterSeek());
    const Signal z = Play(primed, x, p + static_cast<std::size_t>(latency), frames, 1024);
    const std::size_t at = p + static_cast<std::size_t>(latency);
    EXPECT_LT(RelativeError(z, 0, y, at, kInterval), 0.05);
    double worst = 0.0;
    for (std::size_t j = kInterval; j < frames; ++j) worst = std::max(worst, std::fabs(double(z[j]) - y[at + j]));
    EXPECT_LT(worst, 1e-3);

    unprimed.Reset();
    const Signal u = Play(unprimed, x, p, frames, 1024);
    EXPECT_GT(RelativeError(u, 0, y, at, kInterval), 0.5);
    EXPECT_GT(RelativeError(u, kInterval, y, at + kInterval, frames - kInterval), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Roads, PitchEnginePrimeAtSpeedOne, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Split" : "Unsplit"); });

// At double speed a primed sine keeps its frequency (pitch is not doubled) and sounds
// from the first output sample on; an engine that is only reset starts with a latency
// of silence.
TEST(PitchEnginePrime, AtDoubleSpeedASineKeepsItsPitchWithNoSilentStart) {
    const double hz = 440.0, speed = 2.0;
    const Signal x = Sine(hz, 200000, kRate, 0.4f);
    const double level = 0.4 / std::sqrt(2.0);
    PitchShifterEngine primed, unprimed;
    for (PitchShifterEngine* e : {&primed, &unprimed}) {
        e->Configure(2, kBlock, kInterval, false);
        e->SetTransposeFactor(1.0f, static_cast<float>(8000.0 / kRate));
    }
    const std::size_t p = 12345;
    const int n = primed.InputLatency() + static_cast<int>(primed.OutputLatency() * speed);
    PrimeFrom(primed, x, p, n);
    const std::size_t frames = 40000;
    const Signal y = Play(primed, x, p + static_cast<std::size_t>(n), frames, 1024, speed);
    EXPECT_NEAR(Cents(ZeroCrossingHz(y, 2 * kInterval, frames, kRate), hz), 0.0, 5.0);
    for (std::size_t k = 0; k < 4 * kInterval; k += 256)
        EXPECT_GT(Rms(y, k, k + 256), 0.5 * level) << "quiet at " << k;
    EXPECT_NEAR(Rms(y, 2 * kInterval, frames), level, 0.2 * level);

    unprimed.Reset();
    const Signal u = Play(unprimed, x, p, frames, 1024, speed);
    EXPECT_LT(Rms(u, 0, 256), 0.01 * level);
}

// Prime is Reset, SeekInput and a hidden run whose output goes back into the coming
// output mirrored about the start and negated. A twin engine that makes the same calls
// itself, keeping the hidden run's output, must then put out exactly that much more
// than the primed one, as long as no synthesis has changed the weights: with the
// output latency below one interval the first hop after priming starts interval − L
// samples in. Transposed and stretched, so that the hidden run's output is not zero.
TEST(PitchEnginePrime, HiddenRunOutputIsSubtractedMirroredFromTheComingOutput) {
    const int block = 256, interval = 160;
    const double speed = 1.5;
    PitchShifterEngine primed, twin;
    for (PitchShifterEngine* e : {&primed, &twin}) {
        e->SetSeed(4);
        e->Configure(2, block, interval, false);
        e->SetTransposeSemitones(7.0f, 0.0f);
    }
    const int inputLatency = primed.InputLatency(), latency = primed.OutputLatency();
    ASSERT_LT(latency, interval);
    const Signal x = Tone(20000);
    const std::size_t p = 4321;
    const int surplus = static_cast<int>(latency * speed), n = inputLatency + surplus;
    PrimeFrom(primed, x, p, n);

    const float* seekIns[2] = {x.data() + p, x.data() + p};
    twin.Reset();
    twin.SeekInput(seekIns, inputLatency, static_cast<double>(static_cast<float>(surplus) / static_cast<float>(latency)));
    Signal hiddenL(static_cast<std::size_t>(latency)), hiddenR(hiddenL.size());
    const float* runIns[2] = {x.data() + p + inputLatency, x.data() + p + inputLatency};
    float* runOuts[2] = {hiddenL.data(), hiddenR.data()};
    twin.Process(runIns, surplus, runOuts, latency);
    double hiddenPeak = 0.0;
    for (const float v : hiddenL) hiddenPeak = std::max(hiddenPeak, std::fabs(double(v)));
    ASSERT_GT(hiddenPeak, 1e-4);

    const Signal a = Play(primed, x, p + static_cast<std::size_t>(n), 400, 1, speed);
    const Signal b = Play(twin, x, p + static_cast<std::size_t>(n), 400, 1, speed);
    for (int j = 0; j < interval - latency; ++j)
        ASSERT_NEAR(a[j], b[j] - hiddenL[static_cast<std::size_t>(latency - 1 - j)], 1e-6) << j;
    double beyond = 0.0;
    for (int j = latency; j < 400; ++j) beyond = std::max(beyond, std::fabs(double(a[j]) - b[j]));
    EXPECT_EQ(beyond, 0.0) << "past the folded samples both engines agree";
}

// With no more samples than the input latency everything is history: nothing is left for
// the hidden run, whose rate is then 0, so the seek's time factor is the interval; the
// hidden run still plays OutputLatency() samples and so starts ceil(L / interval) hops.
TEST(PitchEnginePrime, ShortInputBecomesHistoryAndTheHiddenRunStillPlays) {
    const Signal x = Tone(20000);
    for (const int n : {0, 1000, kBlock / 2}) {
        PitchShifterEngine engine;
        engine.Configure(2, kBlock, kInterval, false);
        ASSERT_LE(n, engine.InputLatency());
        PrimeFrom(engine, x, 100, n);
        EXPECT_EQ(engine.SeekTimeFactor(), static_cast<float>(kInterval)) << n;
        EXPECT_FALSE(engine.AfterSeek()) << n;
        EXPECT_EQ(engine.HopCount(), static_cast<std::uint64_t>((engine.OutputLatency() + kInterval - 1) / kInterval)) << n;
    }
    PitchShifterEngine negative, empty;
    negative.Configure(2, 256, 64, false);
    empty.Configure(2, 256, 64, false);
    PrimeFrom(negative, x, 0, -5);
    PrimeFrom(empty, x, 0, 0);
    const Signal a = Play(negative, x, 0, 2000, 100), b = Play(empty, x, 0, 2000, 100);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "a negative count primes like 0, at " << i;
}

// Silence is primed through the full block process; the silence counter then holds the
// surplus and the flag that lets the silent shortcut clear the state keeps its value.
TEST(PitchEnginePrime, SilentMaterialLeavesTheSurplusInTheSilenceCounter) {
    const Signal silence(20000, 0.0f), sound = Tone(20000);
    for (const bool heardSound : {false, true}) {
        PitchShifterEngine engine;
        engine.Configure(2, 256, 64, false);
        if (heardSound) Play(engine, sound, 0, 1000, 100);
        EXPECT_EQ(engine.SilenceFirst(), heardSound);
        PrimeFrom(engine, silence, 0, engine.InputLatency() + 123);
        EXPECT_EQ(engine.SilenceCounter(), 123u) << heardSound;
        EXPECT_EQ(engine.SilenceFirst(), heardSound);
        PrimeFrom(engine, sound, 0, engine.InputLatency() + 123);
        EXPECT_EQ(engine.SilenceCounter(), 0u);
        EXPECT_TRUE(engine.SilenceFirst());
    }
}

// Reset keeps the silence flag, so after sound, a reset and two blocks of silence the
// silent shortcut still clears the hop state and the first loud sample starts a hop.
// A fresh engine has never heard sound and keeps its hop phase instead.
TEST(PitchEnginePrime, ResetKeepsTheSilenceFlagSoTheFirstLoudSampleStartsAHop) {
    const Signal silence(400, 0.0f), sound = Tone(2000);
    for (const bool heardSound : {false, true}) {
        PitchShifterEngine engine;
        engine.Configure(2, 64, 16, false);
        if (heardSound) Play(engine, sound, 0, 500, 50);
        engine.Reset();
        // 130 silent samples go through hops (ending 2 into one); then the shortcut.
        Play(engine, silence, 0, 200, 10);
        const std::uint64_t hops = engine.HopCount();
        Play(engine, sound, 0, 1, 1);
        EXPECT_EQ(engine.HopCount(), hops + (heardSound ? 1u : 0u)) << heardSound;
    }
}

// ---- SeekInput ------------------------------------------------------------------------

struct SeekRateCase {
    const char* name;
    double rate;
    float timeFactor; // interval 64
};
class PitchEngineSeekRate : public ::testing::TestWithParam<SeekRateCase> {};

TEST_P(PitchEngineSeekRate, TimeFactorIsTheInverseRateAboveOneOverTheInterval) {
    PitchShifterEngine engine;
    engine.Configure(2, 256, 64, false);
    const Signal x = Tone(1000);
    const float* ins[2] = {x.data(), x.data()};
    {
        AllocationGuard guard;
        engine.SeekInput(ins, 500, GetParam().rate);
    }
    EXPECT_EQ(engine.SeekTimeFactor(), GetParam().timeFactor);
    EXPECT_TRUE(engine.AfterSeek());
}

INSTANTIATE_TEST_SUITE_P(Rates, PitchEngineSeekRate,
                         ::testing::Values(SeekRateCase{"Double", 2.0, 0.5f}, SeekRateCase{"Half", 0.5, 2.0f},
                                           SeekRateCase{"JustAboveOneOverInterval", 0.02, 50.0f},
                                           SeekRateCase{"OneOverInterval", 1.0 / 64.0, 64.0f},
                                           SeekRateCase{"Slower", 0.01, 64.0f}, SeekRateCase{"Zero", 0.0, 64.0f},
                                           SeekRateCase{"Negative", -1.0, 64.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// More than interval + block samples: only the last interval + block count, for the
// ring and for the silence decision.
TEST(PitchEngineSeek, KeepsOnlyTheLastIntervalPlusBlockSamples) {
    const int block = 256, interval = 64, keep = block + interval;
    const Signal tail = Tone(static_cast<std::size_t>(keep));
    Signal noisyFront = Tone(static_cast<std::size_t>(3 * keep));
    for (std::size_t i = 0; i < noisyFront.size(); ++i) noisyFront[i] = std::sin(0.7f * static_cast<float>(i * i % 977));
    std::copy(tail.begin(), tail.end(), noisyFront.end() - keep);
    PitchShifterEngine longSeek, shortSeek;
    for (PitchShifterEngine* e : {&longSeek, &shortSeek}) {
        e->SetSeed(2);
        e->Configure(2, block, interval, false);
        e->SetTransposeSemitones(3.0f, 0.0f);
    }
    const float* longIns[2] = {noisyFront.data(), noisyFront.data()};
    const float* shortIns[2] = {tail.data(), tail.data()};
    longSeek.SeekInput(longIns, 3 * keep, 1.0);
    shortSeek.SeekInput(shortIns, keep, 1.0);
    EXPECT_EQ(longSeek.Transform().FramesSinceAnalysis(), static_cast<std::uint64_t>(keep));
    EXPECT_EQ(longSeek.Transform().InputPosition(), (static_cast<std::size_t>(block) + keep) % (keep + 1));
    const Signal x = Tone(5000);
    const Signal a = Play(longSeek, x, 0, 3000, 100), b = Play(shortSeek, x, 0, 3000, 100);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;

    // Loud samples in front of a silent tail do not end a run of silence.
    const Signal silence(5000, 0.0f);
    Signal loudFront = noisyFront;
    std::fill(loudFront.end() - keep, loudFront.end(), 0.0f);
    PitchShifterEngine engine;
    engine.Configure(2, block, interval, false);
    Play(engine, silence, 0, 300, 100);
    ASSERT_EQ(engine.SilenceCounter(), 300u);
    const float* loudIns[2] = {loudFront.data(), loudFront.data()};
    engine.SeekInput(loudIns, 3 * keep, 1.0);
    EXPECT_EQ(engine.SilenceCounter(), 300u);
    engine.SeekInput(longIns, 3 * keep, 1.0);
    EXPECT_EQ(engine.SilenceCounter(), 0u);
}

// ---- transpose ----------------------------------------------------------------------

TEST(PitchEngineTranspose, FactorIsStoredWithTheLimitDividedByItsRootAndBadFactorsAreIgnored) {
    PitchShifterEngine engine;
    engine.Configure(2, 256, 64, false);
    engine.SetTransposeFactor(4.0f, 0.25f);
    EXPECT_EQ(engine.TransposeFactor(), 4.0f);
    EXPECT_EQ(engine.TonalityLimit(), 0.125f);
    engine.SetTransposeFactor(2.0f, 0.0f);
    EXPECT_EQ(engine.TonalityLimit(), 1.0f);
    engine.SetTransposeFactor(0.5f, -3.0f);
    EXPECT_EQ(engine.TransposeFactor(), 0.5f);
    EXPECT_EQ(engine.TonalityLimit(), 1.0f);
    for (const float bad : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        engine.SetTransposeFactor(bad, 0.3f);
        EXPECT_EQ(engine.TransposeFactor(), 0.5f) << bad;
        EXPECT_EQ(engine.TonalityLimit(), 1.0f) << bad;
    }
    engine.SetTransposeSemitones(-24.0f, 0.1f);
    EXPECT_EQ(engine.TransposeFactor(), 0.25f);
    EXPECT_FLOAT_EQ(engine.TonalityLimit(), 0.2f);
}

// ---- AccumulateOutput ---------------------------------------------------------------

// Values added with the current weights read back as themselves on top of the ring,
// wrapping at the block end, also where a retired position holds the 1e-30 weight; a
// count above the block is cut to one block instead of wrapping onto itself.
TEST(PitchEngineStft, AccumulatedValuesReadBackAsThemselves) {
    PitchEngineStft stft;
    stft.Configure(1, 400, 101, 100);
    stft.Reset(0.1f);
    ASSERT_EQ(stft.OutputPosition(), 100u);
    std::vector<float> first(500), second(400), back(400);
    for (std::size_t j = 0; j < first.size(); ++j) first[j] = std::sin(0.1f * static_cast<float>(j)) + 0.5f;
    for (std::size_t j = 0; j < second.size(); ++j) second[j] = 0.25f * static_cast<float>(j % 9) - 1.0f;
    {
        AllocationGuard guard;
        stft.AccumulateOutput(0, 250, 150, first.data()); // ring 350 … 399, then 0 … 99 (retired)
        stft.ReadOutput(0, 250, 150, back.data());
    }
    for (std::size_t j = 0; j < 150; ++j) EXPECT_FLOAT_EQ(back[j], first[j]) << j;
    stft.Reset(0.1f);
    stft.AccumulateOutput(0, 0, 500, first.data());
    stft.AccumulateOutput(0, 0, 400, second.data());
    stft.ReadOutput(0, 0, 400, back.data());
    for (std::size_t j = 0; j < 400; ++j) EXPECT_NEAR(back[j], first[j] + second[j], 1e-5f) << j;
}

// ---- real time ------------------------------------------------------------------------

class PitchEngineRealTime : public ::testing::TestWithParam<bool> {};

TEST_P(PitchEngineRealTime, PrimeSeekProcessAndResetAllocateNothingAfterConfigure) {
    PitchShifterEngine engine;
    engine.Configure(2, kBlock, kInterval, GetParam());
    const Signal x = Tone(60000);
    Signal left(1024), right(1024);
    const float* ins[2] = {x.data(), x.data()};
    float* outs[2] = {left.data(), right.data()};
    AllocationGuard guard;
    engine.SetTransposeFactor(1.2f, 0.16f);
    engine.Prime(ins, engine.InputLatency() + engine.OutputLatency() * 2);
    for (int k = 0; k < 10; ++k) engine.Process(ins, 2048, outs, 1024);
    engine.SeekInput(ins, 30000, 0.5);
    for (int k = 0; k < 10; ++k) engine.Process(ins, 512, outs, 1024);
    engine.Reset();
    engine.Prime(ins, 100);
    engine.Process(ins, 0, outs, 1024);
    for (float v : left) ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(Roads, PitchEngineRealTime, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Split" : "Unsplit"); });

TEST(PitchEnginePrime, UnconfiguredEngineIgnoresEveryCall) {
    PitchShifterEngine engine;
    const Signal x(100, 0.5f);
    Signal out(100, 7.0f);
    const float* ins[1] = {x.data()};
    float* outs[1] = {out.data()};
    engine.Prime(ins, 100);
    engine.SeekInput(ins, 100, 1.0);
    engine.Process(ins, 100, outs, 100);
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(engine.HopCount(), 0u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
