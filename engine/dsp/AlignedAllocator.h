#pragma once

// Allocator for std::vector storage that the vector kernels load with aligned
// 256-bit reads. Allocation only happens where the owning container grows, which
// the DSP blocks do in their set-up routines, never on the audio thread.

#include <cstddef>
#include <new>

namespace tonewell {

template <typename T, std::size_t Alignment = 32>
struct AlignedAllocator {
    using value_type = T;

    template <typename U>
    struct rebind {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{Alignment}));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{Alignment}); }

    template <typename U>
    bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept {
        return true;
    }
};

} // namespace tonewell
