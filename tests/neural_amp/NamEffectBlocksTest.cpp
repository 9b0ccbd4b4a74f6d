// The oversampling fit both amp nodes use when a factor given before Prepare is more than
// their models can take.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "effects/neural/amp/NamEffectBlocks.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(NamEffectBlocks, FitOversamplingSettingStepsDownToTheLargestFactorTheCheckTakes) {
    struct Case {
        const char* name;
        int setting;
        int largestFactor; // the check refuses any factor above; 0 refuses every one above 1x
        int fitted;
        const char* notice;
    } const cases[] = {
        {"ThirtyTwoToSixteen", 5, 16, 4, "Oversampling preparation failed: 64 MiB at 32x; the amp plays at 16x"},
        {"SkipsTwoSteps", 5, 4, 2, "Oversampling preparation failed: 64 MiB at 32x; the amp plays at 4x"},
        {"FitsAsGiven", 3, 16, 3, ""},
        {"NothingAboveOneTimes", 2, 0, 0,
         "Oversampling preparation failed: 64 MiB at 4x; the amp plays without oversampling"},
        {"NoOversamplingAsked", 0, 0, 0, ""},
    };
    for (const Case& cs : cases) {
        int checks = 0;
        std::string notice = "left from before";
        const int fitted = FitOversamplingSetting(cs.setting, [&](int factor) {
            ++checks;
            if (factor > cs.largestFactor) throw std::runtime_error("64 MiB at " + std::to_string(factor) + "x");
        }, notice);
        EXPECT_EQ(fitted, cs.fitted) << cs.name;
        EXPECT_EQ(notice, cs.notice) << cs.name;
        EXPECT_EQ(checks, cs.setting - (cs.fitted > 0 ? cs.fitted - 1 : 0)) << cs.name << ": checked down to the fit";
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
