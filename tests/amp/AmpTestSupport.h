#pragma once

// Signals, a block runner and two independent measurements (a single-bin DFT and a
// direct cross-correlation) for the built-in amplifier's tests.

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "effects/amp/BuiltinAmpEffect.h"

namespace tonewell::test {

using Signal = std::vector<float>;
using Setting = std::pair<const char*, double>;

inline Signal Sine(double frequencyHz, double rate, std::size_t count, double amplitude, double phase = 0.0) {
    Signal s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * i / rate + phase));
    return s;
}

// A few sines that keep every short window busy; the difference of two outputs then
// carries energy in any window.
inline Signal MultiTone(double rate, std::size_t count, double amplitude) {
    const double tones[] = {110.0, 730.0, 2900.0};
    Signal s(count, 0.0f);
    for (const double f : tones) {
        const Signal t = Sine(f, rate, count, amplitude / 3.0, f * 0.001);
        for (std::size_t i = 0; i < count; ++i) s[i] += t[i];
    }
    return s;
}

// Reproducible white noise in [−amplitude, amplitude].
inline Signal Noise(std::size_t count, double amplitude, unsigned seed = 12345u) {
    Signal s(count);
    unsigned state = seed;
    for (float& v : s) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(amplitude * (static_cast<double>(state >> 8) / 8388608.0 - 1.0));
    }
    return s;
}

inline std::unique_ptr<BuiltinAmpEffect> MakeAmp(double rate, std::initializer_list<Setting> settings = {},
                                                 int block = 512, int forcedFactor = 0) {
    auto amp = std::make_unique<BuiltinAmpEffect>();
    amp->SetOversamplingOverride(forcedFactor);
    for (const auto& [key, value] : settings) amp->SetParameter(key, value);
    amp->Prepare(rate, block);
    return amp;
}

// Stereo processing of the same signal on both channels in blocks; returns the left output.
inline Signal RunStereo(BuiltinAmpEffect& amp, const Signal& in, int block = 256, Signal* right = nullptr) {
    Signal left(in.size()), r(in.size());
    for (std::size_t k = 0; k < in.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), in.size() - k));
        const float* ins[2] = {in.data() + k, in.data() + k};
        float* outs[2] = {left.data() + k, r.data() + k};
        amp.Process(ins, outs, n);
    }
    if (right != nullptr) *right = std::move(r);
    return left;
}

inline Signal RunMono(BuiltinAmpEffect& amp, const Signal& in, int block = 256) {
    Signal out(in.size());
    for (std::size_t k = 0; k < in.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), in.size() - k));
        amp.ProcessMono(in.data() + k, out.data() + k, n);
    }
    return out;
}

// |X(f)|² / N² of samples [first, first + count) at frequency f: a single-bin DFT by
// the Goertzel recursion, in double.
inline double BinPower(const Signal& x, std::size_t first, std::size_t count, double frequencyHz, double rate) {
    const double w = 2.0 * std::numbers::pi * frequencyHz / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s0 = x[first + i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return power / (static_cast<double>(count) * static_cast<double>(count));
}

inline double Rms(const Signal& x, std::size_t first, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = first; i < first + count; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(count));
}

inline double PeakAbs(const Signal& x, std::size_t first = 0) {
    double peak = 0.0;
    for (std::size_t i = first; i < x.size(); ++i) peak = std::max(peak, std::fabs(static_cast<double>(x[i])));
    return peak;
}

// Lag (in samples, fractional) at which b best matches a delayed: the maximum of
// Σ a[n]·b[n + lag] over lag in [minLag, maxLag], refined by a parabola through the
// three values around it. Sums run over [first, first + count).
inline double CrossCorrelationLag(const Signal& a, const Signal& b, std::size_t first, std::size_t count, int minLag,
                                  int maxLag) {
    std::vector<double> c;
    for (int lag = minLag; lag <= maxLag; ++lag) {
        double s = 0.0;
        for (std::size_t n = first; n < first + count; ++n) s += static_cast<double>(a[n]) * b[n + lag];
        c.push_back(s);
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < c.size(); ++i)
        if (c[i] > c[best]) best = i;
    double offset = 0.0;
    if (best > 0 && best + 1 < c.size()) {
        const double l = c[best - 1], m = c[best], r = c[best + 1];
        const double den = l - 2.0 * m + r;
        if (den < 0.0) offset = 0.5 * (l - r) / den;
    }
    return minLag + static_cast<double>(best) + offset;
}

} // namespace tonewell::test
