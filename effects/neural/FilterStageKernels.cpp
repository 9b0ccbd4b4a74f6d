#include "effects/neural/FilterStageKernels.h"

#include "platform/CpuFeatures.h"

#include <immintrin.h>

namespace tonewell {

float DotProductScalar(const float* a, const float* b, std::size_t n) noexcept {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    float sum = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

__attribute__((target("avx2,fma"))) float DotProductAvx2(const float* a, const float* b, std::size_t n) noexcept {
    // Four accumulators hide the FMA latency on the long outer filters.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
    }
    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
    __m128 lo = _mm256_castps256_ps128(acc);
    __m128 hi = _mm256_extractf128_ps(acc, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
    float sum = _mm_cvtss_f32(s);
    if (i + 4 <= n) {
        __m128 p = _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
        p = _mm_add_ps(p, _mm_movehl_ps(p, p));
        p = _mm_add_ss(p, _mm_shuffle_ps(p, p, 0x55));
        sum += _mm_cvtss_f32(p);
        i += 4;
    }
    for (; i < n; ++i)
        sum = std::fma(a[i], b[i], sum);
    return sum;
}

namespace {

// One body for both forms: inlined into the FMA form, its fma calls become instructions.
__attribute__((always_inline)) inline AllpassPairOutput AllpassPair(AllpassState* a, float xa, AllpassState* b,
                                                                    float xb) noexcept {
    for (int i = 0; i < 6; ++i) {
        const float ca = kAllpassPathA[i], cb = kAllpassPathB[i];
        const float ya = std::fma(-ca, a[i].y1, std::fma(xa, ca, a[i].x1));
        const float yb = std::fma(-cb, b[i].y1, std::fma(xb, cb, b[i].x1));
        a[i].x1 = xa;
        a[i].y1 = ya;
        b[i].x1 = xb;
        b[i].y1 = yb;
        xa = ya;
        xb = yb;
    }
    return {xa, xb};
}

} // namespace

AllpassPairOutput RunAllpassPairPortable(AllpassState* a, float xa, AllpassState* b, float xb) noexcept {
    return AllpassPair(a, xa, b, xb);
}

__attribute__((target("avx2,fma"))) AllpassPairOutput RunAllpassPairFma(AllpassState* a, float xa, AllpassState* b,
                                                                        float xb) noexcept {
    return AllpassPair(a, xa, b, xb);
}

float DotProduct(const float* a, const float* b, std::size_t n) noexcept {
    return platform::UseAvx2Fma() ? DotProductAvx2(a, b, n) : DotProductScalar(a, b, n);
}

} // namespace tonewell
