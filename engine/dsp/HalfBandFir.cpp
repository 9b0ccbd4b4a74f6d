#include "engine/dsp/HalfBandFir.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>

#include "platform/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tonewell {
namespace {

// Taps outer, outputs inner: the inner loop runs over contiguous outputs, which the
// compiler turns into full-width vector code for either target.
inline __attribute__((always_inline)) void FirBody(const float* __restrict taps, const float* __restrict in,
                                                   int count, float* __restrict out) noexcept {
    for (int j = 0; j < count; ++j) out[j] = taps[0] * in[j];
    for (int t = 1; t < 32; ++t) {
        const float c = taps[t];
        const float* x = in - t;
        for (int j = 0; j < count; ++j) out[j] += c * x[j];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Eight outputs per pass; four partial sums over the taps keep four multiply-add chains
// in flight instead of one.
__attribute__((target("avx2,fma"))) void FirAvx2(const float* taps, const float* in, int count, float* out) noexcept {
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int t = 0; t < 32; t += 4)
            for (int p = 0; p < 4; ++p)
                acc[p] = _mm256_fmadd_ps(_mm256_set1_ps(taps[t + p]), _mm256_loadu_ps(in + j - t - p), acc[p]);
        _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
    }
    // The last outputs take the same fused sums in the same order as a vector lane, so an
    // output does not depend on where the block (the host's block size) ends.
    for (; j < count; ++j) {
        float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int t = 0; t < 32; t += 4)
            for (int p = 0; p < 4; ++p) acc[p] = std::fma(taps[t + p], in[j - t - p], acc[p]);
        out[j] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    }
}
#endif

} // namespace

HalfBandFirTaps DesignBlackmanHalfBand65() noexcept {
    float odd[32];
    double sum = 0.0;
    for (int i = 0; i < 32; ++i) {
        const int k = 2 * i + 1;
        const double b = static_cast<double>(k - 32);
        const double w = 0.42 + 0.5 * std::cos(b * std::numbers::pi / 32.0) + 0.08 * std::cos(b * std::numbers::pi / 16.0);
        odd[i] = static_cast<float>(w * std::sin(b * std::numbers::pi / 2.0) / (std::numbers::pi * b));
        sum += odd[i];
    }
    HalfBandFirTaps taps;
    for (int i = 0; i < 32; ++i) {
        taps.down[i] = static_cast<float>(odd[i] * (0.5 / sum));
        taps.up[i] = 2.0f * taps.down[i];
    }
    return taps;
}

void HalfBandFir32Scalar(const float* taps, const float* in, int count, float* out) noexcept {
    FirBody(taps, in, count, out);
}

void HalfBandFir32(const float* taps, const float* in, int count, float* out) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (platform::UseAvx2Fma()) {
        FirAvx2(taps, in, count, out);
        return;
    }
#endif
    FirBody(taps, in, count, out);
}

void HalfBandFirStage::SetTaps(const HalfBandFirTaps& taps) noexcept {
    taps_ = taps;
    Clear();
}

void HalfBandFirStage::Clear() noexcept {
    std::fill(std::begin(fir_), std::end(fir_), 0.0f);
    std::fill(std::begin(even_), std::end(even_), 0.0f);
    std::fill(std::begin(firOut_), std::end(firOut_), 0.0f);
}

void HalfBandFirStage::Upsample(const float* input, int count, float* output) noexcept {
    const int m = std::clamp(count, 0, kMaxLowRateSamples);
    float* x = fir_ + kHistory;
    if (input != nullptr) std::memcpy(x, input, sizeof(float) * static_cast<std::size_t>(m));
    else std::fill(x, x + m, 0.0f);
    HalfBandFir32(taps_.up, x, m, firOut_);
    for (int i = 0; i < m; ++i) {
        output[2 * i] = x[i - kDelayLowRateSamples];
        output[2 * i + 1] = firOut_[i];
    }
    std::memmove(fir_, fir_ + m, sizeof(float) * kHistory);
}

void HalfBandFirStage::Downsample(const float* input, int count, float* output) noexcept {
    const int m = std::clamp(count, 0, kMaxLowRateSamples);
    float* odd = fir_ + kHistory;
    float* even = even_ + kEvenHistory;
    for (int i = 0; i < m; ++i) {
        even[i] = input[2 * i];
        odd[i] = input[2 * i + 1];
    }
    // The FIR reads the odd samples one step late: its input j is odd sample j − 1.
    HalfBandFir32(taps_.down, odd - 1, m, firOut_);
    for (int j = 0; j < m; ++j) output[j] = firOut_[j] + 0.5f * even[j - kDelayLowRateSamples];
    std::memmove(fir_, fir_ + m, sizeof(float) * kHistory);
    std::memmove(even_, even_ + m, sizeof(float) * kEvenHistory);
}

} // namespace tonewell
