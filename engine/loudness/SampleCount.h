#pragma once

// Conversion of a duration in samples (a double) to a whole sample count.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tonewell::loudness_detail {

// Nearest integer with ties to even, saturated to the range of uint64 (0 for NaN
// and negatives) so that absurd rates cannot overflow the conversion.
inline std::uint64_t RoundHalfEvenCount(double x) noexcept {
    if (!(x > 0.0)) {
        return 0;
    }
    constexpr double kMax = 18446744073709549568.0; // largest double below 2^64
    if (x >= kMax) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    double r = std::floor(x);
    const double frac = x - r;
    if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0)) {
        r += 1.0;
    }
    return r >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
}

// Nearest integer with halves away from zero, saturated like RoundHalfEvenCount.
inline std::uint64_t RoundHalfAwayCount(double x) noexcept {
    if (!(x > 0.0)) {
        return 0;
    }
    const double r = std::floor(x + 0.5);
    constexpr double kMax = 18446744073709549568.0;
    return r >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
}

} // namespace tonewell::loudness_detail
