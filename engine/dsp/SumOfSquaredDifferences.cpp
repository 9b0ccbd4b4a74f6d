/*
 * Reduces one or two float arrays to a single sum, with a plain loop and a wide loop for each kind
 * of sum. Callers enter through the three public functions, which settle empty input and ask the
 * CPU check on each call; the detail functions do the arithmetic and share no state. The wide
 * loops keep two accumulators, merge them with HorizontalSum and finish the leftover elements one
 * at a time.
 */
#include "engine/dsp/SumOfSquaredDifferences.h"

#include "engine/dsp/VectorSums.h"
#include "platform/CpuFeatures.h"

#include <immintrin.h>

namespace tonewell {
namespace detail {
float SumOfSquaredDifferencesScalar(const float* a, const float* b, int n) noexcept {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

// The target attribute lets the compiler emit AVX2 and FMA here while the scalar code keeps the
// build's baseline, so this may run only after UseAvx2Fma() has said yes.
__attribute__((target("avx2,fma"))) float SumOfSquaredDifferencesAvx2(const float* a, const float* b, int n) noexcept {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int i = 0;
    // With n = 37, two passes cover elements 0 to 31 and the tail loop adds the last 5; below 16
    // elements the tail loop does everything. The loads are unaligned, so a and b need no
    // particular alignment.
    for (; i + 16 <= n; i += 16) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
        acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    }
    float sum = HorizontalSum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

float SumOfSquaresScalar(const float* a, int n) noexcept {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += a[i] * a[i];
    return sum;
}

__attribute__((target("avx2,fma"))) float SumOfSquaresAvx2(const float* a, int n) noexcept {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(a + i);
        const __m256 x1 = _mm256_loadu_ps(a + i + 8);
        acc0 = _mm256_fmadd_ps(x0, x0, acc0);
        acc1 = _mm256_fmadd_ps(x1, x1, acc1);
    }
    float sum = HorizontalSum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) sum += a[i] * a[i];
    return sum;
}

double DotProductDoubleScalar(const float* a, const float* b, int n) noexcept {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return sum;
}

__attribute__((target("avx2,fma"))) double DotProductDoubleAvx2(const float* a, const float* b, int n) noexcept {
    __m256d acc0 = _mm256_setzero_pd();
    __m256d acc1 = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(a + i);
        const __m256 y = _mm256_loadu_ps(b + i);
        // Both factors are widened before the multiplication: the product of two 24-bit float
        // significands fits a double's 53 bits, so rounding comes from the additions alone.
        acc0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), _mm256_cvtps_pd(_mm256_castps256_ps128(y)), acc0);
        acc1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1)),
                               acc1);
    }
    double sum = HorizontalSum(_mm256_add_pd(acc0, acc1));
    for (; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return sum;
}

} // namespace detail

float SumOfSquaredDifferences(const float* a, const float* b, int n) noexcept {
    if (n < 1) return 0.0f;
    return platform::UseAvx2Fma() ? detail::SumOfSquaredDifferencesAvx2(a, b, n)
                                  : detail::SumOfSquaredDifferencesScalar(a, b, n);
}

float SumOfSquares(const float* a, int n) noexcept {
    if (n < 1) return 0.0f;
    return platform::UseAvx2Fma() ? detail::SumOfSquaresAvx2(a, n) : detail::SumOfSquaresScalar(a, n);
}

double DotProductDouble(const float* a, const float* b, int n) noexcept {
    if (n < 1) return 0.0;
    return platform::UseAvx2Fma() ? detail::DotProductDoubleAvx2(a, b, n) : detail::DotProductDoubleScalar(a, b, n);
}

} // namespace tonewell
