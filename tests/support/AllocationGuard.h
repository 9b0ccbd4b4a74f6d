#pragma once

// Test guard for the real-time rule: while a guard is alive, every heap allocation or
// release made through global operator new/delete or the malloc family (malloc, free,
// calloc, realloc, posix_memalign, aligned_alloc, memalign, valloc, pvalloc) is counted,
// and the guard fails the running test when it goes out of scope if anything was counted.
// Sanitizer builds keep their own malloc: there only operator new/delete are counted.
//
//   {
//       tonewell::test::AllocationGuard guard;   // this thread only
//       executor.Process(left, right, n);
//   }
//
// Scope::AllThreads also counts on every other thread (worker pools). Report::Silent
// only counts, for tests that want to inspect the numbers themselves.

#include <cstddef>
#include <cstdint>

namespace tonewell::test {

class AllocationGuard {
public:
    enum class Scope { ThisThread, AllThreads };
    enum class Report { FailTest, Silent };

    explicit AllocationGuard(Scope scope = Scope::ThisThread, Report report = Report::FailTest);
    ~AllocationGuard();

    AllocationGuard(const AllocationGuard&) = delete;
    AllocationGuard& operator=(const AllocationGuard&) = delete;

    // False where the malloc family is not counted (sanitizer builds).
    static bool CountsMalloc() noexcept;

    // Allocations and releases counted since this guard was armed, one per heap call.
    std::uint64_t Allocations() const;
    std::uint64_t Deallocations() const;

    // Stops counting early; the destructor still reports what was counted.
    void Disarm();

private:
    Scope scope_;
    Report report_;
    bool armed_ = true;
    std::uint64_t allocStart_ = 0;
    std::uint64_t freeStart_ = 0;
    std::uint64_t allocEnd_ = 0;
    std::uint64_t freeEnd_ = 0;
};

// Runs fn under a guard of the given scope; returns the number of allocations plus releases.
template <typename Fn>
std::uint64_t CountHeapOperations(Fn&& fn, AllocationGuard::Scope scope = AllocationGuard::Scope::ThisThread) {
    AllocationGuard guard(scope, AllocationGuard::Report::Silent);
    fn();
    guard.Disarm();
    return guard.Allocations() + guard.Deallocations();
}

} // namespace tonewell::test
