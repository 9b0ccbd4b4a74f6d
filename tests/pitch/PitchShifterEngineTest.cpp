/*
 * Checks the spectral pitch engine from the bottom up: its transform against direct sums, its
 * framing against hand-built window sums, and then whole engines by what they play. Most engine
 * tests configure for 48 kHz, set the shift, push a generated signal through in blocks and measure
 * the output after the start-up stretch. Others compare two runs sample by sample, and these give
 * both sides the same seed, either directly or through the seed source. That source is shared by
 * the whole process and takes effect at construction, so each test that sets it clears it again
 * straight after building its objects.
 */
#include "effects/fx/pitch/PitchShifterEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/pitch/DryHistoryRing.h"
#include "effects/fx/pitch/PitchEngineFft.h"
#include "effects/fx/pitch/PitchEngineStft.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "engine/dsp/ScopedFlushDenormals.h"
#include "platform/CpuFeatures.h"
#include "tests/pitch/PitchTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// At this rate the effects' layout comes to blocks of 3840 samples (80 ms) and hops of 960 (20
// ms). Sample counts typed in the tests below depend on that.
constexpr double kRate = 48000.0;

// Runs a configured two-channel engine over one signal on both channels in blocks.
Signal RunEngine(PitchShifterEngine& engine, const Signal& x, int block) {
    // The outputs get their full size before the loop, so the allocation guard further down covers
    // nothing but the engine's own work.
    Signal outL(x.size()), outR(x.size());
    for (std::size_t k = 0; k < x.size(); k += static_cast<std::size_t>(block)) {
        // The last call is shorter when the block does not divide the signal: 48000 samples in
        // blocks of 256 end with a call of 128.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - k));
        const float* ins[2] = {x.data() + k, x.data() + k};
        float* outs[2] = {outL.data() + k, outR.data() + k};
        AllocationGuard guard;
        engine.Process(ins, n, outs, n);
    }
    return outL;
}

// With bins at k + 0.5, a real frame's upper half mirrors the lower half as conjugates, so n / 2
// complex values hold the whole frame and no bin needs special treatment for DC or Nyquist. The
// sizes cover a power of two (8, 4096), three times one (1536) and five times one (2560).
TEST(PitchEngineFft, HalfBinTransformMatchesTheDirectSums) {
    for (const std::size_t n : {8u, 1536u, 2560u, 4096u}) {
        PitchEngineFft fft;
        fft.SetSize(n);
        std::vector<float> x(n);
        // The second term's phase step grows from 0 to about 3.8 radians per sample, past π, so
        // energy reaches the whole band and an error in any region of bins can show.
        for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37f * i) + 0.25f * std::cos(1.91f * i * i / n);
        std::vector<ComplexF> spectrum(n / 2);
        fft.Forward(x.data(), spectrum.data());
        double worst = 0.0, scale = 0.0;
        for (std::size_t k = 0; k < n / 2; ++k) {
            std::complex<double> sum = 0.0;
            for (std::size_t m = 0; m < n; ++m) {
                const double a = -2.0 * std::numbers::pi * (k + 0.5) * m / n;
                sum += static_cast<double>(x[m]) * std::complex<double>(std::cos(a), std::sin(a));
            }
            worst = std::max(worst, std::abs(std::complex<double>(spectrum[k].re, spectrum[k].im) - sum));
            scale = std::max(scale, std::abs(sum));
        }
        // The error is measured against the largest bin, since single-precision rounding grows
        // with the size of the sums and not with each bin's own value.
        EXPECT_LT(worst, 2e-5 * scale + 1e-4) << n;
        std::vector<float> back(n);
        fft.Inverse(spectrum.data(), back.data());
        double roundTrip = 0.0;
        // Inverse does not normalise, so its output is divided by n before it is compared with the
        // input.
        for (std::size_t i = 0; i < n; ++i) roundTrip = std::max(roundTrip, std::fabs(static_cast<double>(back[i]) / n - x[i]));
        EXPECT_LT(roundTrip, 1e-4) << "inverse is N times the frame, N = " << n;
    }
}

struct FftSizeCase {
    std::size_t block, fft;
};
class PitchEngineFftSize : public ::testing::TestWithParam<FftSizeCase> {};
TEST_P(PitchEngineFftSize, BlockGetsTheSmallestFastSize) {
    // The expected sizes are a power of two, or three or five times one. Being a product of small
    // primes is not enough: 3840 is 15 × 256 and still goes to 4096, while 2560, 5 × 512, is kept
    // as it is.
    EXPECT_EQ(PitchEngineStft::FftSizeForBlock(GetParam().block), GetParam().fft);
}
INSTANTIATE_TEST_SUITE_P(Blocks, PitchEngineFftSize,
                         ::testing::Values(FftSizeCase{64, 64}, FftSizeCase{1000, 1024}, FftSizeCase{1440, 1536},
                                           FftSizeCase{3000, 3072}, FftSizeCase{3528, 4096},
                                           FftSizeCase{3840, 4096}, FftSizeCase{5760, 6144},
                                           FftSizeCase{2560, 2560}),
                         [](const auto& info) { return "Block" + std::to_string(info.param.block); });

// After Reset the product sum must look as if earlier blocks had already been overlapped, so that
// the first output is scaled like later output. Reset's argument, 0.1 here, scales that sum.
TEST(PitchEngineStft, KaiserOfZeroShapeIsFlatAndResetHoldsTheSteadyProductSums) {
    for (const float v : PitchEngineStft::KaiserWindow(16, 0.0)) EXPECT_FLOAT_EQ(v, 1.0f);
    PitchEngineStft stft;
    stft.Configure(1, 400, 101, 100);
    stft.Reset(0.1f);
    EXPECT_EQ(stft.OutputPosition(), 100u);
    const auto& w = stft.Window();
    const auto& sum = stft.WindowProductSum();
    // The stretch before the output position holds a tiny positive number instead of zero.
    // EXPECT_FLOAT_EQ compares in units of the last place, so a plain zero would fail.
    for (std::size_t i = 0; i < 100; ++i) EXPECT_FLOAT_EQ(sum[i], 1e-30f);
    for (std::size_t i = 100; i < 400; ++i) {
        double expected = 0.0;
        // Blocks lie 100 samples apart, so position i collects the squared window at i and at
        // every further 100 up to the block's end. Position 150 adds up 150, 250 and 350; position
        // 350 has only itself. The factor FftSize in the check matches the unnormalised inverse
        // transform.
        for (std::size_t j = i; j < 400; j += 100) expected += double(w[j]) * w[j];
        EXPECT_NEAR(sum[i], 0.1 * stft.FftSize() * expected, 1e-3 * stft.FftSize()) << i;
    }
}

TEST(PitchShifterEngine, UnshiftedSignalComesBackDelayedByOneBlock) {
    PitchShifterEngine engine;
    ConfigurePitchEngine(engine, 2, kRate);
    // These two stop the test on failure because the lag and the offsets below are typed for a
    // block of 3840.
    ASSERT_EQ(engine.BlockLength(), 3840);
    ASSERT_EQ(engine.Interval(), 960);
    EXPECT_EQ(engine.LatencySamples(), 3840);
    engine.SetTransposeSemitones(0.0f, 16000.0f / kRate);
    Signal x = Pluck(196.0, 48000, kRate, 100);
    // The added sweep climbs from 0 to about 46 Hz and has no fixed period, whereas the pluck
    // repeats about every 245 samples and alone could correlate almost as well one period off.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.1f * std::sin(0.003f * i * i / 48000.0f);
    const Signal y = RunEngine(engine, x, 256);
    EXPECT_EQ(CrossCorrelationLag(x, y, 6000), 3840);
    double worst = 0.0;
    // The first three blocks are skipped as start-up. From there each output sample is held to the
    // input 3840 samples earlier, so sample 11520 is compared with input 7680.
    for (std::size_t i = 3 * 3840; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - x[i - 3840]));
    EXPECT_LT(worst, 1e-3);
}

struct ShiftCase {
    const char* name;
    float semitones;
    double inputHz;
};
class SpectralShift : public ::testing::TestWithParam<ShiftCase> {};

// Pitch is measured in two ways, by zero crossings and by the tracker, so a fault that misleads
// one can still be caught by the other. A fifth down from 330 Hz, for instance, is expected at 330
// × 2^(-7/12), about 220.2 Hz, and 5 cents there is some 0.6 Hz.
TEST_P(SpectralShift, SineComesOutAtTheShiftedPitchWithinCents) {
    const ShiftCase c = GetParam();
    PitchShifterEngine engine;
    ConfigurePitchEngine(engine, 2, kRate);
    engine.SetTransposeSemitones(c.semitones, 16000.0f / kRate);
    const Signal x = Sine(c.inputHz, 72000, kRate, 0.4f);
    const Signal y = RunEngine(engine, x, 512);
    const double expected = c.inputHz * std::exp2(c.semitones / 12.0);
    // Measuring starts half a second in, more than six blocks, when start-up and latency are over.
    const std::size_t begin = 24000, end = 72000;
    EXPECT_NEAR(Cents(ZeroCrossingHz(y, begin, end, kRate), expected), 0.0, 5.0);
    EXPECT_NEAR(Cents(TrackerHz(y, begin, end, kRate), expected), 0.0, 5.0);
    // The level may be off by 35 percent either way; this catches a lost or doubled signal, not
    // small gain changes.
    EXPECT_NEAR(Rms(y, begin, end), Rms(x, begin, end), 0.35 * Rms(x, begin, end)) << "level";
}

INSTANTIATE_TEST_SUITE_P(Intervals, SpectralShift,
                         ::testing::Values(ShiftCase{"OctaveDown", -12.0f, 440.0}, ShiftCase{"FifthDown", -7.0f, 330.0},
                                           ShiftCase{"FourthUp", 5.0f, 220.0}, ShiftCase{"OctaveUp", 12.0f, 196.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A harmonic tone under a resonance at 1 kHz: the loudest harmonic of the output shows
// where the spectral envelope went.
struct FormantCase {
    const char* name;
    float semitones, formantSemitones;
    bool compensation;
    // Both are expected results. Without compensation the 1 kHz resonance follows the pitch, to
    // 2000 Hz for an octave up; with it the resonance stays at 1000 Hz. A formant shift moves the
    // resonance and leaves the pitch at 200 Hz.
    double outputHz, envelopePeakHz;
};
class SpectralFormants : public ::testing::TestWithParam<FormantCase> {};

TEST_P(SpectralFormants, EnvelopeMovesWithThePitchStaysOrMovesOnItsOwn) {
    const FormantCase c = GetParam();
    const Signal x = ResonantTone(200.0, 1000.0, 72000, kRate);
    PitchShifterEngine engine;
    ConfigurePitchEngine(engine, 2, kRate);
    engine.SetTransposeSemitones(c.semitones, 16000.0f / kRate);
    engine.SetFormantCompensation(c.compensation);
    engine.SetFormantSemitones(c.formantSemitones);
    const Signal y = RunEngine(engine, x, 512);
    EXPECT_NEAR(Cents(TrackerHz(y, 24000, 72000, kRate), c.outputHz), 0.0, 8.0);
    const double peakHz = LoudestHarmonicHz(y, 24000, 72000, c.outputHz, kRate);
    // A harmonic seldom falls exactly on the resonance, hence the 0.4 octave. With a 200 Hz tone
    // and a peak at 500 Hz the neighbours are 400 and 600 Hz, 0.32 octave below and 0.26 above,
    // and both pass. An envelope left at 1000 Hz would be a full octave off and fail.
    EXPECT_NEAR(std::log2(peakHz / c.envelopePeakHz), 0.0, 0.4) << "loudest harmonic at " << peakHz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(
    Options, SpectralFormants,
    ::testing::Values(FormantCase{"OctaveUpMovesTheEnvelope", 12.0f, 0.0f, false, 400.0, 2000.0},
                      FormantCase{"OctaveUpCompensatedKeepsIt", 12.0f, 0.0f, true, 400.0, 1000.0},
                      FormantCase{"FormantOctaveUpAlone", 0.0f, 12.0f, false, 200.0, 2000.0},
                      FormantCase{"FormantOctaveDownAlone", 0.0f, -12.0f, false, 200.0, 500.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The band loops' vector form computes what the portable loops do, within rounding: the
// octave effect and the engine at several shifts, on a chord of plucks over noise at
// about −6 dBFS, agree within 1e-5 of full scale sample by sample.
TEST(PitchShifterEngine, VectorBandLoopsAgreeWithThePortableOnes) {
    if (!platform::CpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    Signal x(48000, 0.0f);
    const Signal a = Pluck(110.0, x.size(), kRate, 100, 0.25f), b = Pluck(164.81, x.size(), kRate, 9000, 0.25f);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Unsigned wrap-around is well defined, so both forms get the same noise on every run. The
        // top 24 bits fit a float exactly and map to -1 up to just under 1, which the 0.02 scales
        // down.
        noise = noise * 1664525u + 1013904223u;
        x[i] = a[i] + b[i] + 0.02f * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f);
    }
    for (const float semitones : {-12.0f, -7.0f, 5.0f, 12.0f}) {
        PitchShifterEngine vector, portable;
        for (PitchShifterEngine* e : {&vector, &portable}) {
            // Equal seeds keep any random draws the same in both engines, so that what is left
            // between them is the arithmetic of the band loops.
            e->SetSeed(7);
            ConfigurePitchEngine(*e, 2, kRate);
            e->SetTransposeSemitones(semitones, static_cast<float>(16000.0 / kRate));
        }
        portable.SetVectorBands(false);
        // As the effects run it: denormals flushed to zero.
        ScopedFlushDenormals flush;
        const Signal y = RunEngine(vector, x, 128), z = RunEngine(portable, x, 128);
        double worst = 0.0, level = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            worst = std::max(worst, std::fabs(static_cast<double>(y[i]) - z[i]));
            level = std::max(level, std::fabs(static_cast<double>(z[i])));
        }
        EXPECT_LT(worst, 1e-5) << semitones << " st";
        // Two silent outputs would agree perfectly, so the comparison counts only if something is
        // heard.
        EXPECT_GT(level, 0.05) << "the engine plays";
    }
    // The engines inside an effect take their seed while it is constructed, so the source needs to
    // stand only around the two declarations. Left set, it would also fix the seeds of later
    // tests.
    SetPitchEngineSeedSource([]() -> std::uint32_t { return 7; });
    OctaveEffect vector, portable;
    SetPitchEngineSeedSource(nullptr);
    for (OctaveEffect* fx : {&vector, &portable}) fx->Prepare(kRate, 128);
    portable.SetVectorBands(false);
    const auto [vl, vr] = RunEffect(vector, x, x, 128);
    const auto [pl, pr] = RunEffect(portable, x, x, 128);
    double worst = 0.0;
    for (std::size_t i = 0; i < vl.size(); ++i)
        worst = std::max({worst, std::fabs(static_cast<double>(vl[i]) - pl[i]), std::fabs(static_cast<double>(vr[i]) - pr[i])});
    EXPECT_LT(worst, 1e-5) << "octave";
}

// Two engines run together give, sample for sample, what each gives on its own: in step
// with the same input (the octave's two voices, the second taking the first's analyses,
// energies and peaks),
// with step lists that differ (one unshifted), out of step (one a part-hop ahead, until the
// silence brings both back to a hop start, with input rings that still differ), and
// through a silence long enough for the pass-through road.
struct TogetherCase {
    std::string name;
    float semitonesA, semitonesB;
    // Must not exceed the 512 samples of the scratch buffers. A value that is not a multiple of
    // the 960-sample hop puts the engines out of step.
    int headStartB; // samples engine B plays alone before both start
};
void PrintTo(const TogetherCase& c, std::ostream* os) { *os << c.name; }

class EnginesTogether : public ::testing::TestWithParam<TogetherCase> {};

TEST_P(EnginesTogether, PlayWhatEachPlaysAlone) {
    const TogetherCase& c = GetParam();
    constexpr std::size_t kLength = 40000;
    Signal left = Pluck(110.0, kLength, kRate, 50, 0.3f), right = Pluck(146.83, kLength, kRate, 900, 0.3f);
    for (std::size_t i = 0; i < kLength; ++i) {
        right[i] += 0.5f * left[i];
        // The silence lasts 9000 samples, against 7680 for two blocks, and sound returns after it,
        // so going into the pass-through road and coming out again are both compared.
        if (i >= 12000 && i < 21000) left[i] = right[i] = 0.0f; // over two blocks of digital silence
    }
    PitchShifterEngine a, b, aloneA, aloneB;
    // Four engines are needed because playing changes an engine's state: each of the pair has a
    // twin with the same seed, layout and shift that plays by itself.
    for (auto* e : {&a, &b, &aloneA, &aloneB}) {
        e->SetSeed(3);
        ConfigurePitchEngine(*e, 2, kRate);
    }
    a.SetTransposeSemitones(c.semitonesA, 16000.0f / kRate);
    aloneA.SetTransposeSemitones(c.semitonesA, 16000.0f / kRate);
    b.SetTransposeSemitones(c.semitonesB, 16000.0f / kRate);
    aloneB.SetTransposeSemitones(c.semitonesB, 16000.0f / kRate);
    ScopedFlushDenormals flush;
    Signal scratchL(512), scratchR(512);
    float* scratch[2] = {scratchL.data(), scratchR.data()};
    if (c.headStartB > 0) {
        const float* ins[2] = {left.data(), right.data()};
        b.Process(ins, c.headStartB, scratch, c.headStartB);
        // The twin gets the same head start, or it would no longer be a reference for b. The main
        // loop starts again at sample 0, so both hear these samples twice, which is what makes
        // their input rings differ from engine A's.
        aloneB.Process(ins, c.headStartB, scratch, c.headStartB);
    }
    // One buffer holds both channels, left in the first 40000 samples and right after them. A
    // failure reported at sample 40005 is therefore sample 5 of the right channel.
    Signal ya(2 * kLength), yb(2 * kLength), za(2 * kLength), zb(2 * kLength);
    for (std::size_t k = 0; k < kLength; k += 128) {
        const int n = static_cast<int>(std::min<std::size_t>(128, kLength - k));
        const float* ins[2] = {left.data() + k, right.data() + k};
        float* outA[2] = {ya.data() + k, ya.data() + kLength + k};
        float* outB[2] = {yb.data() + k, yb.data() + kLength + k};
        {
            AllocationGuard guard;
            PitchShifterEngine::ProcessTogether(a, b, ins, n, outA, outB);
        }
        float* aloneOutA[2] = {za.data() + k, za.data() + kLength + k};
        float* aloneOutB[2] = {zb.data() + k, zb.data() + kLength + k};
        aloneA.Process(ins, n, aloneOutA, n);
        aloneB.Process(ins, n, aloneOutB, n);
    }
    for (std::size_t i = 0; i < ya.size(); ++i) {
        // Equality is exact, with no rounding allowance: sharing analyses between engines may save
        // work but must not change a single result.
        ASSERT_EQ(ya[i], za[i]) << "engine A, sample " << i;
        ASSERT_EQ(yb[i], zb[i]) << "engine B, sample " << i;
    }
    double level = 0.0;
    for (float v : ya) level = std::max(level, static_cast<double>(std::fabs(v)));
    EXPECT_GT(level, 0.05) << "the engines play";
}

INSTANTIATE_TEST_SUITE_P(Pairs, EnginesTogether,
                         ::testing::Values(TogetherCase{"octave_voices_in_step", 12.0f, -12.0f, 0},
                                           TogetherCase{"one_unshifted", 7.0f, 0.0f, 0},
                                           TogetherCase{"out_of_step", -5.0f, 5.0f, 100}),
                         [](const auto& info) { return info.param.name; });

TEST(PitchShifterEngine, SilencePassesThroughUnchangedAfterTwoBlocks) {
    PitchShifterEngine engine;
    ConfigurePitchEngine(engine, 2, kRate);
    engine.SetTransposeSemitones(7.0f, 16000.0f / kRate);
    Signal x(3 * 3840 + 1024, 0.0f);
    // These values, at most 6e-10, are tiny but not zero, so an engine that simply wrote zeros in
    // its silent state would fail.
    for (std::size_t i = 3 * 3840; i < x.size(); ++i) x[i] = 1e-10f * static_cast<float>(i % 7);
    const Signal y = RunEngine(engine, x, 128);
    // On this road the output equals the input at the same index, without the usual 3840 samples
    // of delay and in spite of the shift of 7 semitones. Checking starts one 128-sample call after
    // two full blocks, at 7808.
    for (std::size_t i = 2 * 3840 + 128; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]) << i;
}

TEST(PitchShifterEngine, EmptyCallsKeepTheInputAndAResetEngineMatchesAFreshOne) {
    SetPitchEngineSeedSource([]() -> std::uint32_t { return 1234u; });
    PitchShifterEngine a, b;
    SetPitchEngineSeedSource(nullptr);
    EXPECT_EQ(a.Seed(), 1234u);
    ConfigurePitchEngine(a, 2, kRate);
    ConfigurePitchEngine(b, 2, kRate);
    a.SetTransposeSemitones(-5.0f, 16000.0f / kRate);
    b.SetTransposeSemitones(-5.0f, 16000.0f / kRate);
    // 20000 samples end 800 into a hop, so Reset is called with a hop half done and old sound
    // still in the buffers.
    RunEngine(a, Pluck(110.0, 20000, kRate), 300);
    a.Reset();
    const Signal probe = Pluck(147.0, 20000, kRate, 50);
    // The shift is not set again after Reset, so an exact match with the unused engine requires
    // Reset to keep the settings while it clears the history.
    const Signal ya = RunEngine(a, probe, 512), yb = RunEngine(b, probe, 512);
    for (std::size_t i = 0; i < probe.size(); ++i) ASSERT_EQ(ya[i], yb[i]) << i;
}

TEST(DryHistoryRing, DelaysByTheLatencyAndPrimesTheEngineWithItsNewestSamples) {
    DryHistoryRing ring;
    ring.Setup(5, 8, 4);
    EXPECT_EQ(ring.Length(), 8u + 12u);
    float l = 0.0f, r = 0.0f;
    for (int i = 1; i <= 30; ++i) {
        // The right channel carries the negated ramp, so swapped channels would show. Thirty
        // writes go past the ring's 20 samples and make it wrap; the sixth is the first to read
        // back a real sample, 1.
        ring.WriteAndRead(static_cast<float>(i), -static_cast<float>(i), l, r);
        if (i > 5) {
            ASSERT_EQ(l, static_cast<float>(i - 5));
            ASSERT_EQ(r, -static_cast<float>(i - 5));
        }
    }
    PitchShifterEngine engine;
    engine.Configure(2, 64, 16);
    engine.SetTransposeSemitones(0.0f, 0.0f);
    PrimePitchEngineFromHistory(engine, ring);
    // The primed engine starts a hop at once with real history behind it: the first
    // output block is no longer the silence a freshly reset engine gives.
    Signal x(64, 31.0f), out(64), outR(64);
    const float* ins[2] = {x.data(), x.data()};
    float* outs[2] = {out.data(), outR.data()};
    engine.Process(ins, 64, outs, 64);
    // Hops are 16 samples apart, so a call of 64 that starts one at its first sample holds four,
    // at 0, 16, 32 and 48.
    EXPECT_EQ(engine.HopCount(), 4u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
