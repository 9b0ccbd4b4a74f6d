#pragma once

// Small per-sample building blocks shared by the resampling container's stages:
// the single-precision dot product (AVX2/FMA with a scalar twin), the fixed allpass
// coefficients of the polyphase half-band filters, the blow-up guard and the
// transposed-direct-form-II section cascade. All run on the audio thread: no
// allocation, no locks, no exceptions.

#include "effects/neural/AntiAliasFilterDesign.h"

#include <cmath>
#include <cstddef>

namespace tonewell {

// Two paths of six first-order allpass sections (coefficients in section order).
inline constexpr float kAllpassPathA[6] = {0.036681503f, 0.27463177f, 0.561099f, 0.76974183f, 0.8922608f, 0.96209455f};
inline constexpr float kAllpassPathB[6] = {0.13654763f, 0.42313862f, 0.67754006f, 0.83988965f, 0.931542f, 0.9878164f};

// State of one first-order allpass section: previous input and previous output.
struct AllpassState {
    float x1 = 0.0f;
    float y1 = 0.0f;
};

// A value is blown up when it is not finite or its magnitude exceeds 1e12.
inline bool IsBlownUp(double v) noexcept { return !(std::abs(v) <= 1e12); }
inline bool IsBlownUp(float v) noexcept { return !(std::abs(v) <= 1e12f); }

// sum a[i] * b[i]: scalar loop in four-wide groups then single taps.
float DotProductScalar(const float* a, const float* b, std::size_t n) noexcept;
// Same sum, eight lanes with fused multiply-add; call only when UseAvx2Fma() holds.
float DotProductAvx2(const float* a, const float* b, std::size_t n) noexcept;
// Picks the AVX2 path when the processor has it and scalar code is not forced.
float DotProduct(const float* a, const float* b, std::size_t n) noexcept;

// One sample through a section cascade (first section first) in double precision.
// A blown-up section output zeroes every state of the cascade and yields 0.
inline double RunBiquadCascade(const BiquadSection* sections, BiquadState* states, std::size_t count,
                               double x) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const BiquadSection& c = sections[i];
        BiquadState& s = states[i];
        const double y = c.b0 * x + s.s1;
        if (IsBlownUp(y)) {
            for (std::size_t k = 0; k < count; ++k)
                states[k] = BiquadState{};
            return 0.0;
        }
        s.s1 = c.b1 * x - c.a1 * y + s.s2;
        s.s2 = c.b2 * x - c.a2 * y;
        x = y;
    }
    return x;
}

// count samples x[0..count) through the cascade into y (y must not be x), as
// RunBiquadCascade sample by sample, with the same bits. Where AVX2 is there, cascades of
// 2 to kMaxWavefrontSections sections run as a wavefront: every section at once, each a
// sample behind the one before it; a block in which anything blows up runs again sample by
// sample from the states it started with.
inline constexpr std::size_t kMaxWavefrontSections = 32;
void RunBiquadCascadeBlock(const BiquadSection* sections, BiquadState* states, std::size_t sectionCount,
                           const double* x, double* y, int count) noexcept;

// One sample through six allpass sections: y = c (x - y1) + x1.
inline float RunAllpassPath(const float* coefficients, AllpassState* states, float x) noexcept {
    for (int i = 0; i < 6; ++i) {
        const float c = coefficients[i];
        AllpassState& s = states[i];
        const float y = std::fma(-c, s.y1, std::fma(x, c, s.x1));
        s.x1 = x;
        s.y1 = y;
        x = y;
    }
    return x;
}

// Both paths of a half-band pair, one sample each (path A takes xa, path B xb), as
// RunAllpassPath computes them. The FMA form does the same fused steps in hardware, where the
// portable one calls the library's fma for each; both give the same bits.
struct AllpassPairOutput {
    float a;
    float b;
};
AllpassPairOutput RunAllpassPairPortable(AllpassState* a, float xa, AllpassState* b, float xb) noexcept;
// Call only when platform::UseAvx2Fma() holds.
AllpassPairOutput RunAllpassPairFma(AllpassState* a, float xa, AllpassState* b, float xb) noexcept;

} // namespace tonewell
