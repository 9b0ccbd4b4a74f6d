#pragma once

// Cookbook second-order low-pass in double precision for the pitch engines' analysis
// paths (the library's designer works in single precision). Frequency clamped to
// [1, 0.49·rate]. Pure; no allocation.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

inline BiquadCoefficients DesignPitchLowpass(double frequencyHz, double q, double sampleRate) noexcept {
    const double f = std::clamp(frequencyHz, 1.0, 0.49 * sampleRate);
    const double w = 2.0 * std::numbers::pi * f / sampleRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    BiquadCoefficients k;
    k.b0 = (1.0 - c) * 0.5 / a0;
    k.b1 = (1.0 - c) / a0;
    k.b2 = k.b0;
    k.a1 = -2.0 * c / a0;
    k.a2 = (1.0 - alpha) / a0;
    return k;
}

} // namespace tonewell
