#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> gArmedAllThreads{0};
thread_local int tArmedHere = 0;
std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gDeallocations{0};

inline bool Counting() noexcept {
    return tArmedHere > 0 || gArmedAllThreads.load(std::memory_order_relaxed) > 0;
}

void* CountedAlloc(std::size_t size) {
    if (Counting()) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void* CountedAllocNoThrow(std::size_t size) noexcept {
    if (Counting()) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    return std::malloc(size);
}

void* CountedAlignedAlloc(std::size_t size, std::size_t alignment) {
    if (Counting()) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (size == 0) size = alignment;
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) throw std::bad_alloc();
    return p;
}

void CountedFree(void* p) noexcept {
    if (!p) return;
    if (Counting()) gDeallocations.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

} // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAllocNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAllocNoThrow(size); }
void* operator new(std::size_t size, std::align_val_t al) { return CountedAlignedAlloc(size, static_cast<std::size_t>(al)); }
void* operator new[](std::size_t size, std::align_val_t al) { return CountedAlignedAlloc(size, static_cast<std::size_t>(al)); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    try { return CountedAlignedAlloc(size, static_cast<std::size_t>(al)); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    try { return CountedAlignedAlloc(size, static_cast<std::size_t>(al)); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }

namespace tonewell::test {

AllocationGuard::AllocationGuard(Scope scope, Report report) : scope_(scope), report_(report) {
    allocStart_ = gAllocations.load(std::memory_order_acquire);
    freeStart_ = gDeallocations.load(std::memory_order_acquire);
    if (scope_ == Scope::AllThreads)
        gArmedAllThreads.fetch_add(1, std::memory_order_acq_rel);
    else
        ++tArmedHere;
}

void AllocationGuard::Disarm() {
    if (!armed_) return;
    armed_ = false;
    if (scope_ == Scope::AllThreads)
        gArmedAllThreads.fetch_sub(1, std::memory_order_acq_rel);
    else
        --tArmedHere;
    allocEnd_ = gAllocations.load(std::memory_order_acquire);
    freeEnd_ = gDeallocations.load(std::memory_order_acquire);
}

std::uint64_t AllocationGuard::Allocations() const {
    return (armed_ ? gAllocations.load(std::memory_order_acquire) : allocEnd_) - allocStart_;
}

std::uint64_t AllocationGuard::Deallocations() const {
    return (armed_ ? gDeallocations.load(std::memory_order_acquire) : freeEnd_) - freeStart_;
}

AllocationGuard::~AllocationGuard() {
    Disarm();
    if (report_ == Report::FailTest && (Allocations() != 0 || Deallocations() != 0)) {
        ADD_FAILURE() << "heap used under the allocation guard: " << Allocations() << " allocation(s), "
                      << Deallocations() << " release(s)";
    }
}

} // namespace tonewell::test
