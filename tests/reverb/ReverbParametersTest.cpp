// Parameter tables, setters and read-back of the reverb types.

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "effects/catalogue/ParameterTable.h"
#include "effects/fx/reverb/AmbientReverbEffect.h"
#include "effects/fx/reverb/ReverbEffect.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "tests/reverb/ReverbTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// One reverb type under test: a factory for fresh instances and the parameter rows they are
// checked against. The span does not own its rows, so the table behind it has to outlive the
// tests.
struct TypeTable {
    std::string name;
    EffectFactoryFn make;
    std::span<const ParameterTableRow> rows;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const TypeTable& c, std::ostream* os) { *os << c.name; }

// Room and advanced are the same class built with different variant numbers, and both are walked
// through the full advanced table. The names become test name suffixes, so they must be unique and
// hold only letters, digits and underscores.
const TypeTable kTables[] = {
    {"room", [] { return std::make_unique<ReverbEffect>(0); }, ReverbEffect::AdvancedParameterTable()},
    {"advanced", [] { return std::make_unique<ReverbEffect>(3); }, ReverbEffect::AdvancedParameterTable()},
    {"spring", [] { return std::make_unique<SpringReverbEffect>(); }, SpringReverbEffect::ParameterTable()},
    {"ambient", [] { return std::make_unique<AmbientReverbEffect>(); }, AmbientReverbEffect::ParameterTable()},
    {"verbal", [] { return std::make_unique<VerbalEffect>(); }, VerbalEffect::ParameterTable()},
};

class ReverbSetters : public ::testing::TestWithParam<TypeTable> {};

// A value that is not a number, or an infinity, leaves every parameter as it was; it
// never snaps to a bound. Before and after Prepare.
TEST_P(ReverbSetters, NonFiniteValuesAreIgnoredByEveryRow) {
    const TypeTable& t = GetParam();
    for (const bool prepared : {false, true}) {
        auto fx = t.make();
        if (prepared) fx->Prepare(kRate, kBlock);
        for (const ParameterTableRow& row : t.rows) {
            // Move off the default first so a fall-back to the default would show too.
            const double moved = row.step > 0 ? row.max : 0.5 * (row.min + row.max);
            // A stepped row goes to its maximum because the midpoint can fall between two steps.
            fx->SetParameter(row.key, moved);
            // The value is read back instead of assuming that `moved` was taken, since a room
            // leaves "character" at 0.
            const double before = fx->GetParameter(row.key);
            for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()}) {
                // A stored NaN would fail the comparison below, as NaN equals nothing. Both
                // infinities are needed: a stepped row already sits at its maximum, so of the two
                // only the negative one could show a snap to a bound there.
                fx->SetParameter(row.key, bad);
                EXPECT_EQ(fx->GetParameter(row.key), before) << t.name << " " << row.key << " " << bad;
            }
        }
    }
}

// Out-of-range values land on the nearer bound; unknown ids are ignored and read 0.
TEST_P(ReverbSetters, ValuesAreLimitedToTheirRowAndUnknownIdsIgnored) {
    const TypeTable& t = GetParam();
    auto fx = t.make();
    for (const ParameterTableRow& row : t.rows) {
        // The room instance walks the advanced table too, but its "character" still reads 0 after
        // a set, so expecting the row's maximum would fail.
        if (std::string(row.key) == "character" && t.name != "advanced") continue; // not a room control
        fx->SetParameter(row.key, row.max + 1000.0);
        EXPECT_EQ(fx->GetParameter(row.key), row.max) << t.name << " " << row.key;
        fx->SetParameter(row.key, row.min - 1000.0);
        EXPECT_EQ(fx->GetParameter(row.key), row.min) << t.name << " " << row.key;
    }
    // The value is not zero, so an id that was stored after all would show in the read-back.
    fx->SetParameter("noSuchParameter", 0.7);
    EXPECT_EQ(fx->GetParameter("noSuchParameter"), 0.0);
    EXPECT_EQ(fx->GetParameter(""), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Types, ReverbSetters, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return info.param.name; });

// One set and its read-back: `value` goes into the setter and `stored` is what the getter must
// return afterwards.
struct SetCase {
    std::string name;
    EffectFactoryFn make;
    std::string id;
    double value;
    double stored;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class ReverbSetterCases : public ::testing::TestWithParam<SetCase> {};

// The instance is fresh and never prepared, so limiting and rounding must happen in the setter
// itself and not wait for Prepare.
TEST_P(ReverbSetterCases, StoresWhatTheRowAllows) {
    const SetCase& c = GetParam();
    auto fx = c.make();
    fx->SetParameter(c.id, c.value);
    EXPECT_EQ(fx->GetParameter(c.id), c.stored);
}

// Each helper returns a factory, not an effect, so Room()() takes two calls: the first gives the
// factory, the second builds a new instance.
EffectFactoryFn Room() { return [] { return std::make_unique<ReverbEffect>(0); }; }
EffectFactoryFn Chamber() { return [] { return std::make_unique<ReverbEffect>(1); }; }
EffectFactoryFn Advanced() { return [] { return std::make_unique<ReverbEffect>(3); }; }
EffectFactoryFn Ambient() { return [] { return std::make_unique<AmbientReverbEffect>(); }; }
EffectFactoryFn Spring() { return [] { return std::make_unique<SpringReverbEffect>(); }; }
EffectFactoryFn Verbal() { return [] { return std::make_unique<VerbalEffect>(); }; }

// Stepped values round with halves going up. The pitch case of 2.5 giving 3 is the one that tells
// this from rounding halves to even, which would give 2; the character case of 1.5 gives 2 under
// both rules. Limits apply to stepped rows as well, so character 7 ends at 2.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReverbSetterCases,
    ::testing::Values(
        SetCase{"room_pre_delay_above_range", Room(), "preDelay", 300, 220},
        SetCase{"room_ignores_character", Room(), "character", 2, 0},
        SetCase{"chamber_takes_advanced_ids", Chamber(), "highCut", 30000, 20000},
        SetCase{"advanced_character_rounds_down", Advanced(), "character", 1.4, 1},
        SetCase{"advanced_character_rounds_half_up", Advanced(), "character", 1.5, 2},
        SetCase{"advanced_character_clamped", Advanced(), "character", 7, 2},
        SetCase{"ambient_pitch_half_rounds_up", Ambient(), "shimmerPitch", 2.5, 3},
        SetCase{"ambient_pitch_below_half", Ambient(), "shimmerPitch", 2.49, 2},
        SetCase{"ambient_freeze_on_at_half", Ambient(), "freeze", 0.5, 1},
        SetCase{"ambient_freeze_off_below_half", Ambient(), "freeze", 0.49, 0},
        SetCase{"ambient_output_floor", Ambient(), "outputGain", -30, -18},
        SetCase{"spring_mix_ceiling", Spring(), "mix", 2, 1},
        SetCase{"verbal_shift2_snaps", Verbal(), "shift2", 3.4, 3},
        SetCase{"verbal_machine_snaps", Verbal(), "machine", 4.6, 5},
        SetCase{"verbal_decay_floor", Verbal(), "decay", 0.1, 0.2},
        SetCase{"verbal_decay_ceiling", Verbal(), "decay", 100, 60},
        SetCase{"verbal_pre_delay_floor", Verbal(), "preDelay", 0, 1}),
    [](const auto& info) { return info.param.name; });

// `expected` may name just some of a type's parameters; ids left out of it are not checked.
struct DefaultCase {
    std::string name;
    EffectFactoryFn make;
    Settings expected;
};

void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class ReverbDefaults : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(ReverbDefaults, FreshInstancesHoldTheirVariantDefaults) {
    auto fx = GetParam().make();
    // The comparison is exact, so defaults must survive as doubles: 0.46 kept as a float would
    // read back slightly off and fail.
    for (const auto& [id, value] : GetParam().expected) EXPECT_EQ(fx->GetParameter(id), value) << id;
}

// The two spring cases are different classes with separate defaults: variant 2 of ReverbEffect has
// decay 0.34 and mix 0.14, while SpringReverbEffect has 0.42 and 0.18.
INSTANTIATE_TEST_SUITE_P(
    Types, ReverbDefaults,
    ::testing::Values(
        // A room node reads tone 0.5 although its page list has no tone control.
        DefaultCase{"room", Room(), {{"decay", 0.46}, {"tone", 0.5}, {"lowCut", 170}, {"width", 0.88}, {"character", 0}}},
        DefaultCase{"chamber", Chamber(), {{"damping", 0.66}, {"highCut", 7600}, {"modRate", 0.26}, {"mix", 0.24}}},
        // Advanced starts on the Room character with the Advanced column.
        DefaultCase{"advanced", Advanced(), {{"character", 0}, {"decay", 0.64}, {"highCut", 12000}, {"width", 1.0}}},
        DefaultCase{"spring_variant", [] { return std::make_unique<ReverbEffect>(2); },
                    {{"decay", 0.34}, {"drive", 0.1}, {"mix", 0.14}}},
        DefaultCase{"spring", Spring(), {{"decay", 0.42}, {"tone", 0.52}, {"drive", 0.18}, {"mix", 0.18}}},
        DefaultCase{"ambient", Ambient(), {{"decay", 0.5}, {"space", 0.72}, {"width", 1.08}, {"shimmerPitch", 0}, {"freeze", 0}}},
        DefaultCase{"verbal", Verbal(), {{"machine", 1}, {"decay", 3}, {"shift1", 25}, {"roomShape", 2}, {"outputGain", 0}}}),
    [](const auto& info) { return info.param.name; });

// Variant 9 does not exist and falls back to the room. Variant 2 and SpringReverbEffect give the
// same type id, so the id alone does not tell which class is behind it.
TEST(ReverbTypeIds, EachVariantAnswersItsOwnTypeAndGroup) {
    EXPECT_EQ(ReverbEffect(0).GetTypeId(), "reverb_room");
    EXPECT_EQ(ReverbEffect(1).GetTypeId(), "reverb_chamber");
    EXPECT_EQ(ReverbEffect(2).GetTypeId(), "reverb_spring");
    EXPECT_EQ(ReverbEffect(3).GetTypeId(), "reverb_advanced");
    EXPECT_EQ(ReverbEffect(9).GetTypeId(), "reverb_room");
    EXPECT_EQ(SpringReverbEffect().GetTypeId(), "reverb_spring");
    EXPECT_EQ(AmbientReverbEffect().GetTypeId(), "reverb_ambient");
    EXPECT_EQ(VerbalEffect().GetTypeId(), "reverb_verbal");
    // Elements of a braced list are const and a unique_ptr cannot be copied, so the loop binds by
    // reference. The list owns the effects until the loop ends.
    for (const std::unique_ptr<EffectProcessor>& fx :
         {Room()(), Advanced()(), Spring()(), Ambient()(), Verbal()()}) {
        EXPECT_EQ(fx->GetGroup(), "reverb");
        EXPECT_FALSE(fx->SupportsMonoProcessing());
        EXPECT_TRUE(fx->CanWidenToStereo());
        EXPECT_EQ(fx->GetLatencySamples(), 0);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
