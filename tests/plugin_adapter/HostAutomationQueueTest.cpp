// The queue that carries host parameter changes to the audio thread: arrival order, a full
// ring refusing rather than growing, a full ring folding each parameter's changes into its
// last value, and producers on several threads losing nothing.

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

// Past a full ring each parameter keeps its newest value in its own cell; a pending cell
// takes that parameter's later changes even once the ring has room again, so its value is
// never overtaken by an older ring entry.
TEST(HostAutomationQueue, AFullRingFoldsChangesIntoEachParametersLastValue)
{
    auto queue = std::make_unique<HostAutomationQueue>(4);
    std::vector<PendingHostAutomation> batch;
    batch.reserve(HostAutomationQueue::kCapacity + 4);
    using Added = HostAutomationQueue::Added;
    {
        AllocationGuard guard;
        for (std::size_t i = 0; i < HostAutomationQueue::kCapacity; ++i)
            ASSERT_EQ(queue->Add({static_cast<int>(i % 2), 0.001f * static_cast<float>(i)}), Added::kQueued) << i;
        EXPECT_EQ(queue->Add({0, 0.25f}), Added::kCoalesced);
        EXPECT_EQ(queue->Add({0, 0.5f}), Added::kCoalesced);
        EXPECT_EQ(queue->Add({3, 0.75f}), Added::kCoalesced);
        EXPECT_EQ(queue->Add({9, 1.0f}), Added::kRefused) << "no cell for an index beyond the parameters";
        PendingHostAutomation change;
        ASSERT_TRUE(queue->Pop(change));
        EXPECT_EQ(queue->Add({0, 0.625f}), Added::kCoalesced) << "pending: later changes join the cell";
        EXPECT_EQ(queue->Add({1, 0.125f}), Added::kQueued) << "nothing pending for this one: the ring";
        while (queue->Pop(change))
            batch.push_back(change);
        queue->TakeCoalesced(batch);
    }
    ASSERT_EQ(batch.size(), HostAutomationQueue::kCapacity - 1 + 1 + 2);
    // Each parameter's last entry in the order the consumer applies them.
    float last[4] = {-1, -1, -1, -1};
    for (const auto& [index, value] : batch)
        last[index] = value;
    EXPECT_FLOAT_EQ(last[0], 0.625f);
    EXPECT_FLOAT_EQ(last[1], 0.125f);
    EXPECT_FLOAT_EQ(last[2], -1.0f);
    EXPECT_FLOAT_EQ(last[3], 0.75f);
    // Taken cells are clear: the next change of a parameter goes through the ring again.
    batch.clear();
    queue->TakeCoalesced(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(queue->Add({0, 0.5f}), Added::kQueued);
    // A full batch takes no more cells; those stay pending for the next take.
    EXPECT_EQ(queue->Add({2, 0.5f}), Added::kQueued);
    std::vector<PendingHostAutomation> small;
    small.reserve(1);
    for (std::size_t i = 0; i < HostAutomationQueue::kCapacity; ++i)
        queue->Add({1, 0.5f});
    queue->Add({2, 0.3f});
    queue->Add({3, 0.4f});
    queue->TakeCoalesced(small);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0], (PendingHostAutomation{1, 0.5f}));
    small.clear();
    queue->TakeCoalesced(small);
    EXPECT_EQ(small[0], (PendingHostAutomation{2, 0.3f}));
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
