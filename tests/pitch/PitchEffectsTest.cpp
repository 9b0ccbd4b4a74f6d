/*
 * Checks the pitch shift, transpose and octave effects directly, without a controller, by running
 * signals through them in blocks of 256 and measuring frequency, delay and steps in the result.
 * MakeShifter builds a prepared shifter; a test of a transition then changes a parameter on it and
 * runs a second signal. Effects keep their state between RunEffect calls, so a test takes a new
 * one where earlier audio would disturb the measurement and keeps the old one where the change
 * itself is under test. Engine 0 is the spectral engine, 1 the splice engine.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchShiftEffect.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/pitch/PitchTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

enum class Kind { PitchShift, Transpose };

// The parameters are set before Prepare, so the effect starts out at the wanted shift and a later
// SetParameter in a test is the only change made while audio runs.
std::unique_ptr<EffectProcessor> MakeShifter(Kind kind, double semitones, int engine, double mix) {
    std::unique_ptr<EffectProcessor> fx;
    if (kind == Kind::PitchShift) fx = std::make_unique<PitchShiftEffect>();
    else fx = std::make_unique<TransposeEffect>();
    fx->SetParameter("semitones", semitones);
    fx->SetParameter("engine", engine);
    fx->SetParameter("mix", mix);
    fx->Prepare(kRate, kBlock);
    return fx;
}

// latency is in samples: 3840 (80 ms) for the spectral engine at the intervals listed below, and
// for the splice engine 192 shifting down and 499 shifting up.
struct ShiftCase {
    const char* name;
    Kind kind;
    int engine;
    double semitones;
    double inputHz;
    int latency;
};

class PitchEffectShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(PitchEffectShift, ShiftsASineByTheIntervalWithTheReportedLatency) {
    const ShiftCase c = GetParam();
    auto fx = MakeShifter(c.kind, c.semitones, c.engine, 1.0);
    EXPECT_EQ(fx->GetLatencySamples(), c.latency);
    const Signal x = Sine(c.inputHz, 72000, kRate, 0.4f);
    const auto [y, yr] = RunEffect(*fx, x, x, kBlock);
    // Twelve semitones double the frequency, so 330 Hz at -7 should give about 220.2 Hz. The first
    // 24000 samples, half a second, are left out of the measurement to keep latency and start-up
    // out of it.
    const double expected = c.inputHz * std::exp2(c.semitones / 12.0);
    EXPECT_NEAR(Cents(ZeroCrossingHz(y, 24000, 72000, kRate), expected), 0.0, 5.0);
    EXPECT_NEAR(Cents(TrackerHz(y, 24000, 72000, kRate), expected), 0.0, 5.0);
    EXPECT_NEAR(Cents(TrackerHz(yr, 24000, 72000, kRate), expected), 0.0, 5.0);

    // A pluck's envelope: the spectral engine delivers it one latency late; the splice
    // engine puts the attack one latency late (PitchLatencyTest times it to the sample)
    // and the envelope after it wanders with the head.
    auto burstFx = MakeShifter(c.kind, c.semitones, c.engine, 1.0);
    Signal burst = Pluck(c.inputHz, 48000, kRate, 6000, 0.6f);
    const auto [wet, wetR] = RunEffect(*burstFx, burst, burst, kBlock);
    const int lag = EnvelopeLag(burst, wet, 6000);
    // The spectral lag may miss by a tenth, 384 samples. For the splice engine only a range is
    // checked: 96 to 292 samples for a shift down, 96 to 599 for one up.
    if (c.engine == 0) {
        EXPECT_NEAR(lag, c.latency, 0.1 * c.latency);
    } else {
        EXPECT_GE(lag, 96);
        EXPECT_LE(lag, c.latency + 100);
    }

    // Half mix: the dry share is delayed by exactly the reported latency.
    auto half = MakeShifter(c.kind, c.semitones, c.engine, 0.5);
    Signal noise = ConformanceNoise(30000, 5u);
    const auto [mixed, mixedR] = RunEffect(*half, noise, noise, kBlock);
    // The shifted half of the noise no longer lines up with the input, so the correlation peaks at
    // the dry half. The 14000 input samples compared leave room for a lag of 6000 within the 22000
    // mixed ones.
    EXPECT_EQ(CrossCorrelationLag(Signal(noise.begin() + 8000, noise.end() - 8000),
                                  Signal(mixed.begin() + 8000, mixed.end()), 6000),
              c.latency);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, PitchEffectShift,
    ::testing::Values(ShiftCase{"PitchShiftSpectralOctaveDown", Kind::PitchShift, 0, -12, 440.0, 3840},
                      ShiftCase{"PitchShiftSpectralFifthDown", Kind::PitchShift, 0, -7, 330.0, 3840},
                      ShiftCase{"PitchShiftSpectralFourthUp", Kind::PitchShift, 0, 5, 220.0, 3840},
                      ShiftCase{"PitchShiftSpectralOctaveUp", Kind::PitchShift, 0, 12, 196.0, 3840},
                      ShiftCase{"PitchShiftSpliceOctaveDown", Kind::PitchShift, 1, -12, 440.0, 192},
                      ShiftCase{"PitchShiftSpliceFifthDown", Kind::PitchShift, 1, -7, 330.0, 192},
                      ShiftCase{"PitchShiftSpliceFourthUp", Kind::PitchShift, 1, 5, 220.0, 499},
                      ShiftCase{"PitchShiftSpliceOctaveUp", Kind::PitchShift, 1, 12, 196.0, 499},
                      ShiftCase{"TransposeSpectralOctaveDown", Kind::Transpose, 0, -12, 440.0, 3840},
                      ShiftCase{"TransposeSpectralFourthUp", Kind::Transpose, 0, 5, 220.0, 3840},
                      ShiftCase{"TransposeSpliceFifthDown", Kind::Transpose, 1, -7, 330.0, 192},
                      ShiftCase{"TransposeSpliceOctaveUp", Kind::Transpose, 1, 12, 196.0, 499}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PitchShiftEffect, RangeSnapAndGlideRules) {
    PitchShiftEffect fx;
    fx.Prepare(kRate, kBlock);
    fx.SetParameter("minSemitones", 5);
    // A minimum above the maximum is taken as the range -3 to 5, so 7 is applied as 5.
    fx.SetParameter("maxSemitones", -3);
    fx.SetParameter("semitones", 7);
    EXPECT_EQ(fx.AppliedShift(), 5.0);
    ParameterRange range;
    ASSERT_TRUE(fx.GetParameterRange("semitones", range));
    EXPECT_EQ(range.min, -3.0);
    EXPECT_EQ(range.max, 5.0);
    EXPECT_EQ(range.step, 1.0);
    // In the default step mode a shift snaps to whole semitones, 2.5 to 3.0, and reaches the
    // splice engine without a glide. With stepMode 0 the value 2.4 stays as it is and the glide is
    // on.
    fx.SetParameter("semitones", 2.5);
    EXPECT_EQ(fx.AppliedShift(), 3.0);
    EXPECT_FALSE(fx.Path().Splice().targetSemitones != 3.0 || fx.Path().Splice().glide);
    fx.SetParameter("stepMode", 0);
    fx.SetParameter("semitones", 2.4);
    EXPECT_DOUBLE_EQ(fx.AppliedShift(), 2.4);
    EXPECT_TRUE(fx.Path().Splice().glide);
    // The stored value has its own limit of 12, apart from the -3 to 5 that bounds the applied
    // shift.
    fx.SetParameter("semitones", 20);
    EXPECT_EQ(fx.GetParameter("semitones"), 12.0);
    // A NaN taken into the mix would spread to the output samples, so the parameter must still
    // read 1.0.
    fx.SetParameter("mix", std::nan(""));
    EXPECT_EQ(fx.GetParameter("mix"), 1.0);
    EXPECT_EQ(fx.GetParameter("octave"), 0.0);
}

struct TransposeClampCase {
    double in, stored;
};
class TransposeSemitones : public ::testing::TestWithParam<TransposeClampCase> {};
// Runs without Prepare: the value is limited and rounded as soon as it is set.
TEST_P(TransposeSemitones, ClampedToItsRangeAndRounded) {
    TransposeEffect fx;
    fx.SetParameter("semitones", GetParam().in);
    EXPECT_EQ(fx.GetParameter("semitones"), GetParam().stored);
}
INSTANTIATE_TEST_SUITE_P(Values, TransposeSemitones,
                         ::testing::Values(TransposeClampCase{-40, -36}, TransposeClampCase{12.6, 12},
                                           TransposeClampCase{3.5, 4}, TransposeClampCase{-2.5, -3},
                                           TransposeClampCase{-24, -24}));

TEST(PitchShiftEffect, ZeroShiftFadesToThePlainInputWithNoLatency) {
    for (const Kind kind : {Kind::PitchShift, Kind::Transpose}) {
        auto fx = MakeShifter(kind, 7, 0, 1.0);
        const Signal x = Pluck(147.0, 20000, kRate);
        // Fills the engine with shifted sound first, so that there is something to fade out when
        // the shift goes to 0.
        RunEffect(*fx, x, x, kBlock);
        fx->SetParameter("semitones", 0);
        EXPECT_EQ(fx->GetLatencySamples(), 0) << "latency drops at once, while the fade still runs";
        const Signal probe = Pluck(220.0, 4000, kRate, 0);
        const auto [y, yr] = RunEffect(*fx, probe, probe, kBlock);
        // The first two blocks are left to the fade; after them the output must match the input
        // with no delay.
        for (std::size_t i = 512; i < probe.size(); ++i) ASSERT_NEAR(y[i], probe[i], 1e-6) << i;
    }
}

TEST(PitchShiftEffect, SwitchingEnginesCrossfadesWithoutAJump) {
    auto fx = MakeShifter(Kind::PitchShift, 5, 0, 1.0);
    const Signal x = Sine(220.0, 40000, kRate, 0.4f);
    // The sine is cut at 20000 and carried on in the second run, so a step at the join can come
    // only from the effect.
    const auto [a, ar] = RunEffect(*fx, Signal(x.begin(), x.begin() + 20000), Signal(x.begin(), x.begin() + 20000), kBlock);
    fx->SetParameter("engine", 1);
    EXPECT_EQ(fx->GetLatencySamples(), 499) << "the splice engine's figure for a shift up";
    const auto [b, br] = RunEffect(*fx, Signal(x.begin() + 20000, x.end()), Signal(x.begin() + 20000, x.end()), kBlock);
    float jump = std::fabs(b[0] - a.back());
    for (std::size_t i = 1; i < b.size(); ++i) jump = std::max(jump, std::fabs(b[i] - b[i - 1]));
    EXPECT_LT(jump, 0.2f) << "a 220 Hz shifted sine moves at most ~0.04 per sample";
    EXPECT_NEAR(Cents(TrackerHz(b, 8000, b.size(), kRate), 220.0 * std::exp2(5.0 / 12.0)), 0.0, 5.0);
}

// The splice engine delays an attack by another figure for each direction, and its dry share
// with it. A shift turned from up to down (or back) without passing 0 moves that delay: the
// dry share glides between the two delays rather than jumping, which would click. At mix 0
// the output is the dry share alone, so a sine must come out with no step.
TEST(PitchShiftEffect, TurningTheShiftsDirectionMovesTheDryShareWithoutAJump) {
    for (const Kind kind : {Kind::PitchShift, Kind::Transpose}) {
        // The second shift is -from, so the sign turns in a single call and 0 is never set.
        for (const double from : {3.0, -3.0}) {
            SCOPED_TRACE(std::string(kind == Kind::PitchShift ? "pitch_shift" : "transpose") + (from > 0 ? " up to down" : " down to up"));
            auto fx = MakeShifter(kind, from, 1, 0.0);
            const Signal x = Sine(220.0, 24000, kRate, 0.4f);
            const auto [a, ar] = RunEffect(*fx, Signal(x.begin(), x.begin() + 12000), Signal(x.begin(), x.begin() + 12000), kBlock);
            const int before = fx->GetLatencySamples();
            fx->SetParameter("semitones", -from);
            // With equal delays there would be nothing to glide between, and the step check below
            // would prove nothing.
            ASSERT_NE(fx->GetLatencySamples(), before) << "the two directions' figures differ";
            const auto [b, br] = RunEffect(*fx, Signal(x.begin() + 12000, x.end()), Signal(x.begin() + 12000, x.end()), kBlock);
            float jump = std::fabs(b[0] - a.back());
            for (std::size_t i = 1; i < b.size(); ++i) jump = std::max(jump, std::fabs(b[i] - b[i - 1]));
            EXPECT_LT(jump, 0.03f) << "a 220 Hz sine of 0.4 moves at most 0.0116 per sample";
            // Settled, the dry share lies at the new figure.
            const std::size_t latency = static_cast<std::size_t>(fx->GetLatencySamples());
            // At a latency of 192, for example, b[2000] is compared with x[13808], the input 192
            // samples before x[14000].
            for (std::size_t i = 2000; i < b.size(); ++i) ASSERT_NEAR(b[i], x[12000 + i - latency], 1e-5) << i;
        }
    }
}

TEST(OctaveEffect, UpAndDownVoicesOfAPluck) {
    struct Case {
        double up, down, expectedHz;
    };
    // One voice sounds at a time, since both together would offer the tracker two pitches. An
    // octave from 196 Hz is 392 up and 98 down.
    for (const Case c : {Case{1, 0, 392.0}, Case{0, 1, 98.0}}) {
        OctaveEffect fx;
        fx.SetParameter("octaveUp", c.up);
        fx.SetParameter("octaveDown", c.down);
        fx.SetParameter("tone", 1);
        fx.Prepare(kRate, kBlock);
        EXPECT_EQ(fx.GetLatencySamples(), 3840);
        const Signal x = Pluck(196.0, 48000, kRate, 100, 0.6f);
        const auto [y, yr] = RunEffect(fx, x, x, kBlock);
        EXPECT_NEAR(Cents(TrackerHz(y, 6000, 30000, kRate, 40.0), c.expectedHz), 0.0, 8.0) << c.up;
    }
}

TEST(OctaveEffect, ToneCoefficientAndBypassFade) {
    OctaveEffect fx;
    fx.Prepare(kRate, kBlock);
    fx.SetParameter("tone", 1);
    // The smoothing factor of a one-pole low-pass, 1 - exp(-2π × cutoff / rate). Tone 1 puts the
    // cutoff at 4000 Hz, about 0.408; tone 0 puts it at 400 Hz, about 0.051.
    EXPECT_NEAR(fx.ToneCoefficient(), 1.0 - std::exp(-2.0 * M_PI * 4000.0 / 48000.0), 1e-6);
    fx.SetParameter("tone", 0);
    EXPECT_NEAR(fx.ToneCoefficient(), 1.0 - std::exp(-2.0 * M_PI * 400.0 / 48000.0), 1e-6);
    const Signal x = Pluck(196.0, 20000, kRate);
    RunEffect(fx, x, x, kBlock);
    // With both voices at 0 nothing is left to shift, so the effect gives up its latency and
    // passes the input on. From sample 480 the comparison is exact, with no rounding allowed.
    fx.SetParameter("octaveUp", 0);
    fx.SetParameter("octaveDown", 0);
    const Signal probe = Pluck(110.0, 4096, kRate);
    const auto [y, yr] = RunEffect(fx, probe, probe, kBlock);
    EXPECT_EQ(fx.GetLatencySamples(), 0);
    for (std::size_t i = 480; i < probe.size(); ++i) ASSERT_EQ(y[i], probe[i]) << "10 ms fade then the input, " << i;
}

TEST(PitchEffects, MissingRightInputIsTheLeftChannelInEveryEffect) {
    // The return type is spelled out because the branches return different pointer types, which a
    // lambda could not deduce.
    const auto make = [](int which) -> std::unique_ptr<EffectProcessor> {
        if (which == 0) return MakeShifter(Kind::PitchShift, 5, 1, 1.0);
        if (which == 1) return MakeShifter(Kind::Transpose, -5, 0, 1.0);
        auto octave = std::make_unique<OctaveEffect>();
        octave->Prepare(kRate, kBlock);
        return octave;
    };
    for (int which = 0; which < 3; ++which) {
        auto missing = make(which), copied = make(which);
        const Signal x = Pluck(147.0, 12288, kRate);
        Signal l(x.size()), r(x.size()), l2(x.size()), r2(x.size());
        // 12288 samples are 48 whole blocks, so the last block stays inside the buffers.
        for (std::size_t k = 0; k < x.size(); k += kBlock) {
            const float* ins[2] = {x.data() + k, nullptr};
            const float* both[2] = {x.data() + k, x.data() + k};
            float* outs[2] = {l.data() + k, r.data() + k};
            float* outs2[2] = {l2.data() + k, r2.data() + k};
            AllocationGuard guard;
            missing->Process(ins, outs, kBlock);
            copied->Process(both, outs2, kBlock);
        }
        // Two silent outputs would also be equal, so the right channel must carry sound. Sample
        // 6000 lies past the longest latency here, 3840.
        EXPECT_GT(Rms(r, 6000, 12288), 0.01) << missing->GetTypeId();
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(l[i], l2[i]) << missing->GetTypeId() << " " << i;
            ASSERT_EQ(r[i], r2[i]) << missing->GetTypeId() << " " << i;
        }
    }
}

TEST(PitchEffects, CommonEffectRulesAtShiftingSettings) {
    const auto rows = [](std::span<const ParameterTableRow> t) {
        return CollectParameterDescriptors(t);
    };
    // A shifter at 0 semitones passes its input through, and the rules could then hold without an
    // engine at work, so each shifter run sets a shift. The second run names no engine and gets
    // the default, the spectral one.
    ExpectCommonEffectRules([] { return std::make_unique<PitchShiftEffect>(); }, rows(PitchShiftEffect::ParameterTable()),
                            {{"semitones", 7}, {"engine", 1}});
    ExpectCommonEffectRules([] { return std::make_unique<PitchShiftEffect>(); }, rows(PitchShiftEffect::ParameterTable()),
                            {{"semitones", -12}, {"mix", 0.5}});
    ExpectCommonEffectRules([] { return std::make_unique<TransposeEffect>(); }, rows(TransposeEffect::ParameterTable()),
                            {{"semitones", -24}, {"engine", 0}});
    ExpectCommonEffectRules([] { return std::make_unique<OctaveEffect>(); }, rows(OctaveEffect::ParameterTable()),
                            {{"tone", 0.1}});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
