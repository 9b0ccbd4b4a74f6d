/*
 * Checks the waveshaping behind the amp's tubes, first on the BuiltinAmpTubeShaping record alone
 * and then through the whole effect. UpdateTubeShaping turns the character into curve weights plus
 * a bias, offset and scale per tube; UpdatePowerShaping derives its offset and normaliser from the
 * curve already in the record, so it has to follow a character change. AmpShape is compared with
 * curves written out separately here, so an error in the effect's formulas is not repeated in the
 * expected values. The last test runs whole amps on silence, where the offsets must cancel the
 * biases exactly.
 */
#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "effects/amp/BuiltinAmpShaping.h"
#include "tests/amp/AmpTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Independent forms of the three curves.
double A(double x) { return x / (std::sqrt(x * x + 0.09) + 0.7); }
double C(double x) {
    // Value and slope both meet the flat part at the clamp: for g = 1.875 the bracket is 1 −
    // 0.6667 + 0.2 = 0.5333, which gives 1, and the slope is 1 − 2 + 1 = 0.
    const double g = std::clamp(x, -1.875, 1.875);
    return g * (1.0 - 0.18962963 * g * g + 0.016181728 * g * g * g * g);
}

struct CharacterCase {
    const char* name;
    float character;
    double wa, wt, wc; // expected weights
    double k;          // expected bias factor
};

std::ostream& operator<<(std::ostream& os, const CharacterCase& c) { return os << c.name; }

class TubeShapingByCharacter : public ::testing::TestWithParam<CharacterCase> {};

TEST_P(TubeShapingByCharacter, WeightsBiasesOffsetsAndScales) {
    const CharacterCase& c = GetParam();
    BuiltinAmpTubeShaping r;
    // The power values are computed first only to be compared afterwards. UpdateTubeShaping does
    // not refresh them, although two of them depend on the curve it replaces.
    UpdatePowerShaping(r, 0.3f, 0.2f);
    const float powerBefore[4] = {r.powerDriveFactor, r.powerBias, r.powerOffset, r.powerNormaliser};
    UpdateTubeShaping(r, c.character);
    EXPECT_FLOAT_EQ(r.asymmetricWeight, c.wa);
    EXPECT_FLOAT_EQ(r.tanhWeight, c.wt);
    EXPECT_FLOAT_EQ(r.cubicWeight, c.wc);
    EXPECT_FALSE(r.asymmetricWeight > 0 && r.cubicWeight > 0) << "at most one of them";
    // The power-tube values are left alone.
    EXPECT_EQ(r.powerDriveFactor, powerBefore[0]);
    EXPECT_EQ(r.powerBias, powerBefore[1]);
    EXPECT_EQ(r.powerOffset, powerBefore[2]);
    EXPECT_EQ(r.powerNormaliser, powerBefore[3]);

    // Bias of each tube at character 0.5, where k is 1; at character 0 the first becomes 2.4 ·
    // 0.07 = 0.168.
    const double perTube[5] = {0.07, 0.15, -0.1, 0.12, -0.06};
    const auto S = [&](double x) { return c.wa * A(x) + c.wt * std::tanh(x) + c.wc * C(x); };
    for (int i = 0; i < 5; ++i) {
        const double bias = c.k * perTube[i];
        EXPECT_NEAR(r.bias[i], bias, 1e-6) << i;
        EXPECT_NEAR(r.offset[i], S(bias), 2e-6) << i;
        const double h = 1e-4;
        // Central difference for the slope at the tube's working point. Its inverse brings small
        // signals back to unit gain; the floor of 0.1 limits the scale to 10.
        const double slope = (S(bias + h) - S(bias - h)) / (2 * h);
        EXPECT_NEAR(r.scale[i], 1.0 / std::max(slope, 0.1), 2e-4) << i;
        EXPECT_GE(r.scale[i], 1.0f) << i;
        EXPECT_LE(r.scale[i], 10.0f) << i;
        // The record's curve is that mix.
        for (const double x : {-3.0, -0.4, 0.02, 0.5, 1.9, 6.0}) EXPECT_NEAR(AmpShape(r, static_cast<float>(x)), S(x), 2e-6) << x;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Characters, TubeShapingByCharacter,
    ::testing::Values(CharacterCase{"PureAsymmetric", 0.0f, 1, 0, 0, 2.4}, CharacterCase{"Quarter", 0.25f, 0.5, 0.5, 0, 1.625},
                      CharacterCase{"PureTanh", 0.5f, 0, 1, 0, 1.0}, CharacterCase{"ThreeQuarters", 0.75f, 0, 0.5, 0.5, 0.525},
                      CharacterCase{"PureCubic", 1.0f, 0, 0, 1, 0.2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TubeCurves, TanhApproximationAndTheCubicsEnds) {
    for (double x = -10.0; x <= 10.0; x += 0.01) EXPECT_NEAR(AmpCurveT(static_cast<float>(x)), std::tanh(x), 3e-7) << x;
    EXPECT_EQ(AmpCurveT(1e-4f), 1e-4f) << "below the small-signal threshold T(x) = x";
    EXPECT_FLOAT_EQ(AmpCurveC(1.875f), 1.0f);
    EXPECT_FLOAT_EQ(AmpCurveC(-5.0f), -1.0f);
    BuiltinAmpTubeShaping cubic;
    UpdateTubeShaping(cubic, 1.0f);
    EXPECT_EQ(AmpShapeSlope(cubic, 2.0f), 0.0f) << "flat beyond ±1.875";
    EXPECT_NEAR(AmpShapeSlope(cubic, 1.8749f), 0.0f, 1e-3f);
}

TEST(PowerShaping, DriveBiasOffsetAndNormaliser) {
    for (const float character : {0.0f, 0.5f, 0.9f}) {
        BuiltinAmpTubeShaping r;
        UpdateTubeShaping(r, character);
        UpdatePowerShaping(r, 0.5f, -0.6f);
        // 1 + 3 · 0.5 = 2.5 and 0.08 · −0.6 = −0.048; neither depends on the character, while
        // offset and normaliser are read from its curve.
        EXPECT_FLOAT_EQ(r.powerDriveFactor, 2.5f);
        EXPECT_FLOAT_EQ(r.powerBias, -0.048f);
        // The offset is the curve at the tube's input for silence, (0 + 0.08·b)·(1 + 3·p).
        EXPECT_NEAR(r.powerOffset, AmpShape(r, -0.048f * 2.5f), 1e-7f);
        EXPECT_FLOAT_EQ(r.powerNormaliser, 1.0f / std::max(AmpShape(r, 2.5f), 0.1f));
    }
    // Pure tanh, no drive, no bias: offset 0 and normaliser 1/T(1).
    BuiltinAmpTubeShaping r;
    UpdateTubeShaping(r, 0.5f);
    UpdatePowerShaping(r, 0.0f, 0.0f);
    EXPECT_EQ(r.powerOffset, 0.0f);
    EXPECT_NEAR(r.powerNormaliser, 1.0 / std::tanh(1.0), 1e-6);
}

TEST(TubeCurves, SmallSignalsPassWithUnitSlopeAtEveryBias) {
    // (S(D·x + bias) − offset)·scale ≈ D·x for tiny x.
    for (int k = 0; k <= 20; ++k) {
        BuiltinAmpTubeShaping r;
        UpdateTubeShaping(r, k / 20.0f);
        for (int i = 0; i < 5; ++i) {
            // x is small enough for the curve to be nearly straight around the bias, but
            // subtracting the offset cancels leading digits in float, hence the 2 % tolerance.
            const float drive = 3.0f, x = 1e-4f;
            const float y = (AmpShape(r, drive * x + r.bias[i]) - r.offset[i]) * r.scale[i];
            // With a slope of 0.05 the capped scale of 10 gives a gain of 0.5, so unit slope
            // cannot be expected there.
            if (AmpShapeSlope(r, r.bias[i]) < 0.1f) continue; // scale is capped at 10
            EXPECT_NEAR(y / (drive * x), 1.0, 2e-2) << k << " tube " << i;
        }
    }
}

// Silence in is exact silence out, at every character and drive, also while the character
// glides (each sample then has its own record): the tubes remove exactly what they add.
TEST(AmpSilence, SilenceStaysExactlySilent) {
    const Signal zeros(4096, 0.0f);
    for (int k = 0; k <= 10; ++k)
        for (const double gain : {0.0, 0.45, 1.0}) {
            auto amp = MakeAmp(48000.0, {{"character", k / 10.0}, {"gain", gain}, {"voice", k % 2}, {"stageCount", 4}});
            const Signal y = RunStereo(*amp, zeros, 128);
            EXPECT_EQ(PeakAbs(y), 0.0) << "character " << k / 10.0 << " gain " << gain;
        }
    auto amp = MakeAmp(48000.0, {{"stageCount", 4}});
    Signal y(zeros.size());
    for (std::size_t k = 0; k < zeros.size(); k += 128) {
        // Over four blocks of 128 the pairs of character and voice run (0,0), (1,0), (0,1), (1,1),
        // so the character jumps at each block and the voice at every second one.
        amp->SetParameter("character", (k / 128) % 2 == 0 ? 0.0 : 1.0);
        amp->SetParameter("voice", (k / 256) % 2);
        const float* ins[2] = {zeros.data() + k, zeros.data() + k};
        float* outs[2] = {y.data() + k, nullptr};
        amp->Process(ins, outs, 128);
    }
    EXPECT_EQ(PeakAbs(y), 0.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
