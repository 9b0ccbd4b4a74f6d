/*
 * Turns smoothing times in milliseconds into the fraction of the remaining distance covered per
 * sample.
 */
#include "engine/dsp/Smoothers.h"

#include <algorithm>
#include <cmath>

namespace tonewell {
namespace {
// NaN needs its own test because std::max(ms, 0.01) would return it.
double AtLeastHundredthMs(double ms) noexcept { return std::isnan(ms) ? 0.01 : std::max(ms, 0.01); }
} // namespace

void AttackReleaseSmoother::Prepare(double rate) noexcept {
    sampleRate = rate > 0.0 ? rate : 48000.0;
    attackMs = AtLeastHundredthMs(attackMs);
    releaseMs = AtLeastHundredthMs(releaseMs);
    attackCoefficient = static_cast<float>(1.0 - std::exp(-1000.0 / (attackMs * sampleRate)));
    releaseCoefficient = static_cast<float>(1.0 - std::exp(-1000.0 / (releaseMs * sampleRate)));
}

void ParameterSmoother::Prepare(double rate) noexcept {
    sampleRate = rate > 0.0 ? rate : 48000.0;
    timeMs = std::isnan(timeMs) ? 0.0 : std::max(timeMs, 0.0);
    // A 10 ms time at 48000 Hz gives 1 − exp(−1/480), about 0.0021.
    coefficient = timeMs > 0.0 ? 1.0 - std::exp(-1000.0 / (timeMs * sampleRate)) : 1.0;
}

} // namespace tonewell
