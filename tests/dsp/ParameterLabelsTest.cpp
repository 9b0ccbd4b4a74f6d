/*
 * Checks the label lists that providers return for a parameter key, and the function that clamps
 * and snaps a parameter value. Providers are called through one helper and compared by size, by
 * first and last entry or by full order, and a key without a list must give an empty result. The
 * snapping cases are a table of range, step and input, where a step of zero means a continuous
 * parameter.
 */
#include "engine/dsp/ParameterLabels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// The vector starts empty on each call, so the result holds only what the provider wrote, and an
// unknown key shows up as an empty list.
std::vector<std::string> Labels(ParameterLabelProvider provider, const std::string& key) {
    std::vector<std::string> out;
    provider(out, key);
    return out;
}

struct LabelCase {
    const char* name;
    ParameterLabelProvider provider;
    std::string key;
    std::size_t count;
    std::string first, last;
};

TEST(ParameterLabels, ProvidersGiveTheirListsAndFallBackToCommonLabels) {
    const LabelCase cases[] = {
        {"common sync mode", CommonParameterLabels, "syncMode", 2, "Free", "Tempo"},
        {"common division", CommonParameterLabels, "syncDivision", 15, "1/1", "1/32T"},
        {"analog stages", AnalogDelayParameterLabels, "stages", 4, "1024 (MN3007)", "4096 (MN3005)"},
        {"analog falls back", AnalogDelayParameterLabels, "syncDivision", 15, "1/1", "1/32T"},
        {"tape heads", TapeDelayParameterLabels, "headMode", 7, "Head 3", "Heads 1+2+3"},
        {"tape falls back", TapeDelayParameterLabels, "syncMode", 2, "Free", "Tempo"},
    };
    for (const auto& c : cases) {
        const auto labels = Labels(c.provider, c.key);
        // A wrong size has to end the test here, because front() and back() on an empty vector are
        // undefined.
        ASSERT_EQ(labels.size(), c.count) << c.name;
        EXPECT_EQ(labels.front(), c.first) << c.name;
        EXPECT_EQ(labels.back(), c.last) << c.name;
    }
}

TEST(ParameterLabels, DivisionOrderAndOtherKeys) {
    const std::vector<std::string> divisions = {"1/1",  "1/2",  "1/2D",  "1/2T",  "1/4", "1/4D", "1/4T", "1/8",
                                                "1/8D", "1/8T", "1/16", "1/16D", "1/16T", "1/32", "1/32T"};
    EXPECT_EQ(Labels(CommonParameterLabels, "syncDivision"), divisions);
    EXPECT_EQ(Labels(TapeDelayParameterLabels, "headMode"),
              (std::vector<std::string>{"Head 3", "Head 2", "Head 1", "Heads 1+2", "Heads 2+3", "Heads 1+3",
                                        "Heads 1+2+3"}));
    for (auto provider : {CommonParameterLabels, AnalogDelayParameterLabels, TapeDelayParameterLabels}) {
        EXPECT_TRUE(Labels(provider, "time").empty());
        EXPECT_TRUE(Labels(provider, "").empty());
        EXPECT_TRUE(Labels(provider, "SyncMode").empty()) << "keys are case-sensitive";
    }
    EXPECT_TRUE(Labels(CommonParameterLabels, "stages").empty());
    EXPECT_TRUE(Labels(AnalogDelayParameterLabels, "headMode").empty());
}

TEST(SnapParameterValue, ClampsAndSnapsOntoTheGridStartingAtMinimum) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The stepped results follow min + round((value − min) / step) · step: 3.2 is 2.7 steps above
    // 0.5, which rounds to 3 and gives 3.5. Halves round on the offset from min, so −2.5 in −10..0
    // is 7.5 steps, becomes 8 and gives −2. With step 0.4, 0.95 is 2.375 steps and lands on 0.8.
    struct Case {
        const char* name;
        double min, max, step, value, expected;
    } cases[] = {
        {"grid starts at min", 0.5, 10.5, 1.0, 3.2, 3.5},
        {"above max", 0.5, 10.5, 1.0, 20.0, 10.5},
        {"nan to min", 0.5, 10.5, 1.0, nan, 0.5},
        {"below min", 0.5, 10.5, 1.0, -4.0, 0.5},
        {"half rounds away from zero", 0.0, 10.0, 1.0, 2.5, 3.0},
        {"half rounds away below zero offset", -10.0, 0.0, 1.0, -2.5, -2.0},
        {"continuous inside", 0.0, 1.0, 0.0, 0.123456, 0.123456},
        {"continuous clamps", -24.0, 24.0, 0.0, 30.0, 24.0},
        {"plus infinity", 0.0, 1.0, 0.0, inf, 1.0},
        {"minus infinity", 0.0, 1.0, 0.25, -inf, 0.0},
        {"quarter steps", 0.0, 1.0, 0.25, 0.6, 0.5},
        {"max off the grid stays in range", 0.0, 1.0, 0.4, 0.95, 0.8},
        {"enum index", 0.0, 6.0, 1.0, 4.49, 4.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(SnapParameterValue(c.min, c.max, c.step, c.value), c.expected) << c.name;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
