#pragma once

// The saturation curves of the reverbs, beside the rational tanh of the delay loops
// (SoftSaturation.h, whose SoftClipAbove the reverbs use as well). Single precision, as
// the owners' gain stagings were tuned with them. Pure functions: any thread, no
// allocation.

#include "engine/dsp/SoftSaturation.h"

namespace tonewell {

// The cheap 3/2 Padé soft clip: 1 from x = 3 up, −1 from −3 down, else
// x·(27 + x²)/(27 + 9x²). Continuous at ±3 with zero slope there.
inline float PadeTanh(float x) noexcept {
    if (x >= 3.0f) return 1.0f;
    if (x <= -3.0f) return -1.0f;
    const float x2 = x * x;
    return x * (27.0f + x2) / (27.0f + 9.0f * x2);
}

// The same curve under the name of the algorithmic reverbs' drive stage.
inline float SoftClip(float x) noexcept { return PadeTanh(x); }

// Soft saturation with an asymmetry bias c: the delay loops' TapeSaturate, (T(a) − T(b))/(1 + d)
// with a = clamp(x·(1 + d) + c, −4, 4), b = clamp(c, −4, 4) and T the rational tanh; an
// input of 0 stays 0 for every bias, and a drive d that is not above 0 returns x
// unchanged.
inline float BiasedTanhSaturate(float x, float d, float c) noexcept { return d > 0.0f ? TapeSaturate(x, d, c) : x; }

} // namespace tonewell
