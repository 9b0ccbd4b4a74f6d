#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <malloc.h>
#include <new>

// The sanitizer runtimes replace malloc themselves; a second definition here would take
// their place. There only operator new/delete are counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TONEWELL_SANITIZER_OWNS_MALLOC)
#define TONEWELL_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TONEWELL_COUNT_MALLOC 0
#endif
#endif
#ifndef TONEWELL_COUNT_MALLOC
#define TONEWELL_COUNT_MALLOC 1
#endif

#if TONEWELL_COUNT_MALLOC
// glibc's own entry points: the replacements below forward to them, so nothing here looks
// up symbols or calls back into the replaced malloc.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}
#endif

namespace {

// Constant-initialised, so the counters are valid for the first malloc of the process and
// of every thread (the loader, static constructors) without any initialisation running.
constinit std::atomic<int> gArmedAllThreads{0};
constinit thread_local int tArmedHere = 0;
constinit std::atomic<std::uint64_t> gAllocations{0};
constinit std::atomic<std::uint64_t> gDeallocations{0};

// Counting touches only these atomics and a thread-local, never the heap, so an allocation
// cannot recurse into itself through the counter.
inline bool Counting() noexcept {
    return tArmedHere > 0 || gArmedAllThreads.load(std::memory_order_relaxed) > 0;
}

inline void CountAllocation() noexcept {
    if (Counting()) gAllocations.fetch_add(1, std::memory_order_relaxed);
}

inline void CountRelease() noexcept {
    if (Counting()) gDeallocations.fetch_add(1, std::memory_order_relaxed);
}

// The uncounted allocator under both operator new and the malloc family: each heap
// operation is counted once, by whichever of the two the caller used.
inline void* RawMalloc(std::size_t size) noexcept {
#if TONEWELL_COUNT_MALLOC
    return __libc_malloc(size);
#else
    return std::malloc(size);
#endif
}

inline void* RawAligned(std::size_t alignment, std::size_t size) noexcept {
#if TONEWELL_COUNT_MALLOC
    return __libc_memalign(alignment, size);
#else
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
#endif
}

inline void RawFree(void* p) noexcept {
#if TONEWELL_COUNT_MALLOC
    __libc_free(p);
#else
    std::free(p);
#endif
}

void* CountedAlloc(std::size_t size) {
    CountAllocation();
    if (size == 0) size = 1;
    void* p = RawMalloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void* CountedAllocNoThrow(std::size_t size) noexcept {
    CountAllocation();
    if (size == 0) size = 1;
    return RawMalloc(size);
}

void* CountedAlignedAlloc(std::size_t size, std::size_t alignment) {
    CountAllocation();
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (size == 0) size = alignment;
    void* p = RawAligned(alignment, size);
    if (!p) throw std::bad_alloc();
    return p;
}

void CountedFree(void* p) noexcept {
    if (!p) return;
    CountRelease();
    RawFree(p);
}

} // namespace

#if TONEWELL_COUNT_MALLOC
// Eigen, C libraries and hosted code allocate with malloc directly; these replace glibc's
// for the whole test process. free(nullptr) counts nothing, like delete nullptr.
extern "C" {

void* malloc(std::size_t size) noexcept {
    CountAllocation();
    return __libc_malloc(size);
}

void free(void* p) noexcept {
    if (!p) return;
    CountRelease();
    __libc_free(p);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    CountAllocation();
    return __libc_calloc(count, size);
}

// realloc(nullptr, n) allocates and realloc(p, 0) releases; resizing a block is one
// allocation.
void* realloc(void* p, std::size_t size) noexcept {
    if (p && size == 0)
        CountRelease();
    else
        CountAllocation();
    return __libc_realloc(p, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    CountAllocation();
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    CountAllocation();
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    CountAllocation();
    return __libc_memalign(alignment, size);
}

void* valloc(std::size_t size) noexcept {
    CountAllocation();
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept {
    CountAllocation();
    return __libc_pvalloc(size);
}

} // extern "C"
#endif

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

bool AllocationGuard::CountsMalloc() noexcept { return TONEWELL_COUNT_MALLOC != 0; }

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
