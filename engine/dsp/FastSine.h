#pragma once

#include <cmath>

namespace tonewell {

// Parabolic sine for LFOs: ≈ sin(2π·phase), phase in cycles (any value; only its fractional
// part counts). Exact at 0, ¼, ½ and ¾ cycle; error below 0.1 %. Any thread.
inline float FastSine(float phase) noexcept {
    const float x = phase - std::floor(phase);
    float a = 2.0f * x;
    if (x >= 0.5f) a -= 2.0f;
    const float b = a - a * std::fabs(a);
    const float y = 4.0f * b;
    return y + 0.9f * (std::fabs(y) * b - b);
}

} // namespace tonewell
