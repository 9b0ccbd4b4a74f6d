// Workers that learn the caller's block rhythm: awake when a paced caller's batch opens,
// no help lost for irregular callers, prompt stop while they sleep on a timed wait.

#include "engine/workers/RealtimeWorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "tests/support/AllocationGuard.h"
#include "tests/workers/WorkerTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::JobLog;
using test::Watchdog;
using namespace std::chrono_literals;

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntil(std::int64_t ns) {
    const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// The next callback time after `next`, as a sound card's clock gives it: a caller that woke
// late skips the periods it missed instead of opening them back to back (a burst of short
// intervals that a loaded machine made, not the rhythm under test).
std::int64_t NextTick(std::int64_t next, std::int64_t periodNs) {
    next += periodNs;
    const std::int64_t now = MonotonicNs();
    while (next <= now)
        next += periodNs;
    return next;
}

// Opens `jobs`-job batches every `periodNs` until the pool trusts the rhythm and
// `extraBlocks` more have passed, or `maxBlocks` in all (on a loaded machine a late wake-up
// of this thread restarts the learning). Returns the batches opened.
int PaceUntilLearned(RealtimeWorkerPool& pool, JobLog& log, int jobs, std::int64_t periodNs, int extraBlocks,
                     int maxBlocks) {
    std::int64_t next = MonotonicNs() + periodNs;
    int block = 0;
    for (; block < maxBlocks && (block < BatchRhythm::kLeadsToTrust + extraBlocks || pool.Rhythm().NextLeadNs() == 0);
         ++block) {
        SleepUntil(next);
        next = NextTick(next, periodNs);
        pool.ReleaseWorkers(&JobLog::Job, &log, jobs);
    }
    return block;
}

// Paced like a host's callbacks, at 2 ms: far longer than the watch after a batch, so
// without the learned rhythm every opening finds the workers asleep and posts.
TEST(RhythmWake, PacedCallerFindsItsWorkersAwakeOnceThePeriodIsLearned) {
    Watchdog dog(120s, "paced batches");
    RealtimeWorkerPool pool;
    pool.Configure(2, false);
    constexpr std::int64_t kPeriod = 2'000'000;
    constexpr int kLearn = 40, kMeasured = 200;
    JobLog log(3);
    log.SetSpin(4000); // long enough that the caller cannot take every job first
    std::int64_t next = MonotonicNs() + kPeriod;
    std::uint64_t awakeBefore = 0, timedBefore = 0;
    std::vector<std::int64_t> opened(kLearn + kMeasured);
    {
        test::AllocationGuard guard(test::AllocationGuard::Scope::AllThreads);
        for (int block = 0; block < kLearn + kMeasured; ++block) {
            if (block == kLearn) {
                awakeBefore = pool.AwakeOpenings();
                timedBefore = pool.TimedWakeups();
            }
            SleepUntil(next);
            next = NextTick(next, kPeriod);
            opened[block] = MonotonicNs();
            pool.ReleaseWorkers(&JobLog::Job, &log, 3);
        }
    }
    EXPECT_EQ(log.Runs(0), kLearn + kMeasured);
    EXPECT_EQ(log.Runs(2), kLearn + kMeasured);
    // What follows needs a caller that kept its pace at the end (every interval within the
    // quarter of a period the rhythm counts as steady): a machine whose timers woke this
    // thread late (a loaded host wakes it hundreds of microseconds to milliseconds late) gave
    // the pool no steady rhythm to learn, which is not the pool's fault.
    constexpr int kSteadyTail = 40;
    int offPace = 0;
    for (int block = kLearn + kMeasured - kSteadyTail; block < kLearn + kMeasured; ++block)
        if (std::abs(opened[block] - opened[block - 1] - kPeriod) > kPeriod / 4)
            ++offPace;
    if (offPace > 0)
        GTEST_SKIP() << offPace << " of the last " << kSteadyTail
                     << " intervals were more than 25 % off the 2 ms pace: this machine could not keep it";
    EXPECT_NEAR(static_cast<double>(pool.Rhythm().PeriodNs()), static_cast<double>(kPeriod), 0.05 * kPeriod);
    const auto awake = pool.AwakeOpenings() - awakeBefore;
    EXPECT_GT(pool.TimedWakeups() - timedBefore, 0u) << "no worker woke by its own clock";
    // Without the rhythm none would (2 ms is far past the watch). How many do depends on
    // the machine's load (a late wake-up misses its opening), so only some are asked for.
    EXPECT_GT(awake, 0u) << "no opening found both workers awake";
}

// Blocks in which the caller holds its split back (serial for a while after splits that
// saved nothing) still count in the rhythm: the first batch after the hold is predicted,
// so its workers can be awake for it.
TEST(RhythmWake, HeldBatchesKeepTheLearnedRhythm) {
    Watchdog dog(120s, "held batches");
    RealtimeWorkerPool pool;
    pool.Configure(2, false);
    constexpr std::int64_t kPeriod = 5'000'000;
    constexpr int kHeld = 8;
    JobLog log(3);
    PaceUntilLearned(pool, log, 3, kPeriod, 2, 80);
    ASSERT_NE(pool.Rhythm().NextLeadNs(), 0) << "the rhythm was never learned";
    std::int64_t next = MonotonicNs() + kPeriod;
    std::vector<std::int64_t> ticks;
    for (int block = 0; block <= kHeld; ++block) {
        SleepUntil(next);
        next = NextTick(next, kPeriod);
        ticks.push_back(MonotonicNs());
        if (block < kHeld)
            pool.HeldBatch();
        else
            pool.ReleaseWorkers(&JobLog::Job, &log, 3);
    }
    for (std::size_t i = 1; i < ticks.size(); ++i)
        if (std::abs(ticks[i] - ticks[i - 1] - kPeriod) > kPeriod / 4)
            GTEST_SKIP() << "this machine could not keep the 5 ms pace";
    EXPECT_NE(pool.Rhythm().NextLeadNs(), 0) << "the hold cost the rhythm its prediction";
    EXPECT_NEAR(static_cast<double>(pool.Rhythm().PeriodNs()), static_cast<double>(kPeriod), 0.1 * kPeriod);
}

// After a rhythm was learned the caller turns irregular (an offline render, host stalls,
// a block early): every job still runs exactly once, and an early batch never waits for
// a worker's predicted wake-up.
TEST(RhythmWake, IrregularCallerAfterARhythmStillGetsEveryJobDoneWithoutWaiting) {
    Watchdog dog(120s, "irregular batches");
    RealtimeWorkerPool pool;
    pool.Configure(3, false);
    // Long enough that "did not wait for the predicted wake-up" stays far from what a
    // loaded machine's scheduling delays can add.
    constexpr std::int64_t kPeriod = 12'000'000;
    JobLog log(8);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gapUs(0, 6000);
    double longestEarlyUs = 0.0;
    int batches = 0, earlyBatches = 0;
    for (int round = 0; round < 3; ++round) {
        batches += PaceUntilLearned(pool, log, 8, kPeriod, 4, 60);
        const std::int64_t expected = pool.Rhythm().NextLeadNs();
        if (expected != 0) {
            // A third of the period in: the workers sleep on their timed waits.
            SleepUntil(expected - 2 * kPeriod / 3);
            const auto start = std::chrono::steady_clock::now();
            pool.ReleaseWorkers(&JobLog::Job, &log, 8);
            longestEarlyUs = std::max(
                longestEarlyUs, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            ++batches;
            ++earlyBatches;
        }
        for (int i = 0; i < 20; ++i) {
            if (const int gap = gapUs(random); gap > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap));
            pool.ReleaseWorkers(&JobLog::Job, &log, 8);
            ++batches;
        }
    }
    EXPECT_GT(earlyBatches, 0) << "the rhythm was never learned";
    for (int j = 0; j < 8; ++j) EXPECT_EQ(log.Runs(j), batches) << "job " << j;
    EXPECT_EQ(log.OutOfRange(), 0);
    // The caller runs what no worker took: an early batch of trivial jobs ends long
    // before the predicted opening it came ahead of.
    EXPECT_LT(longestEarlyUs, kPeriod / 1000.0 / 3.0);
}

// A long rhythm puts the workers on timed waits far in the future; stopping must wake
// them at once instead of waiting for their clock.
TEST(RhythmWake, StopWhileWorkersSleepOnATimedWaitEndsPromptly) {
    Watchdog dog(60s, "stop during timed wait");
    RealtimeWorkerPool pool;
    pool.Configure(2, false);
    constexpr std::int64_t kPeriod = 90'000'000;
    JobLog log(3);
    PaceUntilLearned(pool, log, 3, kPeriod, 3, 40);
    ASSERT_NE(pool.Rhythm().NextLeadNs(), 0) << "the rhythm was not learned";
    std::this_thread::sleep_for(5ms); // the workers are on their timed waits now
    const auto start = std::chrono::steady_clock::now();
    pool.Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(pool.WorkerCount(), 0);
    // The timed waits end about 80 ms from here; half of that leaves room for a loaded
    // machine's scheduling.
    EXPECT_LT(took, 45ms) << "stop waited for the workers' clock";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
