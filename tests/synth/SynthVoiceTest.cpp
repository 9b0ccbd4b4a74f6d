// The synth voice: its oscillator's waveforms against their Fourier series, the
// envelope's time constants, the tracked pitch with octave, detune and a second voice,
// the gate and the dry mix.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/synth/SynthSawEffect.h"
#include "tests/synth/SynthTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// ---- the oscillator at chosen phases ------------------------------------------------

struct PointCase {
    // Waveform code: 0 is the saw, 1 the square or pulse, 2 the triangle and 3 the sine.
    int shape;
    // Phase and width are fractions of a period, and increment is the phase advance per sample, so
    // 0.01 at 48 kHz is a 480 Hz tone. The width matters to the expected value only for shape 1.
    double phase, increment, width;
    float value;
};

class OscillatorPoints : public ::testing::TestWithParam<PointCase> {};

TEST_P(OscillatorPoints, GivesTheHandComputedValue) {
    const PointCase k = GetParam();
    EXPECT_NEAR(SynthSawEffect::Oscillator(k.phase, k.increment, k.shape, k.width), k.value, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, OscillatorPoints,
    ::testing::Values(PointCase{0, 0.5, 0.01, 0.5, 0.0f},   // saw midway
                      PointCase{0, 0.0, 0.01, 0.5, 0.0f},   // saw step centred by the correction
                      PointCase{0, 0.25, 0.01, 0.5, -0.5f}, // saw ramp, no correction
                      PointCase{1, 0.25, 0.01, 0.5, 1.0f},  // square high half
                      PointCase{1, 0.5, 0.001, 0.25, -0.5f}, PointCase{1, 0.1, 0.001, 0.25, 1.5f},
                      PointCase{2, 0.0, 0.01, 0.5, 1.0f}, PointCase{2, 0.5, 0.01, 0.5, -1.0f},
                      PointCase{2, 0.25, 0.01, 0.5, 0.0f}, PointCase{3, 0.25, 0.01, 0.5, 1.0f},
                      PointCase{7, 0.25, 0.01, 0.5, -0.5f})); // unknown shape plays the saw

// PolyBlep takes the phase and the increment. Just after the step, x = phase / increment gives 2x
// - x² - 1; just before it, x = (phase - 1) / increment gives x² + 2x + 1. An increment of zero, a
// stopped oscillator, must give no correction.
TEST(PolyBlep, CorrectsOnlyWithinOneIncrementOfTheStep) {
    EXPECT_FLOAT_EQ(PolyBlep(0.0, 0.01), -1.0f);
    EXPECT_FLOAT_EQ(PolyBlep(0.005, 0.01), 2 * 0.5 - 0.25 - 1);
    EXPECT_FLOAT_EQ(PolyBlep(0.5, 0.01), 0.0f);
    EXPECT_NEAR(PolyBlep(0.995, 0.01), 0.25f, 1e-5f); // x = −0.5: 0.25 − 1 + 1
    EXPECT_FLOAT_EQ(PolyBlep(0.5, 0.0), 0.0f);
}

// ---- the oscillator's spectrum ------------------------------------------------------

struct SeriesCase {
    // Becomes the suffix of the test's name through the lambda at the instantiation, so it has to
    // be unique and alphanumeric.
    const char* name;
    int shape;
    double width;
    double harmonics[6]; // amplitudes of harmonics 1..6
};

class OscillatorSeries : public ::testing::TestWithParam<SeriesCase> {};

// At 1 kHz (48 samples a period) the first harmonics follow the ideal wave's Fourier
// series; the band-limiting correction only softens the top of the spectrum.
TEST_P(OscillatorSeries, LowHarmonicsFollowTheFourierSeries) {
    const SeriesCase k = GetParam();
    const double dt = 1000.0 / kRate;
    // 4800 samples hold exactly 100 periods of 1 kHz, so each harmonic completes whole cycles in
    // the window and none leaks into another's bin.
    Signal x(4800);
    double phase = 0.0;
    for (float& v : x) {
        phase += dt;
        // Wraps the phase back into [0, 1), the range in which the correction can recognise the
        // step.
        phase -= std::floor(phase);
        v = SynthSawEffect::Oscillator(phase, dt, k.shape, k.width);
    }
    // The tolerance is 3 % of the fundamental plus 0.01, so harmonics whose ideal level is zero
    // have some room too. For the saw that is 0.03 * 0.637 + 0.01, about 0.029.
    for (int h = 1; h <= 6; ++h)
        EXPECT_NEAR(BinAmplitude(x, 0, x.size(), 1000.0 * h), k.harmonics[h - 1], 0.03 * k.harmonics[0] + 0.01)
            << "harmonic " << h;
    // Catches a DC offset, which the harmonic checks can't see. A 25 % pulse between -1 and 1
    // would have a mean of -0.5 if it weren't shifted.
    double mean = 0.0;
    for (float v : x) mean += v;
    EXPECT_NEAR(mean / x.size(), 0.0, 1e-3);
}

constexpr double kPi = std::numbers::pi;
INSTANTIATE_TEST_SUITE_P(
    Shapes, OscillatorSeries,
    ::testing::Values(
        SeriesCase{"Saw", 0, 0.5, {2 / kPi, 1 / kPi, 2 / (3 * kPi), 1 / (2 * kPi), 2 / (5 * kPi), 1 / (3 * kPi)}},
        SeriesCase{"Square", 1, 0.5, {4 / kPi, 0, 4 / (3 * kPi), 0, 4 / (5 * kPi), 0}},
        // A 25 % pulse: harmonic h is (4 / (π h)) |sin(π h / 4)|.
        SeriesCase{"Pulse", 1, 0.25,
                   {4 / kPi * 0.70710678, 2 / kPi, 4 / (3 * kPi) * 0.70710678, 0, 4 / (5 * kPi) * 0.70710678,
                    2 / (3 * kPi)}},
        SeriesCase{"Triangle", 2, 0.5, {8 / (kPi * kPi), 0, 8 / (9 * kPi * kPi), 0, 8 / (25 * kPi * kPi), 0}},
        SeriesCase{"Sine", 3, 0.5, {1, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the effect ---------------------------------------------------------------------

Signal RunSynth(EffectProcessor& fx, const Signal& in, int block = 256) {
    Signal out(in.size());
    Signal right(in.size());
    for (std::size_t k = 0; k < in.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), in.size() - k));
        const float* ins[2] = {in.data() + k, in.data() + k};
        float* outs[2] = {out.data() + k, right.data() + k};
        // Declared after the buffers and pointers, so only the Process call runs under the guard.
        AllocationGuard guard;
        fx.Process(ins, outs, n);
    }
    // Both inputs carry the same samples, so the outputs must match bit for bit. Each test that
    // uses this runner checks that as well.
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], right[i]) << i;
    return out;
}

TEST(SynthVoice, EnvelopeRisesAndFallsWithTheAttackAndReleaseTimes) {
    // A DC step shows the one-pole envelope: 63.2 % of the level after one attack time,
    // 36.8 % left one release time after the input stops.
    for (const auto& [attack, release] : {std::pair{5.0, 100.0}, std::pair{20.0, 400.0}}) {
        auto fx = MakeEffect("synth_saw", {{"attack", attack}, {"release", release}});
        auto& synth = static_cast<SynthSawEffect&>(*fx);
        // Attack in samples at 48 kHz: 5 ms is 240. Running exactly that many from a fresh effect
        // leaves the envelope at 0.5 * (1 - 1/e), about 0.316.
        const std::size_t a = static_cast<std::size_t>(attack * 48.0);
        RunSynth(*fx, Signal(a, 0.5f), 1);
        EXPECT_NEAR(synth.Envelope(), 0.5 * (1 - std::exp(-1.0)), 0.002) << attack;
        // A full second is at least 50 attack times, so the envelope has settled and the release
        // starts from a known level.
        RunSynth(*fx, Signal(48000, 0.5f));
        const float top = synth.Envelope();
        EXPECT_NEAR(top, 0.5f, 1e-4f);
        RunSynth(*fx, Signal(static_cast<std::size_t>(release * 48.0), 0.0f), 1);
        EXPECT_NEAR(synth.Envelope(), top * std::exp(-1.0), 0.002) << release;
    }
}

struct VoiceCase {
    const char* name;
    std::vector<Setting> settings;
    double inputHz;
    double voiceHz;
};

class SynthPitch : public ::testing::TestWithParam<VoiceCase> {};

// The analysis skips the first 0.2 s, leaving the tracker time to settle. Its 9600 samples give 5
// Hz bins, which matters for the lowest voice: at 110 Hz the semitone neighbours are only about 6
// Hz away, and a window half as long would no longer separate them.
TEST_P(SynthPitch, PlaysTheTrackedPitchShifted) {
    const VoiceCase k = GetParam();
    auto fx = MakeEffect("synth_saw", k.settings);
    const Signal out = RunSynth(*fx, Sine(k.inputHz, 24000, 0.3));
    // The saw's fundamental is where the spectrum's peak is: compare neighbours.
    const std::size_t from = 9600, n = 9600;
    const double at = BinAmplitude(out, from, n, k.voiceHz);
    EXPECT_GT(at, 0.05);
    EXPECT_GT(at, 4.0 * BinAmplitude(out, from, n, k.voiceHz * std::exp2(1.0 / 12.0)));
    EXPECT_GT(at, 4.0 * BinAmplitude(out, from, n, k.voiceHz * std::exp2(-1.0 / 12.0)));
    // The reported frequency is the tracked input, before octave shift and detune. The 0.3 %
    // tolerance is far below the 2.9 % that a 50 cent detune would add.
    EXPECT_NEAR(static_cast<SynthSawEffect&>(*fx).CurrentFrequency(), k.inputHz, k.inputHz * 0.003);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SynthPitch,
    ::testing::Values(VoiceCase{"Tracked", {}, 220.0, 220.0},
                      VoiceCase{"OctaveDown", {{"octaveShift", -1}}, 220.0, 110.0},
                      VoiceCase{"TwoOctavesUp", {{"octaveShift", 2}}, 196.0, 784.0},
                      VoiceCase{"DetunedHalfSemitone", {{"detune", 50}}, 220.0, 220.0 * std::exp2(50.0 / 1200.0)},
                      VoiceCase{"Square", {{"waveShape", 1}}, 330.0, 330.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Both voices are sines because a saw at 220 Hz has a harmonic of its own at 440 Hz, which would
// add to the second voice and spoil the ratio.
TEST(SynthVoice, ASecondVoiceAnOctaveUpAtHalfMixSoundsAtEqualLevel) {
    auto fx = MakeEffect("synth_saw", {{"waveShape", 3}, {"voice2WaveShape", 3}, {"voice2Semitones", 12}, {"voice2Mix", 0.5}});
    const Signal out = RunSynth(*fx, Sine(220.0, 24000, 0.3));
    const double low = BinAmplitude(out, 9600, 9600, 220.0), high = BinAmplitude(out, 9600, 9600, 440.0);
    EXPECT_GT(low, 0.05);
    EXPECT_NEAR(high / low, 1.0, 0.05);
}

TEST(SynthVoice, MixZeroPassesTheInputAndBelowTheGateOnlyTheDryShareRemains) {
    auto dry = MakeEffect("synth_saw", {{"mix", 0}});
    const Signal in = Sine(220.0, 9600, 0.3);
    const Signal out = RunSynth(*dry, in);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;

    // The gate is raised to -40 dB because the default of -60 dB would let this input through.
    // With the synth silent, the output must be exactly the dry half.
    auto gated = MakeEffect("synth_saw", {{"mix", 0.5}, {"gate", -40}});
    const Signal quiet = Sine(220.0, 24000, 0.003); // −50 dBFS, under the gate
    const Signal q = RunSynth(*gated, quiet);
    for (std::size_t i = 0; i < quiet.size(); ++i) ASSERT_FLOAT_EQ(q[i], 0.5f * quiet[i]) << i;

    auto synth = MakeEffect("synth_saw");
    for (float v : RunSynth(*synth, Signal(9600, 0.0f))) ASSERT_EQ(v, 0.0f);
}

// One step is an octave, the other a semitone. The input itself takes 3 ms to move, so the octave
// case also requires that the tracker never reports a pitch from inside that slide.
TEST(SynthVoice, LargeJumpsAreTakenAtOnceAndSmallOnesGlide) {
    for (const auto& [to, glides] : {std::pair{440.0, false}, std::pair{233.08, true}}) {
        auto fx = MakeEffect("synth_saw", {{"glide", 500}});
        auto& synth = static_cast<SynthSawEffect&>(*fx);
        const Signal in = SteppedSine(220.0, to, 24000, 48000, 0.3);
        bool sawBetween = false;
        double previous = 0.0;
        // Blocks of one sample expose the frequency after every sample; larger blocks could hide a
        // brief value in between.
        for (std::size_t i = 0; i < in.size(); ++i) {
            float l = in[i], r = in[i], ol = 0, orr = 0;
            const float* ins[2] = {&l, &r};
            float* outs[2] = {&ol, &orr};
            fx->Process(ins, outs, 1);
            const double f = synth.CurrentFrequency();
            if (i > 24000 && f > 222.0 && f < to - 2.0) sawBetween = true;
            if (i > 24000 && !glides) {
                EXPECT_TRUE(f < 222.0 || f > 438.0) << i << " " << f << " after " << previous;
            }
            previous = f;
        }
        EXPECT_EQ(sawBetween, glides) << to;
        // One time constant covers 1 - 1/e, about 0.63 of the distance. The lower bound of 0.5
        // leaves room for the tracker noticing the step late, up to roughly 150 ms.
        if (glides) {
            // Half a second of a 500 ms glide: about two thirds of the way.
            const double travelled = (synth.CurrentFrequency() - 220.0) / (to - 220.0);
            EXPECT_GT(travelled, 0.5) << synth.CurrentFrequency();
            EXPECT_LT(travelled, 0.7) << synth.CurrentFrequency();
        } else {
            EXPECT_NEAR(synth.CurrentFrequency(), to, 1.0);
        }
    }
}

// Uses an effect that was never prepared, so storing, limiting and reading parameters must work
// before Prepare. Shapes are rounded and then kept in range, NaN ends up as 0, and an unknown key
// reads as 0.
TEST(SynthVoice, ShapesRoundAndLevelsReadBackInDecibels) {
    SynthSawEffect fx;
    fx.SetParameter("waveShape", 2.6);
    EXPECT_EQ(fx.GetParameter("waveShape"), 3.0);
    fx.SetParameter("waveShape", -1);
    EXPECT_EQ(fx.GetParameter("waveShape"), 0.0);
    fx.SetParameter("voice2WaveShape", std::nan(""));
    EXPECT_EQ(fx.GetParameter("voice2WaveShape"), 0.0);
    fx.SetParameter("outputGain", -6);
    EXPECT_NEAR(fx.GetParameter("outputGain"), -6.0, 1e-4);
    EXPECT_NEAR(fx.GetParameter("gate"), -60.0, 1e-3);
    fx.SetParameter("attack", 1e9);
    EXPECT_EQ(fx.GetParameter("attack"), 100.0);
    EXPECT_EQ(fx.GetParameter("unknown"), 0.0);
    EXPECT_EQ(fx.GetLatencySamples(), 0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(SynthVoice, CoefficientsFollowTheirTimesWithTheirFloors) {
    auto fx = MakeEffect("synth_saw", {{"attack", 0}, {"glide", 0}, {"release", 2000}});
    const auto& synth = static_cast<const SynthSawEffect&>(*fx);
    // Attack is limited to 0.1 ms (4.8 samples), release to 1000 ms; no glide jumps at once.
    EXPECT_NEAR(synth.AttackCoefficient(), 1.0 - std::exp(-1.0 / 4.8), 1e-12);
    EXPECT_NEAR(synth.ReleaseCoefficient(), 1.0 - std::exp(-1.0 / 48000.0), 1e-12);
    EXPECT_EQ(synth.GlideCoefficient(), 1.0);
    // Set after Prepare and read without processing a block, so the coefficient has to be
    // recomputed as soon as the parameter changes. 250 ms is 12000 samples.
    fx->SetParameter("glide", 250);
    EXPECT_NEAR(synth.GlideCoefficient(), 1.0 - std::exp(-1000.0 / (250.0 * 48000.0)), 1e-15);
}

TEST(SynthVoice, FactoryPresetsLeaveTheRigLevelsAlone) {
    RegisterAllEffects();
    const auto d = EffectRegistry::Instance().FindDescriptor("synth_saw");
    ASSERT_TRUE(d);
    // Asserted rather than expected, because the checks below index the presets up to 6. They also
    // rely on the registration order.
    ASSERT_EQ(d->presets.size(), 7u);
    EXPECT_EQ(d->presets[0].id, "classic-saw");
    EXPECT_TRUE(d->presets[0].isDefault);
    EXPECT_EQ(d->presets[1].id, "synth-bass");
    EXPECT_EQ(d->presets[1].parameters.at("octaveShift"), -1.0);
    EXPECT_EQ(d->presets[6].parameters.at("mix"), 0.5);
    for (const auto& p : d->presets) {
        EXPECT_FALSE(p.parameters.contains("outputGain")) << p.id;
        EXPECT_FALSE(p.parameters.contains("gate")) << p.id;
        // The effect has 14 parameters; without outputGain and gate, 12 remain. Each preset stores
        // all of these, including those left at their defaults, so loading one leaves nothing
        // behind from the preset before it.
        EXPECT_EQ(p.parameters.size(), 12u) << p.id;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
