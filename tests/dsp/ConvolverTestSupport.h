#pragma once

// Shared helpers of the convolver tests: random signals and a direct-form
// convolution in double precision as the reference.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tonewell::test {

// Decaying random response, peak around 1, energy near 1 for any length.
inline std::vector<float> RandomImpulse(std::size_t taps, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> h(taps);
    const double decay = 3.0 / static_cast<double>(taps);
    const double norm = std::sqrt(6.0 / static_cast<double>(taps));
    for (std::size_t i = 0; i < taps; ++i) {
        h[i] = static_cast<float>(dist(rng) * norm * std::exp(-decay * static_cast<double>(i)));
    }
    h[0] = 0.75f;
    return h;
}

// Random signal of `length` samples: dense noise over the first `denseLength`
// samples, then silence with `spikes` random spikes (keeps long references cheap).
inline std::vector<float> RandomInput(std::size_t length, std::size_t denseLength, std::size_t spikes,
                                      std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(length, 0.0f);
    for (std::size_t i = 0; i < std::min(length, denseLength); ++i) {
        x[i] = dist(rng);
    }
    if (length > 0) {
        std::uniform_int_distribution<std::size_t> where(0, length - 1);
        for (std::size_t s = 0; s < spikes; ++s) {
            x[where(rng)] = dist(rng);
        }
    }
    return x;
}

// y[n] = sum_k h[k] x[n - k] over the first x.size() outputs, in double.
inline std::vector<double> DirectConvolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t m = 0; m < x.size(); ++m) {
        if (x[m] == 0.0f) {
            continue;
        }
        const double xm = x[m];
        const std::size_t end = std::min(h.size(), x.size() - m);
        for (std::size_t k = 0; k < end; ++k) {
            y[m + k] += xm * static_cast<double>(h[k]);
        }
    }
    return y;
}

// ||y - ref|| / ||ref||, with ref optionally delayed by `delay` samples.
inline double RelativeError(const std::vector<float>& y, const std::vector<double>& ref, std::size_t delay = 0) {
    double err = 0.0, norm = 0.0;
    for (std::size_t n = 0; n < y.size(); ++n) {
        const double r = n >= delay ? ref[n - delay] : 0.0;
        err += (y[n] - r) * (y[n] - r);
        norm += r * r;
    }
    return norm > 0.0 ? std::sqrt(err / norm) : std::sqrt(err);
}

} // namespace tonewell::test
