#pragma once

// The rational saturation curve of the bucket-brigade and tape delays and the soft clip
// their loops end in. P(a) is a Padé form of tanh, exact enough over [-4, 4] (callers
// limit the argument there), cheap and free of library calls. Pure; any thread.

#include <algorithm>
#include <cmath>

namespace tonewell {

inline float RationalTanh(float a) noexcept {
    const float a2 = a * a;
    return a * (135135.0f + a2 * (17325.0f + a2 * (378.0f + a2))) /
           (135135.0f + a2 * (62370.0f + a2 * (3150.0f + 28.0f * a2)));
}

// Drive u (> 0) with a bias b: (P(clamp(b + s·(1+u))) − P(clamp(b))) / (1 + u). The bias
// shifts the curve off centre (even harmonics) without moving silence.
inline float TapeSaturate(float s, float u, float bias) noexcept {
    const float b = std::clamp(bias, -4.0f, 4.0f);
    const float a = std::clamp(bias + s * (1.0f + u), -4.0f, 4.0f);
    return (RationalTanh(a) - RationalTanh(b)) / (1.0f + u);
}

// Leaves |s| ≤ knee alone; above it the excess is bent by P so the result approaches
// knee + (1 − knee)·range.
inline float SoftClipAbove(float s, float knee, float range) noexcept {
    const float m = std::fabs(s);
    if (!(m > knee)) return s;
    const float scale = range - knee;
    const float x = std::min((m - knee) / scale, 4.0f);
    return std::copysign(knee + scale * RationalTanh(x), s);
}

} // namespace tonewell
