#pragma once

// Sums and the largest of one vector's lanes for the AVX2 kernels. The sums run in one
// fixed order: the two halves lane by lane, then those pairwise (floats: 0+4 with 2+6,
// then with 1+5 and 3+7; doubles: (0+2) + (1+3)). A portable twin that must give the same
// bits sums in this order. Call only from code where AVX2/FMA is there.

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace tonewell {

__attribute__((target("avx2,fma"), always_inline)) inline float HorizontalSum(__m256 v) noexcept {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
    return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"), always_inline)) inline double HorizontalSum(__m256d v) noexcept {
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Largest lane. With a NaN lane the result is whatever maxps gives; callers keep NaN out
// of their vectors (a running maximum with the running value second does).
__attribute__((target("avx2,fma"), always_inline)) inline float HorizontalMax(__m256 v) noexcept {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 0x55));
    return _mm_cvtss_f32(m);
}

} // namespace tonewell
#endif
