#include "effects/neural/models/FusedKernel.h"

#include "platform/CpuFeatures.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace tonewell::fusedwavenet {

void FusedConv1x1KernelScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                              int in_rows, float* out, int out_stride, int frames, bool accumulate) {
    for (int o = 0; o < out_rows; ++o) {
        float* dst = out + static_cast<long>(o) * out_stride;
        const float b = bias ? bias[o] : 0.0f;
        for (int t = 0; t < frames; ++t)
            dst[t] = accumulate ? b + dst[t] : b;
        for (int j = 0; j < in_rows; ++j) {
            const float w = weights[static_cast<long>(j) * out_rows + o];
            const float* src = rows[j];
            for (int t = 0; t < frames; ++t)
                dst[t] += w * src[t];
        }
    }
}

namespace {
constexpr float kA = 2.45550752f;
constexpr float kB = 0.893229842f;
constexpr float kC = 0.821226656f;
constexpr float kD = 2.44506645f;
constexpr float kE = 0.814642727f;

// What a tile does with its sums before they leave the registers.
enum class Store { kWrite, kAccumulate, kActivate, kAddSource };

// Arguments of the activation store: v = acc + mixin[o] * input[t], y = act(v), z = y,
// skip += y.
struct ActivateArgs {
    const float* mixin;
    const float* input;
    float* skip;
    int kind;
    float slope;
    const float* source = nullptr;  // kAddSource: rows source_stride floats apart
    int source_stride = 0;
};

__attribute__((target("avx2,fma"), always_inline)) inline __m256 TanhVec(__m256 v) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_andnot_ps(sign, v);
    const __m256 s = _mm256_mul_ps(v, v);
    const __m256 p = _mm256_mul_ps(v, _mm256_set1_ps(kE));
    const __m256 u = _mm256_fmadd_ps(p, a, v);
    const __m256 q = _mm256_fmadd_ps(_mm256_add_ps(_mm256_set1_ps(kD), s), _mm256_andnot_ps(sign, u),
                                     _mm256_set1_ps(kD));
    const __m256 r1 = _mm256_fmadd_ps(_mm256_set1_ps(kA), a, _mm256_set1_ps(kA));
    const __m256 r2 = _mm256_fmadd_ps(a, _mm256_set1_ps(kC), _mm256_set1_ps(kB));
    const __m256 r = _mm256_fmadd_ps(r2, s, r1);
    // 1/q from the 12-bit estimate and one Newton step (q >= kD > 0): a few ulp from the
    // quotient, and off the divider, which would otherwise bound the layer.
    return _mm256_div_ps(_mm256_mul_ps(r, v), q);
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 ActivateVec(__m256 v, int kind, float slope) {
    if (kind == 0)
        return TanhVec(v);
    return _mm256_max_ps(v, _mm256_mul_ps(_mm256_set1_ps(slope), v));
}

// One tile: R output rows by V vectors of 8 frames, starting at row o and frame t. The
// loops over r and v are unrolled by the compiler directive at every optimisation level,
// so the R * V sums live in registers for the whole input-row loop; R * V + V + 1 is at
// most 16, the register file of this core. Two sums per input row keep both FMA ports fed.
template <int R, int V, Store S>
__attribute__((target("avx2,fma"), always_inline)) inline void Tile(const float* weights, int out_rows,
                                                                       const float* bias, const float* const* rows,
                                                                       int in_rows, float* out, int out_stride, int o,
                                                                       int t, const ActivateArgs* act) {
    static_assert(R * V + V + 1 <= 16, "tile does not fit the registers");
    static_assert(S != Store::kActivate, "the activation runs per frame tile");
    __m256 acc[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const __m256 b = _mm256_set1_ps(bias ? bias[o + r] : 0.0f);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
            acc[r][v] = b;
    }
    const float* w = weights + o;
    for (int j = 0; j < in_rows; ++j, w += out_rows) {
        const float* src = rows[j] + t;
        __m256 x[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
            x[v] = _mm256_loadu_ps(src + 8 * v);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 wr = _mm256_broadcast_ss(w + r);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v)
                acc[r][v] = _mm256_fmadd_ps(wr, x[v], acc[r][v]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        float* dst = out + static_cast<long>(o + r) * out_stride + t;
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            // The residual joins in the store: x += W z + b without a pass of its own.
            __m256 y = acc[r][v];
            if constexpr (S == Store::kAccumulate)
                y = _mm256_add_ps(y, _mm256_loadu_ps(dst + 8 * v));
            if constexpr (S == Store::kAddSource)
                y = _mm256_add_ps(
                    y, _mm256_loadu_ps(act->source + static_cast<long>(o + r) * act->source_stride + t + 8 * v));
            _mm256_storeu_ps(dst + 8 * v, y);
        }
    }
}

// Rows in tiles of 4 (then 2 and 1) for one frame tile of V vectors.
template <int V, Store S>
__attribute__((target("avx2,fma"), always_inline)) inline void RowTiles(const float* weights, int out_rows,
                                                                           const float* bias, const float* const* rows,
                                                                           int in_rows, float* out, int out_stride,
                                                                           int t, const ActivateArgs* act) {
    int o = 0;
    for (; o + 4 <= out_rows; o += 4)
        Tile<4, V, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, o, t, act);
    for (; o + 2 <= out_rows; o += 2)
        Tile<2, V, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, o, t, act);
    for (; o < out_rows; ++o)
        Tile<1, V, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, o, t, act);
}

// Frames in tiles of 3 vectors (then 2 and 1): 4 x 3 sums plus 3 inputs and one weight
// fill the 16 registers.
// The activation store over every row of one frame tile, right after its sums were
// written: the tile is still in the first-level cache, and the activation's constants get
// registers of their own instead of competing with the sums.
template <int V>
__attribute__((target("avx2,fma"), always_inline)) inline void ActivateTile(float* z, int out_rows, int stride,
                                                                               int t, const ActivateArgs* act) {
    __m256 in[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v)
        in[v] = _mm256_loadu_ps(act->input + t + 8 * v);
    for (int o = 0; o < out_rows; ++o) {
        const __m256 m = _mm256_set1_ps(act->mixin[o]);
        float* zo = z + static_cast<long>(o) * stride + t;
        float* sk = act->skip + static_cast<long>(o) * stride + t;
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const __m256 y = ActivateVec(_mm256_fmadd_ps(m, in[v], _mm256_loadu_ps(zo + 8 * v)), act->kind, act->slope);
            _mm256_storeu_ps(zo + 8 * v, y);
            _mm256_storeu_ps(sk + 8 * v, _mm256_add_ps(_mm256_loadu_ps(sk + 8 * v), y));
        }
    }
}

template <int V, Store S>
__attribute__((target("avx2,fma"), always_inline)) inline void FrameTile(const float* weights, int out_rows,
                                                                            const float* bias, const float* const* rows,
                                                                            int in_rows, float* out, int out_stride,
                                                                            int t, const ActivateArgs* act) {
    if constexpr (S == Store::kActivate) {
        RowTiles<V, Store::kWrite>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
        ActivateTile<V>(out, out_rows, out_stride, t, act);
    } else {
        RowTiles<V, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
    }
}

template <Store S>
__attribute__((target("avx2,fma"))) void TiledKernel(const float* weights, int out_rows, const float* bias,
                                                     const float* const* rows, int in_rows, float* out,
                                                     int out_stride, int frames, const ActivateArgs* act) {
    int t = 0;
    for (; t + 24 <= frames; t += 24)
        FrameTile<3, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
    for (; t + 16 <= frames; t += 16)
        FrameTile<2, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
    for (; t + 8 <= frames; t += 8)
        FrameTile<1, S>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, act);
}

} // namespace

__attribute__((target("avx2,fma"))) void FusedConv1x1KernelAvx2(const float* weights, int out_rows,
                                                                const float* bias, const float* const* rows,
                                                                int in_rows, float* out, int out_stride, int frames,
                                                                bool accumulate) {
    if (accumulate)
        TiledKernel<Store::kAccumulate>(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, nullptr);
    else
        TiledKernel<Store::kWrite>(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, nullptr);
}

__attribute__((target("avx2,fma"))) void FusedConvActivateAvx2(const float* weights, int out_rows, const float* bias,
                                                               const float* const* rows, int in_rows, float* z,
                                                               int stride, int frames, const float* mixin,
                                                               const float* input, float* skip, int kind,
                                                               float slope) {
    const ActivateArgs act{mixin, input, skip, kind, slope};
    TiledKernel<Store::kActivate>(weights, out_rows, bias, rows, in_rows, z, stride, frames, &act);
}

__attribute__((target("avx2,fma"))) void FusedConv1x1ResidualAvx2(const float* weights, int out_rows,
                                                                  const float* bias, const float* const* rows,
                                                                  int in_rows, float* out, int out_stride,
                                                                  const float* source, int source_stride, int frames) {
    ActivateArgs args{nullptr, nullptr, nullptr, 0, 0.0f, source, source_stride};
    TiledKernel<Store::kAddSource>(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, &args);
}

void FusedConv1x1ResidualScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                                int in_rows, float* out, int out_stride, const float* source, int source_stride,
                                int frames) {
    for (int o = 0; o < out_rows; ++o) {
        float* dst = out + static_cast<long>(o) * out_stride;
        const float* src = source + static_cast<long>(o) * source_stride;
        for (int t = 0; t < frames; ++t)
            dst[t] = bias ? bias[o] : 0.0f;
        for (int j = 0; j < in_rows; ++j) {
            const float w = weights[static_cast<long>(j) * out_rows + o];
            const float* x = rows[j];
            for (int t = 0; t < frames; ++t)
                dst[t] += w * x[t];
        }
        for (int t = 0; t < frames; ++t)
            dst[t] += src[t];
    }
}

void FusedConv1x1Residual(const float* weights, int out_rows, const float* bias, const float* const* rows, int in_rows,
                          float* out, int out_stride, const float* source, int source_stride, int frames) {
    if (platform::UseAvx2Fma())
        FusedConv1x1ResidualAvx2(weights, out_rows, bias, rows, in_rows, out, out_stride, source, source_stride,
                                 frames);
    else
        FusedConv1x1ResidualScalar(weights, out_rows, bias, rows, in_rows, out, out_stride, source, source_stride,
                                   frames);
}

void FusedConvActivateScalar(const float* weights, int out_rows, const float* bias, const float* const* rows,
                             int in_rows, float* z, int stride, int frames, const float* mixin, const float* input,
                             float* skip, int kind, float slope) {
    FusedConv1x1KernelScalar(weights, out_rows, bias, rows, in_rows, z, stride, frames, false);
    FusedActivateScalar(mixin, input, z, skip, out_rows, stride, frames, kind, slope);
}

void FusedConvActivate(const float* weights, int out_rows, const float* bias, const float* const* rows, int in_rows,
                       float* z, int stride, int frames, const float* mixin, const float* input, float* skip, int kind,
                       float slope) {
    if (platform::UseAvx2Fma())
        FusedConvActivateAvx2(weights, out_rows, bias, rows, in_rows, z, stride, frames, mixin, input, skip, kind,
                              slope);
    else
        FusedConvActivateScalar(weights, out_rows, bias, rows, in_rows, z, stride, frames, mixin, input, skip, kind,
                                slope);
}

float FusedTanh(float v) {
    const float a = std::fabs(v);
    const float s = v * v;
    const float p = v * kE;
    const float u = p * a + v;
    const float q = (kD + s) * std::fabs(u) + kD;
    const float r1 = kA * a + kA;
    const float r2 = a * kC + kB;
    const float r = r2 * s + r1;
    return (r * v) / q;
}

void FusedActivateScalar(const float* mixin, const float* input, float* z, float* skip, int channels, int stride,
                         int frames, int kind, float slope) {
    for (int c = 0; c < channels; ++c) {
        float* zc = z + static_cast<long>(c) * stride;
        float* sc = skip + static_cast<long>(c) * stride;
        const float m = mixin[c];
        for (int t = 0; t < frames; ++t) {
            const float v = m * input[t] + zc[t];
            const float y = kind == 0 ? FusedTanh(v) : std::max(v, slope * v);
            zc[t] = y;
            sc[t] += y;
        }
    }
}

__attribute__((target("avx2,fma"))) void FusedActivateAvx2(const float* mixin, const float* input, float* z,
                                                           float* skip, int channels, int stride, int frames,
                                                           int kind, float slope) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 A = _mm256_set1_ps(kA), B = _mm256_set1_ps(kB), Cc = _mm256_set1_ps(kC), D = _mm256_set1_ps(kD),
                 E = _mm256_set1_ps(kE), S = _mm256_set1_ps(slope);
    for (int c = 0; c < channels; ++c) {
        float* zc = z + static_cast<long>(c) * stride;
        float* sc = skip + static_cast<long>(c) * stride;
        const __m256 m = _mm256_set1_ps(mixin[c]);
        for (int t = 0; t < frames; t += 8) {
            const __m256 v = _mm256_fmadd_ps(m, _mm256_loadu_ps(input + t), _mm256_loadu_ps(zc + t));
            __m256 y;
            if (kind == 0) {
                const __m256 a = _mm256_andnot_ps(sign, v);
                const __m256 s = _mm256_mul_ps(v, v);
                const __m256 p = _mm256_mul_ps(v, E);
                const __m256 u = _mm256_fmadd_ps(p, a, v);
                const __m256 q = _mm256_fmadd_ps(_mm256_add_ps(D, s), _mm256_andnot_ps(sign, u), D);
                const __m256 r1 = _mm256_fmadd_ps(A, a, A);
                const __m256 r2 = _mm256_fmadd_ps(a, Cc, B);
                const __m256 r = _mm256_fmadd_ps(r2, s, r1);
                y = _mm256_div_ps(_mm256_mul_ps(r, v), q);
            } else {
                y = _mm256_max_ps(v, _mm256_mul_ps(S, v));
            }
            _mm256_storeu_ps(zc + t, y);
            _mm256_storeu_ps(sc + t, _mm256_add_ps(_mm256_loadu_ps(sc + t), y));
        }
    }
}

void FusedActivate(const float* mixin, const float* input, float* z, float* skip, int channels, int stride,
                   int frames, int kind, float slope) {
    if (platform::UseAvx2Fma())
        FusedActivateAvx2(mixin, input, z, skip, channels, stride, frames, kind, slope);
    else
        FusedActivateScalar(mixin, input, z, skip, channels, stride, frames, kind, slope);
}

void FusedConv1x1Kernel(const float* weights, int out_rows, const float* bias, const float* const* rows, int in_rows,
                        float* out, int out_stride, int frames, bool accumulate) {
    if (platform::UseAvx2Fma())
        FusedConv1x1KernelAvx2(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, accumulate);
    else
        FusedConv1x1KernelScalar(weights, out_rows, bias, rows, in_rows, out, out_stride, frames, accumulate);
}

} // namespace tonewell::fusedwavenet
