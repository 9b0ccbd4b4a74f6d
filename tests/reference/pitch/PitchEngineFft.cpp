/*
 * Computes the half-bin real transform by packing even and odd samples into one complex sequence
 * of half the length. SetSize must run before either transform, since it creates the inner
 * transform, both twiddle tables and the work arrays they share.
 */
#include "tests/reference/pitch/PitchEngineFft.h"

#include <cmath>
#include <numbers>

namespace tonewell::reference {

void PitchEngineFft::SetSize(std::size_t n) {
    // Odd sizes are rounded down and sizes below 2 raised to 2, so 7 becomes 6.
    n_ = n < 2 ? 2 : n & ~static_cast<std::size_t>(1);
    const std::size_t h = n_ / 2;
    fft_ = std::make_unique<MixedRadixFft>(h);
    preTwist_.resize(h);
    halfBin_.resize(h);
    for (std::size_t j = 0; j < h; ++j) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n_);
        const double b = -2.0 * std::numbers::pi * (static_cast<double>(j) + 0.5) / static_cast<double>(n_);
        preTwist_[j] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
        halfBin_[j] = {static_cast<float>(std::cos(b)), static_cast<float>(std::sin(b))};
    }
    re_.assign(h, 0.0f);
    im_.assign(h, 0.0f);
}

// With a_j = x[2j]·w_j and b_j = x[2j+1]·w_j, the half-bin spectrum is
// X[k] = A[k] + e^(−2πi(k+½)/N)·B[k], and A, B follow from Z = DFT(a + i·b) because
// both sequences satisfy A[n−1−k] = conj(A[k]).
void PitchEngineFft::Forward(const float* frame, ComplexF* spectrum) noexcept {
    const std::size_t h = n_ / 2;
    for (std::size_t j = 0; j < h; ++j) {
        const ComplexF z = ComplexF{frame[2 * j], frame[2 * j + 1]} * preTwist_[j];
        re_[j] = z.re;
        im_[j] = z.im;
    }
    fft_->Forward(re_.data(), im_.data());
    for (std::size_t k = 0; k < h; ++k) {
        const ComplexF z{re_[k], im_[k]};
        const ComplexF zm = Conj(ComplexF{re_[h - 1 - k], im_[h - 1 - k]});
        const ComplexF a = (z + zm) * 0.5f;
        const ComplexF d = (z - zm) * 0.5f; // i·B
        // d is i·B, and multiplying by −i turns (re, im) into (im, −re).
        const ComplexF b{d.im, -d.re};
        spectrum[k] = a + halfBin_[k] * b;
    }
}

void PitchEngineFft::Inverse(const ComplexF* spectrum, float* frame) noexcept {
    const std::size_t h = n_ / 2;
    for (std::size_t k = 0; k < h; ++k) {
        // Because halfBin_[h−1−k] is −conj(halfBin_[k]), the mirrored value xm equals A[k] −
        // halfBin_[k]·B[k]. The sum therefore leaves 2·A and the difference 2·halfBin_[k]·B, whose
        // twiddle the conjugate removes.
        const ComplexF x = spectrum[k];
        const ComplexF xm = Conj(spectrum[h - 1 - k]);
        const ComplexF a = x + xm;                     // 2·A
        const ComplexF b = (x - xm) * Conj(halfBin_[k]); // 2·B
        re_[k] = a.re - b.im;                          // 2·(A + i·B)
        im_[k] = a.im + b.re;
    }
    fft_->Inverse(re_.data(), im_.data());
    for (std::size_t j = 0; j < h; ++j) {
        const ComplexF z = ComplexF{re_[j], im_[j]} * Conj(preTwist_[j]);
        frame[2 * j] = z.re;
        frame[2 * j + 1] = z.im;
    }
}

} // namespace tonewell::reference
