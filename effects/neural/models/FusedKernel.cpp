/*
 * Computes the inner loops of a WaveNet layer: 1x1 and depthwise convolutions, activation with
 * optional gating, the residual sum and FiLM scaling, each in a scalar, an AVX2 with FMA and an
 * AVX-512 form. Signals lie in rows a stride apart with the frames of a row side by side, and
 * weights are stored input by input, so all outputs of one input are neighbours. The vector forms
 * share the tile source FusedTile.inc, compiled once per vector width, and a Store template
 * argument decides what happens to the sums before they reach memory. Nothing here tests the
 * processor, so the caller must pick a form it supports.
 */
#include "effects/neural/models/FusedKernel.h"
#include "platform/Avx2Target.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

namespace tonewell::fusedwavenet {

// Reference form of the 1x1 convolution, good for any frame count. It finishes one output row
// before starting the next and reads the input rows again for each, so no input row may overlap
// out.
void FusedConv1x1KernelScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                              int in_rows, float* out, int out_stride, int frames, bool accumulate) {
    for (int o = 0; o < out_rows; ++o) {
        float* dst = out + static_cast<long>(o) * out_stride;
        const float b = bias ? bias[o] : 0.0f;
        // Accumulating adds the bias to what the row already holds; otherwise the old contents are
        // ignored and out may start uninitialised.
        for (int t = 0; t < frames; ++t)
            dst[t] = accumulate ? b + dst[t] : b;
        for (int j = 0; j < in_rows; ++j) {
            // Weights run output-first within each input: with 4 output rows, input 2 and output 1
            // use weight 2 * 4 + 1 = 9.
            const float w = weights[static_cast<long>(j) * out_rows + o];
            const float* src = rows[j];
            for (int t = 0; t < frames; ++t)
                dst[t] += w * src[t];
        }
    }
}

// Each group reads its own taps input rows and makes per_group output rows, so rows holds groups *
// taps pointers and out receives groups * per_group rows.
void FusedDepthwiseScalar(const float* weights, int per_group, const float* bias, const float* const* rows,
                          int groups, int taps, float* out, int out_stride, int frames) {
    for (int g = 0; g < groups; ++g) {
        for (int r = 0; r < per_group; ++r) {
            const int o = g * per_group + r;
            float* dst = out + static_cast<long>(o) * out_stride;
            const float b = bias ? bias[o] : 0.0f;
            for (int t = 0; t < frames; ++t)
                dst[t] = b;
            for (int k = 0; k < taps; ++k) {
                // With per_group 2 and taps 3, group 1, tap 2 and r 1 use input row 5, weight 5 *
                // 2 + 1 = 11 and output row 3.
                const float w = weights[static_cast<long>(g * taps + k) * per_group + r];
                const float* src = rows[g * taps + k];
                for (int t = 0; t < frames; ++t)
                    dst[t] += w * src[t];
            }
        }
    }
}

namespace {
// Coefficients of the rational tanh in FusedTanh. Near zero its slope is kA / kD, about 1.004, so
// changing one constant alone shifts the whole curve.
constexpr float kA = 2.45550752f;
constexpr float kB = 0.893229842f;
constexpr float kC = 0.821226656f;
constexpr float kD = 2.44506645f;
constexpr float kE = 0.814642727f;

// What a tile does with its sums before they leave the registers.
enum class Store {
    kWrite,
    kAccumulate,
    kActivateTanh,
    kActivateLeaky,
    // Adds the matching row of source to the sums, which gives a layer's residual output without a
    // second pass.
    kAddSource,
    // The gate and blend stores need twice as many rows as channels: the values come first, then
    // the gate inputs in the same channel order.
    kGateTanh,
    kGateLeaky,
    kBlendTanh,
    kBlendLeaky
};

// How a layer's value leaves the activation store.
enum class Gate { kNone, kGate, kBlend };

// Arguments of the activation store: v = acc + mixin[o] * input[t], y = act(v), z = y,
// skip += y.
struct ActivateArgs {
    // One coefficient per output row, applied to the single input row that all channels share.
    // Gated layers have a second set for the gate rows, after the first.
    const float* mixin;
    const float* input;
    // A running sum across layers: the store adds to it and never clears it, so the caller sets
    // its starting contents.
    float* skip;
    int kind;
    float slope;
    const float* source = nullptr;  // kAddSource: rows source_stride floats apart
    int source_stride = 0;
};

// The tiles in 8-frame vectors (16 registers).
namespace avx2 {
// The tile source is included inside this namespace, so its unqualified Lanes means the struct
// below. The avx512 namespace includes it again with its own Lanes, and both must offer the same
// operations for the shared source to compile.
TONEWELL_AVX2_BEGIN
struct Lanes {
    using V = __m256;
    static constexpr int kWidth = 8;
    static constexpr int kRegisters = 16;
    // Unaligned loads and stores, so rows and strides need no 32-byte alignment.
    __attribute__((always_inline)) static V Load(const float* p) { return _mm256_loadu_ps(p); }
    __attribute__((always_inline)) static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
    __attribute__((always_inline)) static V Broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    __attribute__((always_inline)) static V Set(float x) { return _mm256_set1_ps(x); }
    __attribute__((always_inline)) static V Zero() { return _mm256_setzero_ps(); }
    __attribute__((always_inline)) static V Add(V a, V b) { return _mm256_add_ps(a, b); }
    __attribute__((always_inline)) static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
    __attribute__((always_inline)) static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
    __attribute__((always_inline)) static V Div(V a, V b) { return _mm256_div_ps(a, b); }
    __attribute__((always_inline)) static V Min(V a, V b) { return _mm256_min_ps(a, b); }
    __attribute__((always_inline)) static V Max(V a, V b) { return _mm256_max_ps(a, b); }
    // Clears just the sign bit: -0.0f has that bit set and no other, and andnot keeps the rest of
    // a.
    __attribute__((always_inline)) static V Abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    // Fused, so a * b + c is rounded once. Replacing it with Mul and Add would change the low bits
    // of results.
    __attribute__((always_inline)) static V MulAdd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    // Computes c - a * b, again with one rounding.
    __attribute__((always_inline)) static V NegMulAdd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
    // Halves go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4.
    __attribute__((always_inline)) static V Round(V a) {
        return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    // 2^n for whole n in the normal range.
    __attribute__((always_inline)) static V Pow2(V n) {
        // Builds the float from its exponent field: n = 3 gives 3 + 127 = 130, and 130 shifted
        // left by 23 is the bit pattern of 8.0. An n outside -126 to 127 would spill out of the
        // normal exponent range.
        return _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
    }
};
#include "effects/neural/models/FusedTile.inc"
TONEWELL_AVX2_END
} // namespace avx2

// These two let the 8-frame activation code use the same tanh and sigmoid as the tiles. Being
// always_inline, they need callers compiled for avx2 and fma as well.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 TanhVec(__m256 v) { return avx2::TanhV(v); }
__attribute__((target("avx2,fma"), always_inline)) inline __m256 SigmoidVec(__m256 v) { return avx2::SigmoidV(v); }

template <Store S>
__attribute__((target("avx2,fma"))) void TiledKernel(const float* weights, int out_rows, const float* bias,
                                                     const float* const* rows, int in_rows, float* out,
                                                     int out_stride, int frames, const ActivateArgs* act) {
    // frames must be a multiple of 8, since the loops leave a shorter rest untouched. For example,
    // 64 frames run as 24 + 24 + 16, and 56 as 24 + 24 + 8.
    int t = 0;
    // Frames in tiles of 3 vectors (then 2 and 1): 4 x 3 sums plus 3 inputs and one weight
    // fill the 16 registers.
    for (; t + 24 <= frames; t += 24)
        avx2::FrameTile<3, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
    // Fewer than 24 frames are left here, so this loop and the next run at most once each.
    for (; t + 16 <= frames; t += 16)
        avx2::FrameTile<2, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
    for (; t + 8 <= frames; t += 8)
        avx2::FrameTile<1, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
}

// The same tiles in 512-bit vectors of 16 frames, for processors with AVX-512: its 32
// registers hold 4 rows by 4 vectors of sums (a whole block of 64 frames), the 4 inputs of
// an input row and its weight, so each input row costs 8 loads for 16 multiply-adds.

namespace avx512 {
// The same operation set as avx2::Lanes at twice the width. An operation that rounded differently
// here would make results depend on the processor.
TONEWELL_TARGET_BEGIN("avx512f,avx2,fma")
// The masked forms where GCC 12's plain ones warn of their own undefined operand.
struct Lanes {
    using V = __m512;
    static constexpr int kWidth = 16;
    static constexpr int kRegisters = 32;
    // All 16 lanes selected, so a masked form with this mask gives the same result as the plain
    // one.
    static constexpr __mmask16 kAll = 0xFFFF;
    __attribute__((always_inline)) static V Load(const float* p) { return _mm512_loadu_ps(p); }
    __attribute__((always_inline)) static void Store(float* p, V v) { _mm512_storeu_ps(p, v); }
    __attribute__((always_inline)) static V Broadcast(const float* p) { return _mm512_set1_ps(*p); }
    __attribute__((always_inline)) static V Set(float x) { return _mm512_set1_ps(x); }
    __attribute__((always_inline)) static V Zero() { return _mm512_setzero_ps(); }
    __attribute__((always_inline)) static V Add(V a, V b) { return _mm512_add_ps(a, b); }
    __attribute__((always_inline)) static V Sub(V a, V b) { return _mm512_sub_ps(a, b); }
    __attribute__((always_inline)) static V Mul(V a, V b) { return _mm512_mul_ps(a, b); }
    __attribute__((always_inline)) static V Div(V a, V b) { return _mm512_div_ps(a, b); }
    __attribute__((always_inline)) static V Min(V a, V b) { return _mm512_mask_min_ps(a, kAll, a, b); }
    __attribute__((always_inline)) static V Max(V a, V b) { return _mm512_mask_max_ps(a, kAll, a, b); }
    __attribute__((always_inline)) static V Abs(V a) { return _mm512_abs_ps(a); }
    __attribute__((always_inline)) static V MulAdd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    __attribute__((always_inline)) static V NegMulAdd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
    __attribute__((always_inline)) static V Round(V a) {
        // The upper four bits of the immediate are zero, which asks roundscale for no fraction
        // bits and so for whole numbers, with halves to even as in the AVX2 form.
        return _mm512_mask_roundscale_ps(a, kAll, a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    // Same construction as the AVX2 form, for whole n from -126 to 127: n = -1 gives exponent
    // field 126, which is 0.5.
    __attribute__((always_inline)) static V Pow2(V n) {
        const __m512i whole = _mm512_mask_cvtps_epi32(_mm512_setzero_si512(), kAll, n);
        const __m512i biased = _mm512_add_epi32(whole, _mm512_set1_epi32(127));
        return _mm512_castsi512_ps(_mm512_mask_slli_epi32(biased, kAll, biased, 23));
    }
};
#include "effects/neural/models/FusedTile.inc"
TONEWELL_TARGET_END
} // namespace avx512

// Frames in tiles of 64 (then 48, 32, 16), and the last 8 of a count that is not a
// multiple of 16 in one 8-frame tile.
template <Store S>
__attribute__((target("avx512f,avx2,fma"))) void TiledKernel512(const float* weights, int out_rows,
                                                                const float* bias, const float* const* rows,
                                                                int in_rows, float* out, int out_stride, int frames,
                                                                const ActivateArgs* act) {
    // As in TiledKernel, frames must be a multiple of 8. A count of 120 runs as 64 + 48 + 8, and
    // 104 as 64 + 32 + 8.
    int t = 0;
    for (; t + 64 <= frames; t += 64)
        avx512::FrameTile<4, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
    // Fewer than 64 frames are left, so a single tile of the largest size that fits leaves less
    // than 16, and the 8-frame tile below can finish the count.
    if (t + 48 <= frames) {
        avx512::FrameTile<3, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
        t += 48;
    } else if (t + 32 <= frames) {
        avx512::FrameTile<2, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
        t += 32;
    } else if (t + 16 <= frames) {
        avx512::FrameTile<1, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
        t += 16;
    }
    if (t + 8 <= frames)
        avx2::FrameTile<1, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
}

} // namespace

__attribute__((target("avx2,fma"))) void FusedConv1x1KernelAvx2(const float* weights, int out_rows,
                                                                const float* bias, const float* const* rows,
                                                                int in_rows, float* out, int out_stride, int frames,
                                                                bool accumulate) {
    // The store is a template argument, so the choice is made once per call and not inside the
    // frame loops. Neither store has a mixin, skip or source, hence the null arguments.
    if (accumulate)
        TiledKernel<Store::kAccumulate>(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, nullptr);
    else
        TiledKernel<Store::kWrite>(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, nullptr);
}

// A layer's depthwise convolution used to be one matrix call per channel, each a single row
// of a few taps, where the call and its tile set-up cost more than the sums; here every group
// runs in one call, 64 frames to a tile.
__attribute__((target("avx2,fma"))) void FusedDepthwiseAvx2(const float* weights, int per_group, const float* bias,
                                                            const float* const* rows, int groups, int taps,
                                                            float* out, int out_stride, int frames) {
    avx2::DepthwiseSpan(weights, per_group, bias, rows, groups, taps, out, out_stride, 0, frames);
}

__attribute__((target("avx2,fma"))) void FusedConvActivateAvx2(const float* weights, int out_rows, const float* bias,
                                                               const float* const* rows, int in_rows, float* z,
                                                               int stride, int frames, const float* mixin,
                                                               const float* input, float* skip, int kind,
                                                               float slope) {
    // Lives on this stack frame and is passed by address, which is enough because the kernel has
    // finished with it when it returns.
    const ActivateArgs act{mixin, input, skip, kind, slope};
    // Only kind 0 selects tanh and every other value takes the leaky store, so other activations
    // must go through a separate convolution and FusedStoreAvx2.
    if (kind == 0)
        TiledKernel<Store::kActivateTanh>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
    else
        TiledKernel<Store::kActivateLeaky>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
}

// Convolution, activation and gating in one pass. out_rows counts value and gate rows together, so
// it is twice the number of channels, and the results land in the first half of z.
__attribute__((target("avx2,fma"))) void FusedConvGateAvx2(const float* weights, int out_rows, const float* bias,
                                                           const float* const* rows, int in_rows, float* z,
                                                           int stride, int frames, const float* mixin,
                                                           const float* input, float* skip, int kind, float slope,
                                                           bool blend) {
    const ActivateArgs act{mixin, input, skip, kind, slope};
    // A blend mixes the activated value with the plain one as g * y + (1 - g) * v, while a gate
    // just multiplies y by g.
    if (blend) {
        if (kind == 0)
            TiledKernel<Store::kBlendTanh>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
        else
            TiledKernel<Store::kBlendLeaky>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
    } else if (kind == 0) {
        TiledKernel<Store::kGateTanh>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
    } else {
        TiledKernel<Store::kGateLeaky>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
    }
}

// Activates one value. row matters for PReLU alone, which can have a slope per channel;
// ActivationVec repeats each case for 8 frames, so a change here needs the same change there.
float ApplyActivation(const ActivationFunction& f, float v, int row) {
    switch (f.kind) {
    case kActivationTanh:
        return FusedTanh(v);
    case kActivationLeakyReLU:
        // Right for slopes up to 1: with 0.01, v = -2 gives max(-2, -0.02) = -0.02 and v = 2 stays
        // 2. A slope above 1 would also scale positive values.
        return std::max(v, f.slope * v);
    case kActivationHardtanh:
        return std::min(1.0f, std::max(-1.0f, v));
    case kActivationLeakyHardtanh:
        // Outside the limits the line continues from the limit with its own slope, so there is no
        // jump: with min_val -1 and min_slope 0.1, v = -3 gives -2 * 0.1 - 1 = -1.2.
        return v < f.min_val ? (v - f.min_val) * f.min_slope + f.min_val
                             : v > f.max_val ? (v - f.max_val) * f.max_slope + f.max_val : v;
    case kActivationSigmoid:
        return FusedSigmoid(v);
    case kActivationSiLU:
        return v * FusedSigmoid(v);
    case kActivationHardswish:
        // The factor is a sixth: v = 1 gives 1 * 4 / 6, about 0.667, and from v = 3 on the minimum
        // holds at 6 and v passes through.
        return v >= -3.0f ? v * std::min(v + 3.0f, 6.0f) * 0.16666667f : 0.0f;
    case kActivationSoftsign:
        return v / (1.0f + std::fabs(v));
    default:  // PReLU
        // Slopes repeat over the rows: with 4 slopes, row 5 uses slope 1, and a single slope
        // serves all rows. slope_count must not be zero, or the remainder is undefined.
        return v > 0.0f ? v : v * f.slopes[row % f.slope_count];
    }
}

// Works in place on z after a convolution has filled it. Mode 0 has no gate, 1 and 2 put a sigmoid
// on the gate rows, 3 and 4 take the gate rows as finished values; odd modes multiply and even
// ones blend.
void FusedStoreScalar(const ActivationFunction& f, int gate, const float* mixin, const float* input, float* z,
                      float* skip, int channels, int stride, int frames) {
    const int C = channels;
    for (int c = 0; c < C; ++c) {
        float* zc = z + static_cast<long>(c) * stride;
        // Gate rows start channels rows further down. In mode 0 this pointer is formed but not
        // read, so z needs only the value rows.
        const float* zg = z + static_cast<long>(c + C) * stride;
        float* sc = skip != nullptr ? skip + static_cast<long>(c) * stride : nullptr;
        for (int t = 0; t < frames; ++t) {
            const float v = mixin[c] * input[t] + zc[t];
            float y = ApplyActivation(f, v, c);
            if (gate != 0) {
                // mixin needs its second half in modes 1 and 2 only; from mode 3 on, the gate has
                // already been through its own function.
                const float g = gate >= 3 ? zg[t] : FusedSigmoid(mixin[c + C] * input[t] + zg[t]);
                // Blend example with g = 0.25, v = -2 and y = -0.02: 0.25 * -0.02 + 0.75 * -2 =
                // -1.505. It needs v from before the activation, which is why v and y are kept
                // apart.
                y = gate % 2 == 0 ? g * y + (1.0f - g) * v : y * g;
            }
            // Overwrites the value row only; the gate rows keep their input, so the channels *
            // stride floats from the start of z are the layer's output.
            zc[t] = y;
            if (sc != nullptr)
                sc[t] += y;
        }
    }
}

namespace {

// Kind is fixed at compile time, so the chain of tests disappears and each instance holds a single
// activation. row has the same use as in ApplyActivation.
template <int Kind>
__attribute__((target("avx2,fma"), always_inline)) inline __m256 ActivationVec(__m256 v, const ActivationFunction& f,
                                                                                int row) {
    if constexpr (Kind == kActivationTanh) {
        return TanhVec(v);
    } else if constexpr (Kind == kActivationLeakyReLU) {
        return _mm256_max_ps(v, _mm256_mul_ps(_mm256_set1_ps(f.slope), v));
    } else if constexpr (Kind == kActivationHardtanh) {
        return _mm256_min_ps(_mm256_set1_ps(1.0f), _mm256_max_ps(_mm256_set1_ps(-1.0f), v));
    } else if constexpr (Kind == kActivationLeakyHardtanh) {
        const __m256 lo = _mm256_set1_ps(f.min_val), hi = _mm256_set1_ps(f.max_val);
        // Both outer lines are computed for all lanes and the comparisons then choose among them,
        // as lanes cannot branch one by one.
        const __m256 below = _mm256_fmadd_ps(_mm256_sub_ps(v, lo), _mm256_set1_ps(f.min_slope), lo);
        const __m256 above = _mm256_fmadd_ps(_mm256_sub_ps(v, hi), _mm256_set1_ps(f.max_slope), hi);
        const __m256 y = _mm256_blendv_ps(v, above, _mm256_cmp_ps(v, hi, _CMP_GT_OQ));
        // Applied last so that the lower limit wins, matching the scalar form, which tests it
        // first. A NaN fails both ordered comparisons and passes through unchanged.
        return _mm256_blendv_ps(y, below, _mm256_cmp_ps(v, lo, _CMP_LT_OQ));
    } else if constexpr (Kind == kActivationSigmoid) {
        return SigmoidVec(v);
    } else if constexpr (Kind == kActivationSiLU) {
        return _mm256_mul_ps(v, SigmoidVec(v));
    } else if constexpr (Kind == kActivationHardswish) {
        const __m256 t = _mm256_min_ps(_mm256_add_ps(v, _mm256_set1_ps(3.0f)), _mm256_set1_ps(6.0f));
        const __m256 y = _mm256_mul_ps(_mm256_mul_ps(v, t), _mm256_set1_ps(0.16666667f));
        // The comparison gives all ones or all zeros per lane, so the AND keeps y from -3 upwards
        // and turns the lanes below into 0.
        return _mm256_and_ps(y, _mm256_cmp_ps(v, _mm256_set1_ps(-3.0f), _CMP_GE_OQ));
    } else if constexpr (Kind == kActivationSoftsign) {
        const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
        return _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), a));
    } else {
        const __m256 s = _mm256_set1_ps(f.slopes[row % f.slope_count]);
        // Picks v where it is positive and v * s elsewhere; zero takes the scaled side, as in the
        // scalar form.
        return _mm256_blendv_ps(_mm256_mul_ps(v, s), v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
    }
}

// One instance per activation and gate mode, with the modes numbered as in FusedStoreScalar.
template <int Kind, int G>
__attribute__((target("avx2,fma"))) void StoreRows(const ActivationFunction& f, const float* mixin, const float* input,
                                                   float* z, float* skip, int C, int stride, int frames) {
    for (int c = 0; c < C; ++c) {
        float* zc = z + static_cast<long>(c) * stride;
        const float* zg = z + static_cast<long>(c + C) * stride;
        float* sc = skip != nullptr ? skip + static_cast<long>(c) * stride : nullptr;
        const __m256 m = _mm256_set1_ps(mixin[c]);
        // The constant test keeps mixin[c + C] from being read in modes 0, 3 and 4, where mixin
        // need hold only C entries.
        const __m256 mg = _mm256_set1_ps(G == 1 || G == 2 ? mixin[c + C] : 0.0f);
        // Whole vectors are read and written, so a count of 12 would touch 16 floats in each row.
        // Pass multiples of 8, or leave that much room in input and in the rows.
        for (int t = 0; t < frames; t += 8) {
            const __m256 in = _mm256_loadu_ps(input + t);
            const __m256 v = _mm256_fmadd_ps(m, in, _mm256_loadu_ps(zc + t));
            __m256 y = ActivationVec<Kind>(v, f, c);
            if constexpr (G != 0) {
                const __m256 g = G >= 3 ? _mm256_loadu_ps(zg + t)
                                        : SigmoidVec(_mm256_fmadd_ps(mg, in, _mm256_loadu_ps(zg + t)));
                if constexpr (G % 2 == 1)
                    y = _mm256_mul_ps(y, g);
                else
                    y = _mm256_add_ps(_mm256_mul_ps(g, y), _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), g), v));
            }
            _mm256_storeu_ps(zc + t, y);
            // The sum goes back to skip per layer, after gating, so skip collects the same value
            // that is left in z.
            if (sc != nullptr)
                _mm256_storeu_ps(sc + t, _mm256_add_ps(_mm256_loadu_ps(sc + t), y));
        }
    }
}

using StoreFunction = void (*)(const ActivationFunction&, const float*, const float*, float*, float*, int, int, int);
// Takes PReLU as the highest kind. A new activation numbered above it would need this count raised
// as well as its own case in ActivationVec.
constexpr int kActivationKinds = kActivationPReLU + 1, kGateModes = 5;

// Every activation with every gate mode, indexed kind * kGateModes + gate.
template <std::size_t... I>
constexpr std::array<StoreFunction, sizeof...(I)> StoreTable(std::index_sequence<I...>) {
    // The index is split back into its parts: entry 7 is kind 7 / 5 = 1 with gate mode 7 % 5 = 2.
    // The lookup in FusedStoreAvx2 must use the same formula.
    return {&StoreRows<static_cast<int>(I) / kGateModes, static_cast<int>(I) % kGateModes>...};
}

} // namespace

__attribute__((target("avx2,fma"))) void FusedStoreAvx2(const ActivationFunction& f, int gate, const float* mixin,
                                                        const float* input, float* z, float* skip, int channels,
                                                        int stride, int frames) {
    // Filled at compile time, so a call costs one indirect jump and no set-up.
    static constexpr auto kStores = StoreTable(std::make_index_sequence<kActivationKinds * kGateModes>());
    // Kinds above the table fall to PReLU, as they do in the scalar default case.
    const int kind = std::min<int>(f.kind, kActivationKinds - 1);
    // The clamp keeps the index inside the table: a negative gate acts as no gate, and one above 4
    // as mode 4.
    kStores[kind * kGateModes + std::clamp(gate, 0, kGateModes - 1)](f, mixin, input, z, skip, channels, stride, frames);
}

// Two passes instead of the single one in the vector forms: the convolution fills all out_rows
// rows of z, then the store activates the first half using the second.
void FusedConvGateScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                         int in_rows, float* z, int stride, int frames, const float* mixin, const float* input,
                         float* skip, int kind, float slope, bool blend) {
    FusedConv1x1KernelScalar(weights, out_rows, bias, rows, in_rows, z, stride, frames, false);
    const ActivationFunction f{static_cast<std::uint8_t>(kind), slope};
    // Blend is mode 2 and plain gating mode 1, both with a sigmoid gate. Halving out_rows gives
    // the channel count, so out_rows must be even.
    FusedStoreScalar(f, blend ? 2 : 1, mixin, input, z, skip, out_rows / 2, stride, frames);
}


__attribute__((target("avx2,fma"))) void FusedConv1x1ResidualAvx2(const float* weights, int out_rows,
                                                                  const float* bias, const float* const* rows,
                                                                  int in_rows, float* out, int out_stride,
                                                                  const float* source, int source_stride, int frames) {
    // Only source and its stride carry data here; there is no activation, mixin or skip in a
    // residual sum.
    ActivateArgs args{nullptr, nullptr, nullptr, 0, 0.0f, source, source_stride};
    TiledKernel<Store::kAddSource>(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, &args);
}

void FusedConv1x1ResidualScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                                int in_rows, float* out, int out_stride, const float* source, int source_stride,
                                int frames) {
    for (int o = 0; o < out_rows; ++o) {
        float* dst = out + static_cast<long>(o) * out_stride;
        const float* src = source + static_cast<long>(o) * source_stride;
        // The residual first, in the order the vector form sums.
        const float b = bias ? bias[o] : 0.0f;
        // Float addition is not associative, so adding the source after the weighted rows could
        // change the low bits.
        for (int t = 0; t < frames; ++t)
            dst[t] = b + src[t];
        for (int j = 0; j < in_rows; ++j) {
            const float w = weights[static_cast<long>(j) * out_rows + o];
            const float* x = rows[j];
            for (int t = 0; t < frames; ++t)
                dst[t] += w * x[t];
        }
    }
}


// Mode 0 means no gate rows, so every convolution output is a channel and out_rows is passed on
// whole, not halved as for the gated form.
void FusedConvActivateScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                             int in_rows, float* z, int stride, int frames, const float* mixin, const float* input,
                             float* skip, int kind, float slope) {
    FusedConv1x1KernelScalar(weights, out_rows, bias, rows, in_rows, z, stride, frames, false);
    const ActivationFunction f{static_cast<std::uint8_t>(kind), slope};
    FusedStoreScalar(f, 0, mixin, input, z, skip, out_rows, stride, frames);
}


// Scales and shifts each row of x in place, frame by frame, with factors that are linear in the
// condition rows c. c uses the same stride as x and is read again for each row, so the two must
// not overlap.
void FusedFilmScalar(float* x, int stride, int rows, int frames, const float* c, int conditions,
                     const float* scale_w, const float* scale_b, const float* shift_w, const float* shift_b) {
    for (int r = 0; r < rows; ++r) {
        float* xr = x + static_cast<long>(r) * stride;
        for (int t = 0; t < frames; ++t) {
            // Without shift_w there is no shift at all and shift_b is not read, so both may then
            // be null.
            float scale = scale_b[r], shift = shift_w != nullptr ? shift_b[r] : 0.0f;
            for (int d = 0; d < conditions; ++d) {
                const float cd = c[static_cast<long>(d) * stride + t];
                // Weights are grouped by condition: with 3 rows, condition 1 and row 2 use index
                // 5. A bias of 1 and weight 0.5 at condition value 0.2 give a scale of 1.1.
                scale += scale_w[d * rows + r] * cd;
                if (shift_w != nullptr)
                    shift += shift_w[d * rows + r] * cd;
            }
            xr[t] = scale * xr[t] + shift;
        }
    }
}

__attribute__((target("avx2,fma"))) void FusedFilmAvx2(float* x, int stride, int rows, int frames, const float* c,
                                                       int conditions, const float* scale_w, const float* scale_b,
                                                       const float* shift_w, const float* shift_b) {
    avx2::FilmSpan(x, stride, rows, 0, frames, c, conditions, scale_w, scale_b, shift_w, shift_b);
}

// Sixteen frames to a vector; a last eight in the AVX2 form.
__attribute__((target("avx512f,avx2,fma"))) void FusedFilmAvx512(float* x, int stride, int rows, int frames,
                                                                 const float* c, int conditions,
                                                                 const float* scale_w, const float* scale_b,
                                                                 const float* shift_w, const float* shift_b) {
    // Rounds down to whole 16-frame vectors: 40 frames give 32 here, and frames 32 to 39 go to the
    // AVX2 span, which starts at an absolute frame index and so takes the same base pointers.
    const int wide = frames & ~15;
    avx512::FilmSpan(x, stride, rows, 0, wide, c, conditions, scale_w, scale_b, shift_w, shift_b);
    if (wide < frames)
        avx2::FilmSpan(x, stride, rows, wide, frames, c, conditions, scale_w, scale_b, shift_w, shift_b);
}

// A quotient of polynomials in |v| and v * v, with no call to exp. At v = 1 it is about 6.6255 /
// 8.6966 = 0.7618, where the exact tanh is 0.7616.
float FusedTanh(float v) {
    const float a = std::fabs(v);
    const float s = v * v;
    const float u = kE * s + a;
    const float q = (kD + s) * u + kD;
    const float r1 = kA * a + kA;
    const float r2 = a * kC + kB;
    const float r = r2 * s + r1;
    // r and q depend only on the size of v, so the sign comes from this factor alone and the curve
    // is exactly odd. q is at least kD, so there is no division by zero.
    return (r * v) / q;
}

// For very negative v the exponential overflows to infinity and the quotient becomes 0, which is
// the right limit; v = 0 gives 0.5.
float FusedSigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }




namespace {

// The store over frame tiles of 16, a last 8 in the AVX2 tile: the same operations lane for
// lane as the AVX2 store, so the same bits.
template <Store S, Gate G>
__attribute__((target("avx512f,avx2,fma"))) void StoreTiles512(const ActivateArgs& act, float* z, int out_rows,
                                                               int stride, int frames) {
    // Covers multiples of 8 only: 104 frames run as 64, then twice 16, then 8. Any rest below 16
    // gets exactly one 8-frame tile.
    int t = 0;
    for (; t + 64 <= frames; t += 64)
        avx512::ActivateTile<4, S, G>(z, out_rows, stride, t, &act);
    for (; t + 16 <= frames; t += 16)
        avx512::ActivateTile<1, S, G>(z, out_rows, stride, t, &act);
    if (t < frames)
        avx2::ActivateTile<1, S, G>(z, out_rows, stride, t, &act);
}

} // namespace

__attribute__((target("avx512f,avx2,fma"))) void FusedStoreAvx512(const ActivationFunction& f, int gate,
                                                                  const float* mixin, const float* input, float* z,
                                                                  float* skip, int channels, int stride, int frames) {
    const bool leaky = f.kind == kActivationLeakyReLU;
    // The tiles know tanh and leaky ReLU with a logistic gate or none; the rest is the AVX2 store's.
    if ((f.kind != kActivationTanh && !leaky) || gate < 0 || gate > 2) {
        // This path also takes modes 3 and 4, whose gate rows are already finished, and leaves
        // out-of-range gates to the clamp in that function.
        FusedStoreAvx2(f, gate, mixin, input, z, skip, channels, stride, frames);
        return;
    }
    const ActivateArgs act{mixin, input, skip, f.kind, f.slope};
    // The tiles count value and gate rows together, whereas channels counts the values alone.
    const int rows = gate == 0 ? channels : 2 * channels;
    // Packs both choices into one number: gate 1 with leaky ReLU is 1 * 2 + 1 = 3.
    switch (gate * 2 + (leaky ? 1 : 0)) {
    case 0: StoreTiles512<Store::kActivateTanh, Gate::kNone>(act, z, rows, stride, frames); break;
    case 1: StoreTiles512<Store::kActivateLeaky, Gate::kNone>(act, z, rows, stride, frames); break;
    case 2: StoreTiles512<Store::kActivateTanh, Gate::kGate>(act, z, rows, stride, frames); break;
    case 3: StoreTiles512<Store::kActivateLeaky, Gate::kGate>(act, z, rows, stride, frames); break;
    case 4: StoreTiles512<Store::kActivateTanh, Gate::kBlend>(act, z, rows, stride, frames); break;
    // Only 5 can arrive here, blend with leaky ReLU, because the early return has limited gate to
    // 0, 1 and 2.
    default: StoreTiles512<Store::kActivateLeaky, Gate::kBlend>(act, z, rows, stride, frames); break;
    }
}

// Sixteen frames to a vector, a last eight in the AVX2 tiles.
__attribute__((target("avx512f,avx2,fma"))) void FusedDepthwiseAvx512(const float* weights, int per_group,
                                                                      const float* bias, const float* const* rows,
                                                                      int groups, int taps, float* out,
                                                                      int out_stride, int frames) {
    // Same split as in FusedFilmAvx512: 72 frames give 64 in wide vectors and one last group of 8.
    const int wide = frames & ~15;
    avx512::DepthwiseSpan(weights, per_group, bias, rows, groups, taps, out, out_stride, 0, wide);
    if (wide < frames)
        avx2::DepthwiseSpan(weights, per_group, bias, rows, groups, taps, out, out_stride, wide, frames);
}

__attribute__((target("avx512f,avx2,fma"))) void FusedConv1x1KernelAvx512(const float* weights, int out_rows,
                                                                          const float* bias, const float* const* rows,
                                                                          int in_rows, float* out, int out_stride,
                                                                          int frames, bool accumulate) {
    // Same choice as the AVX2 form; the two differ only in how the frames are divided into tiles.
    if (accumulate)
        TiledKernel512<Store::kAccumulate>(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, nullptr);
    else
        TiledKernel512<Store::kWrite>(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, nullptr);
}

__attribute__((target("avx512f,avx2,fma"))) void FusedConvActivateAvx512(const float* weights, int out_rows,
                                                                         const float* bias, const float* const* rows,
                                                                         int in_rows, float* z, int stride, int frames,
                                                                         const float* mixin, const float* input,
                                                                         float* skip, int kind, float slope) {
    const ActivateArgs act{mixin, input, skip, kind, slope};
    // The same rule on kind as in FusedConvActivateAvx2: 0 is tanh, and anything else is treated
    // as leaky ReLU with the given slope.
    if (kind == 0)
        TiledKernel512<Store::kActivateTanh>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
    else
        TiledKernel512<Store::kActivateLeaky>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
}

__attribute__((target("avx512f,avx2,fma"))) void FusedConvGateAvx512(const float* weights, int out_rows,
                                                                     const float* bias, const float* const* rows,
                                                                     int in_rows, float* z, int stride, int frames,
                                                                     const float* mixin, const float* input,
                                                                     float* skip, int kind, float slope, bool blend) {
    const ActivateArgs act{mixin, input, skip, kind, slope};
    // Four stores cover the two activations with gate or blend. The gate is always a sigmoid here,
    // so finished gate values, modes 3 and 4, need the separate store functions.
    if (blend) {
        if (kind == 0)
            TiledKernel512<Store::kBlendTanh>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
        else
            TiledKernel512<Store::kBlendLeaky>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
    } else if (kind == 0) {
        TiledKernel512<Store::kGateTanh>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
    } else {
        TiledKernel512<Store::kGateLeaky>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
    }
}

__attribute__((target("avx512f,avx2,fma"))) void FusedConv1x1ResidualAvx512(const float* weights, int out_rows,
                                                                            const float* bias,
                                                                            const float* const* rows, int in_rows,
                                                                            float* out, int out_stride,
                                                                            const float* source, int source_stride,
                                                                            int frames) {
    // As in the AVX2 form, only the source fields are used; source_stride may differ from
    // out_stride, so the residual can come from a buffer with another layout.
    ActivateArgs args{nullptr, nullptr, nullptr, 0, 0.0f, source, source_stride};
    TiledKernel512<Store::kAddSource>(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, &args);
}

} // namespace tonewell::fusedwavenet
