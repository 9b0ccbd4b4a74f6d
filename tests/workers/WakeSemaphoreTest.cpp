/*
 * Tests the counting semaphore that puts threads to sleep and wakes them, in its blocking,
 * non-blocking and deadline forms. A release adds counts and each successful acquire takes one,
 * whether or not a thread was waiting when it was released. Deadlines are absolute nanoseconds on
 * the monotonic clock. Several tests end with a failing TryAcquire to show that no count is left
 * over.
 */
#include "platform/RealtimeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "tests/workers/WorkerTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;

bool WaitUntil(const std::atomic<int>& value, int wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Waits for an exact match, so a value that has already passed the wanted one ends as a
    // timeout.
    while (value.load() != wanted) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

TEST(WakeSemaphore, ReleaseWakesAtMostAsManySleepersAsCounts) {
    test::Watchdog dog(30s, "semaphore wake count");
    platform::WakeSemaphore sem;
    std::atomic<int> woke{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 5; ++i) {
        sleepers.emplace_back([&] {
            sem.Acquire();
            woke.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(20ms); // let them sleep
    EXPECT_EQ(woke.load(), 0) << "Acquire returned without a count";
    sem.Release(1);
    EXPECT_TRUE(WaitUntil(woke, 1, 5000ms));
    // WaitUntil returns at the first wake-up; this pause gives a wrongly woken second sleeper time
    // to show itself.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(woke.load(), 1) << "one count let more than one sleeper through";
    sem.Release(2);
    EXPECT_TRUE(WaitUntil(woke, 3, 5000ms));
    // The releases add up to 1 + 2 + 2 = 5, one count per sleeper, so every join below can finish.
    sem.Release(2);
    EXPECT_TRUE(WaitUntil(woke, 5, 5000ms));
    for (auto& t : sleepers) {
        t.join();
    }
    EXPECT_FALSE(sem.TryAcquire());
}

TEST(WakeSemaphore, TryAcquireTakesOnlyWhatWasReleased) {
    platform::WakeSemaphore sem(2);
    EXPECT_TRUE(sem.TryAcquire());
    EXPECT_TRUE(sem.TryAcquire());
    EXPECT_FALSE(sem.TryAcquire());
    sem.Release(0); // nothing
    EXPECT_FALSE(sem.TryAcquire());
    sem.Release(3);
    int taken = 0;
    while (sem.TryAcquire()) {
        ++taken;
    }
    EXPECT_EQ(taken, 3);
}

TEST(WakeSemaphore, ManyPostsAcrossThreadsAreNeverLost) {
    test::Watchdog dog(60s, "semaphore stress");
    constexpr int kConsumers = 4;
    constexpr int kPerConsumer = 20000;
    platform::WakeSemaphore sem;
    std::atomic<int> consumed{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < kConsumers; ++i) {
        consumers.emplace_back([&] {
            for (int k = 0; k < kPerConsumer; ++k) {
                sem.Acquire();
                consumed.fetch_add(1);
            }
        });
    }
    std::thread producer([&] {
        for (int k = 0; k < kConsumers * kPerConsumer; k += 4) {
            // Each step adds 4 counts, in one call at k = 0 and as 1 + 3 at k = 4. The total of
            // 80000 is exactly what four consumers take at 20000 each.
            sem.Release(k % 8 == 0 ? 4 : 1);
            if (k % 8 != 0) {
                sem.Release(3);
            }
        }
    });
    producer.join();
    for (auto& t : consumers) {
        t.join(); // a lost wake-up hangs here and the watchdog fails the run
    }
    EXPECT_EQ(consumed.load(), kConsumers * kPerConsumer);
    EXPECT_FALSE(sem.TryAcquire());
}

std::int64_t MonotonicNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widens the seconds to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

TEST(WakeSemaphore, AcquireUntilTakesAPendingCountEvenPastItsDeadline) {
    platform::WakeSemaphore sem(1);
    EXPECT_TRUE(sem.AcquireUntil(MonotonicNowNs() - 1'000'000));
    EXPECT_FALSE(sem.TryAcquire()) << "the count was not taken";
}

TEST(WakeSemaphore, AcquireUntilWithoutACountReturnsFalseOnlyAfterTheDeadline) {
    platform::WakeSemaphore sem;
    const std::int64_t deadline = MonotonicNowNs() + 20'000'000;
    EXPECT_FALSE(sem.AcquireUntil(deadline));
    EXPECT_GE(MonotonicNowNs(), deadline) << "returned before its deadline";
    EXPECT_FALSE(sem.AcquireUntil(MonotonicNowNs() - 1)) << "a past deadline must not sleep or take";
}

TEST(WakeSemaphore, ReleaseWakesATimedSleeperLongBeforeItsDeadline) {
    test::Watchdog dog(30s, "timed wake");
    platform::WakeSemaphore sem;
    std::atomic<int> woke{0};
    std::atomic<std::int64_t> wokeAt{0};
    const std::int64_t deadline = MonotonicNowNs() + 10'000'000'000;
    std::thread sleeper([&] {
        // Zero means still asleep, 1 means it got the count and 2 means the deadline passed.
        woke.store(sem.AcquireUntil(deadline) ? 1 : 2);
        wokeAt.store(MonotonicNowNs());
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke.load(), 0);
    // Read before the release, so the difference covers the whole wake-up. The one-second bound is
    // far below the ten-second deadline, so a sleeper that merely timed out would fail it.
    const std::int64_t released = MonotonicNowNs();
    sem.Release(1);
    sleeper.join();
    EXPECT_EQ(woke.load(), 1) << "the sleeper did not get the count";
    EXPECT_LT(wokeAt.load() - released, 1'000'000'000) << "the release did not wake the timed sleeper";
    EXPECT_FALSE(sem.TryAcquire());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
