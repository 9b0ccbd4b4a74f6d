#include "engine/dsp/FractionalDelayLine.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

void FractionalDelayLine::Resize(int minimumLength) {
    writeIndex_ = 0;
    if (minimumLength <= 0) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        mask_ = 0;
        return;
    }
    std::size_t length = 8;
    while (length < static_cast<std::size_t>(minimumLength)) length <<= 1;
    buffer_.assign(length, 0.0f);
    mask_ = length - 1;
}

void FractionalDelayLine::Clear() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    writeIndex_ = 0;
}

double FractionalDelayLine::ClampDelay(double delay) const noexcept {
    // An empty ring has nothing to read; every request maps to 0 (also a negative one).
    if (buffer_.empty()) return 0.0;
    const double limit = static_cast<double>(buffer_.size()) - 4.0;
    if (delay >= 2.0 && delay <= limit) return delay;
    if (delay < 2.0 && delay <= limit) return 2.0;
    return limit;
}

float FractionalDelayLine::ReadCubic(double delay) const noexcept {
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

float FractionalDelayLine::ReadLinear(double delay) const noexcept {
    if (buffer_.empty()) return 0.0f;
    const double d = ClampDelay(delay);
    const auto i = static_cast<std::uint64_t>(d);
    const float t = static_cast<float>(d - static_cast<double>(i));
    const float a = buffer_[(writeIndex_ - i) & mask_];
    const float b = buffer_[(writeIndex_ - i - 1) & mask_];
    return a + t * (b - a);
}

} // namespace tonewell
