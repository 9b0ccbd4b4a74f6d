#include "tests/support/AllocationGuard.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using tonewell::test::AllocationGuard;
using tonewell::test::CountHeapOperations;

namespace {
// Keeps the compiler from eliding a new/delete pair under test.
int* volatile gEscape = nullptr;
}

TEST(AllocationGuard, CountsAllocationAndReleaseOnThisThread) {
    AllocationGuard guard(AllocationGuard::Scope::ThisThread, AllocationGuard::Report::Silent);
    gEscape = new int(3);
    delete gEscape;
    guard.Disarm();
    EXPECT_EQ(guard.Allocations(), 1u);
    EXPECT_EQ(guard.Deallocations(), 1u);
}

TEST(AllocationGuard, StackWorkCountsNothing) {
    const auto ops = CountHeapOperations([] {
        float buf[64] = {};
        for (int i = 0; i < 64; ++i) buf[i] = static_cast<float>(i) * 0.5f;
        volatile float sink = buf[63];
        (void)sink;
    });
    EXPECT_EQ(ops, 0u);
}

TEST(AllocationGuard, ThisThreadScopeIgnoresOtherThreads) {
    std::vector<int>* fromOther = nullptr;
    const auto ops = CountHeapOperations([&] {
        std::thread t([&] { fromOther = new std::vector<int>(100); });
        t.join();
    });
    // std::thread itself allocates its state on this thread; the vector on the other must not count.
    const auto threadOnly = CountHeapOperations([] { std::thread t([] {}); t.join(); });
    EXPECT_EQ(ops, threadOnly);
    delete fromOther;
}

TEST(AllocationGuard, AllThreadsScopeSeesWorkerAllocations) {
    std::thread* worker = nullptr;
    std::atomic<bool> go{false}, done{false};
    std::vector<int>* made = nullptr;
    worker = new std::thread([&] {
        while (!go.load()) std::this_thread::yield();
        made = new std::vector<int>(10);
        done.store(true);
    });
    {
        AllocationGuard guard(AllocationGuard::Scope::AllThreads, AllocationGuard::Report::Silent);
        go.store(true);
        while (!done.load()) std::this_thread::yield();
        guard.Disarm();
        EXPECT_GE(guard.Allocations(), 2u);  // vector object and its storage
    }
    worker->join();
    delete worker;
    delete made;
}

TEST(AllocationGuard, FailsTheTestWhenHeapIsUsed) {
    EXPECT_NONFATAL_FAILURE(
        {
            AllocationGuard guard;
            gEscape = new int(1);
            delete gEscape;
        },
        "heap used under the allocation guard");
}
