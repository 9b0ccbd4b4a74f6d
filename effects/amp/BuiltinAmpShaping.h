#pragma once

// The tube curves of the built-in amplifier. Every tube shares one memoryless curve
// S, a mix of three shapes set by the character control: A (soft and asymmetric
// around its bias), T (a rational tanh) and C (a cubic-like clipper that reaches ±1
// with zero slope). A tube adds its bias before S, removes S(bias) after it and
// rescales by 1/S'(bias), so silence stays exactly silence and a small signal passes
// with unit slope.
//
// The curves are inline so that the kernels and the record updates evaluate them with
// the same arithmetic (the library is built without fused multiply-add contraction):
// the offset subtracted at silence is bit for bit the kernel's S(bias).
//
// Pure functions: any thread, no allocation.

#include <algorithm>
#include <cmath>

namespace tonewell {

// 22 floats, tubes 0..4 = stage 1 voicing A, stage 1 voicing B, stages 2, 3, 4.
struct BuiltinAmpTubeShaping {
    float asymmetricWeight = 0.0f; // wa
    float tanhWeight = 1.0f;       // wt
    float cubicWeight = 0.0f;      // wc
    float bias[5] = {};
    float offset[5] = {};                         // S(bias)
    float scale[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f}; // 1 / max(S'(bias), 0.1)
    float powerDriveFactor = 1.0f;                // 1 + 3·power drive
    float powerBias = 0.0f;                       // 0.08·bias
    float powerOffset = 0.0f;                     // S of the power tube's input at silence
    float powerNormaliser = 1.0f;                 // 1 / max(S(power drive factor), 0.1)
};
static_assert(sizeof(BuiltinAmpTubeShaping) == 22 * sizeof(float));

// Which terms a kernel evaluates; chosen from the weights (see CurveKindOf).
enum class AmpCurveKind { Tanh, TanhAsymmetric, TanhCubic, Asymmetric, Cubic };

// Limits by value selects (not std::clamp, which picks a reference), so that loops over
// the curves turn into vector code.
inline float AmpClamp(float x, float lo, float hi) noexcept { return x < lo ? lo : (x > hi ? hi : x); }

inline float AmpCurveT(float x) noexcept {
    const float u = AmpClamp(x, -7.905311f, 7.905311f);
    const float z = u * u;
    float p = -2.7607684e-16f;
    p = p * z + 2.000188e-13f;
    p = p * z - 8.604672e-11f;
    p = p * z + 5.1222973e-8f;
    p = p * z + 1.48572235e-5f;
    p = p * z + 6.3726195e-4f;
    p = p * z + 4.8935246e-3f;
    float q = 1.1982584e-6f;
    q = q * z + 1.1853471e-4f;
    q = q * z + 2.2684347e-3f;
    q = q * z + 4.893525e-3f;
    const float t = u * p / q;
    return x * x < 1.5999998e-7f ? x : t;
}

inline float AmpCurveA(float x) noexcept { return x / (std::sqrt(x * x + 0.09f) + 0.7f); }

inline float AmpCurveC(float x) noexcept {
    const float g = AmpClamp(x, -1.875f, 1.875f);
    const float g2 = g * g;
    return g * (1.0f - g2 * (0.18962963f - 0.016181728f * g2));
}

// The three weights, passed by value so kernels keep them in registers.
struct AmpCurveWeights {
    float asymmetric;
    float tanh;
    float cubic;
};

inline AmpCurveWeights WeightsOf(const BuiltinAmpTubeShaping& r) noexcept {
    return {r.asymmetricWeight, r.tanhWeight, r.cubicWeight};
}

// S with one kernel's terms.
template <AmpCurveKind K>
inline float AmpCurve(AmpCurveWeights w, float v) noexcept {
    if constexpr (K == AmpCurveKind::Tanh) return AmpCurveT(v);
    else if constexpr (K == AmpCurveKind::TanhAsymmetric) return w.tanh * AmpCurveT(v) + w.asymmetric * AmpCurveA(v);
    else if constexpr (K == AmpCurveKind::TanhCubic) return w.tanh * AmpCurveT(v) + w.cubic * AmpCurveC(v);
    else if constexpr (K == AmpCurveKind::Asymmetric) return w.asymmetric * AmpCurveA(v);
    else return w.cubic * AmpCurveC(v);
}

// The kernel whose terms equal S for every record UpdateTubeShaping makes.
inline AmpCurveKind CurveKindOf(AmpCurveWeights w) noexcept {
    if (w.tanh == 1.0f) return AmpCurveKind::Tanh;
    if (w.tanh > 0.0f) return w.asymmetric > 0.0f ? AmpCurveKind::TanhAsymmetric : AmpCurveKind::TanhCubic;
    return w.asymmetric > 0.0f ? AmpCurveKind::Asymmetric : AmpCurveKind::Cubic;
}

// S term by term: T alone when wt is exactly 1, else each term whose weight is above 0.
inline float AmpShape(AmpCurveWeights w, float x) noexcept {
    if (w.tanh == 1.0f) return AmpCurveT(x);
    float s = 0.0f;
    if (w.tanh > 0.0f) s += w.tanh * AmpCurveT(x);
    if (w.asymmetric > 0.0f) s += w.asymmetric * AmpCurveA(x);
    if (w.cubic > 0.0f) s += w.cubic * AmpCurveC(x);
    return s;
}

inline float AmpShape(const BuiltinAmpTubeShaping& r, float x) noexcept { return AmpShape(WeightsOf(r), x); }

// S'(x): the same mix of the three slopes (the cubic's is 0 beyond ±1.875).
float AmpShapeSlope(const BuiltinAmpTubeShaping& r, float x) noexcept;

// Weights, the five tube biases and their offsets and scales for character ch (0: pure
// A, 0.5: pure T, 1: pure C); the four power-tube values are left as they are.
void UpdateTubeShaping(BuiltinAmpTubeShaping& r, float character) noexcept;

// The power-tube values for power drive p and bias b, with the record's weights.
void UpdatePowerShaping(BuiltinAmpTubeShaping& r, float powerDrive, float bias) noexcept;

} // namespace tonewell
