#include "effects/neural/InterpolatingResampler.h"

#include "platform/CpuFeatures.h"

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

// One output at input position p (in ring samples): the table row of its phase, blended
// linearly to the exact phase, over the 24 ring samples around it. One body for both forms:
// inlined into the FMA form, its fma calls become instructions (the same bits).
__attribute__((always_inline)) inline double LanczosPoint(const LanczosTables& tables, const double* ring,
                                                          double p) noexcept {
    constexpr int kHalfTaps = InterpolatingResampler::kHalfTaps;
    const double f = std::floor(p);
    const double phi = p - f;
    const double tau = std::fma(-8192.0, phi, 8192.0);
    int t = static_cast<int>(tau);
    if (t > InterpolatingResampler::kPhaseSteps)
        t = InterpolatingResampler::kPhaseSteps;
    const double u = tau - t;
    std::int32_t s = static_cast<std::int32_t>(static_cast<std::int64_t>(f) & 0x1FFFF);
    if (s <= kHalfTaps)
        s += InterpolatingResampler::kRingSize;
    const double* tr = &tables.t[t * kTaps];
    const double* dr = &tables.d[t * kTaps];
    const double* lo = ring + s - kHalfTaps;
    const double* hi = ring + s;
    double acc = 0.0;
    for (int j = 0; j < kHalfTaps; ++j) {
        acc = std::fma(std::fma(u, dr[j], tr[j]), lo[j], acc);
        acc = std::fma(std::fma(u, dr[j + kHalfTaps], tr[j + kHalfTaps]), hi[j], acc);
    }
    return acc;
}

double LanczosPointPortable(const LanczosTables& tables, const double* ring, double p) noexcept {
    return LanczosPoint(tables, ring, p);
}

__attribute__((target("avx2,fma"))) double LanczosPointFma(const LanczosTables& tables, const double* ring,
                                                           double p) noexcept {
    return LanczosPoint(tables, ring, p);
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

} // namespace tonewell
