#pragma once

// Samples handed from one writing thread to one reading thread through a ring. The reader
// may still be reading a slot when the writer comes round to it again (the taps leave
// margin, not a lock, between them): relaxed atomics make such a read return the old or
// the new sample, never a data race. On x86 each access is a plain move.

#include <atomic>
#include <cstdint>
#include <memory>

namespace tonewell {

class SharedSampleRing {
public:
    // size must be a power of two. Allocates; the samples start at 0.
    explicit SharedSampleRing(std::uint64_t size)
        : samples_(std::make_unique<std::atomic<float>[]>(size)), mask_(size - 1) {}

    // index counts samples from the start; the ring keeps the newest size of them.
    void Store(std::uint64_t index, float value) noexcept {
        samples_[index & mask_].store(value, std::memory_order_relaxed);
    }
    float Load(std::uint64_t index) const noexcept { return samples_[index & mask_].load(std::memory_order_relaxed); }

private:
    std::unique_ptr<std::atomic<float>[]> samples_;
    std::uint64_t mask_;
};

} // namespace tonewell
