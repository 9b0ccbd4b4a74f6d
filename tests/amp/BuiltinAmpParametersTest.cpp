/*
 * Checks how the amp's parameters are written, read back and looked up by id. Table-driven cases
 * write one value and read the cleaned result. The non-finite and unknown-id tests also render the
 * same signal through a treated amp and an untouched reference, so a side effect that GetParameter
 * does not reveal still shows up as a differing sample. The last two tests walk the effect's own
 * ParameterTable, so rows added there are covered without new cases here.
 */
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/amp/AmpTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One write and the read that follows it. id and readId differ only where an alias is tested:
// writing stage3Gain = 6 must read back as 6 through stageGain and stage1Gain, because they share
// one value.
struct SetCase {
    const char* name;
    const char* id;
    double value;
    const char* readId;
    double expected;
};

std::ostream& operator<<(std::ostream& os, const SetCase& c) { return os << c.name; }

class AmpSetParameter : public ::testing::TestWithParam<SetCase> {};

TEST_P(AmpSetParameter, StoresTheCleanedValue) {
    const SetCase& c = GetParam();
    BuiltinAmpEffect amp;
    amp.Prepare(48000.0, 256);
    {
        // The guard covers only the SetParameter call; its scope closes before the assertion,
        // whose failure message may allocate.
        AllocationGuard guard;
        amp.SetParameter(c.id, c.value);
    }
    // Continuous values are kept as floats; a float's worth of tolerance.
    EXPECT_NEAR(amp.GetParameter(c.readId), c.expected, 1e-6 * std::max(1.0, std::fabs(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmpSetParameter,
    ::testing::Values(SetCase{"StagesRoundHalfUp", "stageCount", 2.5, "stageCount", 3},
                      SetCase{"StagesAboveRange", "stageCount", 7, "stageCount", 4},
                      SetCase{"StagesBelowRange", "stageCount", 0, "stageCount", 1},
                      SetCase{"StagesBelowHalf", "stageCount", 3.49, "stageCount", 3},
                      SetCase{"VoiceHalfIsOn", "voice", 0.5, "voice", 1},
                      SetCase{"VoiceJustBelowHalfIsOff", "voice", 0.49, "voice", 0},
                      SetCase{"VoiceAboveRangeIsOn", "voice", 5, "voice", 1},
                      SetCase{"BrightHalfIsOn", "bright", 0.5, "bright", 1},
                      SetCase{"BrightJustBelowHalfIsOff", "bright", 0.49, "bright", 0},
                      SetCase{"AliasSetsTheTrim", "stage3Gain", 6, "stageGain", 6},
                      SetCase{"AliasReadsTheTrim", "stage3Gain", 6, "stage1Gain", 6},
                      SetCase{"SixthAlias", "stage6Gain", -9, "stage2Gain", -9},
                      SetCase{"TrimClamped", "stageGain", -30, "stageGain", -24},
                      SetCase{"OutputClamped", "output", 30, "output", 24},
                      SetCase{"OutputInDb", "output", -7.5, "output", -7.5},
                      SetCase{"GainClampedHigh", "gain", 1.7, "gain", 1},
                      SetCase{"GainClampedLow", "gain", -0.2, "gain", 0},
                      SetCase{"BiasClamped", "bias", -3, "bias", -1},
                      SetCase{"CharacterStored", "character", 0.3, "character", 0.3},
                      SetCase{"DampingStored", "damping", 0.9, "damping", 0.9},
                      SetCase{"TrebleStored", "treble", 0.123, "treble", 0.123}),
    [](const auto& info) { return std::string(info.param.name); });

// Every id the amp answers to, keys and one alias.
const char* const kIds[] = {"voice",    "gain",    "character", "bright",     "preEmphasis", "stageCount", "stageGain",
                            "bass",     "middle",  "treble",    "contour",    "presence",    "output",     "powerDrive",
                            "sag",      "bias",    "depth",     "resonance",  "damping",     "stage4Gain"};

class AmpNonFinite : public ::testing::TestWithParam<const char*> {};

TEST_P(AmpNonFinite, IsIgnoredAndChangesNothingAudible) {
    const char* id = GetParam();
    const Signal x = MultiTone(48000.0, 4800, 0.2);
    // Both amps run with power drive up, since sag and bias are inaudible while powerDrive is 0
    // and a damaged value there would go unnoticed.
    auto reference = MakeAmp(48000.0, {{"powerDrive", 0.5}, {"sag", 0.5}});
    auto amp = MakeAmp(48000.0, {{"powerDrive", 0.5}, {"sag", 0.5}});
    const double before = amp->GetParameter(id);
    for (const double bad : {kNaN, kInf, -kInf}) {
        AllocationGuard guard;
        amp->SetParameter(id, bad);
    }
    // Exact equality also catches a stored NaN, which compares unequal to everything, itself
    // included.
    EXPECT_EQ(amp->GetParameter(id), before);
    EXPECT_EQ(RunStereo(*amp, x), RunStereo(*reference, x));
}

INSTANTIATE_TEST_SUITE_P(Ids, AmpNonFinite, ::testing::ValuesIn(kIds),
                         [](const auto& info) { return std::string(info.param); });

TEST(AmpParameters, UnknownIdsAreIgnoredAndReadAsZero) {
    const Signal x = MultiTone(48000.0, 4800, 0.2);
    auto reference = MakeAmp(48000.0);
    auto amp = MakeAmp(48000.0);
    // Near misses of real ids: matching is case-sensitive and takes the whole string, so Gain and
    // the trailing space fail, and the aliases stop at 1 and 6.
    for (const char* id : {"volume", "Gain", "stage7Gain", "stage0Gain", "", "gain "}) {
        amp->SetParameter(id, 0.9);
        EXPECT_EQ(amp->GetParameter(id), 0.0) << id;
        EXPECT_EQ(BuiltinAmpEffect::ParameterIndex(id), BuiltinAmpEffect::kUnknownParameter) << id;
    }
    EXPECT_EQ(RunStereo(*amp, x), RunStereo(*reference, x));
    ParameterRange range;
    EXPECT_FALSE(amp->GetParameterRange("gain", range)) << "the registry's table applies";
}

TEST(AmpParameters, TableAndAliasesIndexTheSameRows) {
    // Index 6 is the stageGain row, counting voice as 0; moving that row means changing this
    // number.
    for (const char* alias : {"stage1Gain", "stage2Gain", "stage3Gain", "stage4Gain", "stage5Gain", "stage6Gain"})
        EXPECT_EQ(BuiltinAmpEffect::ParameterIndex(alias), 6u) << alias;
    const auto table = BuiltinAmpEffect::ParameterTable();
    ASSERT_EQ(table.size(), BuiltinAmpEffect::kParameterCount);
    // This round trip also rules out duplicate keys, as one key could not return two different
    // indices.
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(BuiltinAmpEffect::ParameterIndex(table[i].key), i);
}

TEST(AmpParameters, EveryValueInsideItsRangeIsKept) {
    // Three points across each row: its minimum, maximum and a point between.
    for (const ParameterTableRow& row : BuiltinAmpEffect::ParameterTable()) {
        for (const double t : {0.0, 0.37, 1.0}) {
            BuiltinAmpEffect amp;
            double v = row.min + t * (row.max - row.min);
            // The point is first moved to a value the amp can hold, or its own rounding would look
            // like an error. For stageCount (1 to 4, step 1) t = 0.37 gives 2.11, which becomes 2;
            // for a toggle 0.37 becomes 0.
            if (row.step > 0.0) v = row.min + std::round((v - row.min) / row.step) * row.step;
            if (std::string(row.unit) == "toggle") v = std::round(v);
            amp.SetParameter(row.key, v);
            EXPECT_NEAR(amp.GetParameter(row.key), v, 1e-6) << row.key << " " << v;
        }
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
