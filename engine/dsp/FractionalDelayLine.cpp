/*
 * Sizes and zeroes the sample ring, keeping its length a power of two so that a mask can wrap the
 * indices.
 */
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
    // A minimum of 100 gives length 128 and mask 127.
    std::size_t length = 8;
    while (length < static_cast<std::size_t>(minimumLength)) length <<= 1;
    buffer_.assign(length, 0.0f);
    mask_ = length - 1;
}

void FractionalDelayLine::Clear() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    writeIndex_ = 0;
}

} // namespace tonewell
