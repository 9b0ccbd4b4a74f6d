/*
 * Pins down how static parameter rows become descriptor records and how a value is fitted to a
 * row. One table is expanded by CollectParameterDescriptors and compared field by field,
 * default-built records are checked for their starting values, and the clamp cases go through
 * EffectParameterDescriptor::Clamp. The last test runs SnapParameterValue and Clamp on the same
 * inputs, so the two must agree.
 */
#include "engine/EffectTypeDescriptor.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

const char* const kShapes[] = {"Sine", "Square", "Saw"};
const std::int32_t kVisibleFor[] = {1, 2};

// Columns run key, name, default, min, max, unit, group, advanced, step, labels and their count,
// taper, then the visibility key with its values and their count. The counts are needed because
// the arrays arrive as bare pointers.
const ParameterTableEntry kTable[] = {
    {"shape", "Shape", 1, 0, 2, "enum", "Wave", false, 1, kShapes, 3, 0, nullptr, nullptr, 0},
    {"freq", "Freq", 800, 20, 20000, "Hz", "", true, 0, nullptr, 0, 1, "shape", kVisibleFor, 2},
    // Null visibility key with a count set: no rule at all.
    {"depth", "Depth", 0.5, 0, 1, "amount", "", false, 0, nullptr, 0, 0, nullptr, kVisibleFor, 2},
};

TEST(CollectParameterDescriptors, CopiesEveryFieldInTableOrder) {
    const std::vector<EffectParameterDescriptor> out = CollectParameterDescriptors(kTable);
    ASSERT_EQ(out.size(), 3u);

    EXPECT_EQ(out[0].key, "shape");
    EXPECT_EQ(out[0].name, "Shape");
    EXPECT_EQ(out[0].defaultValue, 1.0);
    EXPECT_EQ(out[0].min, 0.0);
    EXPECT_EQ(out[0].max, 2.0);
    EXPECT_EQ(out[0].unit, "enum");
    EXPECT_EQ(out[0].group, "Wave");
    EXPECT_EQ(out[0].step, 1.0);
    EXPECT_EQ(out[0].labels, (std::vector<std::string>{"Sine", "Square", "Saw"}));
    EXPECT_TRUE(out[0].visibleWhenKey.empty());

    EXPECT_EQ(out[1].key, "freq");
    EXPECT_TRUE(out[1].advanced);
    EXPECT_EQ(out[1].taper, 1);
    EXPECT_EQ(out[1].visibleWhenKey, "shape");
    EXPECT_EQ(out[1].visibleWhenValues, (std::vector<std::int32_t>{1, 2}));

    EXPECT_TRUE(out[2].visibleWhenKey.empty());
    EXPECT_TRUE(out[2].visibleWhenValues.empty());

    for (const auto& p : out) {
        EXPECT_TRUE(p.aliases.empty());
        EXPECT_TRUE(p.labelInfo.empty());
        EXPECT_TRUE(p.control.empty());
    }
}

// Code that fills only some fields relies on these starting values: a range of 0 to 1, no step,
// linear taper, and a preset that counts as factory but not as default.
TEST(EffectParameterDescriptor, NewRecordHasUnitRangeAndNothingElse) {
    const EffectParameterDescriptor p;
    EXPECT_EQ(p.defaultValue, 0.0);
    EXPECT_EQ(p.min, 0.0);
    EXPECT_EQ(p.max, 1.0);
    EXPECT_EQ(p.step, 0.0);
    EXPECT_EQ(p.taper, 0);
    EXPECT_FALSE(p.advanced);
    EXPECT_TRUE(p.key.empty() && p.labels.empty() && p.aliases.empty());
    const EffectTypeDescriptor d;
    EXPECT_FALSE(d.requiresResource);
    EXPECT_FALSE(d.receivesTempo);
    const FactoryPreset preset;
    EXPECT_TRUE(preset.isFactory);
    EXPECT_FALSE(preset.isDefault);
}

struct ClampCase {
    const char* name;
    double min, max, step, value, expected;
};

// GoogleTest prints the parameter of a failing case; with this operator it shows the case name
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ClampCase& c) { return os << c.name; }

class ParameterClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ParameterClamp, ClampsThenSnapsHalvesAwayFromZero) {
    const ClampCase& c = GetParam();
    // The braces zero the fields that are not set below, so the label and visibility pointers are
    // null.
    ParameterTableEntry e{};
    e.min = c.min;
    e.max = c.max;
    e.step = c.step;
    EXPECT_DOUBLE_EQ(EffectParameterDescriptor::Clamp(e, c.value), c.expected);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// QuarterSteps: 1.3 is 1.2 steps of 0.25 above 1, which rounds to 1 step and gives 1.25. A step of
// 0 means no grid, so 3.3 comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterClamp,
    ::testing::Values(ClampCase{"Inside", 0, 10, 0, 3.3, 3.3}, ClampCase{"Below", 0, 10, 0, -1, 0},
                      ClampCase{"Above", 0, 10, 0, 11, 10}, ClampCase{"NaNGivesMin", -5, 10, 0, kNaN, -5},
                      ClampCase{"PlusInfGivesMax", 0, 10, 0, kInf, 10},
                      ClampCase{"MinusInfGivesMin", 0, 10, 0, -kInf, 0},
                      ClampCase{"SnapDown", 0, 10, 1, 2.4, 2}, ClampCase{"SnapHalfUp", 0, 10, 1, 2.5, 3},
                      ClampCase{"SnapFromOffsetMin", -12, 12, 1, -3.5, -3},
                      ClampCase{"QuarterSteps", 1, 2, 0.25, 1.3, 1.25}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// A grid that starts at a non-integer minimum and a maximum off a coarser grid.
TEST(SnapParameterValue, TableEntryGridStartsAtTheMinimumAndStaysInRange) {
    ParameterTableEntry entry;
    entry.min = 0.5;
    entry.max = 10.5;
    entry.step = 1.0;
    struct Case { double in, out; };
    // 3.2 is 2.7 steps above 0.5, rounds to 3 and gives 3.5; 4.0 is 3.5 steps up, rounds to 4 and
    // gives 4.5. NaN falls to the minimum.
    for (const Case c : {Case{3.2, 3.5}, Case{20.0, 10.5}, Case{std::nan(""), 0.5}, Case{-1.0, 0.5}, Case{4.0, 4.5}}) {
        EXPECT_EQ(SnapParameterValue(entry, c.in), c.out) << c.in;
        EXPECT_EQ(EffectParameterDescriptor::Clamp(entry, c.in), c.out) << c.in;
    }
    // 10.5 is 2.5 steps above the minimum; rounding to 3 would give 12.5, past the maximum, so the
    // expected result is the last grid point inside the range.
    entry.step = 4.0; // grid 0.5, 4.5, 8.5: 10.5 is off it, so the top snaps back inside
    EXPECT_EQ(SnapParameterValue(entry, 10.5), 8.5);
    entry.step = 0.0;
    EXPECT_EQ(SnapParameterValue(entry, 7.25), 7.25);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
