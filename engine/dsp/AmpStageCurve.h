#pragma once

// Shape data of the built-in amplifier's five saturation stages. One control c (0..1)
// morphs the curve from algebraic (0) through tanh (0.5) to a polynomial clipper (1) and
// sets how far each stage is biased. Pure; any thread; no allocation.

namespace tonewell {

struct AmpStageCurveSet {
    float algebraicWeight = 0.0f;
    float tanhWeight = 0.0f;
    float polyWeight = 0.0f;
    float bias[5] = {};
    float biasValue[5] = {};  // blended curve at each bias
    float slopeGain[5] = {};  // 1 / max(blended slope at each bias, 0.1)
};

// Fills out for shape control c (NaN counts as 0.5; limited to 0..1).
void AmpStageCurve(AmpStageCurveSet& out, float c) noexcept;

} // namespace tonewell
