/*
 * Checks the loudness tables of the built-in amp and the gains derived from them, first as bare
 * lookups and then through amps that play signals. Levels are compared in decibels and gains as
 * 10^(−dB/20), so a louder voicing must give a smaller factor. The trim tests share kMeasured: its
 * rows are compared with the table directly, and the fill cases point into it by index, so its
 * order is part of their expectations. The calibration and corner tests change the nominal
 * operating level, a process-wide value that an amp reads while it processes, so the moment of
 * each store matters.
 */
#include <array>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/DspLevels.h"
#include "tests/amp/AmpTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// ---- voicing level grid ---------------------------------------------------------------

struct LevelCase {
    const char* name;
    // Voices count from 0 (0 or 1) but stages from 1 (1 to 4), so stages 2 means two stages and
    // not the index 2.
    int voice, stages;
    float character, gain;
    float db;
};

std::ostream& operator<<(std::ostream& os, const LevelCase& c) { return os << c.name; }

class VoicingLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(VoicingLevel, GridPointsAndBilinearInterpolation) {
    const LevelCase& c = GetParam();
    // The tolerance covers float rounding only: the expected grid levels are given to 0.01 dB,
    // five hundred times wider. Character comes before gain here, while Evaluate takes gain,
    // voice, character.
    EXPECT_NEAR(BuiltinAmpVoicing::LookupLevel(c.voice, c.stages, c.character, c.gain), c.db, 2e-5f);
}

// Grid points lie 0.25 apart on both axes, so 0.125 is the middle of a cell and 0.625 is halfway
// between the columns 0.5 and 0.75. CellCentre gives 13.03 / 4 = 3.2575 dB. At exactly 1.0 there
// is no next row or column to interpolate towards, which is why both edges have cases of their
// own.
INSTANTIATE_TEST_SUITE_P(
    Points, VoicingLevel,
    ::testing::Values(
        // The defaults: row 0.5 of voice 0 with two stages, 0.8 of the way from gain 0.25
        // to 0.5: 5.58 + 0.8·(8.01 − 5.58).
        LevelCase{"Defaults", 0, 2, 0.5f, 0.45f, 7.524f},
        LevelCase{"FirstCorner", 0, 1, 0.0f, 0.0f, 2.18f}, LevelCase{"LastCorner", 1, 4, 1.0f, 1.0f, 16.69f},
        LevelCase{"GainOneUsesTheLastColumn", 1, 1, 0.0f, 1.0f, 17.23f},
        LevelCase{"CharacterOneUsesTheLastRow", 0, 4, 1.0f, 0.0f, 2.87f},
        LevelCase{"InnerPoint", 0, 3, 0.75f, 0.25f, 7.66f}, LevelCase{"InnerPointVoiceB", 1, 2, 0.25f, 0.75f, 14.56f},
        // Centre of the first cell: the mean of its four corners.
        LevelCase{"CellCentre", 0, 1, 0.125f, 0.125f, (2.18f + 3.90f + 2.59f + 4.36f) / 4.0f},
        // Along one axis only.
        LevelCase{"HalfwayInGain", 1, 3, 0.5f, 0.625f, (14.27f + 15.96f) / 2.0f},
        LevelCase{"HalfwayInCharacter", 0, 2, 0.875f, 1.0f, (11.23f + 11.76f) / 2.0f},
        // Outside [0, 1] and NaN count as the nearest edge and 0.
        LevelCase{"BelowRange", 0, 1, -3.0f, -1.0f, 2.18f},
        LevelCase{"AboveRange", 1, 4, 5.0f, 9.0f, 16.69f},
        LevelCase{"NotANumber", 0, 1, std::nanf(""), std::nanf(""), 2.18f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LevelCompensation, DefaultsGiveTheDocumentedGain) {
    BuiltinAmpVoicing voicing;
    // The first stage needs no flag here: enable[1] alone gives two stages, enable[1] and
    // enable[2] together give three.
    voicing.enable[1] = 1.0f; // two stages
    EXPECT_NEAR(voicing.Evaluate(0.45f, 0.0f, 0.5f), 0.4205f, 5e-5f);
    EXPECT_NEAR(voicing.Evaluate(0.45f, 0.0f, 0.5f), std::pow(10.0, -7.524 / 20.0), 1e-6);
    // The effect itself starts there.
    auto amp = MakeAmp(48000.0);
    EXPECT_NEAR(amp->LevelCompensation(), std::pow(10.0, -7.524 / 20.0), 1e-6);
}

TEST(LevelCompensation, VoiceBlendsTheTwoGridsInDecibels) {
    BuiltinAmpVoicing voicing;
    voicing.enable[1] = voicing.enable[2] = 1.0f; // three stages
    const float a = BuiltinAmpVoicing::LookupLevel(0, 3, 0.3f, 0.6f);
    const float b = BuiltinAmpVoicing::LookupLevel(1, 3, 0.3f, 0.6f);
    // Blending decibels is not the same as blending gains. With grids at 10 and 14 dB and a voice
    // of 0.25, the decibel blend is 11 dB, a gain of 0.282, while mixing the two gains would give
    // 0.287.
    EXPECT_NEAR(voicing.Evaluate(0.6f, 0.25f, 0.3f), std::pow(10.0, -(a + 0.25 * (b - a)) / 20.0), 1e-6);
}

TEST(LevelCompensation, AFadingStageBlendsTheStageCountsBySmoothstep) {
    BuiltinAmpVoicing fading;
    fading.enable[1] = 1.0f;
    fading.enable[2] = 0.5f; // smoothstep weight 0.5: halfway between two and three stages
    const float two = BuiltinAmpVoicing::LookupLevel(0, 2, 0.5f, 0.7f);
    const float three = BuiltinAmpVoicing::LookupLevel(0, 3, 0.5f, 0.7f);
    EXPECT_NEAR(fading.Evaluate(0.7f, 0.0f, 0.5f), std::pow(10.0, -((two + three) / 2.0) / 20.0), 1e-6);
    fading.enable[2] = 0.25f; // weight (3 − 0.5)·0.0625
    // The weight 3t² − 2t³ is 0.15625 at t = 0.25, where a straight fade would give 0.25, so this
    // value tells the two apart; at t = 0.5 both give one half.
    EXPECT_NEAR(fading.Evaluate(0.7f, 0.0f, 0.5f), std::pow(10.0, -(two + 0.15625 * (three - two)) / 20.0), 1e-6);
    // At the ends of a fade both forms agree, so a fade ends without a jump.
    BuiltinAmpVoicing settled;
    settled.enable[1] = settled.enable[2] = 1.0f;
    // One weight per stage, the first included: 1, 1, 1, 0 is three full stages and no fourth, the
    // same state as the enable values above.
    const float weights[4] = {1.0f, 1.0f, 1.0f, 0.0f};
    EXPECT_FLOAT_EQ(settled.Evaluate(0.7f, 0.0f, 0.5f), settled.EvaluateBlended(0.7f, 0.0f, 0.5f, weights));
}

// ---- trim level table -----------------------------------------------------------------

struct MeasuredRow {
    int voice, stages, row;
    // Column c holds the trim −24 + 6·c dB, so column 4 is no trim and reads 0.
    std::array<float, 9> levels;
};

// The rows that were measured; every other row of the table repeats one of these.
const MeasuredRow kMeasured[] = {
    {0, 1, 0, {-22.99f, -17.01f, -11.08f, -5.31f, 0.0f, 4.39f, 7.57f, 9.70f, 11.12f}},
    {0, 1, 4, {-22.61f, -16.64f, -10.74f, -5.07f, 0.0f, 4.02f, 6.83f, 8.70f, 9.94f}},
    {0, 1, 8, {-21.01f, -15.10f, -9.38f, -4.19f, 0.0f, 2.97f, 4.95f, 6.27f, 7.11f}},
    {0, 4, 8, {-9.93f, -5.90f, -3.09f, -1.23f, 0.0f, 0.77f, 1.18f, 1.35f, 1.39f}},
    {1, 1, 0, {-20.69f, -14.80f, -9.15f, -4.07f, 0.0f, 2.86f, 4.76f, 6.02f, 6.80f}},
    {1, 4, 0, {-17.55f, -11.89f, -6.84f, -2.83f, 0.0f, 1.87f, 3.04f, 3.70f, 4.04f}},
    {1, 4, 4, {-14.01f, -8.90f, -4.81f, -1.92f, 0.0f, 1.24f, 1.96f, 2.31f, 2.47f}},
    {1, 4, 8, {0.09f, 0.09f, 0.07f, 0.04f, 0.0f, -0.04f, -0.06f, -0.08f, -0.09f}},
};

// Gain whose warped value ln(1 + 16·g)/ln 17 is row/8.
float GainOfRow(int row) { return static_cast<float>((std::pow(17.0, row / 8.0) - 1.0) / 16.0); }

TEST(TrimLevel, MeasuredRowsAreReproducedAtTheirGridPoints) {
    int measured = 0;
    for (int v = 0; v < 2; ++v)
        for (int s = 1; s <= 4; ++s)
            for (int r = 0; r < 9; ++r) measured += IsMeasuredTrimLevelRow(v, s, r) ? 1 : 0;
    // Two voices, four stage counts and nine gain rows make 72 rows. The 8 is also the length of
    // kMeasured, so a row that the table marks as measured but the list lacks fails here.
    EXPECT_EQ(measured, 8);
    for (const MeasuredRow& m : kMeasured) {
        SCOPED_TRACE(::testing::Message() << "voice " << m.voice << " stages " << m.stages << " row " << m.row);
        EXPECT_TRUE(IsMeasuredTrimLevelRow(m.voice, m.stages, m.row));
        // Stored rows are compared exactly. The lookups below reach the row through the warped
        // gain and back, which rounds, so they get a small tolerance.
        EXPECT_EQ(TrimLevelRow(m.voice, m.stages, m.row), m.levels);
        for (int col = 0; col < 9; ++col)
            EXPECT_NEAR(LookupTrimLevel(m.voice, m.stages, GainOfRow(m.row), -24.0f + 6.0f * col), m.levels[col], 2e-4f)
                << "column " << col;
    }
}

struct FillCase {
    const char* name;
    int voice, stages, row;
    int source; // index into kMeasured
};

std::ostream& operator<<(std::ostream& os, const FillCase& c) { return os << c.name; }

class TrimLevelFill : public ::testing::TestWithParam<FillCase> {};

// Nearest measured row of the same voice, counting steps over stage count and gain row;
// ties go to fewer stages, then to the lower gain. Worked out by hand.
TEST_P(TrimLevelFill, MissingRowRepeatsTheNearestMeasuredRow) {
    const FillCase& c = GetParam();
    // A measured row would be its own source and show nothing about filling.
    EXPECT_FALSE(IsMeasuredTrimLevelRow(c.voice, c.stages, c.row));
    EXPECT_EQ(TrimLevelRow(c.voice, c.stages, c.row), kMeasured[c.source].levels);
}

// The distance is the difference in stages plus the difference in rows. VoiceBOneStageMiddle: from
// one stage, row 4, the one-stage row 0 is 4 steps away and the four-stage row 4 only 3, so index
// 6 wins. VoiceBThreeStagesLowGainTie: from three stages, row 2, the four-stage rows 0 and 4 are
// both 1 + 2 = 3 away, and the lower gain gives index 5.
INSTANTIATE_TEST_SUITE_P(
    Rows, TrimLevelFill,
    ::testing::Values(FillCase{"NextGainRow", 0, 1, 1, 0}, FillCase{"TieGoesToLowerGain", 0, 1, 2, 0},
                      FillCase{"PastTheMiddleRow", 0, 1, 3, 1}, FillCase{"TieBetweenMiddleAndTop", 0, 1, 6, 1},
                      FillCase{"OneStageMoreAtRest", 0, 2, 0, 0}, FillCase{"ThreeStagesAtRest", 0, 3, 0, 0},
                      FillCase{"ThreeStagesDrivenHard", 0, 3, 8, 3}, FillCase{"ThreeStagesAlmostHard", 0, 3, 6, 3},
                      FillCase{"FourStagesAtRest", 0, 4, 0, 0}, FillCase{"FourStagesHalfway", 0, 4, 5, 3},
                      FillCase{"VoiceBOneStageStillNearRest", 1, 1, 3, 4},
                      FillCase{"VoiceBOneStageMiddle", 1, 1, 4, 6}, FillCase{"VoiceBTwoStagesMiddle", 1, 2, 4, 6},
                      FillCase{"VoiceBThreeStagesLowGainTie", 1, 3, 2, 5},
                      FillCase{"VoiceBThreeStagesTop", 1, 3, 8, 7}, FillCase{"VoiceBFourStagesTie", 1, 4, 6, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimLevel, ZeroTrimIsZeroAndMagnitudesShrinkAsTheGainRises) {
    for (int v = 0; v < 2; ++v)
        for (int s = 1; s <= 4; ++s) {
            SCOPED_TRACE(::testing::Message() << "voice " << v << " stages " << s);
            // Steps of 0.05 also land between gain rows; a mix of two zeros must still be exactly
            // 0, hence no tolerance.
            for (int g = 0; g <= 20; ++g) EXPECT_EQ(LookupTrimLevel(v, s, g / 20.0f, 0.0f), 0.0f) << g;
            // Absolute values are compared because the sign can change: for voice 1 with four
            // stages the −24 dB column goes from −14.01 to +0.09. Equality is allowed, since
            // filled rows repeat their neighbours.
            for (int col = 0; col < 9; ++col)
                for (int r = 1; r < 9; ++r)
                    EXPECT_LE(std::fabs(TrimLevelRow(v, s, r)[col]), std::fabs(TrimLevelRow(v, s, r - 1)[col]))
                        << "row " << r << " column " << col;
        }
}

TEST(TrimLevel, InterpolatesBetweenColumnsAndClampsBeyondThem) {
    // Row 2 of voice 0, one stage repeats row 0.
    EXPECT_NEAR(LookupTrimLevel(0, 1, GainOfRow(2), -21.0f), (-22.99f + -17.01f) / 2.0f, 2e-4f);
    // −40 dB lies below the first column and +30 dB above the last, so the end values come back
    // instead of a continued slope.
    EXPECT_NEAR(LookupTrimLevel(0, 1, 0.0f, -40.0f), -22.99f, 1e-5f);
    EXPECT_NEAR(LookupTrimLevel(0, 1, 0.0f, 30.0f), 11.12f, 1e-5f);
    // Between measured rows 4 and 8 of voice 1 with four stages, rows 5 and 6 repeat row 4
    // and row 7 repeats row 8: at row 6.5 the lookup is halfway between them.
    const float halfway = static_cast<float>((std::pow(17.0, 6.5 / 8.0) - 1.0) / 16.0);
    // The expected value is −6.96. The two rows are 14.1 dB apart here, so a tiny rounding error
    // in the warped gain is magnified, and the tolerance is wider than above.
    EXPECT_NEAR(LookupTrimLevel(1, 4, halfway, -24.0f), (-14.01f + 0.09f) / 2.0f, 2e-3f);
}

// ---- power-drive compensation -----------------------------------------------------------

TEST(PowerDriveCompensation, OneWithoutPowerDrive) {
    // This amp is neither prepared nor run: the target follows from the settings as soon as they
    // are set.
    BuiltinAmpEffect amp;
    for (const auto& [key, value] : std::vector<Setting>{{"sag", 1}, {"bias", -1}, {"gain", 1}, {"stageGain", 12}})
        amp.SetParameter(key, value);
    EXPECT_EQ(amp.PowerDriveCompensationTarget(), 1.0f);
    amp.SetParameter("powerDrive", 0.5);
    EXPECT_NE(amp.PowerDriveCompensationTarget(), 1.0f);
    amp.SetParameter("powerDrive", 0.0);
    EXPECT_EQ(amp.PowerDriveCompensationTarget(), 1.0f);
}

TEST(PowerDriveCompensation, SmallSignalGainIsTheTubesSlopeMixedIn) {
    // Linearised at its operating point the tube's gain is 1 + p·(S'(x0)·drive·norm − 1).
    for (const float character : {0.0f, 0.3f, 0.5f, 1.0f})
        for (const float p : {0.2f, 1.0f}) {
            BuiltinAmpTubeShaping r;
            UpdateTubeShaping(r, character);
            UpdatePowerShaping(r, p, 0.4f);
            const float x0 = (0.0f + r.powerBias) * r.powerDriveFactor;
            const double h = 1e-3;
            // A central difference gives the slope at the resting point. The even terms of the
            // curve cancel, which matters when the bias puts x0 on a bent part of it.
            const double slope = (AmpShape(r, static_cast<float>(x0 + h)) - AmpShape(r, static_cast<float>(x0 - h))) / (2 * h);
            const double linear = 1.0 + p * (slope * r.powerDriveFactor * r.powerNormaliser - 1.0);
            // At −70 the signal is so small that the curve is nearly straight across its swing, so
            // the measured gain must match the linear formula.
            EXPECT_NEAR(BuiltinAmpEffect::MeasurePowerStageGain(r, p, 0.0f, -70.0f), 20.0 * std::log10(linear), 0.02)
                << character << " " << p;
            // Driven harder the tube compresses.
            EXPECT_LT(BuiltinAmpEffect::MeasurePowerStageGain(r, p, 0.0f, 0.0f),
                      BuiltinAmpEffect::MeasurePowerStageGain(r, p, 0.0f, -70.0f))
                << character << " " << p;
        }
}

TEST(PowerDriveCompensation, KeepsTheLevelNearWhereItWasWithoutPowerDrive) {
    const Signal x = MultiTone(48000.0, 48000, 0.25);
    for (const double gain : {0.2, 0.45, 0.9}) {
        auto off = MakeAmp(48000.0, {{"gain", gain}});
        auto on = MakeAmp(48000.0, {{"gain", gain}, {"powerDrive", 1.0}, {"sag", 0.5}});
        // Only the second half of the one-second signal is measured, after the filters and the sag
        // have settled. The 3 dB limit lets the RMS ratio range from about 0.71 to 1.41.
        const double a = Rms(RunStereo(*off, x), 24000, 24000);
        const double b = Rms(RunStereo(*on, x), 24000, 24000);
        EXPECT_NEAR(20.0 * std::log10(b / a), 0.0, 3.0) << gain;
    }
}

// ---- calibration ------------------------------------------------------------------------

class NominalLevel : public ::testing::Test {
protected:
    // Runs even when an assertion ends the test early; otherwise the changed level would carry
    // over into later tests in the same process.
    void TearDown() override { DspLevels::NominalOperatingLevelDbfs().store(-18.0); }
};

TEST_F(NominalLevel, HotterNominalLevelScalesTheInputDownAndTheOutputUp) {
    // At −6 dBFS the input is scaled by 10^(−0.6) (−12 dB) and the output by its inverse;
    // a +12 dB trim and −12 dB output undo exactly that, at any drive.
    const Signal x = MultiTone(48000.0, 9600, 0.6);
    // The reference has to finish playing before the store below, because it would pick up the new
    // level as well.
    auto reference = MakeAmp(48000.0, {{"gain", 0.8}});
    const Signal expected = RunStereo(*reference, x);
    DspLevels::NominalOperatingLevelDbfs().store(-6.0);
    // 20·0.6 is 12 dB, a factor of 3.98, and the input scale is 0.251. Their product is 1, so the
    // stages see the same signal as in the reference.
    auto amp = MakeAmp(48000.0, {{"gain", 0.8}, {"stageGain", 20.0 * 0.6}, {"output", -20.0 * 0.6}});
    const Signal y = RunStereo(*amp, x);
    double worst = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(y[i]) - expected[i]));
    EXPECT_LT(worst, 1e-4 * PeakAbs(expected));
    // Without the trim the hotter level drives the stages less: a different sound.
    auto plain = MakeAmp(48000.0, {{"gain", 0.8}});
    // Silence would also differ from the expected signal, so the amp must first be shown to sound.
    EXPECT_GT(Rms(RunStereo(*plain, x), 4800, 4800), 0.0);
    EXPECT_NE(RunStereo(*plain, x), expected);
}

TEST_F(NominalLevel, ChangeIsPickedUpAtTheNextBlock) {
    const Signal x = MultiTone(48000.0, 1024, 0.3);
    const Signal first(x.begin(), x.begin() + 512), second(x.begin() + 512, x.end());
    auto amp = MakeAmp(48000.0);
    auto reference = MakeAmp(48000.0);
    // Both amps play the first half at the same level and so enter the second half in the same
    // state.
    RunStereo(*amp, first, 512);
    RunStereo(*reference, first, 512);
    const Signal unchanged = RunStereo(*reference, second, 512);
    DspLevels::NominalOperatingLevelDbfs().store(-30.0);
    EXPECT_NE(RunStereo(*amp, second, 512), unchanged);
}

// ---- every corner stays finite ----------------------------------------------------------

std::vector<std::vector<Setting>> Corners() {
    const auto table = BuiltinAmpEffect::ParameterTable();
    // Each parameter gives two lists with a single setting, which leave the others at their
    // defaults. Then come all minima, all maxima and 24 random mixes.
    std::vector<std::vector<Setting>> out;
    std::vector<Setting> low, high;
    for (const ParameterTableRow& r : table) {
        low.emplace_back(r.key, r.min);
        high.emplace_back(r.key, r.max);
        out.push_back({{r.key, r.min}});
        out.push_back({{r.key, r.max}});
    }
    out.push_back(low);
    out.push_back(high);
    // The seed is fixed and the C++ standard defines the sequence of mt19937, so a failing mix
    // comes up again on the next run.
    std::mt19937 random(20261219u);
    for (int k = 0; k < 24; ++k) {
        std::vector<Setting> corner;
        for (const ParameterTableRow& r : table) corner.emplace_back(r.key, (random() & 1u) ? r.max : r.min);
        out.push_back(corner);
    }
    return out;
}

// The gains named below add up to 36 dB, a factor of about 63, so the limit of 1000 (60 dB) leaves
// 24 dB for the filters and the height of the curves.
TEST(AmpCorners, OutputStaysFiniteAndBoundedAtEveryParameterCorner) {
    // Loud noise, a sine four times full scale, and silence after them.
    Signal x = Noise(4800, 1.0);
    const Signal hot = Sine(82.4, 48000.0, 4800, 4.0);
    x.insert(x.end(), hot.begin(), hot.end());
    x.resize(x.size() + 2400, 0.0f);
    for (const double nominal : {-18.0, -30.0, -6.0}) {
        DspLevels::NominalOperatingLevelDbfs().store(nominal);
        for (const auto& corner : Corners()) {
            auto amp = std::make_unique<BuiltinAmpEffect>();
            for (const auto& [key, value] : corner) amp->SetParameter(key, value);
            amp->Prepare(48000.0, 256);
            Signal right;
            const Signal left = RunStereo(*amp, x, 256, &right);
            bool finite = true;
            for (std::size_t i = 0; i < left.size(); ++i) finite = finite && std::isfinite(left[i]) && std::isfinite(right[i]);
            // The first key identifies a corner only when it has a single setting. For the full
            // lists it is just the first row of the table, and the printed count tells the two
            // kinds apart.
            ASSERT_TRUE(finite) << corner.front().first << " nominal " << nominal << " (" << corner.size() << " settings)";
            // Bounded: after the last saturating stage come only filters and gains (at most
            // +24 dB of output and +12 dB of calibration).
            EXPECT_LT(PeakAbs(left), 1000.0) << corner.front().first << " nominal " << nominal;
        }
    }
    DspLevels::NominalOperatingLevelDbfs().store(-18.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
