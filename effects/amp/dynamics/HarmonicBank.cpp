/*
 * Models a periodic signal as a weighted sum of phasors that turn by a fixed angle per sample.
 * Retune or RetuneHarmonics sets the angles and the count, Synthesize turns the phasors and sums
 * them, and Adapt then corrects the weights using the phasors that Synthesize just left behind.
 * Rounding makes phasor lengths drift, so Renormalize has to be called from time to time.
 */
#include "effects/amp/dynamics/HarmonicBank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewell {

template <std::size_t N>
void HarmonicBank<N>::StartClean(std::size_t from, std::size_t to) noexcept {
    for (std::size_t k = from; k < to; ++k) {
        re_[k] = 1.0f;
        im_[k] = 0.0f;
        wRe_[k] = wIm_[k] = prevRe_[k] = prevIm_[k] = 0.0f;
    }
}

template <std::size_t N>
void HarmonicBank<N>::Reset() noexcept {
    StartClean(0, N);
}

template <std::size_t N>
void HarmonicBank<N>::Retune(double fundamentalHz, std::size_t limit, double rate) noexcept {
    const std::size_t old = Count();
    const std::size_t cap = std::min(limit, N);
    std::size_t k = 0;
    for (; k < cap; ++k) {
        const double f = static_cast<double>(k + 1) * fundamentalHz;
        // Written as a negated comparison so that a NaN frequency or rate also ends the loop. At a
        // rate of 8000 the bound is 3600 Hz, so a 60 Hz fundamental keeps harmonics 1 to 59.
        if (!(0.45 * rate > f)) break;
        const double w = 2.0 * std::numbers::pi * f / rate;
        cos_[k] = static_cast<float>(std::cos(w));
        sin_[k] = static_cast<float>(std::sin(w));
        harmonic_[k] = static_cast<float>(k + 1);
    }
    // Entries dropped by an earlier, smaller count still hold old values; they are cleared here
    // when they come back into use.
    if (k > old) StartClean(old, k);
    count_ = k;
}

template <std::size_t N>
void HarmonicBank<N>::RetuneHarmonics(double baseHz, std::span<const int> harmonics, double rate) noexcept {
    const std::size_t old = Count();
    const std::size_t cap = std::min(harmonics.size(), N);
    std::size_t k = 0;
    for (; k < cap; ++k) {
        const double f = static_cast<double>(harmonics[k]) * baseHz;
        // The first number that is too high ends the list, and later ones are left out even if
        // lower, so ascending order uses all that fit.
        if (!(0.45 * rate > f)) break;
        const double w = 2.0 * std::numbers::pi * f / rate;
        cos_[k] = static_cast<float>(std::cos(w));
        sin_[k] = static_cast<float>(std::sin(w));
        harmonic_[k] = static_cast<float>(harmonics[k]);
    }
    // Entries are kept by position: entry k carries its weight over even if harmonics[k] is now a
    // different number.
    if (k > old) StartClean(old, k);
    count_ = k;
}

template <std::size_t N>
float HarmonicBank<N>::Synthesize() noexcept {
    const std::size_t n = Count();
    float* __restrict re = re_;
    float* __restrict im = im_;
    const float* __restrict c = cos_;
    const float* __restrict s = sin_;
    const float* __restrict wr = wRe_;
    const float* __restrict wi = wIm_;
    // Four partial sums: the loop vectorises without reassociating one long sum.
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const float r = c[k + j] * re[k + j] - s[k + j] * im[k + j];
            const float i = s[k + j] * re[k + j] + c[k + j] * im[k + j];
            re[k + j] = r;
            im[k + j] = i;
            acc[j] += r * wr[k + j] + i * wi[k + j];
        }
    }
    // Takes the zero to three entries left after the groups of four; with a count of 6, entries 4
    // and 5 land here.
    for (; k < n; ++k) {
        const float r = c[k] * re[k] - s[k] * im[k];
        const float i = s[k] * re[k] + c[k] * im[k];
        re[k] = r;
        im[k] = i;
        acc[0] += r * wr[k] + i * wi[k];
    }
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

template <std::size_t N>
void HarmonicBank<N>::Adapt(float mu) noexcept {
    const std::size_t n = Count();
    float* __restrict wr = wRe_;
    float* __restrict wi = wIm_;
    const float* __restrict re = re_;
    const float* __restrict im = im_;
    for (std::size_t k = 0; k < n; ++k) {
        wr[k] += mu * re[k];
        wi[k] += mu * im[k];
    }
}

template <std::size_t N>
void HarmonicBank<N>::Renormalize() noexcept {
    const std::size_t n = Count();
    for (std::size_t k = 0; k < n; ++k) {
        // Approximates 1/length without a square root, good only near length 1: a length of 1.01
        // gives a scale of about 0.98995 and a new length of about 0.99985.
        const float scale = 1.5f - 0.5f * (re_[k] * re_[k] + im_[k] * im_[k]);
        re_[k] *= scale;
        im_[k] *= scale;
    }
}

template <std::size_t N>
double HarmonicBank<N>::WeightPower() const noexcept {
    double sum = 0.0;
    for (std::size_t k = 0; k < Count(); ++k) {
        const double a = wRe_[k], b = wIm_[k];
        // Half the squared amplitude is the mean power of a sinusoid: a weight of 0.2 + 0i adds
        // 0.02.
        sum += 0.5 * (a * a + b * b);
    }
    return sum;
}

template <std::size_t N>
void HarmonicBank<N>::RememberWeights() noexcept {
    std::copy(wRe_, wRe_ + N, prevRe_);
    std::copy(wIm_, wIm_ + N, prevIm_);
}

// The member bodies live in this file, so another capacity needs its own line here and a matching
// extern declaration in the header.
template class HarmonicBank<96>;
template class HarmonicBank<6>;

} // namespace tonewell
