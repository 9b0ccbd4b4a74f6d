#include "engine/mixer/InputHistory.h"

#include <algorithm>

namespace tonewell {

void InputHistory::Configure(int samples, int blockSize) {
    blockSize_ = std::max(1, blockSize);
    capacity_ = std::max(0, samples) + blockSize_;
    left_ = std::make_unique<std::atomic<float>[]>(static_cast<std::size_t>(capacity_));
    right_ = std::make_unique<std::atomic<float>[]>(static_cast<std::size_t>(capacity_));
    for (int i = 0; i < capacity_; ++i) {
        left_[static_cast<std::size_t>(i)].store(0.0f, std::memory_order_relaxed);
        right_[static_cast<std::size_t>(i)].store(0.0f, std::memory_order_relaxed);
    }
    reached_.store(0, std::memory_order_relaxed);
    written_.store(0, std::memory_order_release);
}

void InputHistory::Write(const float* left, const float* right, int n) noexcept {
    if (capacity_ <= 0 || n <= 0) return;
    std::int64_t at = written_.load(std::memory_order_relaxed);
    // Said before any sample of the block is stored: a reader that loads one of them (each
    // store releases, each load acquires) then sees how far the writer has reached.
    reached_.store(at + n, std::memory_order_relaxed);
    auto slot = static_cast<std::size_t>(at % capacity_);
    for (int i = 0; i < n; ++i) {
        left_[slot].store(left != nullptr ? left[i] : 0.0f, std::memory_order_release);
        right_[slot].store(right != nullptr ? right[i] : 0.0f, std::memory_order_release);
        if (++slot == static_cast<std::size_t>(capacity_)) slot = 0;
    }
    at += n;
    written_.store(at, std::memory_order_release);
}

void InputHistory::WriteSilence(int n) noexcept { Write(nullptr, nullptr, n); }

bool InputHistory::Copy(std::int64_t from, std::int64_t to, float* left, float* right) const noexcept {
    // Before the first sample nothing was written (a modulo of a negative count would also
    // name no slot).
    if (capacity_ <= 0 || from < 0 || from > to) return false;
    const std::int64_t before = written_.load(std::memory_order_acquire);
    // What the writer may overwrite next is the block after `before`: the samples the copy
    // wants must lie behind it.
    if (to > before || from < before + blockSize_ - capacity_) return false;
    auto slot = static_cast<std::size_t>(from % capacity_);
    for (std::int64_t i = 0; i < to - from; ++i) {
        left[i] = left_[slot].load(std::memory_order_acquire);
        right[i] = right_[slot].load(std::memory_order_acquire);
        if (++slot == static_cast<std::size_t>(capacity_)) slot = 0;
    }
    // A sample read from a block written meanwhile shows that block's reach here: the copy
    // holds only what the writer had not yet come round to again.
    const std::int64_t reached = reached_.load(std::memory_order_relaxed);
    return from >= reached - capacity_;
}

} // namespace tonewell
