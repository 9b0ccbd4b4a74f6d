#pragma once

// Signals, references and test models shared by the resampling tests.

#include "nam/DSP.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace tonewell::test {

// A model that copies input to output, recording how it was configured.
class RecordingIdentityModel : public nam::DSP {
public:
    RecordingIdentityModel() : nam::DSP(1, 1, 48000.0) {}
    void set_dilation_multiplier(int m) override { dilation = m; }
    void reset(double rate, int maxBlock) override {
        resetRate = rate;
        resetBlock = maxBlock;
        nam::DSP::reset(rate, maxBlock);
    }
    void process(double** in, double** out, int frames) override {
        largestBlock = std::max(largestBlock, frames);
        nam::DSP::process(in, out, frames);
    }
    int dilation = 0;
    double resetRate = 0.0;
    int resetBlock = 0;
    int largestBlock = 0;
};

inline std::vector<double> Sine(int n, double freq, double rate, double amp = 0.5) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = amp * std::sin(2.0 * std::numbers::pi * freq * i / rate);
    return v;
}

// White noise smoothed by a 16-sample moving average twice: broadband enough for a
// sharp cross-correlation peak, mostly below a few kHz so every road passes it.
inline std::vector<double> SmoothNoise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> w(n + 64), a(n + 64, 0.0), v(n, 0.0);
    for (auto& x : w)
        x = d(rng);
    for (int i = 16; i < n + 64; ++i) {
        double s = 0;
        for (int k = 0; k < 16; ++k)
            s += w[i - k];
        a[i] = s / 16.0;
    }
    for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int k = 0; k < 16; ++k)
            s += a[i + 48 - k];
        v[i] = s / 16.0;
    }
    return v;
}

// Lag (0..maxLag) at which y best matches x delayed, by normalised cross-correlation
// over x[start..end).
inline int CrossCorrelationLag(const std::vector<double>& x, const std::vector<double>& y, int start, int end,
                               int maxLag) {
    int best = -1;
    double bestScore = -2.0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int i = start; i < end; ++i) {
            if (i + lag >= static_cast<int>(y.size()))
                break;
            xy += x[i] * y[i + lag];
            xx += x[i] * x[i];
            yy += y[i + lag] * y[i + lag];
        }
        const double score = xy / std::sqrt(xx * yy + 1e-300);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// Amplitude of the component at freq (Hz) over v[start..start+n), Hann-windowed single DFT bin.
inline double ToneAmplitude(const std::vector<double>& v, int start, int n, double freq, double rate) {
    std::complex<double> sum = 0.0;
    double wsum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
        sum += w * v[start + i] * std::polar(1.0, -2.0 * std::numbers::pi * freq * i / rate);
        wsum += w;
    }
    return 2.0 * std::abs(sum) / wsum;
}

} // namespace tonewell::test
