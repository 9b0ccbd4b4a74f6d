#pragma once

// Signals and measurements for the reverb tests. The measurements are written here from
// their textbook definitions (Schroeder backward integration, cookbook band-pass, naive
// DFT, cross-correlation), independent of the code under test.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "engine/EffectProcessor.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

inline constexpr double kRate = 48000.0;
inline constexpr int kBlock = 256;

using Settings = std::vector<std::pair<std::string, double>>;
using EffectFactoryFn = std::function<std::unique_ptr<EffectProcessor>()>;

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

inline std::unique_ptr<EffectProcessor> Prepared(const EffectFactoryFn& make, const Settings& settings,
                                                 double rate = kRate, int block = kBlock) {
    std::unique_ptr<EffectProcessor> fx = make();
    for (const auto& [id, value] : settings) fx->SetParameter(id, value);
    fx->Prepare(rate, block);
    return fx;
}

// Runs both channels through fx in blocks, every block under the allocation guard.
inline Stereo Run(EffectProcessor& fx, const std::vector<float>& left, const std::vector<float>& right,
                  int block = kBlock) {
    Stereo out{std::vector<float>(left.size()), std::vector<float>(left.size())};
    for (std::size_t k = 0; k < left.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - k));
        const float* in[2] = {left.data() + k, right.data() + k};
        float* o[2] = {out.left.data() + k, out.right.data() + k};
        AllocationGuard guard;
        fx.Process(in, o, n);
    }
    return out;
}

inline Stereo RunMono(EffectProcessor& fx, const std::vector<float>& x, int block = kBlock) { return Run(fx, x, x, block); }

// One block of x with no right input, as a host's mono feed comes, under the allocation guard.
inline Stereo RunLeftOnly(EffectProcessor& fx, const std::vector<float>& x) {
    Stereo out{std::vector<float>(x.size()), std::vector<float>(x.size())};
    const float* in[2] = {x.data(), nullptr};
    float* o[2] = {out.left.data(), out.right.data()};
    AllocationGuard guard;
    fx.Process(in, o, static_cast<int>(x.size()));
    return out;
}

inline std::vector<float> Impulse(std::size_t length, std::size_t at = 0, float amplitude = 1.0f) {
    std::vector<float> x(length, 0.0f);
    if (at < length) x[at] = amplitude;
    return x;
}

inline std::vector<float> Noise(std::size_t length, unsigned seed, float amplitude = 0.5f) {
    std::vector<float> x(length);
    unsigned s = seed;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = amplitude * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

inline std::vector<float> Sine(std::size_t length, double fs, double hz, float amplitude = 0.5f) {
    std::vector<float> x(length);
    for (std::size_t i = 0; i < length; ++i)
        x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / fs));
    return x;
}

// Cookbook band-pass (constant 0 dB peak) applied twice, in double precision.
inline std::vector<double> BandPassed(const std::vector<float>& x, double fs, double centre, double q) {
    const double w = 2.0 * std::numbers::pi * centre / fs;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    std::vector<double> y(x.begin(), x.end());
    for (int pass = 0; pass < 2; ++pass) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : y) {
            const double in = v;
            const double out = b0 * in + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
    return y;
}

// Reverberation time by Schroeder backward integration: the energy decay curve
// EDC(t) = Σ_{τ≥t} h²(τ) in dB, a least-squares line fitted between fromDb and toDb
// below its start, extrapolated to −60 dB. Negative when the curve never gets there.
inline double SchroederT60(const std::vector<double>& h, double fs, double fromDb = -5.0, double toDb = -25.0) {
    std::vector<double> edc(h.size());
    double sum = 0.0;
    for (std::size_t i = h.size(); i-- > 0;) {
        sum += h[i] * h[i];
        edc[i] = sum;
    }
    if (!(edc[0] > 0.0)) return -1.0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int count = 0;
    bool reached = false;
    for (std::size_t i = 0; i < edc.size(); ++i) {
        const double db = 10.0 * std::log10(edc[i] / edc[0] + 1e-300);
        if (db > fromDb) continue;
        if (db < toDb) {
            reached = true;
            break;
        }
        const double t = static_cast<double>(i) / fs;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++count;
    }
    if (!reached || count < 16) return -1.0;
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx); // dB per second
    return slope < 0.0 ? -60.0 / slope : -1.0;
}

inline double SchroederT60(const std::vector<float>& h, double fs, double fromDb = -5.0, double toDb = -25.0) {
    return SchroederT60(std::vector<double>(h.begin(), h.end()), fs, fromDb, toDb);
}

// Normalised correlation coefficient of a and b over [from, to).
inline double Correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = from; i < to && i < a.size(); ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The lag (0..maxLag) at which Σ a[i]·b[i + lag] is largest.
inline int BestLag(const std::vector<float>& a, const std::vector<float>& b, int maxLag) {
    int best = 0;
    double bestValue = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double s = 0.0;
        for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < b.size() && i < a.size(); ++i)
            s += static_cast<double>(a[i]) * b[i + static_cast<std::size_t>(lag)];
        if (s > bestValue) {
            bestValue = s;
            best = lag;
        }
    }
    return best;
}

// Magnitude of the DFT of x[from, to) at hz (Hann window), by direct summation.
inline double ToneMagnitude(const std::vector<float>& x, double fs, double hz, std::size_t from, std::size_t to) {
    double re = 0, im = 0;
    const double n = static_cast<double>(to - from);
    for (std::size_t i = from; i < to; ++i) {
        const double k = static_cast<double>(i - from);
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / n);
        const double phase = 2.0 * std::numbers::pi * hz * k / fs;
        re += w * x[i] * std::cos(phase);
        im -= w * x[i] * std::sin(phase);
    }
    return std::hypot(re, im) / n;
}

inline double Rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to && i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(s / static_cast<double>(to - from)) : 0.0;
}

inline float Peak(const std::vector<float>& x, std::size_t from = 0, std::size_t to = static_cast<std::size_t>(-1)) {
    float p = 0.0f;
    for (std::size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

inline bool AllFinite(const std::vector<float>& x) {
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

} // namespace tonewell::test
