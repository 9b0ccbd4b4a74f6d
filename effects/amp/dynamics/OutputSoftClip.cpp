/*
 * Bends a sample's magnitude above the knee and puts its sign back, keeping no state.
 */
#include "effects/amp/dynamics/OutputSoftClip.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

float OutputSoftClip(float y, float amount) noexcept {
    if (!std::isfinite(y)) return 0.0f;
    const float a = std::clamp(amount, 0.0f, 1.0f);
    const float knee = 0.995f - 0.075f * a;
    const float width = std::max(1.0f - knee, 1e-4f);
    const float magnitude = std::fabs(y);
    if (magnitude <= knee) return y;
    // The tanh has slope 1 at the knee, so the bend joins the straight part without a corner.
    const float bent = std::min(1.0f, knee + width * std::tanh((magnitude - knee) / width));
    return std::copysign(bent, y);
}

} // namespace tonewell
