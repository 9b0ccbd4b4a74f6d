// The queue that carries host parameter changes to the audio thread: arrival order, a full
// ring refusing rather than growing, and producers on several threads losing nothing.

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/adapter/HostAutomationQueue.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(HostAutomationQueue, KeepsArrivalOrderAndRefusesWhenFullWithoutAllocating)
{
    auto queue = std::make_unique<HostAutomationQueue>();
    PendingHostAutomation change;
    {
        AllocationGuard guard;
        EXPECT_FALSE(queue->Pop(change)) << "empty";
        for (std::size_t i = 0; i < HostAutomationQueue::kCapacity; ++i)
            ASSERT_TRUE(queue->Push({static_cast<int>(i), 0.5f})) << i;
        EXPECT_FALSE(queue->Push({-1, 1.0f})) << "full: refused, not grown";
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(queue->Pop(change));
            EXPECT_EQ(change.first, static_cast<int>(i));
        }
        EXPECT_TRUE(queue->Push({7000, 0.25f})) << "room again after a take";
    }
    int last = 2;
    int count = 0;
    while (queue->Pop(change)) {
        if (change.first == 7000) {
            EXPECT_FLOAT_EQ(change.second, 0.25f);
            EXPECT_EQ(last, static_cast<int>(HostAutomationQueue::kCapacity) - 1) << "the newest comes last";
        } else {
            EXPECT_EQ(change.first, last + 1);
            last = change.first;
        }
        ++count;
    }
    EXPECT_EQ(count, static_cast<int>(HostAutomationQueue::kCapacity) - 3 + 1);
}

// Four host threads push while the audio thread takes: every change arrives once, and
// each thread's changes arrive in the order it pushed them.
TEST(HostAutomationQueue, ConcurrentProducersLoseNothing)
{
    auto queue = std::make_unique<HostAutomationQueue>();
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < kEach; ++i)
                while (!queue->Push({t, static_cast<float>(i)}))
                    std::this_thread::yield();
        });
    std::vector<int> next(kThreads, 0);
    int received = 0;
    PendingHostAutomation change;
    while (received < kThreads * kEach) {
        if (!queue->Pop(change)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_GE(change.first, 0);
        ASSERT_LT(change.first, kThreads);
        ASSERT_EQ(static_cast<int>(change.second), next[static_cast<std::size_t>(change.first)]);
        ++next[static_cast<std::size_t>(change.first)];
        ++received;
    }
    for (auto& p : producers)
        p.join();
    EXPECT_FALSE(queue->Pop(change));
    EXPECT_TRUE(std::all_of(next.begin(), next.end(), [](int n) { return n == kEach; }));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
