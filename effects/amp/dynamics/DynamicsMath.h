#pragma once

// Small helpers the dynamics effects share. Header only; allocation-free, any thread.

#include <cmath>

namespace tonewell::dynamics {

// A non-finite sample counts as silence.
inline float Sanitize(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

// Recursive float states smaller than this go to zero before they turn denormal.
inline float FlushTinyFloat(float v) noexcept { return std::fabs(v) < 1e-25f ? 0.0f : v; }

// 1 − e^(−1 / (ms · 0.001 · rate)), computed in double and stored as a float.
inline float TimeConstantCoefficient(double milliseconds, double rate) noexcept {
    return static_cast<float>(1.0 - std::exp(-1.0 / (milliseconds * 0.001 * rate)));
}

// 1 − e^(−perSecond / rate): the coefficient of a fixed time constant 1/perSecond s.
inline float FixedCoefficient(double perSecond, double rate) noexcept {
    return static_cast<float>(1.0 - std::exp(-perSecond / rate));
}

} // namespace tonewell::dynamics
