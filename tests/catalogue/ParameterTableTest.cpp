/*
 * Covers the route from static parameter rows to catalog descriptors and to live values. Full and
 * short rows are collected into descriptors, with labels for short rows coming from a provider
 * function, and the maker helpers are followed into JSON. On the value side, FindParameterRow
 * turns an id into a row index and CleanParameterValue fits a number to that row;
 * TableParameterValues combines both behind Set and Get. The id lookups, Set and Get run under an
 * AllocationGuard.
 */
#include "effects/catalogue/ParameterTable.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectCatalogJson.h"
#include "effects/catalogue/SharedParameterDefinitions.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const char* const kModes[] = {"Off", "Soft", "Hard"};
// The rows differ on purpose: continuous, enum with labels, a stepped range that starts at 1
// rather than 0, and a log-tapered time. Later tests address them by index, so reordering them
// changes what those cases check.
const ParameterTableRow kRows[] = {
    {"mix", "Mix", 0.5, 0, 1, "amount", "Output", false, 0},
    {"mode", "Mode", 1, 0, 2, "enum", "Shape", false, 1, kModes, 3},
    {"steps", "Steps", 2, 1, 4, "amount", "", true, 1},
    {"time", "Time", 250, 10, 2000, "ms", "Time", false, 0, nullptr, 0, 1},
};
// Each pair is an old id and the key it stands for. The last one names a key with no row, to show
// that such an alias finds nothing.
constexpr ParameterAlias kAliases[] = {{"wet", "mix"}, {"oldSteps", "steps"}, {"broken", "nowhere"}};

// Short rows end after the step column: labels, taper and visibility have no place in them.
const ShortParameterTableRow kShortRows[] = {
    {"syncMode", "Sync", 0, 0, 1, "enum", "Time", false, 1},
    {"syncDivision", "Division", 4, 0, 14, "enum", "Time", false, 1},
    {"feedback", "Feedback", 0.3, 0, 0.95, "amount", "", false, 0},
    {"stages", "Stages", 1, 0, 3, "enum", "Tone", true, 1},
};

TEST(ShortParameterTable, LabelsComeFromTheProviderAndNothingElseIsSet) {
    // The provider is asked by key and returns an empty list for a key without labels, such as
    // feedback. For syncDivision the range 0 to 14 needs 15 labels, one per value.
    const std::vector<EffectParameterDescriptor> out = CollectParameterDescriptors(kShortRows, AnalogDelayParameterLabels);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].labels, (std::vector<std::string>{"Free", "Tempo"}));
    ASSERT_EQ(out[1].labels.size(), 15u);
    EXPECT_EQ(out[1].labels.front(), "1/1");
    EXPECT_EQ(out[1].labels.back(), "1/32T");
    EXPECT_TRUE(out[2].labels.empty());
    EXPECT_EQ(out[3].labels.front(), "1024 (MN3007)");
    EXPECT_EQ(out[3].key, "stages");
    EXPECT_EQ(out[3].name, "Stages");
    EXPECT_EQ(out[3].group, "Tone");
    EXPECT_TRUE(out[3].advanced);
    EXPECT_EQ(out[2].max, 0.95);
    EXPECT_EQ(out[2].defaultValue, 0.3);
    for (const EffectParameterDescriptor& d : out) {
        EXPECT_EQ(d.taper, 0) << d.key;
        EXPECT_TRUE(d.aliases.empty() && d.labelInfo.empty() && d.control.empty()) << d.key;
        EXPECT_TRUE(d.visibleWhenKey.empty() && d.visibleWhenValues.empty()) << d.key;
    }
    // Without a provider there are no labels at all.
    for (const EffectParameterDescriptor& d : CollectParameterDescriptors(kShortRows, nullptr))
        EXPECT_TRUE(d.labels.empty()) << d.key;
}

// Three helpers set the log taper: one builds the descriptor from its fields, one takes a finished
// descriptor, and one moves a descriptor into an existing slot. All must end with taper 1, while a
// plain descriptor stays at 0.
TEST(ParameterDescriptorMakers, LogTaperReachesTheCatalogAsLog) {
    std::vector<EffectParameterDescriptor> list;
    list.push_back(MakeParameterDescriptor("size", "Size", 0.5, 0, 1, "amount", "Room", false));
    AppendLogTaperDescriptor(list, "lowCut", "Low Cut", 80, 20, 1000, "Hz", "EQ", true);
    AppendLogTaperParameter(list, MakeParameterDescriptor("highCut", "High Cut", 8000, 1000, 20000, "Hz", "EQ", true));
    EffectParameterDescriptor slot;
    // A named variable rather than a temporary, so that its state can be checked after the move.
    EffectParameterDescriptor source = MakeParameterDescriptor("crossover", "Crossover", 600, 100, 4000, "Hz", "", true);
    WithLogTaper(slot, std::move(source));
    list.push_back(slot);

    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].taper, 0);
    EXPECT_EQ(list[0].step, 0.0);
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].taper, 1) << list[i].key;
    EXPECT_EQ(source.key, "") << "the moved-from descriptor is left empty";
    EXPECT_EQ(ParameterToCatalogJson(list[1]), nlohmann::json::parse(R"({"key":"lowCut","name":"Low Cut","min":20.0,
        "max":1000.0,"default":80.0,"unit":"Hz","group":"EQ","advanced":true,"taper":"log"})"));
    // A linear taper is expressed by leaving the key out, so readers of the catalog must treat a
    // missing taper as linear.
    EXPECT_FALSE(ParameterToCatalogJson(list[0]).contains("taper"));
}

struct FindCase {
    const char* name;
    const char* id;
    std::size_t row;
};

std::ostream& operator<<(std::ostream& os, const FindCase& c) { return os << c.name; }

class FindRow : public ::testing::TestWithParam<FindCase> {};

// Ids are compared whole and with case. A match in the alias list leads to a second search among
// the keys, so wet gives row 0 through mix, while broken leads to nowhere and gives
// kNoParameterRow.
TEST_P(FindRow, KeysFirstThenAliases) {
    const FindCase& c = GetParam();
    std::size_t row = 0;
    {
        // Only the lookup is inside the guard; the assertion below may allocate when it builds its
        // message.
        test::AllocationGuard guard;
        row = FindParameterRow(kRows, kAliases, c.id);
    }
    EXPECT_EQ(row, c.row);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, FindRow,
    ::testing::Values(FindCase{"Key", "time", 3}, FindCase{"FirstKey", "mix", 0}, FindCase{"Alias", "wet", 0},
                      FindCase{"SecondAlias", "oldSteps", 2}, FindCase{"AliasToMissingKey", "broken", kNoParameterRow},
                      FindCase{"CaseMatters", "Mix", kNoParameterRow}, FindCase{"Prefix", "mi", kNoParameterRow},
                      FindCase{"Empty", "", kNoParameterRow}),
    [](const auto& info) { return std::string(info.param.name); });

struct CleanCase {
    const char* name;
    std::size_t row;
    double value;
    bool accepted;
    double clean;
};

std::ostream& operator<<(std::ostream& os, const CleanCase& c) { return os << c.name; }

class CleanValue : public ::testing::TestWithParam<CleanCase> {};

// Unlike EffectParameterDescriptor::Clamp, which turns NaN into the minimum and infinities into
// the range ends, this function refuses both and reports it through its return value.
TEST_P(CleanValue, RejectsNonFiniteClampsAndSnapsToTheStep) {
    const CleanCase& c = GetParam();
    // A marker outside the range of each row, so an unwanted write to the output would be noticed.
    double clean = -12345.0;
    EXPECT_EQ(CleanParameterValue(kRows[c.row], c.value, clean), c.accepted);
    if (c.accepted) EXPECT_DOUBLE_EQ(clean, c.clean);
    else EXPECT_EQ(clean, -12345.0) << "a rejected value writes nothing";
}

// For the steps row, 2.5 is 1.5 steps above 1, rounds to 2 and gives 3; 2.49 is 1.49 steps up and
// gives 2. In rejected cases the last number is only a filler.
INSTANTIATE_TEST_SUITE_P(
    Values, CleanValue,
    ::testing::Values(CleanCase{"Inside", 0, 0.25, true, 0.25}, CleanCase{"Below", 0, -3, true, 0},
                      CleanCase{"Above", 3, 1e9, true, 2000}, CleanCase{"NaN", 0, kNaN, false, 0},
                      CleanCase{"PlusInf", 3, kInf, false, 0}, CleanCase{"MinusInf", 3, -kInf, false, 0},
                      // Steps count from min (1), halves away from zero.
                      CleanCase{"StepHalfUp", 2, 2.5, true, 3}, CleanCase{"StepBelowHalf", 2, 2.49, true, 2},
                      CleanCase{"StepAbove", 2, 7, true, 4}, CleanCase{"StepBelowMin", 2, 0, true, 1},
                      CleanCase{"EnumHalf", 1, 0.5, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParameterRangeOf, ReportsTheRowsRangeAndStep) {
    const ParameterRange r = ParameterRangeOf(kRows[2]);
    EXPECT_EQ(r.min, 1.0);
    EXPECT_EQ(r.max, 4.0);
    EXPECT_EQ(r.step, 1.0);
    // 5 ms lies below the time row's minimum of 10, so it is raised to 10.
    EXPECT_EQ(ClampToDescriptor(kRows[3], 5.0), 10.0);
}

TEST(TableParameterValues, StartsAtTheDefaultsAndReportsOnlyRealChanges) {
    // Values are stored by row index, so values[i] belongs to kRows[i] and starts at its default.
    TableParameterValues values(kRows, kAliases);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], kRows[i].defaultValue) << i;
    // From here to the end of the test the guard stays active; building the value store and
    // reading the defaults come before it.
    test::AllocationGuard guard;
    // Set returns the index of the changed row. Row 0 is a real change, so callers must compare
    // with kNoParameterRow instead of testing for zero.
    EXPECT_EQ(values.Set("wet", 0.75), 0u);
    EXPECT_EQ(values.Get("mix"), 0.75);
    EXPECT_EQ(values.Set("mix", 0.75), kNoParameterRow) << "unchanged";
    EXPECT_EQ(values.Set("mix", kNaN), kNoParameterRow);
    EXPECT_EQ(values.Get("mix"), 0.75);
    // 3.6 is 2.6 steps above the minimum of 1, rounds to 3 and is stored as 4, which the old id
    // then reads back.
    EXPECT_EQ(values.Set("steps", 3.6), 2u);
    EXPECT_EQ(values.Get("oldSteps"), 4.0);
    EXPECT_EQ(values.Set("unknown", 1.0), kNoParameterRow);
    // An unknown id reads as 0, which looks the same as a parameter whose value is 0.
    EXPECT_EQ(values.Get("unknown"), 0.0);
}

TEST(SharedParameterDefinitions, StereoLinkAndSyncLabels) {
    const EffectParameterDescriptor link = MakeStereoLinkParameter();
    // The empty unit is written but the empty group is left out, and the comparison is exact, so
    // either change in the JSON would fail.
    EXPECT_EQ(ParameterToCatalogJson(link), nlohmann::json::parse(R"({"key":"stereoLink","name":"Stereo Link",
        "min":0.0,"max":1.0,"default":1.0,"unit":"","advanced":true,"step":1.0,"labels":["Independent","Linked"]})"));
    EXPECT_EQ(link.taper, 0);
    EXPECT_TRUE(link.group.empty());
    EXPECT_EQ(SyncModeLabels(), (std::vector<std::string>{"Free", "Tempo"}));
    // Position is the stored parameter value: index 4 means 1/4. Inserting a label in the middle
    // would change the meaning of saved numbers.
    EXPECT_EQ(TempoSyncLabels("syncDivision"),
              (std::vector<std::string>{"1/1", "1/2", "1/2D", "1/2T", "1/4", "1/4D", "1/4T", "1/8", "1/8D", "1/8T",
                                        "1/16", "1/16D", "1/16T", "1/32", "1/32T"}));
    EXPECT_TRUE(TempoSyncLabels("rate").empty());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
