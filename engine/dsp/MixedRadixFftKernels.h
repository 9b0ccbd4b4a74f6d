#pragma once

// Stage kernels of MixedRadixFft in two forms: a portable one and an AVX2/FMA one
// (eight positions per iteration, scalar tail), chosen per transform by
// platform::UseAvx2Fma(). The forms agree within float rounding: the wide one fuses the
// twiddle products. Audio-thread safe: no allocation, no locks.

#include <cstddef>

namespace tonewell::detail {

// One Stockham step: for p < m, q < stride, the radix-point DFT of
// x[q + stride·(p + t·m)] (t < radix) goes to y[q + stride·(radix·p + u)], output u times
// twiddle (p, u).
struct MixedRadixStage {
    int radix = 2;
    std::size_t m = 1;      // sub-transforms after the stage
    std::size_t stride = 1; // positions per sub-transform
    const float* twiddleRe = nullptr; // [p][u − 1]
    const float* twiddleIm = nullptr;
    // For strides below 8 only: the same twiddles per position j = stride·p + q, [u − 1][j].
    const float* laneTwiddleRe = nullptr;
    const float* laneTwiddleIm = nullptr;
    const float* rootRe = nullptr; // generic radix: the radix roots of unity
    const float* rootIm = nullptr;
    float* gatherRe = nullptr; // generic radix scratch, 8·radix floats each
    float* gatherIm = nullptr;
};

// Butterfly constants shared by both forms.
inline constexpr float kSin60 = 0.866025403784438647f;
inline constexpr float kCos72 = 0.309016994374947424f;
inline constexpr float kCos144 = -0.809016994374947424f;
inline constexpr float kSin72 = 0.951056516295153572f;
inline constexpr float kSin144 = 0.587785252292473129f;

// Strides below this take the lane-twiddle road in the wide form.
inline constexpr std::size_t kMixedRadixLaneStride = 8;

void RunMixedRadixStagePortable(const MixedRadixStage& s, const float* xr, const float* xi, float* yr,
                                float* yi) noexcept;
void RunMixedRadixStageAvx2(const MixedRadixStage& s, const float* xr, const float* xi, float* yr,
                            float* yi) noexcept;

} // namespace tonewell::detail
