/*
 * Two value tables pin down how the editor window gets its size: one derives a first size from the
 * display's user area, the other forces a given size into the limits. Both call static functions
 * with the plugin's own limits, so no window is opened.
 */
#include "plugin/editor/PluginEditor.h"
#include "plugin/editor/QuillvaneEditorBase.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {
namespace TONEWELL_UNITY_ID {

using quillvane::editor::EditorSize;
using quillvane::editor::QuillvaneEditorBase;

// The tables spell out results of these limits as literals (minimum 640 x 400, maximum 8192 x
// 8192, default 1600 x 1100), so changing a limit means updating the rows.
constexpr auto kLimits = tonewell::PluginEditor::kSizeLimits;

struct DisplayCase {
    const char* name;
    int userWidth;
    int userHeight;
    EditorSize expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DefaultSizeForDisplay : public ::testing::TestWithParam<DisplayCase> {};

// Width and height are handled separately: 700 x 450 gives 560 x 360 at 80 percent, then rises to
// 640 x 400. An empty area yields the default, not the minimum.
TEST_P(DefaultSizeForDisplay, CapsAtEightyPercentThenClampsIntoLimits) {
    const DisplayCase& c = GetParam();
    EXPECT_EQ(QuillvaneEditorBase::DefaultSizeForUserArea(kLimits, c.userWidth, c.userHeight), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EditorBase, DefaultSizeForDisplay,
    ::testing::Values(DisplayCase{"FullHd", 1920, 1040, {1536, 832}},
                      DisplayCase{"Small", 1280, 680, {1024, 544}},
                      DisplayCase{"TinyRaisedToMinimum", 700, 450, {640, 400}},
                      DisplayCase{"LargeKeepsDefault", 3840, 2100, {1600, 1100}},
                      // 0.8 x 1001 = 800.8 rounds to 801
                      DisplayCase{"RoundsToNearest", 1001, 1001, {801, 801}},
                      DisplayCase{"NoDisplayKeepsDefault", 0, 0, {1600, 1100}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClampCase {
    const char* name;
    EditorSize in;
    EditorSize expected;
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.name; }

class RememberedSizeClamp : public ::testing::TestWithParam<ClampCase> {};

// The limits are inclusive, and no display size is passed in, so 3000 x 2000 stays although it
// exceeds the default.
TEST_P(RememberedSizeClamp, RaisesToMinimumAndCutsToMaximum) {
    EXPECT_EQ(QuillvaneEditorBase::ClampToLimits(kLimits, GetParam().in), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(EditorBase, RememberedSizeClamp,
                         ::testing::Values(ClampCase{"LargerThanDisplayKept", {3000, 2000}, {3000, 2000}},
                                           ClampCase{"BelowMinimum", {500, 300}, {640, 400}},
                                           ClampCase{"AboveMaximum", {9000, 8193}, {8192, 8192}},
                                           ClampCase{"ExactLimits", {640, 8192}, {640, 8192}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
