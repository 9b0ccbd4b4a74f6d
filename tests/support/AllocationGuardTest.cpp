#include "tests/support/AllocationGuard.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <thread>
#include <vector>

using tonewell::test::AllocationGuard;
using tonewell::test::CountHeapOperations;

namespace {
namespace TONEWELL_UNITY_ID {
// Keeps the compiler from eliding a new/delete pair under test.
int* volatile gEscape = nullptr;
void* volatile gRaw = nullptr;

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
    // The first thread of a process mallocs its thread-control block on the creating thread;
    // later ones reuse the cached stack. Warm it so both counts below start alike.
    std::thread([] {}).join();
    // std::thread itself allocates its state on this thread; the vector on the other must not count.
    const auto threadOnly = CountHeapOperations([] { std::thread t([] {}); t.join(); });
    std::vector<int>* fromOther = nullptr;
    const auto ops = CountHeapOperations([&] {
        std::thread t([&] { fromOther = new std::vector<int>(100); });
        t.join();
    });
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

// Eigen and C code reach the heap through malloc and its relatives, not operator new.
struct RawHeapCase {
    const char* name;
    void (*run)();
    std::uint64_t allocations;
    std::uint64_t releases;
};

const RawHeapCase kRawHeapCases[] = {
    {"malloc then free", [] { gRaw = std::malloc(48); std::free(gRaw); }, 1, 1},
    {"calloc then free", [] { gRaw = std::calloc(4, 16); std::free(gRaw); }, 1, 1},
    {"realloc from null, grow, to zero",
     [] {
         gRaw = std::realloc(nullptr, 16);
         gRaw = std::realloc(gRaw, 4096);
         gRaw = std::realloc(gRaw, 0);
     },
     2, 1},
    {"posix_memalign then free",
     [] {
         void* p = nullptr;
         if (posix_memalign(&p, 64, 100) == 0) gRaw = p;
         std::free(gRaw);
     },
     1, 1},
    {"aligned_alloc then free", [] { gRaw = std::aligned_alloc(64, 128); std::free(gRaw); }, 1, 1},
    {"memalign then free", [] { gRaw = memalign(32, 40); std::free(gRaw); }, 1, 1},
    {"free of null", [] { gRaw = nullptr; std::free(gRaw); }, 0, 0},
    // operator new sits on the same allocator: still one count per call, not two.
    {"new then delete", [] { gEscape = new int(2); delete gEscape; }, 1, 1},
};

TEST(AllocationGuard, CountsTheMallocFamilyOncePerCall) {
    if (!AllocationGuard::CountsMalloc()) GTEST_SKIP() << "this build keeps the sanitizer's malloc, uncounted";
    for (const auto& c : kRawHeapCases) {
        AllocationGuard guard(AllocationGuard::Scope::ThisThread, AllocationGuard::Report::Silent);
        c.run();
        guard.Disarm();
        EXPECT_EQ(guard.Allocations(), c.allocations) << c.name;
        EXPECT_EQ(guard.Deallocations(), c.releases) << c.name;
    }
}

TEST(AllocationGuard, SeesAnEigenDynamicTemporary) {
    if (!AllocationGuard::CountsMalloc()) GTEST_SKIP() << "this build keeps the sanitizer's malloc, uncounted";
    Eigen::MatrixXf a = Eigen::MatrixXf::Random(16, 16);
    Eigen::MatrixXf b = Eigen::MatrixXf::Random(16, 16);
    Eigen::MatrixXf out(16, 16);
    // Assigning a product assumes aliasing: Eigen evaluates into a heap temporary first.
    const auto withTemporary = CountHeapOperations([&] { out = a * b; });
    EXPECT_GE(withTemporary, 2u);
    // Written straight into preallocated storage, the same product touches no heap.
    const auto intoPlace = CountHeapOperations([&] { out.noalias() = a * b; });
    EXPECT_EQ(intoPlace, 0u);
}

TEST(AllocationGuard, FailsTheTestOnARawMalloc) {
    if (!AllocationGuard::CountsMalloc()) GTEST_SKIP() << "this build keeps the sanitizer's malloc, uncounted";
    EXPECT_NONFATAL_FAILURE(
        {
            AllocationGuard guard;
            gRaw = std::malloc(8);
            std::free(gRaw);
        },
        "heap used under the allocation guard: 1 allocation(s), 1 release(s)");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
