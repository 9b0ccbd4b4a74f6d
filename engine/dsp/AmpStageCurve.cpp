/*
 * Turns one shape control into three curve weights, then evaluates the blended curve and its slope
 * at five scaled bias points. At most two weights are non-zero and they sum to 1, so the blend
 * moves between neighbouring curves. Each curve has slope 1 at zero, which keeps the small-signal
 * gain steady across the morph.
 */
#include "engine/dsp/AmpStageCurve.h"

#include <algorithm>
#include <cmath>

namespace tonewell {
namespace {

constexpr float kStageBias[5] = {0.07f, 0.15f, -0.1f, 0.12f, -0.06f};

float Algebraic(float u) noexcept { return u / (std::sqrt(u * u + 0.09f) + 0.7f); }
float AlgebraicSlope(float u) noexcept {
    const float q = std::sqrt(u * u + 0.09f);
    const float den = q + 0.7f;
    return (q + 0.7f - u * u / q) / (den * den);
}

float Tanh(float u) noexcept {
    const float v = std::clamp(u, -7.905311f, 7.905311f);
    if (v * v < 1.6e-7f) return v;
    return std::tanh(v);
}

float Poly(float u) noexcept {
    // The limit is where the polynomial reaches 1 with slope 0 (1.875 · (1 − 0.6667 + 0.2) = 1),
    // so the clamped part joins without a corner; PolySlope returns 0 from the same point.
    const float v = std::clamp(u, -1.875f, 1.875f);
    const float v2 = v * v;
    return v * (1.0f - 0.18962963f * v2 + 0.016181728f * v2 * v2);
}
float PolySlope(float u) noexcept {
    if (std::fabs(u) >= 1.875f) return 0.0f;
    const float u2 = u * u;
    return 1.0f - 0.56888889f * u2 + 0.08090864f * u2 * u2;
}

} // namespace

void AmpStageCurve(AmpStageCurveSet& out, float c) noexcept {
    // Outside 0..1 the weights would go negative and the slope gain could leave 1..10.
    const float shape = std::isnan(c) ? 0.5f : std::clamp(c, 0.0f, 1.0f);
    if (shape <= 0.5f) {
        out.algebraicWeight = 1.0f - 2.0f * shape;
        out.tanhWeight = 2.0f * shape;
        out.polyWeight = 0.0f;
    } else {
        out.algebraicWeight = 0.0f;
        out.tanhWeight = 2.0f - 2.0f * shape;
        out.polyWeight = 2.0f * shape - 1.0f;
    }
    const float m = 0.5f - shape;
    // Falls from 2.4 at shape 0 through 1 at 0.5 to 0.2 at 1, so the harder curves are biased
    // closer to their centre.
    const float drive = 1.0f + m * (2.2f + 1.2f * m);

    for (int i = 0; i < 5; ++i) {
        const float u = kStageBias[i] * drive;
        float value = 0.0f;
        float slope = 0.0f;
        if (out.algebraicWeight != 0.0f) {
            value += out.algebraicWeight * Algebraic(u);
            slope += out.algebraicWeight * AlgebraicSlope(u);
        }
        if (out.tanhWeight != 0.0f) {
            const float t = Tanh(u);
            value += out.tanhWeight * t;
            slope += out.tanhWeight * (1.0f - t * t);
        }
        if (out.polyWeight != 0.0f) {
            value += out.polyWeight * Poly(u);
            slope += out.polyWeight * PolySlope(u);
        }
        out.bias[i] = u;
        out.biasValue[i] = value;
        out.slopeGain[i] = 1.0f / std::max(slope, 0.1f);
    }
}

} // namespace tonewell
