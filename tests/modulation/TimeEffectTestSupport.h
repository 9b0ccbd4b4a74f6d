#pragma once

// Signals, a block runner and measurements made on an effect's output alone, for the
// modulation and delay suites: a single-bin DFT, a direct cross-correlation, the
// instantaneous frequency of a sine read from its zero crossings, windowed RMS and a
// second-difference measure of clicks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

using Signal = std::vector<float>;
using Setting = std::pair<std::string, double>;

struct Stereo {
    Signal left;
    Signal right;
};

inline Signal Sine(double frequencyHz, double rate, std::size_t count, double amplitude, double phase = 0.0) {
    Signal s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * i / rate + phase));
    return s;
}

inline Signal Noise(std::size_t count, double amplitude, unsigned seed = 12345u) {
    Signal s(count);
    unsigned state = seed;
    for (float& v : s) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(amplitude * (static_cast<double>(state >> 8) / 8388608.0 - 1.0));
    }
    return s;
}

inline Signal Add(Signal a, const Signal& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    return a;
}

// A registered effect made through the registry, with settings, prepared.
inline std::unique_ptr<EffectProcessor> MakeEffect(const std::string& type, const std::vector<Setting>& settings = {},
                                                   double rate = 48000.0, int block = 512) {
    RegisterAllEffects();
    std::unique_ptr<EffectProcessor> fx = EffectRegistry::Instance().Create(type);
    for (const auto& [key, value] : settings) fx->SetParameter(key, value);
    fx->Prepare(rate, block);
    return fx;
}

// Both channels through the effect in blocks, every block under the allocation guard.
// A null right input leaves the effect's right input absent.
inline Stereo RunEffect(EffectProcessor& fx, const Signal& left, const Signal* right, int block = 256) {
    Stereo out{Signal(left.size()), Signal(left.size())};
    for (std::size_t k = 0; k < left.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - k));
        const float* ins[2] = {left.data() + k, right != nullptr ? right->data() + k : nullptr};
        float* outs[2] = {out.left.data() + k, out.right.data() + k};
        AllocationGuard guard;
        fx.Process(ins, outs, n);
    }
    return out;
}

inline Stereo RunBoth(EffectProcessor& fx, const Signal& in, int block = 256) { return RunEffect(fx, in, &in, block); }

inline double Rms(const Signal& x, std::size_t first, std::size_t count) {
    double sum = 0.0;
    const std::size_t end = std::min(x.size(), first + count);
    for (std::size_t i = first; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
    return end > first ? std::sqrt(sum / static_cast<double>(end - first)) : 0.0;
}

inline double PeakAbs(const Signal& x, std::size_t first = 0, std::size_t count = static_cast<std::size_t>(-1)) {
    double peak = 0.0;
    const std::size_t end = std::min(x.size(), count == static_cast<std::size_t>(-1) ? x.size() : first + count);
    for (std::size_t i = first; i < end; ++i) peak = std::max(peak, std::fabs(static_cast<double>(x[i])));
    return peak;
}

// |X(f)|² / N² of samples [first, first + count): a single-bin DFT (Goertzel), in double.
inline double BinPower(const Signal& x, std::size_t first, std::size_t count, double frequencyHz, double rate) {
    const double w = 2.0 * std::numbers::pi * frequencyHz / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s0 = x[first + i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (static_cast<double>(count) * static_cast<double>(count));
}

// Lag (samples, parabola-refined) at which b best matches a delayed: the maximum of
// Σ a[n]·b[n + lag] over lag in [minLag, maxLag], sums over [first, first + count).
inline double CrossCorrelationLag(const Signal& a, const Signal& b, std::size_t first, std::size_t count, int minLag,
                                  int maxLag) {
    std::vector<double> c;
    for (int lag = minLag; lag <= maxLag; ++lag) {
        double s = 0.0;
        for (std::size_t n = first; n < first + count; ++n) {
            const long j = static_cast<long>(n) + lag;
            if (j >= 0 && j < static_cast<long>(b.size())) s += static_cast<double>(a[n]) * b[static_cast<std::size_t>(j)];
        }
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

// Instantaneous frequency of a sine-like signal: one value per period, from the times of
// successive rising zero crossings (linearly interpolated). Returns (time in samples,
// frequency in Hz) pairs over [first, end).
inline std::vector<std::pair<double, double>> ZeroCrossingFrequency(const Signal& x, std::size_t first,
                                                                    std::size_t end, double rate) {
    std::vector<double> crossings;
    for (std::size_t i = std::max<std::size_t>(first, 1); i < std::min(end, x.size()); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(x[i - 1]) / (static_cast<double>(x[i - 1]) - x[i]);
            crossings.push_back(static_cast<double>(i - 1) + t);
        }
    std::vector<std::pair<double, double>> out;
    for (std::size_t k = 1; k < crossings.size(); ++k)
        out.emplace_back(0.5 * (crossings[k] + crossings[k - 1]), rate / (crossings[k] - crossings[k - 1]));
    return out;
}

struct Deviation {
    double mean = 0.0;
    double rms = 0.0;      // RMS of the deviation from the mean
    double amplitude = 0.0; // half the peak-to-peak range
    double cyclesPerSecond = 0.0; // rate of the deviation, from its mean crossings
};

inline Deviation MeasureDeviation(const std::vector<std::pair<double, double>>& track, double rate) {
    Deviation d;
    if (track.size() < 3) return d;
    double lo = track[0].second, hi = lo, sum = 0.0;
    for (const auto& [t, f] : track) {
        sum += f;
        lo = std::min(lo, f);
        hi = std::max(hi, f);
    }
    d.mean = sum / static_cast<double>(track.size());
    double sq = 0.0;
    for (const auto& [t, f] : track) sq += (f - d.mean) * (f - d.mean);
    d.rms = std::sqrt(sq / static_cast<double>(track.size()));
    d.amplitude = 0.5 * (hi - lo);
    // Upward crossings of the mean, with hysteresis of a quarter of the amplitude.
    std::vector<double> ups;
    bool below = track[0].second < d.mean;
    for (const auto& [t, f] : track) {
        if (below && f > d.mean + 0.25 * d.amplitude) {
            ups.push_back(t);
            below = false;
        } else if (!below && f < d.mean - 0.25 * d.amplitude) {
            below = true;
        }
    }
    if (ups.size() >= 2) d.cyclesPerSecond = (ups.size() - 1) * rate / (ups.back() - ups.front());
    return d;
}

// Largest |x[n] − 2x[n−1] + x[n−2]| over [first, first + count): a step or a corner in
// the waveform (a click) shows as a spike far above a smooth signal's value.
inline double MaxSecondDifference(const Signal& x, std::size_t first, std::size_t count) {
    double worst = 0.0;
    const std::size_t end = std::min(x.size(), first + count);
    for (std::size_t i = std::max<std::size_t>(first, 2); i < end; ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(x[i]) - 2.0 * x[i - 1] + x[i - 2]));
    return worst;
}

} // namespace tonewell::test
