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
    double ClampDelay(double delay) const noexcept {
        // An empty ring has nothing to read; every request maps to 0 (also a negative one).
        if (buffer_.empty()) return 0.0;
        const double limit = static_cast<double>(buffer_.size()) - 4.0;
        if (delay >= 2.0 && delay <= limit) return delay;
        if (delay < 2.0 && delay <= limit) return 2.0;
        return limit;
    }

    // Interpolated sample ClampDelay(delay) samples old; 0 for an empty ring. Inline: the
    // reverbs make dozens of these reads per sample.
    float ReadCubic(double delay) const noexcept {
        if (buffer_.empty()) return 0.0f;
        const double d = ClampDelay(delay);
        const auto i = static_cast<std::uint64_t>(d);
        const float t = static_cast<float>(d - static_cast<double>(i));
        const std::uint64_t j = (writeIndex_ - i) & mask_;
        const float y0 = buffer_[j];
        const float y1 = buffer_[(j + 1) & mask_];
        const float ym1 = buffer_[(j - 1) & mask_];
        const float ym2 = buffer_[(j - 2) & mask_];
        return y0 + t * ((ym1 - y1) * 0.5f +
                         t * ((y1 - 2.5f * y0 + 2.0f * ym1 - 0.5f * ym2) + t * (1.5f * (y0 - ym1) + 0.5f * (ym2 - y1))));
    }

    // The same clamped delay read linearly between the samples trunc(delay) and
    // trunc(delay) + 1 old; 0 for an empty ring.
    float ReadLinear(double delay) const noexcept {
        if (buffer_.empty()) return 0.0f;
        const double d = ClampDelay(delay);
        const auto i = static_cast<std::uint64_t>(d);
        const float t = static_cast<float>(d - static_cast<double>(i));
        const float a = buffer_[(writeIndex_ - i) & mask_];
        const float b = buffer_[(writeIndex_ - i - 1) & mask_];
        return a + t * (b - a);
    }

    std::size_t Length() const noexcept { return buffer_.size(); }
    // The ring itself (Length() samples), for readers that make many reads at once.
    const float* Data() const noexcept { return buffer_.data(); }
    std::uint64_t Mask() const noexcept { return mask_; }
    std::uint64_t WriteIndex() const noexcept { return writeIndex_; }

private:
    std::vector<float> buffer_;
    std::uint64_t mask_ = 0;
    std::uint64_t writeIndex_ = 0;
};

} // namespace tonewell
