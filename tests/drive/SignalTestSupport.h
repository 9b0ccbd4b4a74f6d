#pragma once

// Signals and measurements for the drive, equaliser and gate suites: sines, block runs
// through an effect, and a naive DFT (the independent reference for magnitudes,
// harmonics and aliases).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

#include "engine/EffectProcessor.h"
#include "tests/support/Decibels.h"

namespace tonewell::test {

using Signal = std::vector<float>;

inline Signal Sine(double frequency, double rate, std::size_t count, double amplitude, double phase = 0.0) {
    Signal s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate + phase));
    return s;
}

// Both channels get x; returns the left output. Blocks of `block` samples.
inline Signal RunStereo(EffectProcessor& fx, const Signal& x, int block, Signal* right = nullptr) {
    Signal l = x, r = x, outL(x.size()), outR(x.size());
    for (std::size_t k = 0; k < x.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - k));
        const float* in[2] = {l.data() + k, r.data() + k};
        float* out[2] = {outL.data() + k, outR.data() + k};
        fx.Process(in, out, n);
    }
    if (right) *right = outR;
    return outL;
}

// One DFT bin (cycles per window), computed directly.
inline std::complex<double> DftBin(const float* x, std::size_t count, double cycles) {
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double a = -2.0 * std::numbers::pi * cycles * static_cast<double>(i) / static_cast<double>(count);
        sum += static_cast<double>(x[i]) * std::complex<double>(std::cos(a), std::sin(a));
    }
    return sum;
}

// Amplitude of the component at `frequency` over the last `count` samples (count must
// hold a whole number of cycles).
inline double ToneAmplitude(const Signal& x, std::size_t count, double frequency, double rate) {
    const float* start = x.data() + (x.size() - count);
    return 2.0 * std::abs(DftBin(start, count, frequency * count / rate)) / static_cast<double>(count);
}

// Power of every bin 0 .. count/2 of the last `count` samples (direct DFT sums with a
// table of the count roots of unity).
inline std::vector<double> PowerSpectrum(const Signal& x, std::size_t count) {
    const float* start = x.data() + (x.size() - count);
    std::vector<std::complex<double>> roots(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(count);
        roots[i] = {std::cos(a), std::sin(a)};
    }
    std::vector<double> p(count / 2 + 1);
    for (std::size_t k = 0; k < p.size(); ++k) {
        std::complex<double> sum = 0.0;
        std::size_t index = 0;
        for (std::size_t i = 0; i < count; ++i) {
            sum += static_cast<double>(start[i]) * roots[index];
            index += k;
            if (index >= count) index -= count;
        }
        p[k] = std::norm(sum);
    }
    return p;
}

inline bool AllFinite(const Signal& x) {
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

inline float Peak(const float* x, std::size_t count) {
    float p = 0.0f;
    for (std::size_t i = 0; i < count; ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

} // namespace tonewell::test
