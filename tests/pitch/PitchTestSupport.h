#pragma once

// Signals and measurements shared by the pitch suites: sines and plucks, frequency by
// interpolated zero crossings and by the project's pitch tracker, cents, and delay by
// cross-correlation of envelopes. Test code; allocates freely.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "engine/EffectProcessor.h"
#include "engine/dsp/PitchTracker.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

using Signal = std::vector<float>;

inline Signal Sine(double hz, std::size_t n, double rate, float amplitude = 0.5f, double phase = 0.0) {
    Signal s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
    return s;
}

// A plucked string: harmonics 1..6 with falling levels, each decaying, after a short
// attack; starts at `start`.
inline Signal Pluck(double hz, std::size_t n, double rate, std::size_t start = 0, float amplitude = 0.5f) {
    Signal s(n, 0.0f);
    for (std::size_t i = start; i < n; ++i) {
        const double t = static_cast<double>(i - start) / rate;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) {
            if (h * hz > 0.45 * rate) break;
            v += std::exp(-t * (1.5 + 0.8 * h)) / h * std::sin(2.0 * std::numbers::pi * hz * h * t);
        }
        const double attack = std::min(1.0, t / 0.002);
        s[i] = static_cast<float>(amplitude * attack * v);
    }
    return s;
}

// A string struck hard: harmonics 1..6 at 1/h, each decaying, all starting at their peak
// (cosines) at `start`, so the attack is one step a host's onset finder can place to
// the sample; peak `amplitude`.
inline Signal Strike(double hz, std::size_t n, double rate, std::size_t start, float amplitude = 0.5f) {
    Signal s(n, 0.0f);
    double sum = 0.0;
    for (int h = 1; h <= 6; ++h) sum += 1.0 / h;
    for (std::size_t i = start; i < n; ++i) {
        const double t = static_cast<double>(i - start) / rate;
        double v = 0.0;
        for (int h = 1; h <= 6 && h * hz < 0.45 * rate; ++h)
            v += std::exp(-t * (1.5 + 0.8 * h)) / h * std::cos(2.0 * std::numbers::pi * hz * h * t);
        s[i] = static_cast<float>(amplitude * v / sum);
    }
    return s;
}

// Where an attack in [from, to) begins: the first sample whose magnitude reaches half the
// largest there (−1 when the stretch is silent).
inline long OnsetIn(const Signal& y, std::size_t from, std::size_t to) {
    to = std::min(to, y.size());
    float peak = 0.0f;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(y[i]));
    if (!(peak > 0.0f)) return -1;
    for (std::size_t i = from; i < to; ++i)
        if (std::fabs(y[i]) >= 0.5f * peak) return static_cast<long>(i);
    return -1;
}

// Frequency from the rising zero crossings in [begin, end), linearly interpolated.
inline double ZeroCrossingHz(const Signal& s, std::size_t begin, std::size_t end, double rate) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = std::max<std::size_t>(begin, 1); i < end && i < s.size(); ++i) {
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
            if (first < 0.0) first = t;
            else ++count;
            last = t;
        }
    }
    if (count < 1) return 0.0;
    return rate * count / (last - first);
}

// The tracker's confirmed pitch after it has heard [begin, end), Hz (0 when none).
inline double TrackerHz(const Signal& s, std::size_t begin, std::size_t end, double rate, double lowest = 40.0) {
    PitchTracker tracker;
    tracker.SetLowestFrequency(lowest);
    tracker.Prepare(rate);
    for (std::size_t i = begin; i < end && i < s.size(); ++i) tracker.PushSample(s[i]);
    return tracker.LastPitch() > 0.0 ? tracker.LastPitch() : tracker.CurrentEstimate();
}

inline double Cents(double measured, double expected) { return 1200.0 * std::log2(measured / expected); }

// Lag (0 .. maxLag) that best aligns y's smoothed envelope with x's.
inline int EnvelopeLag(const Signal& x, const Signal& y, int maxLag) {
    const auto envelope = [](const Signal& s) {
        Signal e(s.size());
        double state = 0.0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            state += 0.01 * (std::fabs(s[i]) - state);
            e[i] = static_cast<float>(state);
        }
        return e;
    };
    const Signal ex = envelope(x), ey = envelope(y);
    int best = 0;
    double bestScore = -1.0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double score = 0.0, ny = 0.0;
        for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < ey.size() && i < ex.size(); ++i) {
            score += static_cast<double>(ex[i]) * ey[i + static_cast<std::size_t>(lag)];
            ny += static_cast<double>(ey[i + static_cast<std::size_t>(lag)]) * ey[i + static_cast<std::size_t>(lag)];
        }
        score /= std::sqrt(ny + 1e-30);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// Lag (0 .. maxLag) of the largest normalised cross-correlation of y against x.
inline int CrossCorrelationLag(const Signal& x, const Signal& y, int maxLag) {
    int best = 0;
    double bestScore = -2.0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double xy = 0.0, yy = 0.0;
        for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < y.size() && i < x.size(); ++i) {
            xy += static_cast<double>(x[i]) * y[i + static_cast<std::size_t>(lag)];
            yy += static_cast<double>(y[i + static_cast<std::size_t>(lag)]) * y[i + static_cast<std::size_t>(lag)];
        }
        const double score = xy / std::sqrt(yy + 1e-30);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// Runs a stereo effect over (left, right) in blocks, each under the allocation guard.
inline std::pair<Signal, Signal> RunEffect(EffectProcessor& fx, const Signal& left, const Signal& right, int block) {
    Signal outL(left.size()), outR(left.size());
    for (std::size_t k = 0; k < left.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - k));
        const float* ins[2] = {left.data() + k, right.data() + k};
        float* outs[2] = {outL.data() + k, outR.data() + k};
        AllocationGuard guard;
        fx.Process(ins, outs, n);
    }
    return {std::move(outL), std::move(outR)};
}

inline double Rms(const Signal& s, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    end = std::min(end, s.size());
    for (std::size_t i = begin; i < end; ++i) sum += static_cast<double>(s[i]) * s[i];
    return end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0.0;
}

// Harmonics of `hz` up to 9 kHz under a resonance at `peakHz` (a Gaussian over about a
// third of an octave), so the spectral envelope has one clear peak.
inline Signal ResonantTone(double hz, double peakHz, std::size_t n, double rate) {
    Signal x(n, 0.0f);
    for (int h = 1; h * hz < 9000.0; ++h) {
        const double octaves = std::log2(h * hz / peakHz) / 0.3;
        const double a = 0.2 * (std::exp(-0.5 * octaves * octaves) + 0.01);
        for (std::size_t i = 0; i < n; ++i)
            x[i] += static_cast<float>(a * std::sin(2.0 * std::numbers::pi * h * hz * static_cast<double>(i) / rate + 0.7 * h * h));
    }
    return x;
}

// The harmonic of `hz` (below 8 kHz) with the largest Hann-windowed DFT amplitude over
// [begin, end).
inline double LoudestHarmonicHz(const Signal& y, std::size_t begin, std::size_t end, double hz, double rate) {
    double loudest = 0.0, peak = 0.0;
    for (int h = 1; h * hz < 8000.0; ++h) {
        double re = 0.0, im = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i - begin) / static_cast<double>(end - begin));
            const double a = 2.0 * std::numbers::pi * h * hz * static_cast<double>(i) / rate;
            re += w * y[i] * std::cos(a);
            im -= w * y[i] * std::sin(a);
        }
        const double amplitude = std::hypot(re, im);
        if (amplitude > loudest) {
            loudest = amplitude;
            peak = h * hz;
        }
    }
    return peak;
}

// A plucked string held still: harmonics 1..6 at 1/h with their own phases, no decay.
inline Signal SteadyString(double hz, std::size_t n, double rate, float amplitude = 0.4f) {
    Signal s(n, 0.0f);
    for (int h = 1; h <= 6 && h * hz < 0.45 * rate; ++h) {
        const double a = amplitude / h, w = 2.0 * std::numbers::pi * hz * h / rate, phase = 0.3 * h * h;
        for (std::size_t i = 0; i < n; ++i) s[i] += static_cast<float>(a * std::sin(w * static_cast<double>(i) + phase));
    }
    return s;
}

// Magnitude of the Hann-windowed DFT of [begin, end) at `hz` (a rotating phasor, no
// table of sines).
inline double WindowedDftMagnitude(const Signal& y, std::size_t begin, std::size_t end, double hz, double rate) {
    const double n = static_cast<double>(end - begin);
    const double w = 2.0 * std::numbers::pi * hz / rate, v = 2.0 * std::numbers::pi / n;
    double re = 0.0, im = 0.0, cr = 1.0, ci = 0.0, hr = 1.0, hi = 0.0;
    const double sr = std::cos(w), si = -std::sin(w), tr = std::cos(v), ti = std::sin(v);
    for (std::size_t i = begin; i < end; ++i) {
        const double window = 0.5 - 0.5 * hr, x = window * y[i];
        re += x * cr;
        im += x * ci;
        const double c = cr * sr - ci * si;
        ci = cr * si + ci * sr;
        cr = c;
        const double h = hr * tr - hi * ti;
        hi = hr * ti + hi * tr;
        hr = h;
    }
    return std::hypot(re, im);
}

// Amplitude of the line at `hz` in [begin, end): a DFT under a four-term Blackman-Harris
// window (sidelobes 92 dB down, so a line 60 dB below its neighbours is still seen once it
// is four window bins away), scaled so a steady sine of amplitude A reads A.
inline double BlackmanHarrisAmplitude(const Signal& y, std::size_t begin, std::size_t end, double hz, double rate) {
    const double n = static_cast<double>(end - begin);
    const double w = 2.0 * std::numbers::pi * hz / rate;
    double re = 0.0, im = 0.0, sum = 0.0, cr = 1.0, ci = 0.0;
    const double sr = std::cos(w), si = -std::sin(w);
    for (std::size_t i = begin; i < end && i < y.size(); ++i) {
        const double t = 2.0 * std::numbers::pi * static_cast<double>(i - begin) / n;
        const double window = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) - 0.01168 * std::cos(3.0 * t);
        re += window * y[i] * cr;
        im += window * y[i] * ci;
        sum += window;
        const double c = cr * sr - ci * si;
        ci = cr * si + ci * sr;
        cr = c;
    }
    return sum > 0.0 ? 2.0 * std::hypot(re, im) / sum : 0.0;
}

// The frequency of the largest DFT peak within ±3 % of `guessHz` over a long steady
// segment: a grid of 0.1 % steps, then ever finer grids around the best point, and a
// parabola through the last three. Independent of every pitch tracker in the tree.
inline double DftPeakHz(const Signal& y, std::size_t begin, std::size_t end, double guessHz, double rate) {
    double lo = guessHz * 0.97, step = guessHz * 0.001, best = guessHz;
    int steps = 60;
    for (int round = 0; round < 4; ++round) {
        double bestMagnitude = -1.0;
        for (int k = 0; k <= steps; ++k) {
            const double f = lo + step * k;
            const double m = WindowedDftMagnitude(y, begin, end, f, rate);
            if (m > bestMagnitude) {
                bestMagnitude = m;
                best = f;
            }
        }
        lo = best - step;
        step /= 10.0;
        steps = 20;
    }
    step *= 10.0;
    const double a = WindowedDftMagnitude(y, begin, end, best - step, rate);
    const double b = WindowedDftMagnitude(y, begin, end, best, rate);
    const double c = WindowedDftMagnitude(y, begin, end, best + step, rate);
    const double d = a - 2.0 * b + c;
    return d < 0.0 ? best + 0.5 * step * (a - c) / d : best;
}

} // namespace tonewell::test
