/*
 * Checks the per-thread setup that audio workers depend on: flushing denormals to zero, joining
 * the real-time class, lowering priority and leaving a given processor. These settings stick to
 * the thread that makes them, so the tests change them on short-lived threads or save and restore
 * them. What the system grants depends on privileges, so the promotion tests compare the reported
 * result with the thread's real policy and nice value. Two tests start a RealtimeWorkerPool and
 * let each job record the state of its thread, then use thread ids to tell worker jobs from the
 * caller's.
 */
#include "engine/workers/ThreadSetup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/workers/RealtimeWorkerPool.h"
#include "platform/RealtimeThread.h"
#include "tests/workers/WorkerTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;

// Bit 15 flushes denormal results to zero and bit 6 reads denormal inputs as zero; the tests need
// both.
constexpr std::uint32_t kFtzDaz = 0x8040u;

// Builds the value from its bits, without arithmetic that an active flush mode could turn into
// zero.
float DenormalFromBits() {
    const std::uint32_t bits = 0x00000400u; // about 1.4e-42, a denormal
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// Runs fn on a fresh thread so priority and control-word changes never leak into
// the test runner's own thread.
template <typename Fn>
void OnFreshThread(Fn&& fn) {
    std::thread t(std::forward<Fn>(fn));
    // Joining before returning keeps by-reference captures in fn valid. An ASSERT or skip inside
    // fn leaves only fn, not the calling test.
    t.join();
}

TEST(ThreadSetup, FlushToZeroSetsBothBitsAndFlushesDenormals) {
    OnFreshThread([] {
        const std::uint32_t original = platform::ReadFloatControlWord();
        // Clears both bits first, since the new thread may have inherited them already set.
        platform::WriteFloatControlWord(original & ~kFtzDaz);
        // Volatile forces the multiplications to happen at run time, under the current mode. The
        // product is 1e-40, below the smallest normal float of about 1.2e-38.
        volatile float tiny = 1e-30f;
        volatile float scale = 1e-10f;
        volatile float denormalIn = DenormalFromBits();
        volatile float one = 1.0f;
        // Without the mode the product is a denormal and a denormal input survives,
        // so the checks below can fail.
        ASSERT_NE(tiny * scale, 0.0f);
        ASSERT_NE(denormalIn * one, 0.0f);

        EnableFlushToZero();
        const std::uint32_t word = platform::ReadFloatControlWord();
        EXPECT_EQ(word & kFtzDaz, kFtzDaz);
        // Bits 0-5 are sticky exception flags that the arithmetic above may raise.
        constexpr std::uint32_t kControlBits = ~(kFtzDaz | 0x3Fu);
        // The mask leaves out the two mode bits and the six sticky flags, so what is compared is
        // the rest of the word, such as the rounding mode.
        EXPECT_EQ(word & kControlBits, original & kControlBits) << "other control bits changed";
        EXPECT_EQ(tiny * scale, 0.0f) << "denormal result not flushed";
        EXPECT_EQ(denormalIn * one, 0.0f) << "denormal input not read as zero";
    });
}

int SchedulerPolicy() {
    // Starts at a value that is no real policy, so a failed query cannot pass for SCHED_OTHER,
    // which is 0.
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

int Nice() {
    errno = 0;
    // Linux keeps a nice value per thread, so passing the thread id reads this thread alone. Lower
    // values mean higher priority.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(ThreadSetup, ProAudioPromotionReportsWhatTheThreadGot) {
    OnFreshThread([] {
        const int niceBefore = Nice();
        const ThreadPromotion got = PromoteCurrentThreadToProAudio();
        // The reported result must match what the thread really has: the real-time policy, a
        // better nice value under the normal policy, or no change from the value read before.
        switch (got) {
        case ThreadPromotion::ProAudio:
            EXPECT_EQ(SchedulerPolicy(), SCHED_FIFO);
            break;
        case ThreadPromotion::TimeCritical:
            EXPECT_EQ(SchedulerPolicy(), SCHED_OTHER);
            EXPECT_LT(Nice(), niceBefore);
            break;
        case ThreadPromotion::Unchanged:
            EXPECT_EQ(SchedulerPolicy(), SCHED_OTHER);
            EXPECT_EQ(Nice(), niceBefore);
            break;
        }
    });
}

// Drops CAP_SYS_NICE from the calling thread only (capabilities are per thread).
bool DropNiceCapability() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    // Version 3 of this interface splits 64 capabilities over two 32-bit elements, so the array
    // needs two entries. A pid of 0 means the calling thread.
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const unsigned bit = CAP_SYS_NICE;
    // CAP_SYS_NICE is 23, so this clears bit 23 of element 0. It must leave the permitted set too,
    // or the thread could make it effective again.
    data[bit / 32].effective &= ~(1u << (bit % 32));
    data[bit / 32].permitted &= ~(1u << (bit % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(ThreadSetup, RefusedRealTimeClassIsNotAnErrorAndTheThreadCarriesOn) {
    OnFreshThread([] {
        if (!DropNiceCapability()) {
            GTEST_SKIP() << "cannot drop CAP_SYS_NICE here";
        }
        rlimit nice{};
        getrlimit(RLIMIT_NICE, &nice);
        const ThreadPromotion got = PromoteCurrentThreadToProAudio();
        EXPECT_NE(got, ThreadPromotion::ProAudio);
        EXPECT_EQ(SchedulerPolicy(), SCHED_OTHER);
        // Without the capability a thread can lower its nice value only to 20 minus this limit. A
        // limit of 0 rules out any gain, so the result must be Unchanged; a limit of 30 would
        // allow -10.
        if (nice.rlim_cur == 0) {
            EXPECT_EQ(got, ThreadPromotion::Unchanged);
        }
        // The refused thread still works as a worker would.
        EnableFlushToZero();
        volatile float a = 1e-30f;
        volatile float b = 1e-10f;
        EXPECT_EQ(a * b, 0.0f);
    });
}

TEST(ThreadSetup, LowerPriorityGoesBelowNormalEvenFromRealTime) {
    for (bool promoteFirst : {false, true}) {
        OnFreshThread([promoteFirst] {
            if (promoteFirst) {
                (void)PromoteCurrentThreadToProAudio();
            }
            // A nice value has no effect under SCHED_FIFO, so a promoted thread must also return
            // to the normal policy.
            LowerCurrentThreadPriority();
            EXPECT_EQ(SchedulerPolicy(), SCHED_OTHER) << "promoteFirst=" << promoteFirst;
            // At least, not equal: a thread that inherited a higher nice value is already lower in
            // priority.
            EXPECT_GE(Nice(), platform::kBelowNormalNice) << "promoteFirst=" << promoteFirst;
        });
    }
}

TEST(ThreadSetup, WorkersRunWithFlushToZeroEvenWhenTheirCreatorHasItOff) {
    test::Watchdog dog(30s, "worker ftz");
    const std::uint32_t saved = platform::ReadFloatControlWord();
    platform::WriteFloatControlWord(saved & ~kFtzDaz); // new threads inherit this word
    RealtimeWorkerPool pool;
    pool.Configure(3, false);
    // Restored only after Configure, so the workers are created while the bits are off and must
    // turn them on themselves.
    platform::WriteFloatControlWord(saved);

    struct Ctx {
        test::Rendezvous meet{4};
        std::atomic<std::uint32_t> words[4];
        std::atomic<int> tids[4];
    } ctx;
    pool.ReleaseWorkers(
        [](void* c, int i) {
            auto* x = static_cast<Ctx*>(c);
            x->words[i].store(platform::ReadFloatControlWord());
            x->tids[i].store(test::CurrentTid());
            test::Rendezvous::Job(&x->meet, i);
        },
        &ctx, 4);
    int workerJobs = 0;
    for (int i = 0; i < 4; ++i) {
        // This thread's own job is skipped, because its restored word need not have the bits set.
        if (ctx.tids[i].load() != test::CurrentTid()) {
            ++workerJobs;
            EXPECT_EQ(ctx.words[i].load() & kFtzDaz, kFtzDaz) << "worker job " << i;
        }
    }
    EXPECT_EQ(workerJobs, 3);
}

TEST(ThreadSetup, WorkersJoinTheRealTimeClassWhenTheSystemAllowsIt) {
    test::Watchdog dog(30s, "worker class");
    ThreadPromotion expected = ThreadPromotion::Unchanged;
    // A throwaway thread finds out what the system allows, without promoting the test runner.
    OnFreshThread([&] { expected = PromoteCurrentThreadToProAudio(); });
    RealtimeWorkerPool pool;
    pool.Configure(2, false);
    struct Ctx {
        test::Rendezvous meet{3};
        std::atomic<int> policies[3];
        std::atomic<int> tids[3];
    } ctx;
    pool.ReleaseWorkers(
        [](void* c, int i) {
            auto* x = static_cast<Ctx*>(c);
            x->policies[i].store(SchedulerPolicy());
            x->tids[i].store(test::CurrentTid());
            test::Rendezvous::Job(&x->meet, i);
        },
        &ctx, 3);
    int workerJobs = 0;
    for (int i = 0; i < 3; ++i) {
        if (ctx.tids[i].load() != test::CurrentTid()) {
            ++workerJobs;
            // Compares two yes-or-no answers: a worker is in SCHED_FIFO exactly when the probe got
            // ProAudio.
            EXPECT_EQ(ctx.policies[i].load() == SCHED_FIFO, expected == ThreadPromotion::ProAudio) << "job " << i;
        }
    }
    EXPECT_EQ(workerJobs, 2);
}

TEST(RealtimeThread, ProcessorIndexAndHardwareThreadCountAreSane) {
    const int cpu = platform::CurrentProcessorIndex();
    ASSERT_GE(cpu, 0);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    EXPECT_TRUE(CPU_ISSET(cpu, &allowed)) << "running on a processor outside the affinity mask";
    EXPECT_GE(platform::HardwareThreadCount(), 1);
    platform::OverrideHardwareThreadCount(1);
    EXPECT_EQ(platform::HardwareThreadCount(), 1);
    platform::OverrideHardwareThreadCount(0);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    EXPECT_EQ(platform::HardwareThreadCount(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// A worker moved off the caller's processor runs elsewhere at once and keeps every
// processor it had; where it cannot run elsewhere, or is not there, nothing changes.
TEST(RealtimeThread, MovingOffAProcessorMigratesAndRestoresTheAllowedSet) {
    const std::vector<int> usable = test::UsableProcessors(2);
    if (usable.size() < 2) GTEST_SKIP() << "one usable processor";
    OnFreshThread([&] {
        cpu_set_t pair;
        CPU_ZERO(&pair);
        CPU_SET(usable[0], &pair);
        CPU_SET(usable[1], &pair);
        // With only two processors allowed, leaving one can lead only to the other.
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(pair), &pair), 0);
        // The scheduler may move the thread between two calls on its own: such a round
        // does not count, and most rounds must count.
        int counted = 0;
        for (int round = 0; round < 20; ++round) {
            const int here = platform::CurrentProcessorIndex();
            const int other = here == usable[0] ? usable[1] : usable[0];
            const bool movedFromOther = platform::MoveCurrentThreadOffProcessor(other);
            EXPECT_FALSE(platform::MoveCurrentThreadOffProcessor(-1));
            if (platform::CurrentProcessorIndex() != here) continue;
            EXPECT_FALSE(movedFromOther) << "moved off a processor it was not on";
            const bool moved = platform::MoveCurrentThreadOffProcessor(here);
            const int now = platform::CurrentProcessorIndex();
            // The scheduler moved the thread before the call could, so the round is dropped. A
            // refusal while still on the same processor does count, and fails below.
            if (!moved && now != here) continue;
            ++counted;
            EXPECT_TRUE(moved) << "round " << round;
            EXPECT_EQ(now, other);
            cpu_set_t after;
            CPU_ZERO(&after);
            ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(after), &after), 0);
            EXPECT_TRUE(CPU_EQUAL(&after, &pair)) << "the allowed set was not restored";
        }
        EXPECT_GE(counted, 10);
        cpu_set_t single;
        CPU_ZERO(&single);
        CPU_SET(usable[0], &single);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(single), &single), 0);
        ASSERT_EQ(platform::CurrentProcessorIndex(), usable[0]);
        EXPECT_FALSE(platform::MoveCurrentThreadOffProcessor(usable[0])) << "no other processor to go to";
        EXPECT_EQ(platform::CurrentProcessorIndex(), usable[0]);
    });
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
