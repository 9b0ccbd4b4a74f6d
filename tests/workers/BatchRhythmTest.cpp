/*
 * Feeds made-up batch opening times to BatchRhythm and checks when it predicts the next block's
 * first batch, called the lead. Each case is a list of intervals that is turned into absolute
 * nanosecond times and passed to Opened in order; the prediction and the one-batch-per-block
 * answer are read at the end. No clock or thread is involved, so the results do not depend on the
 * machine's load. The last test checks that a single long gap leaves the learned period alone.
 */
#include "engine/workers/BatchRhythm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Nanoseconds in a microsecond; the times given to BatchRhythm are in nanoseconds.
constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kBlock64 = 1'333'333; // 64 samples at 48 kHz

// Opening times built from lead intervals; `followerUs` > 0 adds a second batch that
// far after each lead, as graph levels do within a block.
std::vector<std::int64_t> Openings(const std::vector<std::int64_t>& intervals, std::int64_t followerUs = 0) {
    std::vector<std::int64_t> times;
    // Starts at one second, so no opening time is 0, the value NextLeadNs uses for no prediction.
    std::int64_t t = 1'000'000'000;
    times.push_back(t);
    if (followerUs > 0) times.push_back(t + followerUs * kUs);
    for (std::int64_t interval : intervals) {
        // Only the lead intervals move t, so followers do not shift the rhythm. With one interval
        // of 1'333'333 and a follower at 30 the offsets from the start are 0, 30'000, 1'333'333
        // and 1'363'333. The first lead has no interval before it, so n intervals give n + 1
        // leads.
        t += interval;
        times.push_back(t);
        if (followerUs > 0) times.push_back(t + followerUs * kUs);
    }
    return times;
}

std::vector<std::int64_t> Repeat(std::int64_t interval, int count) {
    return std::vector<std::int64_t>(static_cast<std::size_t>(count), interval);
}

// The first list is taken by value, so appending leaves the caller's list as it was.
std::vector<std::int64_t> Join(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RhythmCase {
    const char* name;
    std::vector<std::int64_t> intervals;
    std::int64_t followerUs;
    // Expected distance from the last lead to the predicted one; 0: no prediction.
    std::int64_t expectedPeriod;
    bool oneBatchPerBlock;
};

void PrintTo(const RhythmCase& c, std::ostream* os) { *os << c.name; }

class RhythmPrediction : public ::testing::TestWithParam<RhythmCase> {};

TEST_P(RhythmPrediction, PredictsTheNextLeadOnlyForASteadyHostRhythm) {
    const RhythmCase& c = GetParam();
    BatchRhythm rhythm;
    const std::vector<std::int64_t> times = Openings(c.intervals, c.followerUs);
    for (std::int64_t t : times) rhythm.Opened(t);
    // With followers the last time belongs to a follower and the lead is the one before it.
    // Measuring from the follower would make the distance 30 µs too short.
    const std::int64_t lastLead = c.followerUs > 0 ? times[times.size() - 2] : times.back();
    if (c.expectedPeriod == 0) {
        EXPECT_EQ(rhythm.NextLeadNs(), 0);
    } else {
        // Without this check a missing prediction would be compared as a huge negative distance.
        ASSERT_NE(rhythm.NextLeadNs(), 0);
        // Within 2 % of the period: the average has settled on the true one.
        EXPECT_NEAR(static_cast<double>(rhythm.NextLeadNs() - lastLead), static_cast<double>(c.expectedPeriod),
                    0.02 * static_cast<double>(c.expectedPeriod));
    }
    EXPECT_EQ(rhythm.OneBatchPerBlock(), c.oneBatchPerBlock);
}

std::vector<std::int64_t> Jittered(std::int64_t period, int count, double spread) {
    std::vector<std::int64_t> v;
    for (int i = 0; i < count; ++i) {
        // Alternates long and short, so an even count keeps the mean at the period. A spread of
        // 0.03 on 1.333 ms gives about 1.373 and 1.293 ms; 0.4 gives about 1.867 and 0.8 ms.
        const double f = (i % 2 == 0 ? 1.0 : -1.0) * spread;
        v.push_back(static_cast<std::int64_t>(static_cast<double>(period) * (1.0 + f)));
    }
    return v;
}

// The two answers are separate. Twenty steady intervals are enough for a prediction but not for
// one batch per block, and followers 30 µs behind each lead rule out the second without harming
// the first. Periods of 150 µs and 200 ms lie outside the range that is predicted. The two cases
// that use the class's constants for their lengths follow a change of those limits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RhythmPrediction,
    ::testing::Values(
        RhythmCase{"steady_block_64", Repeat(kBlock64, 100), 0, kBlock64, true},
        RhythmCase{"steady_but_too_few_leads_yet", Repeat(kBlock64, BatchRhythm::kLeadsToTrust - 1), 0, 0, false},
        RhythmCase{"steady_short_run_predicts_but_keeps_watching", Repeat(kBlock64, 20), 0, kBlock64, false},
        RhythmCase{"levels_follow_each_lead", Repeat(kBlock64, 100), 30, kBlock64, false},
        RhythmCase{"small_host_jitter", Jittered(kBlock64, 100, 0.03), 0, kBlock64, true},
        RhythmCase{"irregular_offline_render", Jittered(kBlock64, 100, 0.4), 0, 0, false},
        RhythmCase{"period_shorter_than_worth_predicting", Repeat(150 * kUs, 100), 0, 0, false},
        RhythmCase{"period_too_long_for_a_host", Repeat(200'000 * kUs, 20), 0, 0, false},
        RhythmCase{"stall_as_last_interval", Join(Repeat(kBlock64, 100), {20 * kBlock64}), 0, 0, false},
        RhythmCase{"steady_again_after_a_stall",
                   Join(Join(Repeat(kBlock64, 100), {20 * kBlock64}), Repeat(kBlock64, BatchRhythm::kLeadsToTrust)), 0,
                   kBlock64, true},
        RhythmCase{"new_block_size_is_learned",
                   Join(Repeat(kBlock64, 100), Repeat(2 * kBlock64, BatchRhythm::kOutliersToRestart + 20)), 0,
                   2 * kBlock64, true}));

// One stall must not move the learned period: the first lead after it is predicted
// from the old period again once the rhythm is back.
TEST(BatchRhythm, AStallLeavesThePeriodUnchanged) {
    BatchRhythm rhythm;
    for (std::int64_t t : Openings(Repeat(kBlock64, 50))) rhythm.Opened(t);
    const std::int64_t before = rhythm.PeriodNs();
    // Builds the same list again to get the time of the last opening that was fed in.
    std::int64_t t = Openings(Repeat(kBlock64, 50)).back();
    // 30 blocks are about 40 ms, far from the learned 1.33 ms, so this interval counts as a stall
    // and must not enter the average.
    t += 30 * kBlock64;
    rhythm.Opened(t);
    EXPECT_EQ(rhythm.NextLeadNs(), 0) << "no prediction right after a stall";
    EXPECT_EQ(rhythm.PeriodNs(), before);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
