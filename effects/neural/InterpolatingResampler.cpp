#include "effects/neural/InterpolatingResampler.h"

#include "engine/dsp/VectorSums.h"
#include "platform/CpuFeatures.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <numeric>

namespace tonewell {

namespace {

constexpr int kRows = InterpolatingResampler::kPhaseSteps + 1;
constexpr int kTaps = InterpolatingResampler::kTaps;

struct LanczosTables {
    std::vector<double> t;  // kRows x kTaps
    std::vector<double> d;  // kRows x kTaps

    LanczosTables() : t(kRows * kTaps), d(kRows * kTaps) {
        constexpr double kPiSquared = 9.869604401089358;
        constexpr double kPiOver12 = 0.2617993877991494;
        constexpr double kPi = 3.141592653589793;
        for (int row = 0; row < kRows; ++row)
            for (int k = 0; k < kTaps; ++k) {
                const double x = k + row * (1.0 / 8192.0) - 12.0;
                double v = 1.0;
                if (std::abs(x) >= 1e-7)
                    v = 12.0 * std::sin(kPi * x) * std::sin(kPiOver12 * x) / (kPiSquared * x * x);
                t[row * kTaps + k] = v;
            }
        for (int row = 0; row + 1 < kRows; ++row)
            for (int k = 0; k < kTaps; ++k)
                d[row * kTaps + k] = t[(row + 1) * kTaps + k] - t[row * kTaps + k];
        for (int k = 0; k < kTaps; ++k)
            d[(kRows - 1) * kTaps + k] = d[k];
    }
};

// Function-local static: one thread-safe initialisation even when the left and right
// channel oversamplers are prepared at the same time.
const LanczosTables& Tables() {
    static const LanczosTables tables;
    return tables;
}

std::int32_t WholeRate(float rate) {
    const auto whole = static_cast<std::int64_t>(rate);
    if (static_cast<double>(whole) != static_cast<double>(rate))
        std::cerr << "Expected long-like sample rate; got " << rate << " instead! Truncating..." << std::endl;
    return static_cast<std::int32_t>(whole);
}

} // namespace

InterpolatingResampler::InterpolatingResampler(float inputRate, float outputRate) : ring_(2 * kRingSize, 0.0) {
    const std::int32_t in = WholeRate(inputRate);
    const std::int32_t out = WholeRate(outputRate);
    std::int32_t g = std::gcd(in, out);
    if (g <= 0)
        g = 1;
    l_ = std::max<std::int32_t>(1, out / g);
    m_ = std::max<std::int32_t>(1, in / g);
    (void)Tables();
}

void InterpolatingResampler::PushBlock(double** input, int count) noexcept {
    const double* x = input[0];
    for (int i = 0; i < count; ++i) {
        ring_[writeIndex_] = x[i];
        ring_[writeIndex_ + kRingSize] = x[i];
        inputClock_ += l_;
        writeIndex_ = (writeIndex_ + 1) & (kRingSize - 1);
    }
}

namespace {

// Where output p reads: the 24 ring samples around it (x), its table rows (tr, dr) and how
// far it lies between this row and the next (u).
struct LanczosTaps {
    const double* x;
    const double* tr;
    const double* dr;
    double u;
};

inline LanczosTaps TapsAt(const LanczosTables& tables, const double* ring, double p) noexcept {
    constexpr int kHalfTaps = InterpolatingResampler::kHalfTaps;
    const double f = std::floor(p);
    const double phi = p - f;
    const double tau = std::fma(-8192.0, phi, 8192.0);
    int t = static_cast<int>(tau);
    if (t > InterpolatingResampler::kPhaseSteps)
        t = InterpolatingResampler::kPhaseSteps;
    std::int32_t s = static_cast<std::int32_t>(static_cast<std::int64_t>(f) & 0x1FFFF);
    if (s <= kHalfTaps)
        s += InterpolatingResampler::kRingSize;
    return {ring + s - kHalfTaps, &tables.t[t * kTaps], &tables.d[t * kTaps], tau - t};
}

// One output at input position p: the table row of its phase, blended linearly to the exact
// phase, over the 24 ring samples around it. The sum runs as four lanes of two chains each
// (taps l, l + 8, l + 16 and l + 4, l + 12, l + 20), then the lanes pairwise: the order the
// FMA form's vectors add in, so both forms give the same bits.
double LanczosPointPortable(const LanczosTables& tables, const double* ring, double p) noexcept {
    const LanczosTaps k = TapsAt(tables, ring, p);
    double w[kTaps];
    for (int i = 0; i < kTaps; ++i)
        w[i] = std::fma(k.u, k.dr[i], k.tr[i]);
    double lane[4];
    for (int l = 0; l < 4; ++l) {
        double a = w[l] * k.x[l];
        double b = w[l + 4] * k.x[l + 4];
        a = std::fma(w[l + 8], k.x[l + 8], a);
        b = std::fma(w[l + 12], k.x[l + 12], b);
        a = std::fma(w[l + 16], k.x[l + 16], a);
        b = std::fma(w[l + 20], k.x[l + 20], b);
        lane[l] = a + b;
    }
    return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

__attribute__((target("avx2,fma"))) double LanczosPointFma(const LanczosTables& tables, const double* ring,
                                                           double p) noexcept {
    const LanczosTaps k = TapsAt(tables, ring, p);
    const __m256d u = _mm256_set1_pd(k.u);
    // Written out, not looped over arrays: the weights and samples stay in registers.
    const __m256d w0 = _mm256_fmadd_pd(u, _mm256_loadu_pd(k.dr), _mm256_loadu_pd(k.tr));
    const __m256d w1 = _mm256_fmadd_pd(u, _mm256_loadu_pd(k.dr + 4), _mm256_loadu_pd(k.tr + 4));
    const __m256d w2 = _mm256_fmadd_pd(u, _mm256_loadu_pd(k.dr + 8), _mm256_loadu_pd(k.tr + 8));
    const __m256d w3 = _mm256_fmadd_pd(u, _mm256_loadu_pd(k.dr + 12), _mm256_loadu_pd(k.tr + 12));
    const __m256d w4 = _mm256_fmadd_pd(u, _mm256_loadu_pd(k.dr + 16), _mm256_loadu_pd(k.tr + 16));
    const __m256d w5 = _mm256_fmadd_pd(u, _mm256_loadu_pd(k.dr + 20), _mm256_loadu_pd(k.tr + 20));
    __m256d a = _mm256_mul_pd(w0, _mm256_loadu_pd(k.x));
    __m256d b = _mm256_mul_pd(w1, _mm256_loadu_pd(k.x + 4));
    a = _mm256_fmadd_pd(w2, _mm256_loadu_pd(k.x + 8), a);
    b = _mm256_fmadd_pd(w3, _mm256_loadu_pd(k.x + 12), b);
    a = _mm256_fmadd_pd(w4, _mm256_loadu_pd(k.x + 16), a);
    b = _mm256_fmadd_pd(w5, _mm256_loadu_pd(k.x + 20), b);
    return HorizontalSum(_mm256_add_pd(a, b));
}

} // namespace

int InterpolatingResampler::PopBlock(double** output, int maxCount) noexcept {
    const LanczosTables& tables = Tables();
    const double* ring = ring_.data();
    const auto point = platform::UseAvx2Fma() ? &LanczosPointFma : &LanczosPointPortable;
    double* y = output[0];
    int produced = 0;
    while (produced < maxCount) {
        const std::int32_t lag = inputClock_ - outputClock_;
        if (lag <= kHalfTaps * l_ + l_)
            break;
        const double p = writeIndex_ - static_cast<double>(lag) / l_;
        y[produced++] = point(tables, ring, p);
        outputClock_ += m_;
    }
    return produced;
}

int InterpolatingResampler::InputSamplesNeededFor(int k) const noexcept {
    const double lag = static_cast<double>(inputClock_) - static_cast<double>(outputClock_);
    const double need = 13.0 - (lag - static_cast<double>(k) * m_) / l_ + 1.0;
    return static_cast<int>(std::max(0.0, need));
}

void InterpolatingResampler::RebaseClocks() noexcept {
    inputClock_ -= outputClock_;
    outputClock_ = 0;
}

void InterpolatingResampler::ClearRing() noexcept {
    std::memset(ring_.data(), 0, ring_.size() * sizeof(double));
}

void InterpolatingResampler::Restart() noexcept {
    ClearRing();
    writeIndex_ = 0;
    inputClock_ = 0;
    outputClock_ = 0;
}

InterpolatingResampler::KeptState InterpolatingResampler::Keep() const {
    // An output reads the 24 samples around its point, which lies lag / L samples behind
    // the newest input and only moves forward; a few more are kept to spare.
    const std::int32_t lag = std::max<std::int32_t>(0, inputClock_ - outputClock_);
    const int count = std::min(kRingSize, static_cast<int>(lag / l_) + 1 + kTaps + 8);
    KeptState kept;
    kept.recent.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
        kept.recent[static_cast<std::size_t>(k)] = ring_[(writeIndex_ - count + k) & (kRingSize - 1)];
    kept.writeIndex = writeIndex_;
    kept.inputClock = inputClock_;
    kept.outputClock = outputClock_;
    return kept;
}

void InterpolatingResampler::Restore(const KeptState& kept) noexcept {
    writeIndex_ = kept.writeIndex;
    inputClock_ = kept.inputClock;
    outputClock_ = kept.outputClock;
    const int count = static_cast<int>(std::min<std::size_t>(kept.recent.size(), kRingSize));
    for (int k = 0; k < count; ++k) {
        const std::int32_t at = (writeIndex_ - count + k) & (kRingSize - 1);
        ring_[at] = ring_[at + kRingSize] = kept.recent[static_cast<std::size_t>(k)];
    }
}

} // namespace tonewell
