/*
 * Drives RealtimeWorkerPool through batches handed to ReleaseWorkers and then checks, mostly on
 * the calling thread, what a JobLog or Rendezvous recorded about each job. Those records are read
 * as soon as ReleaseWorkers returns, so the tests lean on its promise to return only after the
 * last job has finished. A JobLog accumulates across batches and is cleared wherever a single
 * batch is judged, while a Rendezvous needs all its participants inside jobs at the same time and
 * so shows that the workers really woke. Further tests stop, resize, nest and pin pools while
 * batches run, and check that batches leave the heap alone.
 */
#include "engine/workers/RealtimeWorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "tests/support/AllocationGuard.h"
#include "tests/workers/WorkerTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::CurrentTid;
using test::JobLog;
using test::Rendezvous;
using test::Watchdog;
using namespace std::chrono_literals;

// ---- Every job exactly once, over worker counts and batch sizes ----

struct BatchCase {
    const char* name;
    // May be negative; the test then expects a worker count of 0.
    int workers;
    // May be zero or negative, in which case no job may run at all.
    int jobs;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BatchCase; without it a failing case is printed as raw bytes.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchCoverage : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchCoverage, EveryJobRunsExactlyOnceAndCallerReturnsAfterAll) {
    const BatchCase c = GetParam();
    // Declared before the pool and therefore destroyed after it, so the time limit also covers the
    // pool's destruction.
    Watchdog dog(60s, c.name);
    RealtimeWorkerPool pool;
    pool.Configure(c.workers, false);
    ASSERT_EQ(pool.WorkerCount(), std::max(c.workers, 0));

    // Eight slots more than the batch needs: the loops below run up to Capacity(), so a job run
    // past the end shows as a run where 0 is expected. With -3 jobs the log has 1 + 8 = 9 slots,
    // and all must stay untouched.
    JobLog log(std::max(c.jobs, 1) + 8);
    log.SetSpin(2000); // long enough that workers finish after the caller's own share
    // Job 1 far slower than the rest: the jobs after it finish first, and must still be
    // joined after it.
    log.SetSlowJob(1, 40000);
    const int caller = CurrentTid();
    for (int round = 0; round < 20; ++round) {
        // Counts add up across batches; without this, job 0 would show two runs in the second
        // round.
        log.Clear();
        // Every other round with a join callback.
        const bool joined = round % 2 == 1;
        pool.ReleaseWorkers(&JobLog::Job, &log, c.jobs, joined ? &JobLog::Join : nullptr);
        ASSERT_EQ(log.OutOfRange(), 0);
        ASSERT_EQ(log.JoinedEarly(), 0) << "a job was joined before it or an earlier one finished";
        for (int i = 0; i < log.Capacity(); ++i) {
            const int expected = joined && i < c.jobs ? 1 : 0;
            ASSERT_EQ(log.Joins(i), expected) << "join " << i << " round " << round;
            // The order and thread of a join mean something only for a slot that was joined. The
            // i-th join must be job i, so three jobs are joined as 0, 1, 2 even though job 1 ends
            // last.
            if (expected == 1) {
                ASSERT_EQ(log.JoinOrder(i), i) << "joined out of index order";
                ASSERT_EQ(log.JoinTid(i), caller) << "joined off the caller";
            }
        }
        for (int i = 0; i < log.Capacity(); ++i) {
            const int expected = i < c.jobs ? 1 : 0;
            ASSERT_EQ(log.Runs(i), expected) << "job " << i << " round " << round;
            ASSERT_EQ(log.Done(i), expected == 1) << "returned before job " << i << " finished";
        }
        // The tail starts only once every shared job was claimed: apart from at most
        // one claimed-but-not-started job per worker, all 255 have started before it.
        if (c.jobs > RealtimeWorkerPool::kMaxSharedJobs) {
            // With 300 jobs and 7 workers, job 255 must be at least number 248 in starting order;
            // with no workers the bound is the full 255. It is only a lower bound, because a
            // worker may have claimed a job without having recorded its start yet.
            ASSERT_GE(log.Order(RealtimeWorkerPool::kMaxSharedJobs),
                      RealtimeWorkerPool::kMaxSharedJobs - std::max(c.workers, 0));
        }
        // Jobs from 255 on never go to workers and keep their order.
        for (int i = RealtimeWorkerPool::kMaxSharedJobs; i < c.jobs; ++i) {
            ASSERT_EQ(log.Tid(i), caller) << "tail job " << i;
            // The first tail job is left out: its predecessor, job 254, is a shared one that a
            // worker may have claimed but not started, so their order is not fixed.
            if (i > RealtimeWorkerPool::kMaxSharedJobs) {
                ASSERT_GT(log.Order(i), log.Order(i - 1));
            }
        }
        // Without workers, or with one job, everything is the caller's, in index order.
        if (c.workers <= 0 || c.jobs == 1) {
            // Also covers a pool of seven workers given a single job, which must not leave the
            // caller.
            for (int i = 0; i < c.jobs; ++i) {
                ASSERT_EQ(log.Tid(i), caller);
                ASSERT_EQ(log.Order(i), i);
            }
        }
    }
}

// The sizes sit on both sides of the sharing limit: 254 and 255 jobs are all shared, 256 leaves
// one tail job, 300 leaves 45 and 1000 leaves 745. The case name becomes part of the test name, so
// it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    PoolSizes, BatchCoverage,
    ::testing::Values(BatchCase{"NoWorkersNegative", 0, -3}, BatchCase{"NoWorkersZero", 0, 0},
                      BatchCase{"NoWorkersOne", 0, 1}, BatchCase{"NoWorkersMany", 0, 40},
                      BatchCase{"NoWorkers300", 0, 300}, BatchCase{"NegativeWorkers", -2, 17},
                      BatchCase{"OneWorkerZero", 1, 0}, BatchCase{"OneWorkerOne", 1, 1},
                      BatchCase{"OneWorkerTwo", 1, 2}, BatchCase{"OneWorker255", 1, 255},
                      BatchCase{"TwoWorkersThree", 2, 3}, BatchCase{"ThreeWorkers7", 3, 7},
                      BatchCase{"FourWorkers64", 4, 64}, BatchCase{"FiveWorkers254", 5, 254},
                      BatchCase{"SixWorkers256", 6, 256}, BatchCase{"SevenWorkersOne", 7, 1},
                      BatchCase{"SevenWorkersTwo", 7, 2}, BatchCase{"SevenWorkers8", 7, 8},
                      BatchCase{"SevenWorkers255", 7, 255}, BatchCase{"SevenWorkers300", 7, 300},
                      BatchCase{"ThreeWorkers1000", 3, 1000}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// ---- Thousands of batches in a row: no lost wake-up, no hang ----

class ManyBatches : public ::testing::TestWithParam<int> {};

// Nothing here waits for the workers between batches, so a batch can open while some are still on
// their way out of the previous one, which is where a wake-up could get lost.
TEST_P(ManyBatches, ThousandsOfBatchesCompleteWithoutLostWakeups) {
    const int workers = GetParam();
    Watchdog dog(120s, "many batches");
    RealtimeWorkerPool pool;
    pool.Configure(workers, false);
    JobLog log(40);
    for (int batch = 0; batch < 3000; ++batch) {
        const int n = 2 + batch % 37; // sizes 2..38 against 1..7 workers
        log.Clear();
        pool.ReleaseWorkers(&JobLog::Job, &log, n);
        // Scans all 40 slots, so even the largest batch of 38 jobs leaves two that must stay at
        // zero.
        for (int i = 0; i < log.Capacity(); ++i) {
            ASSERT_EQ(log.Runs(i), i < n ? 1 : 0) << "batch " << batch << " job " << i;
        }
    }
    // The count is read only after stopping; while workers are still running, posts from the last
    // batch could be waiting to be consumed.
    pool.Stop();
    EXPECT_EQ(pool.PendingWakeups(), 0);
}

INSTANTIATE_TEST_SUITE_P(PoolOneToSeven, ManyBatches, ::testing::Range(1, 8));

// ---- Wake-ups ----

bool WaitForNoPendingWakeups(const RealtimeWorkerPool& pool) {
    // Uses the steady clock so that a change of the system time cannot shorten or stretch the
    // limit. The count is tested before the deadline, so a pool with nothing pending returns true
    // without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.PendingWakeups() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Both counts must be zero: with no worker awake but a post still pending, a sleeper would wake
// just after this returned.
bool WaitForAllAsleep(const RealtimeWorkerPool& pool) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.AwakeWorkers() != 0 || pool.PendingWakeups() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Workers sleep between batches and run only when posted: batch after batch, back to back
// (a preset split followed at once by another), every worker a batch can use is woken by
// a post of its own, and none is left awake once a batch is done. A worker that kept
// watching for the next batch would take it without a post.
struct SleepCase {
    const char* name;
    int workers;
    int jobs; // every job meets the others: each worker runs one
};
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }
class WorkersSleep : public ::testing::TestWithParam<SleepCase> {};

TEST_P(WorkersSleep, EveryBatchWakesItsWorkersByAPostAndLeavesThemAsleep) {
    const SleepCase c = GetParam();
    Watchdog dog(60s, c.name);
    RealtimeWorkerPool pool;
    pool.Configure(c.workers, false);
    // Each case has one job more than workers, so the meeting completes only when the caller and
    // every worker hold one job each.
    Rendezvous meet(c.jobs);
    constexpr int kBatches = 40;
    // The counter runs on over the pool's life, so only the difference is judged and posts made
    // before the first batch do not count.
    const std::uint64_t postsBefore = pool.WakeupPosts();
    for (int batch = 0; batch < kBatches; ++batch)
        ASSERT_TRUE(meet.Run(pool)) << "a sleeping worker missed batch " << batch;
    // The caller takes one job itself, hence jobs - 1 posts per batch: three workers and four jobs
    // give 40 * 3 = 120. A smaller difference means that a worker joined in without a post.
    EXPECT_EQ(pool.WakeupPosts() - postsBefore, static_cast<std::uint64_t>(kBatches * (c.jobs - 1)))
        << "a batch found a worker awake: it watched instead of sleeping";
    // Polled, not checked at once, because a worker may still be on its way to sleep when the last
    // batch has already returned.
    EXPECT_TRUE(WaitForAllAsleep(pool)) << "a worker stayed awake after its batch";
    // Asleep, they still take the next batch.
    ASSERT_TRUE(meet.Run(pool));
}

INSTANTIATE_TEST_SUITE_P(Pools, WorkersSleep,
                         ::testing::Values(SleepCase{"OneWorkerTwoJobs", 1, 2}, SleepCase{"TwoWorkersThreeJobs", 2, 3},
                                           SleepCase{"ThreeWorkersFourJobs", 3, 4}),
                         [](const ::testing::TestParamInfo<SleepCase>& info) { return std::string(info.param.name); });

// Batches far apart find the workers asleep: the post must still reach them (no wake-up
// lost between a batch's end and the sleep).
TEST(RealtimeWorkerPool, WorkersAsleepBetweenBatchesStillTakeTheNextBatch) {
    Watchdog dog(60s, "batches after a sleep");
    RealtimeWorkerPool pool;
    pool.Configure(2, false);
    Rendezvous meet(3);
    for (int batch = 0; batch < 20; ++batch) {
        // Makes every batch start from a fully sleeping pool; without it a quick next batch could
        // meet a worker that had not gone to sleep yet.
        ASSERT_TRUE(WaitForAllAsleep(pool));
        ASSERT_TRUE(meet.Run(pool)) << "a sleeping worker missed batch " << batch;
        // The three comparisons together show that the three jobs ran on three different threads,
        // so both workers took part.
        EXPECT_NE(meet.TidOf(0), meet.TidOf(1));
        EXPECT_NE(meet.TidOf(1), meet.TidOf(2));
        EXPECT_NE(meet.TidOf(0), meet.TidOf(2));
    }
}

TEST(RealtimeWorkerPool, SingleJobRunsOnCallerWithoutWakingWorkers) {
    Watchdog dog(30s, "single job");
    RealtimeWorkerPool pool;
    pool.Configure(3, false);
    // Drains posts left over from starting the workers, so a nonzero count in the loop can only
    // come from a one-job batch.
    ASSERT_TRUE(WaitForNoPendingWakeups(pool));
    JobLog log(4);
    for (int round = 0; round < 100; ++round) {
        log.Clear();
        pool.ReleaseWorkers(&JobLog::Job, &log, 1);
        ASSERT_EQ(log.Runs(0), 1);
        ASSERT_EQ(log.Tid(0), CurrentTid());
        ASSERT_EQ(pool.PendingWakeups(), 0) << "a one-job batch posted the semaphore";
    }
}

struct WakeCase {
    const char* name;
    int workers;
    int jobs;
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class WakeupBound : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeupBound, NeverPostsForMoreWorkersThanTheBatchCanUse) {
    const WakeCase c = GetParam();
    Watchdog dog(60s, c.name);
    RealtimeWorkerPool pool;
    pool.Configure(c.workers, false);
    // The caller does one job itself and tail jobs never reach workers. Seven workers with two
    // jobs give min(7, 1) = 1; four workers with 300 jobs give min(4, 254) = 4.
    const int bound = std::min(c.workers, std::min(c.jobs, RealtimeWorkerPool::kMaxSharedJobs) - 1);
    JobLog log(c.jobs);
    int highest = 0;
    // Batches follow each other without a wait, so posts that no worker has consumed yet carry
    // over; the bound therefore also fails if they pile up from batch to batch.
    for (int batch = 0; batch < 2000; ++batch) {
        log.Clear();
        pool.ReleaseWorkers(&JobLog::Job, &log, c.jobs);
        // Workers may consume posts between this reading and the one below, so the highest value
        // is kept and checked again after the loop.
        highest = std::max(highest, pool.PendingWakeups());
        ASSERT_LE(pool.PendingWakeups(), bound) << "batch " << batch;
    }
    EXPECT_LE(highest, bound);
    EXPECT_TRUE(WaitForNoPendingWakeups(pool)) << "posts left that no worker consumed";
}

INSTANTIATE_TEST_SUITE_P(
    PoolWakeBatches, WakeupBound,
    ::testing::Values(WakeCase{"SevenWorkersTwoJobs", 7, 2}, WakeCase{"SevenWorkersThreeJobs", 7, 3},
                      WakeCase{"TwoWorkersNineJobs", 2, 9}, WakeCase{"FourWorkers300Jobs", 4, 300}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// Job 1's processor, for the test below: job 0 spins long enough that job 1 runs beside
// it when its worker is anywhere else.
struct ProcessorLog {
    JobLog log{2};
    // Atomic because the worker writes it and the caller reads it. It is not reset between
    // batches: job 1 runs in every batch and overwrites it.
    std::atomic<int> processor{-1};
    static void Job(void* context, int index) {
        auto* self = static_cast<ProcessorLog*>(context);
        // Stored before the logged job starts to spin, so it tells where job 1 began, not where it
        // may have been moved later.
        if (index == 1) self->processor.store(sched_getcpu());
        // JobLog::Job expects its own log as context, so the member is passed on and not the
        // pointer received here.
        JobLog::Job(&self->log, index);
    }
};

// A worker woken on the caller's processor would preempt the caller and run its job
// there block after block, in series with the caller's. Here the only worker is put on
// the pinned caller's processor, with a second one allowed: it moves over and runs job 1
// beside the caller.
TEST(RealtimeWorkerPool, WorkerOnTheCallersProcessorMovesOffIt) {
    Watchdog dog(60s, "worker on the caller's processor");
    const std::vector<int> usable = test::UsableProcessors(2);
    if (usable.size() < 2) GTEST_SKIP() << "one usable processor";
    // A thread of its own carries the pinning, so the affinity of the main test thread stays as it
    // was for later tests. A failed ASSERT returns only from this lambda, so the join below is
    // still reached.
    std::thread caller([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(usable[0], &one);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
        RealtimeWorkerPool pool;
        pool.Configure(1, false);
        Rendezvous meet(2);
        ASSERT_TRUE(meet.Run(pool)) << "the worker never woke";
        // The thread that ran job 1 is taken as the worker; sched_setaffinity needs this kernel
        // thread id to move it from outside.
        const pid_t worker = meet.TidOf(1);
        cpu_set_t pair = one;
        CPU_SET(usable[1], &pair);
        ProcessorLog jobs;
        jobs.log.SetSpin(2000);
        // Every round puts the worker back on the caller's processor. Only batches whose job 1
        // the worker ran judge its move: while the second processor is busy the caller takes
        // job 1 itself, which says nothing of where the worker goes. The kernel's own balancing
        // does not lift the share: with the move taken out, a real-time worker here runs job 1
        // on the caller's processor in every batch it takes.
        int judged = 0;
        int beside = 0;
        // Rounds take a few milliseconds; where the share is not judged, a few.
        const int rounds = test::kSchedulingShareMeasurable ? 400 : 24;
        const int enough = 2000;
        // The limit is tested only between rounds of 500 batches, so judged can end as high as
        // 1999 + 500 = 2499.
        for (int round = 0; round < rounds && judged < enough; ++round) {
            // Onto the caller's processor (a set of one moves it there), then free again.
            ASSERT_EQ(sched_setaffinity(worker, sizeof(one), &one), 0);
            ASSERT_EQ(sched_setaffinity(worker, sizeof(pair), &pair), 0);
            for (int batch = 0; batch < 500; ++batch) {
                jobs.log.Clear();
                pool.ReleaseWorkers(&ProcessorLog::Job, &jobs, 2);
                ASSERT_EQ(jobs.log.Runs(1), 1);
                if (jobs.log.Tid(1) != worker) continue;
                ++judged;
                beside += jobs.processor.load() != usable[0] ? 1 : 0;
            }
        }
        // Where the share cannot be measured, the rounds still check that job 1 runs exactly once
        // per batch, but pass no verdict on its processor.
        if (test::kSchedulingShareMeasurable) {
            ASSERT_GE(judged, enough) << "the worker ran job 1 in only " << judged << " batches";
            // With 2000 judged batches at least 1500 must have run off the caller's processor; the
            // rest is room for batches in which the worker did not get away.
            EXPECT_GE(beside, judged * 3 / 4) << "the worker ran job 1 on the caller's processor in "
                                              << judged - beside << " of " << judged << " batches";
        }
    });
    caller.join();
}

// ---- Serial-only flag ----

TEST(SerialOnlyScope, BatchOnFlaggedThreadRunsOnCallerInIndexOrder) {
    Watchdog dog(30s, "serial scope");
    RealtimeWorkerPool pool;
    pool.Configure(7, false);
    JobLog log(300);
    {
        // The flag belongs to the calling thread, not to the pool: the seven workers stay
        // configured, yet none may take a job while this object lives.
        RealtimeWorkerPool::SerialOnlyScope serial;
        for (int n : {2, 50, 255, 300}) {
            log.Clear();
            pool.ReleaseWorkers(&JobLog::Job, &log, n);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(log.Runs(i), 1);
                ASSERT_EQ(log.Tid(i), CurrentTid()) << "job " << i << " left the flagged thread";
                ASSERT_EQ(log.Order(i), i);
            }
        }
    }
    // Once the scope ends, workers take part again.
    Rendezvous meet(8);
    // Eight participants need the caller and all seven workers, so this succeeds only if the end
    // of the scope made the thread share its jobs again.
    EXPECT_TRUE(meet.Run(pool));
}

TEST(SerialOnlyScope, RestoresPreviousValueOnNestingAndException) {
    // The checks for a cleared flag further down say something only if the thread starts with it
    // clear.
    ASSERT_FALSE(RealtimeWorkerPool::threadRunsJobsInline);
    {
        RealtimeWorkerPool::SerialOnlyScope outer;
        EXPECT_TRUE(RealtimeWorkerPool::threadRunsJobsInline);
        {
            RealtimeWorkerPool::SerialOnlyScope inner;
            EXPECT_TRUE(RealtimeWorkerPool::threadRunsJobsInline);
        }
        // The inner destructor has to put back the value it found, here true; simply writing false
        // would fail at this point.
        EXPECT_TRUE(RealtimeWorkerPool::threadRunsJobsInline) << "inner scope cleared the outer's flag";
    }
    EXPECT_FALSE(RealtimeWorkerPool::threadRunsJobsInline);

    try {
        RealtimeWorkerPool::SerialOnlyScope serial;
        // Leaves the block through stack unwinding, so the flag can only be restored by the
        // destructor of the scope object.
        throw std::runtime_error("leave by exception");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(RealtimeWorkerPool::threadRunsJobsInline);
}

TEST(SerialOnlyScope, FlagIsClearOnEveryNewThread) {
    RealtimeWorkerPool::SerialOnlyScope serial;
    // Starts with the value that fails the test, so a thread that never wrote its result would be
    // noticed.
    bool seenOnNewThread = true;
    std::thread t([&] { seenOnNewThread = RealtimeWorkerPool::threadRunsJobsInline; });
    // The join orders the thread's write before the read below, which is why a plain bool is
    // enough.
    t.join();
    EXPECT_FALSE(seenOnNewThread);
    EXPECT_TRUE(RealtimeWorkerPool::threadRunsJobsInline);
}

// ---- Lifecycle ----

bool ThreadGone(int tid) {
    // Linux lists each live thread of the process in this directory. An entry can linger for a
    // moment after the thread was joined, hence the polling with a limit instead of a single look.
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A set merges equal ids, so a size below the number of workers reveals that one thread ran more
// than one job.
std::set<int> WorkerTids(const Rendezvous& meet, int caller) {
    std::set<int> tids;
    for (int i = 0; i < meet.Participants(); ++i) {
        if (meet.TidOf(i) != caller) {
            tids.insert(meet.TidOf(i));
        }
    }
    return tids;
}

TEST(RealtimeWorkerPool, ReconfigureJoinsOldWorkersBeforeStartingNewOnes) {
    Watchdog dog(60s, "reconfigure");
    RealtimeWorkerPool pool;
    pool.Configure(2, false);
    Rendezvous first(3);
    ASSERT_TRUE(first.Run(pool));
    const std::set<int> oldWorkers = WorkerTids(first, CurrentTid());
    ASSERT_EQ(oldWorkers.size(), 2u);

    pool.Configure(3, false);
    EXPECT_EQ(pool.WorkerCount(), 3);
    for (int tid : oldWorkers) {
        EXPECT_TRUE(ThreadGone(tid)) << "old worker " << tid << " still alive";
    }
    Rendezvous second(4);
    ASSERT_TRUE(second.Run(pool)) << "new workers did not all wake";
    const std::set<int> newWorkers = WorkerTids(second, CurrentTid());
    EXPECT_EQ(newWorkers.size(), 3u);
    for (int tid : newWorkers) {
        // An id found in both sets would mean that an old worker was carried over into the new
        // pool.
        EXPECT_EQ(oldWorkers.count(tid), 0u);
    }
}

TEST(RealtimeWorkerPool, ConfigureWithZeroOrLessStopsAndStopWithoutWorkersIsHarmless) {
    Watchdog dog(30s, "stop");
    RealtimeWorkerPool pool;
    pool.Stop(); // no workers, no semaphore yet
    EXPECT_EQ(pool.WorkerCount(), 0);
    for (int stopCount : {0, -1}) {
        pool.Configure(2, false);
        Rendezvous meet(3);
        ASSERT_TRUE(meet.Run(pool));
        const std::set<int> workers = WorkerTids(meet, CurrentTid());
        pool.Configure(stopCount, false);
        EXPECT_EQ(pool.WorkerCount(), 0);
        for (int tid : workers) {
            EXPECT_TRUE(ThreadGone(tid));
        }
        // A second stop, now after workers have existed and already ended; it must change nothing.
        pool.Stop();
        JobLog log(10);
        log.Clear();
        // A pool without workers still has to finish its batch, entirely on the caller and in
        // index order.
        pool.ReleaseWorkers(&JobLog::Job, &log, 10);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(log.Tid(i), CurrentTid());
            EXPECT_EQ(log.Order(i), i);
        }
    }
}

TEST(RealtimeWorkerPool, StopDuringBatchStillFinishesEveryJob) {
    Watchdog dog(60s, "stop during batch");
    for (int round = 0; round < 20; ++round) {
        RealtimeWorkerPool pool;
        pool.Configure(4, false);
        JobLog log(300);
        log.SetSpin(20000);
        log.Clear();
        // Raised by the jobs themselves, so Stop is never called before the batch has begun. With
        // 300 spinning jobs it is then likely to land in the middle of the batch.
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            pool.Stop();
        });
        // A lambda can become a plain function pointer only without captures, so its state travels
        // through the context pointer. Keeping that state on the stack works because
        // ReleaseWorkers returns after the last job that uses it.
        struct Ctx {
            JobLog* log;
            std::atomic<bool>* go;
        } ctx{&log, &go};
        pool.ReleaseWorkers(
            [](void* c, int i) {
                auto* x = static_cast<Ctx*>(c);
                x->go->store(true);
                JobLog::Job(x->log, i);
            },
            &ctx, 300);
        // Stop must have returned before the worker count below can be expected to be 0.
        stopper.join();
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(log.Runs(i), 1) << "round " << round << " job " << i;
        }
        EXPECT_EQ(pool.WorkerCount(), 0);
    }
}

class ReconfigureWhileRunning : public ::testing::TestWithParam<bool> {};

// The mixer's multi-core switch: Configure and Stop on the message thread while the
// audio thread keeps opening batches.
TEST_P(ReconfigureWhileRunning, BatchesStayCompleteWhileWorkersComeAndGo) {
    // Goes to every Configure call as its second argument, so the whole run is done once with it
    // set and once without.
    const bool pin = GetParam();
    Watchdog dog(120s, "reconfigure while running");
    RealtimeWorkerPool pool;
    pool.Configure(3, pin);
    std::atomic<bool> done{false};
    std::atomic<int> badBatches{0};
    std::thread audio([&] {
        JobLog log(40);
        for (int batch = 0; batch < 3000; ++batch) {
            const int n = 2 + batch % 30;
            log.Clear();
            pool.ReleaseWorkers(&JobLog::Job, &log, n);
            // Counts a batch at most once, however many of its jobs went wrong; slots past n must
            // show no run.
            for (int i = 0; i < log.Capacity(); ++i) {
                if (log.Runs(i) != (i < n ? 1 : 0)) {
                    badBatches.fetch_add(1);
                    break;
                }
            }
        }
        done.store(true);
    });
    std::thread control([&] {
        // The calls go 1 worker, 2 workers, Stop, 4, 5, Stop, 7, 1 and so on, so the pool grows,
        // shrinks and restarts from nothing.
        for (int i = 0; !done.load(); ++i) {
            if (i % 3 == 2) {
                pool.Stop();
            } else {
                pool.Configure(1 + i % 7, pin);
            }
            std::this_thread::sleep_for(300us);
        }
    });
    // The audio thread goes first because its last act sets done, which is what ends the control
    // loop.
    audio.join();
    control.join();
    EXPECT_EQ(badBatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(PoolPinning, ReconfigureWhileRunning, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Pinned" : "Unpinned");
                         });

TEST(RealtimeWorkerPool, JobMayRunBatchesOnAnotherPool) {
    Watchdog dog(60s, "nested pools");
    constexpr int kOuter = 4;
    constexpr int kInner = 10;
    RealtimeWorkerPool outer;
    outer.Configure(3, false);
    // Created at full size and never resized, so the pools stay at their addresses while jobs use
    // them.
    std::vector<RealtimeWorkerPool> inner(kOuter);
    for (auto& p : inner) {
        p.Configure(2, false);
    }
    std::vector<std::unique_ptr<JobLog>> logs;
    for (int i = 0; i < kOuter; ++i) {
        logs.push_back(std::make_unique<JobLog>(kInner));
    }
    struct Ctx {
        std::vector<RealtimeWorkerPool>* inner;
        std::vector<std::unique_ptr<JobLog>>* logs;
    } ctx{&inner, &logs};
    for (int round = 0; round < 200; ++round) {
        for (auto& l : logs) {
            l->Clear();
        }
        outer.ReleaseWorkers(
            [](void* c, int i) {
                // Outer job i touches only inner pool i and log i, so no inner pool is asked to
                // run two batches at once.
                auto* x = static_cast<Ctx*>(c);
                (*x->inner)[static_cast<std::size_t>(i)].ReleaseWorkers(&JobLog::Job,
                                                                         (*x->logs)[static_cast<std::size_t>(i)].get(), kInner);
            },
            &ctx, kOuter);
        for (int p = 0; p < kOuter; ++p) {
            for (int j = 0; j < kInner; ++j) {
                ASSERT_EQ(logs[static_cast<std::size_t>(p)]->Runs(j), 1) << "pool " << p << " job " << j;
            }
        }
    }
}

TEST(RealtimeWorkerPool, WorkersKnowTheirPool) {
    Watchdog dog(30s, "worker identity");
    RealtimeWorkerPool pool;
    RealtimeWorkerPool other;
    pool.Configure(2, false);
    EXPECT_FALSE(pool.IsWorkerThread());
    struct Ctx {
        RealtimeWorkerPool* pool;
        RealtimeWorkerPool* other;
        // Three participants force the caller and both workers to take one job each; without the
        // meeting the caller could run all three and leave workerHits at 0.
        Rendezvous meet{3};
        std::atomic<int> workerHits{0};
        std::atomic<int> wrong{0};
    } ctx{&pool, &other};
    pool.ReleaseWorkers(
        [](void* c, int i) {
            auto* x = static_cast<Ctx*>(c);
            Rendezvous::Job(&x->meet, i);
            // Evaluated after the meeting, when the job's thread id has been recorded; a zero id
            // is not counted as a hit.
            const bool onWorker = x->meet.TidOf(i) != 0 && x->pool->IsWorkerThread();
            if (onWorker) {
                x->workerHits.fetch_add(1);
            }
            // Being a worker counts per pool: a thread of one pool must not pass for a worker of
            // the other.
            if (x->other->IsWorkerThread()) {
                x->wrong.fetch_add(1);
            }
        },
        &ctx, 3);
    EXPECT_EQ(ctx.workerHits.load(), 2) << "two of three jobs ran on the pool's workers";
    EXPECT_EQ(ctx.wrong.load(), 0);
}

// ---- Real-time rule ----

class BatchAllocation : public ::testing::TestWithParam<int> {};

TEST_P(BatchAllocation, BatchesNeverTouchTheHeapOnCallerOrWorkers) {
    const int workers = GetParam();
    Watchdog dog(120s, "allocation");
    RealtimeWorkerPool pool;
    pool.Configure(workers, false);
    // Brings every worker through a job before the guard starts, so allocations made on first use
    // stay outside the measured part.
    Rendezvous warmUp(workers + 1);
    ASSERT_TRUE(warmUp.Run(pool)) << "not every worker woke for the warm-up";
    JobLog log(300);
    const int sizes[] = {1, 2, 3, 8, 64, 255, 300};
    {
        test::AllocationGuard guard(test::AllocationGuard::Scope::AllThreads);
        // The log is deliberately not cleared, so the counts cover the whole loop: job 0 is in all
        // 700 batches, job 299 only in the 300-job size, which comes up 700 / 7 = 100 times.
        for (int batch = 0; batch < 700; ++batch) {
            pool.ReleaseWorkers(&JobLog::Job, &log, sizes[batch % 7]);
        }
        ASSERT_TRUE(warmUp.Run(pool)); // every worker again, inside the guard
    }
    EXPECT_EQ(log.OutOfRange(), 0);
    EXPECT_EQ(log.Runs(0), 700);
    EXPECT_EQ(log.Runs(299), 100);
}

// The end of Range is exclusive, so this runs with 1 to 7 workers.
INSTANTIATE_TEST_SUITE_P(PoolOneToSeven, BatchAllocation, ::testing::Range(1, 8));

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
