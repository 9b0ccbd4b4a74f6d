/*
 * Averages block powers in two passes: the first takes the mean of those above a fixed floor, the
 * second averages only those also above a tenth of that mean.
 */
#include "engine/loudness/GatedLoudness.h"

#include <cmath>

namespace tonewell {

std::optional<double> ComputeGatedLoudness(const double* powers, std::size_t count) noexcept {
    if (powers == nullptr || count == 0) {
        return std::nullopt;
    }
    double sum = 0.0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double p = powers[i];
        if (std::isfinite(p) && p > kAbsoluteGatePower) {
            sum += p;
            ++kept;
        }
    }
    if (kept == 0) {
        return std::nullopt;
    }
    // A tenth in power is 10 LU down. Powers 1, 1 and 0.01 average 0.67, so the threshold is
    // 0.067, the last block drops out and the result is -0.691.
    const double threshold = 0.1 * (sum / static_cast<double>(kept));

    double gatedSum = 0.0;
    std::size_t gated = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double p = powers[i];
        if (std::isfinite(p) && p > kAbsoluteGatePower && p > threshold) {
            gatedSum += p;
            ++gated;
        }
    }
    if (gated == 0) {
        return std::nullopt;
    }
    const double loudness = 10.0 * std::log10(gatedSum / static_cast<double>(gated)) - 0.691;
    // A sum that overflowed must not come back as a reading.
    if (!std::isfinite(loudness)) {
        return std::nullopt;
    }
    return loudness;
}

} // namespace tonewell
