#include "engine/workers/SplitBackoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Serial blocks that follow each judgment, for a run of judgments (true = saved nothing).
std::vector<int> HoldsAfter(const std::vector<bool>& judgments) {
    SplitBackoff backoff;
    std::vector<int> holds;
    for (bool poor : judgments) {
        backoff.Judge(poor);
        int serial = 0;
        for (backoff.Tick(); backoff.Holding(); backoff.Tick()) ++serial;
        holds.push_back(serial);
    }
    return holds;
}

struct BackoffCase {
    const char* name;
    std::vector<bool> judgments;
    std::vector<int> serialBlocks;
};

class SplitBackoffTable : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(SplitBackoffTable, HoldGrowsWithPoorSplitsInARowAndResetsAfterOneThatPaid) {
    EXPECT_EQ(HoldsAfter(GetParam().judgments), GetParam().serialBlocks);
}

// The hold counts the blocks after the judged one: Tick runs at the start of each.
INSTANTIATE_TEST_SUITE_P(
    Runs, SplitBackoffTable,
    ::testing::Values(BackoffCase{"OnePoor", {true}, {3}},
                      BackoffCase{"PaidNeverHolds", {false, false}, {0, 0}},
                      BackoffCase{"DoublesToTheCeiling", {true, true, true, true, true, true, true}, {3, 7, 15, 31, 63, 63, 63}},
                      BackoffCase{"PaidResets", {true, true, true, false, true}, {3, 7, 15, 0, 3}}),
    [](const ::testing::TestParamInfo<BackoffCase>& info) { return std::string(info.param.name); });

TEST(SplitBackoff, ResetDropsTheHoldAndTheGrowth) {
    SplitBackoff backoff;
    backoff.Judge(true);
    backoff.Judge(true);
    backoff.Reset();
    EXPECT_FALSE(backoff.Holding());
    backoff.Judge(true);
    EXPECT_EQ(backoff.BlocksLeft(), SplitBackoff::kShortestBlocks);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
