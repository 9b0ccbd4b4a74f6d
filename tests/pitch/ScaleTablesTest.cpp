/*
 * Pins the scale and key tables and the two lookups over them, semitone to scale degree and note
 * number to the nearest note of a key and scale. Named case tables cover ties, negative input and
 * scale indices outside the table, which must read as the major scale.
 */
#include "effects/fx/pitch/ScaleTables.h"

#include <string>

#include <gtest/gtest.h>

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

struct DegreeCase {
    const char* name;
    int scale, semitone, degree;
};
class NearestDegree : public ::testing::TestWithParam<DegreeCase> {};
TEST_P(NearestDegree, PicksTheClosestDegreeWithoutWrapAndTheLowerOnATie) {
    EXPECT_EQ(NearestScaleDegree(GetParam().scale, GetParam().semitone), GetParam().degree);
}
// Major holds 5 and 7, so semitone 6 is one away from both and takes the lower, degree 3. Minor's
// 11 is as near the next root as it is to 10, and must stay on degree 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, NearestDegree,
    ::testing::Values(DegreeCase{"MajorSeventh", 0, 11, 6}, DegreeCase{"MajorOctaveIsRoot", 0, 12, 0},
                      DegreeCase{"MajorRoot", 0, 0, 0}, DegreeCase{"MinorLeadingTone", 1, 11, 6},
                      DegreeCase{"MajorTritoneTiesDown", 0, 6, 3}, DegreeCase{"NegativeWrapsToEleven", 0, -1, 6},
                      DegreeCase{"LydianTritone", 6, 6, 3}, DegreeCase{"PhrygianDominantThird", 9, 4, 2},
                      DegreeCase{"OutOfRangeScaleReadsMajor", 12, 5, 3}, DegreeCase{"NegativeScaleReadsMajor", -1, 9, 5}),
    [](const auto& info) { return std::string(info.param.name); });

struct SnapCase {
    const char* name;
    double note;
    int key, scale, snapped;
};
class Snap : public ::testing::TestWithParam<SnapCase> {};
TEST_P(Snap, MovesToTheNearestNoteOfTheKeyAndScale) {
    EXPECT_EQ(SnapToScale(GetParam().note, GetParam().key, GetParam().scale), GetParam().snapped);
}
// In C major 61.0 is equally far from 60 and 62 and goes down, while 61.5 is nearer 62. Below zero
// the octaves carry on: −0.6 lies 0.4 from −1, a B, and 0.6 from 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Snap,
    ::testing::Values(SnapCase{"HalfAboveCSharpGoesToD", 61.5, 0, 0, 62}, SnapCase{"CSharpTiesToC", 61.0, 0, 0, 60},
                      SnapCase{"CSharpMajorKeepsCSharp", 61.0, 1, 0, 61}, SnapCase{"ScaleTwelveIsMajor", 61.0, 0, 12, 60},
                      SnapCase{"AFlatInCMinorStays", 68.2, 0, 1, 68}, SnapCase{"ANaturalInCMinorGoesToAFlat", 69.0, 0, 1, 68},
                      SnapCase{"NegativeNotes", -0.6, 0, 0, -1}, SnapCase{"GSharpInAMajor", 67.7, 9, 0, 68},
                      SnapCase{"FSharpInGMajor", 65.9, 7, 0, 66}, SnapCase{"BluesyEInCMinorGoesToEFlat", 64.0, 0, 1, 63}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleDegreeTable, EveryScaleStartsOnTheRootAndRises) {
    ASSERT_EQ(ScaleDegreeTable.size(), 10u);
    for (const ScaleDegrees& row : ScaleDegreeTable) {
        EXPECT_EQ(row[0], 0);
        for (std::size_t j = 1; j < row.size(); ++j) EXPECT_GT(row[j], row[j - 1]);
        EXPECT_LT(row[6], 12);
    }
    EXPECT_STREQ(kScaleLabels[9], "Phrygian Dominant");
    EXPECT_STREQ(kKeyLabels[6], "F#/Gb");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
