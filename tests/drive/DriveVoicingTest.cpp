// Voicings of the three pedals against values worked out by hand from their circuit
// tables: tone corners, level compensation of the clipping choices, bias spans, the
// mid cut of the Super-Fuzz and which models run the op-amp rails.

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "engine/dsp/EqSectionAliases.h"
#include "tests/drive/SignalTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;

// Parameters go in before Prepare, and one block of 64 zero samples then runs, so the coefficients
// read are those in force after processing. The reference points into fx, so fx must outlive it
// and a later run can change what it shows.
template <typename Effect>
const typename Effect::Coefficients& Voiced(Effect& fx, std::initializer_list<std::pair<const char*, double>> values) {
    for (const auto& [id, v] : values) fx.SetParameter(id, v);
    fx.Prepare(kRate, 512);
    RunStereo(fx, Signal(64, 0.0f), 64);
    return fx.CurrentCoefficients();
}

TEST(DistortionVoicing, RatToneSweepsItsLowPassBetweenThePublishedCorners) {
    DistortionEffect bright, dark;
    // Both effects stay on their default model, since only the tone is set; b and d refer to two
    // separate objects, so voicing the second leaves the first untouched.
    const auto& b = Voiced(bright, {{"tone", 1.0}});
    const auto& d = Voiced(dark, {{"tone", 0.0}});
    // 1 / (2π · 3.3 nF · 1.5 kΩ) ≈ 32152 Hz, limited to 0.45·fs; with 101.5 kΩ ≈ 475.2 Hz.
    EXPECT_NEAR(1.0 / (2.0 * std::numbers::pi * 3.3e-9 * 1500.0), 32152.0, 1.0);
    // At 48 kHz the limit is 0.45 · 48000 = 21600 Hz, below the circuit's 32152 Hz, so the limit
    // and not the resistor sets this coefficient.
    EXPECT_DOUBLE_EQ(b.toneA, drive::OnePoleCoefficient(0.45 * kRate, kRate));
    // The 475.2 Hz corner is rounded by hand, hence a looser tolerance than for the exact limit
    // above.
    EXPECT_NEAR(d.toneA, drive::OnePoleCoefficient(475.2, kRate), 1e-5);
    EXPECT_EQ(b.toneHighGain, 0.0);
}

TEST(DistortionVoicing, OpenClippingCompensatesTheLevelByTheThresholdRatio) {
    DistortionEffect stock, open;
    const double stockMakeUp = Voiced(stock, {}).makeUp;
    const auto& c = Voiced(open, {{"clipping", 6}});
    // Wider thresholds let a louder signal through, so the make-up gain shrinks: (1.2 / 8.0)^0.97
    // ≈ 0.159, about 16 dB down. Dividing by the stock value cancels whatever else both voicings
    // share.
    EXPECT_NEAR(c.makeUp / stockMakeUp, std::pow((0.6 + 0.6) / (4.0 + 4.0), 0.97), 1e-12);
    EXPECT_EQ(c.clipper.positive, 4.0);
    EXPECT_EQ(c.clipper.positiveShape, drive::ClipperShape::Hard);
}

// With both gains at exactly zero, only the direct path is left to carry the signal through the
// op-amp stage.
TEST(DistortionVoicing, DriveZeroTakesTheOpAmpBranchesOut) {
    DistortionEffect fx;
    const auto& c = Voiced(fx, {{"drive", 0.0}});
    EXPECT_EQ(c.opAmp.k1, 0.0);
    EXPECT_EQ(c.opAmp.k2, 0.0);
    EXPECT_TRUE(c.opAmp.directPath);
}

TEST(DistortionVoicing, OnlyTheMetalZoneKeepsAnOutputLowPassAtFlatEq) {
    for (int model = 0; model < 4; ++model) {
        DistortionEffect fx;
        const auto& c = Voiced(fx, {{"model", model}});
        // A first section with b0 = 1 and b1 = a1 = 0 counts as pass-through. Model 3 must fail
        // this test and the other three must meet it.
        const bool passThrough = c.output[0].b0 == 1.0 && c.output[0].b1 == 0.0 && c.output[0].a1 == 0.0;
        EXPECT_EQ(passThrough, model != 3) << model;
        for (int i = 1; i < 4; ++i) EXPECT_EQ(c.output[i].b0, 1.0) << model << " " << i;
    }
}

TEST(OverdriveVoicing, LedClippingOnTheTs808ScalesTheMakeUp) {
    OverdriveEffect stock, led;
    const double stockMakeUp = Voiced(stock, {}).makeUp;
    // The threshold sums give (1.1 / 3.4)^0.73 ≈ 0.439. The exponent differs from the distortion's
    // 0.97, so the two pedals' ratios can't be exchanged.
    EXPECT_NEAR(Voiced(led, {{"clipping", 3}}).makeUp / stockMakeUp, std::pow((0.55 + 0.55) / (1.7 + 1.7), 0.73),
                1e-12);
}

TEST(OverdriveVoicing, Ts808ToneAtZeroKeepsThreePercentOfTheHighPass) {
    OverdriveEffect fx;
    const auto& c = Voiced(fx, {{"tone", 0.0}});
    EXPECT_NEAR(c.toneHighGain, 0.03, 1e-15);
    EXPECT_DOUBLE_EQ(c.tone, drive::OnePoleCoefficient(723.0, kRate));
}

TEST(OverdriveVoicing, OnlyTheCentaurRunsRailsAndItsCleanBlendFalls) {
    for (int model = 0; model < 7; ++model) {
        OverdriveEffect fx;
        // Full drive is the end of the range where the clean share is checked, so 0.33 is the
        // Centaur's blend at maximum drive and not a constant of the model.
        const auto& c = Voiced(fx, {{"model", model}, {"drive", 1.0}});
        EXPECT_EQ(c.opAmp.rails, model == 1) << model;
        if (model == 1) {
            EXPECT_NEAR(c.cleanBlend, 0.33, 1e-12);
            EXPECT_EQ(c.opAmp.rail.positive, 4.2);
            EXPECT_EQ(c.opAmp.rail.negative, 3.6);
        }
        // These two models must have no clean share at all, hence the exact comparison with zero;
        // the other models' blends are left unchecked here.
        if (model == 3 || model == 5) {
            EXPECT_EQ(c.cleanBlend, 0.0) << model;
        }
    }
}

TEST(OverdriveVoicing, LpbBoostRunsFromZeroToTwentyFourDecibels) {
    OverdriveEffect low, high;
    EXPECT_NEAR(Voiced(low, {{"model", 5}, {"drive", 0.0}}).opAmp.k1, 1.0, 1e-12);
    // Full drive is 10^(24/20) ≈ 15.85 as a linear gain, and zero drive is unity gain rather than
    // silence.
    EXPECT_NEAR(Voiced(high, {{"model", 5}, {"drive", 1.0}}).opAmp.k1, std::pow(10.0, 24.0 / 20.0), 1e-9);
}

TEST(FuzzVoicing, BiasMovesTheFuzzFaceSecondStageOverItsSpan) {
    FuzzEffect low, mid, high;
    // The three points fit a straight line, 3 · (bias − 0.5): 0 gives −1.5, 0.5 gives 0 and 1
    // gives 1.5.
    EXPECT_NEAR(Voiced(low, {{"bias", 0.0}}).stage[1].bias, -1.5, 1e-12);
    EXPECT_NEAR(Voiced(mid, {{"bias", 0.5}}).stage[1].bias, 0.0, 1e-12);
    EXPECT_NEAR(Voiced(high, {{"bias", 1.0}}).stage[1].bias, 1.5, 1e-12);
    // Even at full bias the first stage stays at zero, so the control must reach the second stage
    // alone.
    EXPECT_EQ(high.CurrentCoefficients().stage[0].bias, 0.0);
}

TEST(FuzzVoicing, SuperFuzzToneCutsTheMidsUpToTwentyFourDecibels) {
    FuzzEffect open, cut;
    // The section is copied by value, so it no longer depends on the effect's state.
    const BiquadCoefficients none = Voiced(open, {{"model", 4}, {"tone", 0.0}}).mid;
    EXPECT_EQ(none.b0, 1.0);
    EXPECT_EQ(none.a2, 0.0);
    const BiquadCoefficients c = Voiced(cut, {{"model", 4}, {"tone", 1.0}}).mid;
    const BiquadCoefficients expected = DesignBellSection(800.0, 0.7, -24.0, kRate);
    EXPECT_DOUBLE_EQ(c.b0, expected.b0);
    EXPECT_DOUBLE_EQ(c.a2, expected.a2);
}

// The Super-Fuzz's stages clip symmetrically without bias, so its only source of even
// harmonics is the rectifier blended in after the first stage.
TEST(FuzzVoicing, SuperFuzzAddsTheOctaveAbove) {
    FuzzEffect fx;
    fx.SetParameter("model", 4);
    fx.SetParameter("drive", 0.2);
    fx.Prepare(kRate, 512);
    // The last 4800 samples hold 100 cycles of 1000 Hz and 200 of 2000 Hz, both whole numbers, so
    // neither tone leaks into the other's bin. The 9600 samples before them give filters and
    // glides time to settle.
    const Signal x = Sine(1000.0, kRate, 14400, 0.05);
    const Signal y = RunStereo(fx, x, 512);
    // The octave must reach at least a tenth of the fundamental, that is −20 dB.
    EXPECT_GT(ToneAmplitude(y, 4800, 2000.0, kRate), 0.1 * ToneAmplitude(y, 4800, 1000.0, kRate));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
