#include "effects/neural/models/FusedKernel.h"

#include "platform/CpuFeatures.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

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

// One tile: R output rows by V vectors of 8 frames, starting at row o and frame t.
// The R * V accumulators stay in registers across the whole input-row loop.
template <int R, int V>
__attribute__((target("avx2,fma"), always_inline)) inline void Tile(const float* weights, int out_rows,
                                                                       const float* bias, const float* const* rows,
                                                                       int in_rows, float* out, int out_stride, int o,
                                                                       int t, bool accumulate) {
    __m256 acc[R][V];
    for (int r = 0; r < R; ++r) {
        const __m256 b = _mm256_set1_ps(bias ? bias[o + r] : 0.0f);
        float* dst = out + static_cast<long>(o + r) * out_stride + t;
        for (int v = 0; v < V; ++v)
            acc[r][v] = accumulate ? _mm256_add_ps(b, _mm256_loadu_ps(dst + 8 * v)) : b;
    }
    for (int j = 0; j < in_rows; ++j) {
        const float* src = rows[j] + t;
        __m256 x[V];
        for (int v = 0; v < V; ++v)
            x[v] = _mm256_loadu_ps(src + 8 * v);
        const float* w = weights + static_cast<long>(j) * out_rows + o;
        for (int r = 0; r < R; ++r) {
            const __m256 wr = _mm256_broadcast_ss(w + r);
            for (int v = 0; v < V; ++v)
                acc[r][v] = _mm256_fmadd_ps(wr, x[v], acc[r][v]);
        }
    }
    for (int r = 0; r < R; ++r) {
        float* dst = out + static_cast<long>(o + r) * out_stride + t;
        for (int v = 0; v < V; ++v)
            _mm256_storeu_ps(dst + 8 * v, acc[r][v]);
    }
}

template <int V>
__attribute__((target("avx2,fma"))) void FrameTile(const float* weights, int out_rows, const float* bias,
                                                   const float* const* rows, int in_rows, float* out, int out_stride,
                                                   int t, bool accumulate) {
    int o = 0;
    for (; o + 4 <= out_rows; o += 4)
        Tile<4, V>(weights, out_rows, bias, rows, in_rows, out, out_stride, o, t, accumulate);
    for (; o + 2 <= out_rows; o += 2)
        Tile<2, V>(weights, out_rows, bias, rows, in_rows, out, out_stride, o, t, accumulate);
    for (; o < out_rows; ++o)
        Tile<1, V>(weights, out_rows, bias, rows, in_rows, out, out_stride, o, t, accumulate);
}

} // namespace

__attribute__((target("avx2,fma"))) void FusedConv1x1KernelAvx2(const float* weights, int out_rows,
                                                                const float* bias, const float* const* rows,
                                                                int in_rows, float* out, int out_stride, int frames,
                                                                bool accumulate) {
    int t = 0;
    for (; t + 24 <= frames; t += 24)
        FrameTile<3>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, accumulate);
    for (; t + 16 <= frames; t += 16)
        FrameTile<2>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, accumulate);
    for (; t + 8 <= frames; t += 8)
        FrameTile<1>(weights, out_rows, bias, rows, in_rows, out, out_stride, t, accumulate);
}

namespace {
constexpr float kA = 2.45550752f;
constexpr float kB = 0.893229842f;
constexpr float kC = 0.821226656f;
constexpr float kD = 2.44506645f;
constexpr float kE = 0.814642727f;
} // namespace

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
