#pragma once

// Signals, block runners and independent measurements (a single-bin DFT, RMS, peak)
// for the dynamics suites.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

#include "engine/EffectProcessor.h"
#include "tests/support/Decibels.h"

namespace tonewell::test {

using Signal = std::vector<float>;

inline Signal Sine(double frequencyHz, double rate, std::size_t count, double amplitude, double phase = 0.0) {
    Signal s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * i / rate + phase));
    return s;
}

// Reproducible white noise, uniform in [−amplitude, amplitude].
inline Signal WhiteNoise(std::size_t count, double amplitude, unsigned seed = 12345u) {
    Signal s(count);
    unsigned state = seed;
    for (float& v : s) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(amplitude * (static_cast<double>(state >> 8) / 8388608.0 - 1.0));
    }
    return s;
}

// Stereo blocks; the same signal on both inputs unless right is given.
inline std::pair<Signal, Signal> RunStereo(EffectProcessor& fx, const Signal& left, int block = 256,
                                           const Signal* right = nullptr) {
    Signal outL(left.size()), outR(left.size());
    for (std::size_t k = 0; k < left.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - k));
        const float* ins[2] = {left.data() + k, (right != nullptr ? right->data() : left.data()) + k};
        float* outs[2] = {outL.data() + k, outR.data() + k};
        fx.Process(ins, outs, n);
    }
    return {std::move(outL), std::move(outR)};
}

inline Signal RunMono(EffectProcessor& fx, const Signal& in, int block = 256) {
    Signal out(in.size());
    for (std::size_t k = 0; k < in.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), in.size() - k));
        fx.ProcessMono(in.data() + k, out.data() + k, n);
    }
    return out;
}

// Amplitude of the component at frequencyHz in [first, first + count): a single-bin DFT
// (Goertzel) in double; exact for a sine with a whole number of periods in the window.
inline double ToneAmplitude(const Signal& x, std::size_t first, std::size_t count, double frequencyHz, double rate) {
    const double w = 2.0 * std::numbers::pi * frequencyHz / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s0 = x[first + i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

inline double Rms(const Signal& x, std::size_t first, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = first; i < first + count; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(count));
}

inline double PeakAbs(const Signal& x) {
    double peak = 0.0;
    for (const float v : x) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    return peak;
}

} // namespace tonewell::test
