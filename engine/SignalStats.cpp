#include "engine/SignalStats.h"

#include "engine/dsp/VectorSums.h"
#include "platform/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

namespace tonewell {

namespace {

// One sample into the running peak, over-range count and sum of squares. A NaN sample
// leaves the peak as it was. A float's square is exact in double precision, so the sum
// has the bits of a fused multiply-add without a library call where FMA is missing.
__attribute__((always_inline)) inline void AddSample(float x, float& peak, int& over, double& sum) noexcept {
    const float a = std::fabs(x);
    if (a > peak) {
        peak = a;
    }
    if (a > 1.0f) {
        ++over;
    }
    sum += static_cast<double>(x) * static_cast<double>(x);
}

SignalStats MeasurePortable(const float* left, const float* right, int n) noexcept {
    SignalStats stats;
    if (n <= 0) {
        return stats;
    }
    float peak = 0.0f;
    double sum = 0.0;
    long long count = 0;
    for (const float* ch : {left, right}) {
        if (ch == nullptr) {
            continue;
        }
        for (int i = 0; i < n; ++i) AddSample(ch[i], peak, stats.overCount, sum);
        count += n;
    }
    stats.peak = static_cast<double>(peak);
    if (count > 0) {
        stats.rms = std::sqrt(sum / static_cast<double>(count));
    }
    return stats;
}

// Sixteen samples a step: the peak and the over-range count lane-wise, the squares in
// double precision over four accumulators, so no step waits on the one before (a single
// running sum made the meter cost about as much as a light effect).
__attribute__((target("avx2,fma"))) SignalStats MeasureFma(const float* left, const float* right, int n) noexcept {
    SignalStats stats;
    if (n <= 0) {
        return stats;
    }
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 peak = _mm256_setzero_ps();
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    double tailSum = 0.0;
    float tailPeak = 0.0f;
    int over = 0;
    long long count = 0;
    for (const float* ch : {left, right}) {
        if (ch == nullptr) {
            continue;
        }
        int i = 0;
        for (; i + 16 <= n; i += 16) {
            for (int h = 0; h < 2; ++h) {
                const __m256 x = _mm256_loadu_ps(ch + i + 8 * h);
                const __m256 a = _mm256_and_ps(x, absMask);
                // The running peak is the second operand: a NaN sample leaves it as it was.
                peak = _mm256_max_ps(a, peak);
                over += __builtin_popcount(
                    static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, one, _CMP_GT_OQ))));
                const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
                const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
                acc[2 * h] = _mm256_fmadd_pd(lo, lo, acc[2 * h]);
                acc[2 * h + 1] = _mm256_fmadd_pd(hi, hi, acc[2 * h + 1]);
            }
        }
        for (; i < n; ++i) AddSample(ch[i], tailPeak, over, tailSum);
        count += n;
    }
    stats.peak = static_cast<double>(std::max(HorizontalMax(peak), tailPeak));
    stats.overCount = over;
    if (count > 0) {
        const double sum =
            HorizontalSum(_mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3]))) + tailSum;
        stats.rms = std::sqrt(sum / static_cast<double>(count));
    }
    return stats;
}

} // namespace

SignalStats MeasureSignalStats(const float* left, const float* right, int n) noexcept {
    return platform::UseAvx2Fma() ? MeasureFma(left, right, n) : MeasurePortable(left, right, n);
}

void SignalDiagnostics::Record(int stage, const float* left, const float* right, int n) noexcept {
    if (stage < kInput || stage > kOutput) return;
    Set(static_cast<Stage>(stage), Measure(left, right, n));
}

void SignalDiagnostics::Set(Stage stage, const SignalStats& stats) noexcept {
    switch (stage) {
    case kInput: inputStats = stats; break;
    case kConditionedInput: conditionedInputStats = stats; break;
    case kOutput: outputStats = stats; break;
    }
    published_[stage].Store(stats);
}

} // namespace tonewell
