/*
 * Exercises the one worker pool that all users in the process share: how tokens count its users,
 * when the worker starts and stops, and when a batch may claim it. The tests reach straight into
 * the object returned by Instance() and read its user count, claim flag and inner pool. That
 * object outlives each test, so a token or a claim left behind would change the next test's
 * result, and the fixture checks for this on both sides. Batches go through TryReleaseWorkers, or
 * through a rendezvous on the inner pool where the worker has to take part.
 */
#include "engine/workers/SharedRealtimeWorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

#include "engine/workers/CpuSetTopology.h"
#include "platform/RealtimeThread.h"
#include "tests/support/AllocationGuard.h"
#include "tests/workers/WorkerTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::CurrentTid;
using test::JobLog;
using test::Watchdog;
using namespace std::chrono_literals;

// Reads the count under the mutex that guards it. Don't call this while holding userMutex:
// std::mutex is not recursive, so the thread would block on itself.
int UserCount() {
    SharedRealtimeWorkerPool& shared = RealtimeWorkerPool::Instance();
    std::lock_guard<std::mutex> lock(shared.userMutex);
    return shared.userCount;
}

class SharedPool : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so a leaked use is reported once
        // and not as a string of wrong counts.
        ASSERT_EQ(UserCount(), 0) << "an earlier test leaked a use of the shared pool";
        // Fixes the reported thread count so that the worker counts below don't depend on the
        // machine. It must be set before the first AddUser, which is when the worker starts.
        platform::OverrideHardwareThreadCount(4);
    }
    void TearDown() override {
        // Zero removes the override. Tokens are locals of the test body, so they are already
        // destroyed here and both counts must be back at zero.
        platform::OverrideHardwareThreadCount(0);
        EXPECT_EQ(UserCount(), 0);
        EXPECT_EQ(RealtimeWorkerPool::Instance().pool.WorkerCount(), 0);
    }
    RealtimeWorkerPool& Pool() { return RealtimeWorkerPool::Instance().pool; }
};

TEST_F(SharedPool, FirstUserStartsOneWorkerAndLastUserStopsIt) {
    Watchdog dog(30s, "shared users");
    EXPECT_EQ(Pool().WorkerCount(), 0);
    {
        RealtimeWorkerPool::UserToken first = RealtimeWorkerPool::AddUser();
        EXPECT_TRUE(first.HoldsUse());
        EXPECT_EQ(Pool().WorkerCount(), 1);
        {
            RealtimeWorkerPool::UserToken second = RealtimeWorkerPool::AddUser();
            EXPECT_EQ(UserCount(), 2);
            EXPECT_EQ(Pool().WorkerCount(), 1) << "a second user must not add workers";
        }
        // The inner token's destructor gave back its use, taking the count from 2 to 1.
        EXPECT_EQ(UserCount(), 1);
        EXPECT_EQ(Pool().WorkerCount(), 1) << "the worker stops only with the last user";
    }
    EXPECT_EQ(Pool().WorkerCount(), 0);

    RealtimeWorkerPool::UserToken again = RealtimeWorkerPool::AddUser();
    EXPECT_EQ(Pool().WorkerCount(), 1) << "a later user starts the worker again";
    // A worker count of 1 doesn't show that the restarted thread runs jobs; a rendezvous of two
    // needs it to take one beside this thread.
    test::Rendezvous meet(2);
    EXPECT_TRUE(meet.Run(Pool()));
}

TEST_F(SharedPool, OneHardwareThreadGivesNoWorkerAndEveryBatchStaysWithItsCaller) {
    platform::OverrideHardwareThreadCount(1);
    // The user is counted even though no worker starts, so the token still has a use to give back.
    RealtimeWorkerPool::UserToken token = RealtimeWorkerPool::AddUser();
    EXPECT_TRUE(token.HoldsUse());
    EXPECT_EQ(UserCount(), 1);
    EXPECT_EQ(Pool().WorkerCount(), 0);
    JobLog log(4);
    log.Clear();
    EXPECT_FALSE(RealtimeWorkerPool::Instance().TryReleaseWorkers(&JobLog::Job, &log, 4));
    EXPECT_EQ(log.Runs(0), 0) << "a refused claim must leave the work to the caller";
}

TEST_F(SharedPool, TokenMovesReleaseTheTargetsUseFirstAndSelfMoveChangesNothing) {
    RealtimeWorkerPool::UserToken a = RealtimeWorkerPool::AddUser();
    RealtimeWorkerPool::UserToken b = RealtimeWorkerPool::AddUser();
    ASSERT_EQ(UserCount(), 2);

    // Each token holds one use. The assignment gives up a's own and takes over b's, so 2 becomes
    // 1; overwriting a without releasing it would leave the count at 2.
    a = std::move(b);
    EXPECT_EQ(UserCount(), 1) << "the target's own use was not released";
    EXPECT_TRUE(a.HoldsUse());
    EXPECT_FALSE(b.HoldsUse());

    RealtimeWorkerPool::UserToken& alias = a;
    // Source and target are the same object. An operator that released its use before checking for
    // this would end with an empty token and a count of 0.
    a = std::move(alias);
    EXPECT_EQ(UserCount(), 1);
    EXPECT_TRUE(a.HoldsUse());

    RealtimeWorkerPool::UserToken c(std::move(a));
    EXPECT_EQ(UserCount(), 1);
    EXPECT_TRUE(c.HoldsUse());
    EXPECT_FALSE(a.HoldsUse());

    RealtimeWorkerPool::UserToken empty;
    // Assigning an empty token is another way to release: c gives up the last use, which also
    // stops the worker.
    c = std::move(empty);
    EXPECT_FALSE(c.HoldsUse());
    EXPECT_EQ(UserCount(), 0);
    EXPECT_EQ(Pool().WorkerCount(), 0);
}

TEST_F(SharedPool, ReleaseUserGivesBackOnceAndRemoveUserNeverGoesBelowZero) {
    RealtimeWorkerPool::UserToken token = RealtimeWorkerPool::AddUser();
    RealtimeWorkerPool::ReleaseUser(token);
    EXPECT_FALSE(token.HoldsUse());
    EXPECT_EQ(UserCount(), 0);
    // The first call emptied the token, so the second finds nothing to give back.
    RealtimeWorkerPool::ReleaseUser(token);
    EXPECT_EQ(UserCount(), 0);
    // RemoveUser takes no token, so only the count itself can stop it at zero. Had it fallen to
    // -1, the next AddUser would give 0 and not 1.
    RealtimeWorkerPool::RemoveUser();
    EXPECT_EQ(UserCount(), 0);
    RealtimeWorkerPool::UserToken next = RealtimeWorkerPool::AddUser();
    EXPECT_EQ(UserCount(), 1) << "a stray RemoveUser drove the count negative";
    EXPECT_EQ(Pool().WorkerCount(), 1);
}

// Names the single condition that a case breaks; None is the control in which the claim must
// succeed.
enum class Blocker { None, AlreadyClaimed, SerialOnly, NoWorker };

struct ClaimCase {
    const char* name;
    Blocker blocker;
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class SharedPoolClaim : public SharedPool, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(SharedPoolClaim, ClaimSucceedsOnlyWhenEveryConditionHolds) {
    Watchdog dog(30s, GetParam().name);
    const Blocker blocker = GetParam().blocker;
    // Stays empty in the NoWorker case, so no worker is ever started.
    RealtimeWorkerPool::UserToken token;
    if (blocker != Blocker::NoWorker) {
        token = RealtimeWorkerPool::AddUser();
    }
    SharedRealtimeWorkerPool& shared = RealtimeWorkerPool::Instance();
    // Both names must refer to the same flag, otherwise a claim made through one would not be seen
    // through the other.
    EXPECT_EQ(&RealtimeWorkerPool::effectJobsClaimed, &shared.claimed);
    if (blocker == Blocker::AlreadyClaimed) {
        shared.claimed.store(true);
    }
    JobLog log(6);
    log.Clear();
    bool ran = false;
    {
        // The optional lets the scope exist in one case only, and the block ends it right after
        // the claim attempt.
        std::optional<RealtimeWorkerPool::SerialOnlyScope> serial;
        if (blocker == Blocker::SerialOnly) {
            serial.emplace();
        }
        ran = shared.TryReleaseWorkers(&JobLog::Job, &log, 6);
    }
    if (blocker == Blocker::None) {
        EXPECT_TRUE(ran);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(log.Runs(i), 1);
        }
        EXPECT_FALSE(shared.claimed.load()) << "claim not given back";
    } else {
        EXPECT_FALSE(ran);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(log.Runs(i), 0);
        }
        // A refused call must leave the flag as it found it: true for AlreadyClaimed, false for
        // the other two.
        EXPECT_EQ(shared.claimed.load(), blocker == Blocker::AlreadyClaimed) << "another user's claim was touched";
    }
    // The flag belongs to the shared object, so the claim set by hand above has to be cleared for
    // later tests.
    shared.claimed.store(false);
}

INSTANTIATE_TEST_SUITE_P(
    SharedClaimConditions, SharedPoolClaim,
    ::testing::Values(ClaimCase{"AllConditionsHold", Blocker::None}, ClaimCase{"AlreadyClaimed", Blocker::AlreadyClaimed},
                      ClaimCase{"SerialOnlyThread", Blocker::SerialOnly}, ClaimCase{"NoWorker", Blocker::NoWorker}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

TEST_F(SharedPool, SharedWorkerIsPinnedOffTheCallersCore) {
    Watchdog dog(30s, "shared pinning");
    const CpuSetTopology& topology = CpuSetTopology::Instance();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int callerCpu = -1;
    for (const auto& [id, core] : topology.cpuSets) {
        if (CPU_ISSET(id, &allowed)) {
            callerCpu = static_cast<int>(id);
            break;
        }
    }
    if (topology.setSelectedCpuSets == nullptr || callerCpu < 0 || CPU_COUNT(&allowed) < 2) {
        GTEST_SKIP() << "this machine offers nothing to pin to";
    }
    RealtimeWorkerPool::UserToken token = RealtimeWorkerPool::AddUser();
    ASSERT_EQ(Pool().WorkerCount(), 1);
    // The narrowed affinity belongs to this thread and ends with it, so the test runner keeps its
    // own mask.
    std::thread audio([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(callerCpu, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        test::Rendezvous meet(2);
        ASSERT_TRUE(meet.Run(Pool()));
        ASSERT_TRUE(meet.Run(Pool()));
        const int self = CurrentTid();
        // Either thread may take either job, so the worker's job is found by comparing thread ids.
        const int workerJob = meet.TidOf(0) == self ? 1 : 0;
        ASSERT_NE(meet.TidOf(workerJob), self);
        const cpu_set_t& mask = meet.MaskOf(workerJob);
        const int callerCore = topology.CoreOf(callerCpu);
        for (const auto& [id, core] : topology.cpuSets) {
            // Every processor on the caller's core is checked, not just callerCpu, because
            // hardware threads of one core share its resources.
            if (core == callerCore) {
                EXPECT_FALSE(CPU_ISSET(id, &mask)) << "worker may still run on processor " << id;
            }
        }
        // An empty mask would pass the loop above without proving anything.
        EXPECT_GT(CPU_COUNT(&mask), 0);
    });
    audio.join();
}

TEST_F(SharedPool, BatchesTakeNoUserLock) {
    Watchdog dog(30s, "user lock held");
    RealtimeWorkerPool::UserToken token = RealtimeWorkerPool::AddUser();
    SharedRealtimeWorkerPool& shared = RealtimeWorkerPool::Instance();
    // Taken before the audio thread starts and kept until it has joined, so all 200 batches run
    // while the mutex is locked.
    std::unique_lock<std::mutex> held(shared.userMutex);
    std::atomic<int> claimedBatches{0};
    std::thread audio([&] {
        JobLog log(8);
        for (int i = 0; i < 200; ++i) {
            if (shared.TryReleaseWorkers(&JobLog::Job, &log, 8)) {
                claimedBatches.fetch_add(1);
            }
        }
    });
    audio.join(); // would hang (watchdog) if a batch waited for the user mutex
    held.unlock();
    EXPECT_EQ(claimedBatches.load(), 200);
}

TEST_F(SharedPool, SharedBatchesNeverTouchTheHeapEvenWhenTheWorkerRepins) {
    Watchdog dog(60s, "shared allocation");
    const std::vector<int> cpus = test::UsableProcessors(2);
    RealtimeWorkerPool::UserToken token = RealtimeWorkerPool::AddUser();
    ASSERT_EQ(Pool().WorkerCount(), 1);
    int claimed = 0;
    bool warm = false;
    std::thread audio([&] {
        JobLog log(2);
        test::Rendezvous meet(2);
        SharedRealtimeWorkerPool& shared = RealtimeWorkerPool::Instance();
        // One full run before the guard starts keeps first-use allocations out of the guarded
        // part; the log and the rendezvous are built early for the same reason.
        warm = meet.Run(shared.pool);
        {
            test::AllocationGuard guard(test::AllocationGuard::Scope::AllThreads);
            for (int i = 0; i < 400; ++i) {
                if (cpus.size() == 2 && i % 50 == 0) {
                    // Move the caller so the worker has to re-pin between batches.
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    // The caller switches processor every 50 batches: i = 0 picks cpus[0], 50
                    // picks cpus[1], 100 picks cpus[0] again.
                    CPU_SET(cpus[static_cast<std::size_t>((i / 50) % 2)], &one);
                    sched_setaffinity(0, sizeof(one), &one);
                }
                claimed += shared.TryReleaseWorkers(&JobLog::Job, &log, 2) ? 1 : 0;
                if (i % 50 == 49) {
                    meet.Run(shared.pool); // the worker takes a job at least every 50 batches
                }
            }
        }
    });
    audio.join();
    EXPECT_TRUE(warm);
    EXPECT_EQ(claimed, 400);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
