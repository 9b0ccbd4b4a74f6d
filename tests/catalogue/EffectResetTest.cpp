/*
 * Checks that a flag grants one first-block snap per clear, and that zeroing a buffer and snapping
 * a smoothed value keep the buffer's length and land on the exact target.
 */
#include "effects/catalogue/EffectReset.h"

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(EffectReset, PrimedFlagAsksForOneSnapAfterEachClear) {
    PrimedFlag primed;
    EXPECT_FALSE(primed.IsPrimed()) << "a new effect has not run yet";
    EXPECT_TRUE(primed.TakeFirstBlock());
    EXPECT_FALSE(primed.TakeFirstBlock());
    EXPECT_TRUE(primed.IsPrimed());
    primed.Clear();
    EXPECT_TRUE(primed.TakeFirstBlock());
    EXPECT_FALSE(primed.TakeFirstBlock());
}

TEST(EffectReset, ClearKeepsTheSizeAndSnapCopiesTheTarget) {
    std::vector<float> line = {1.0f, -2.0f, 3.0f};
    double smoothed = 0.2;
    {
        // The guard covers only these two calls; the expected vector built below allocates, so it
        // stays outside this scope.
        test::AllocationGuard guard;
        ClearSignal(std::span<float>(line));
        Snap(smoothed, 0.75);
    }
    EXPECT_EQ(line, (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(smoothed, 0.75);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
