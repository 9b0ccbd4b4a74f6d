#pragma once

// Power-of-two delay ring with a clamped four-point (Catmull-Rom) fractional read.
// Owners write a sample at the write index and then advance it; a read of d samples made
// before the next write returns the sample written d writes ago.
//
// Threading: Resize allocates (message thread / Prepare); everything else is audio-thread
// safe and never allocates.

#include <cstdint>
#include <vector>

namespace tonewell {

class FractionalDelayLine {
public:
    // Holds at least minimumLength samples (rounded up to a power of two, at least 8),
    // all zero; write index 0. minimumLength ≤ 0 empties the ring.
    void Resize(int minimumLength);
    void Clear() noexcept;

    // Stores x at the write index and advances it.
    void Write(float x) noexcept {
        if (buffer_.empty()) return;
        buffer_[static_cast<std::size_t>(writeIndex_ & mask_)] = x;
        writeIndex_ = (writeIndex_ + 1) & mask_;
    }

    // Delay in samples limited to [2, length − 4]; 0 for an empty ring; NaN → the upper limit.
    double ClampDelay(double delay) const noexcept;

    // Interpolated sample ClampDelay(delay) samples old; 0 for an empty ring.
    float ReadCubic(double delay) const noexcept;

    // The same clamped delay read linearly between the samples trunc(delay) and
    // trunc(delay) + 1 old; 0 for an empty ring.
    float ReadLinear(double delay) const noexcept;

    std::size_t Length() const noexcept { return buffer_.size(); }
    std::uint64_t Mask() const noexcept { return mask_; }
    std::uint64_t WriteIndex() const noexcept { return writeIndex_; }

private:
    std::vector<float> buffer_;
    std::uint64_t mask_ = 0;
    std::uint64_t writeIndex_ = 0;
};

} // namespace tonewell
