/*
 * Fills the tube records from the control values in two steps. UpdateTubeShaping sets the mix
 * weights first, then evaluates the curve and its slope at each tube's bias with those weights.
 * UpdatePowerShaping reads the same weights, so it has to run after UpdateTubeShaping on a record,
 * and again whenever the weights change.
 */
#include "effects/amp/BuiltinAmpShaping.h"

namespace tonewell {

float AmpShapeSlope(const BuiltinAmpTubeShaping& r, float x) noexcept {
    float slope = 0.0f;
    if (r.tanhWeight > 0.0f) {
        const float t = AmpCurveT(x);
        slope += r.tanhWeight * (1.0f - t * t);
    }
    if (r.asymmetricWeight > 0.0f) {
        const float root = std::sqrt(x * x + 0.09f);
        const float den = root + 0.7f;
        slope += r.asymmetricWeight * (den - x * x / root) / (den * den);
    }
    if (r.cubicWeight > 0.0f && std::fabs(x) < 1.875f) {
        const float x2 = x * x;
        slope += r.cubicWeight * (1.0f - 3.0f * 0.18962963f * x2 + 5.0f * 0.016181728f * x2 * x2);
    }
    return slope;
}

void UpdateTubeShaping(BuiltinAmpTubeShaping& r, float ch) noexcept {
    // The weights add up to 1: ch 0.25 gives A 0.5 and T 0.5, ch 0.75 gives T 0.5 and C 0.5.
    if (ch > 0.5f) {
        r.asymmetricWeight = 0.0f;
        r.cubicWeight = 2.0f * ch - 1.0f;
        r.tanhWeight = 2.0f - 2.0f * ch;
    } else {
        r.asymmetricWeight = 1.0f - 2.0f * ch;
        r.cubicWeight = 0.0f;
        r.tanhWeight = 2.0f * ch;
    }
    const float d = 0.5f - ch;
    // Bias factor: 2.4 at ch 0, 1 at 0.5, 0.2 at 1.
    const float k = 1.0f + d * (2.2f + 1.2f * d);
    constexpr float kBiasPerTube[5] = {0.07f, 0.15f, -0.1f, 0.12f, -0.06f};
    for (int i = 0; i < 5; ++i) {
        r.bias[i] = k * kBiasPerTube[i];
        r.offset[i] = AmpShape(r, r.bias[i]);
        r.scale[i] = 1.0f / std::max(AmpShapeSlope(r, r.bias[i]), 0.1f);
    }
}

void UpdatePowerShaping(BuiltinAmpTubeShaping& r, float p, float b) noexcept {
    r.powerBias = 0.08f * b;
    r.powerDriveFactor = 1.0f + 3.0f * p;
    // The tube's input at silence, (0 + 0.08·b)·(1 + 3·p), expanded.
    const float x0 = 0.24f * (b * p) + 0.08f * b;
    r.powerOffset = AmpShape(r, x0);
    r.powerNormaliser = 1.0f / std::max(AmpShape(r, 1.0f + 3.0f * p), 0.1f);
}

} // namespace tonewell
