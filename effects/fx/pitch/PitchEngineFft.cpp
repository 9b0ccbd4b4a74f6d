/*
 * Computes the half-bin real FFT by taking even and odd samples as the real and imaginary parts of
 * N/2 complex values. Forward runs pre-twist, complex transform and unpack; the inverse runs pack,
 * inverse transform and post-twist. Both directions work in re_ and im_, and the ComplexF forms
 * also pass through the split arrays. SetSize must be called first, since it creates the transform
 * and fills the twiddle tables. The kernels at the end choose between AVX2 and the portable loop
 * on each call.
 */
#include "effects/fx/pitch/PitchEngineFft.h"

#include <cmath>
#include <numbers>

#include "effects/fx/pitch/PitchEngineFftKernels.h"
#include "platform/CpuFeatures.h"

namespace tonewell {

void PitchEngineFft::SetSize(std::size_t n) {
    // Clearing the lowest bit rounds an odd size down: 7 becomes 6, with h = 3. Sizes below 2
    // become 2.
    n_ = n < 2 ? 2 : n & ~static_cast<std::size_t>(1);
    const std::size_t h = n_ / 2;
    fft_ = std::make_unique<MixedRadixFft>(h);
    for (auto* v : {&preRe_, &preIm_, &halfRe_, &halfIm_}) v->resize(h);
    for (std::size_t j = 0; j < h; ++j) {
        // The angles are formed in double and rounded once to float. For N = 8 and j = 1, a is
        // −π/4 and b is −3π/8.
        const double a = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n_);
        const double b = -2.0 * std::numbers::pi * (static_cast<double>(j) + 0.5) / static_cast<double>(n_);
        preRe_[j] = static_cast<float>(std::cos(a));
        preIm_[j] = static_cast<float>(std::sin(a));
        halfRe_[j] = static_cast<float>(std::cos(b));
        halfIm_[j] = static_cast<float>(std::sin(b));
    }
    re_.assign(h, 0.0f);
    im_.assign(h, 0.0f);
    splitRe_.assign(h, 0.0f);
    splitIm_.assign(h, 0.0f);
}

// With a_j = x[2j]·w_j and b_j = x[2j+1]·w_j, the half-bin spectrum is
// X[k] = A[k] + e^(−2πi(k+½)/N)·B[k], and A, B follow from Z = DFT(a + i·b) because
// both sequences satisfy A[n−1−k] = conj(A[k]).
void PitchEngineFft::ForwardSplit(const float* frame, float* re, float* im) noexcept {
    const std::size_t h = n_ / 2;
    detail::PitchFftPreTwist(frame, preRe_.data(), preIm_.data(), re_.data(), im_.data(), h);
    fft_->Forward(re_.data(), im_.data());
    detail::PitchFftUnpack(re_.data(), im_.data(), halfRe_.data(), halfIm_.data(), re, im, h);
}

// The pack leaves a factor of 2 and the complex inverse contributes N/2, which makes the N-fold
// frame. PitchEngineStft cancels it by putting fftSize_ into its window products.
void PitchEngineFft::InverseSplit(const float* re, const float* im, float* frame) noexcept {
    const std::size_t h = n_ / 2;
    detail::PitchFftPack(re, im, halfRe_.data(), halfIm_.data(), re_.data(), im_.data(), h);
    fft_->Inverse(re_.data(), im_.data());
    detail::PitchFftPostTwist(re_.data(), im_.data(), preRe_.data(), preIm_.data(), frame, h);
}

void PitchEngineFft::Forward(const float* frame, ComplexF* spectrum) noexcept {
    ForwardSplit(frame, splitRe_.data(), splitIm_.data());
    for (std::size_t k = 0; k < n_ / 2; ++k) spectrum[k] = {splitRe_[k], splitIm_[k]};
}

void PitchEngineFft::Inverse(const ComplexF* spectrum, float* frame) noexcept {
    for (std::size_t k = 0; k < n_ / 2; ++k) {
        splitRe_[k] = spectrum[k].re;
        splitIm_[k] = spectrum[k].im;
    }
    InverseSplit(splitRe_.data(), splitIm_.data(), frame);
}

namespace detail {

// The portable forms: the complex products as PitchComplex.h writes them, which the AVX2
// forms follow operation by operation.

void PitchFftPreTwist(const float* frame, const float* wRe, const float* wIm, float* re, float* im,
                      std::size_t h) noexcept {
    if (platform::UseAvx2Fma()) return PitchFftPreTwistAvx2(frame, wRe, wIm, re, im, h);
    for (std::size_t j = 0; j < h; ++j) {
        const ComplexF z = ComplexF{frame[2 * j], frame[2 * j + 1]} * ComplexF{wRe[j], wIm[j]};
        re[j] = z.re;
        im[j] = z.im;
    }
}

// Input and output arrays must be distinct: bin k also reads bin h−1−k, which an in-place run
// would already have overwritten in the upper half.
void PitchFftUnpack(const float* zRe, const float* zIm, const float* tRe, const float* tIm, float* xRe, float* xIm,
                    std::size_t h) noexcept {
    if (platform::UseAvx2Fma()) return PitchFftUnpackAvx2(zRe, zIm, tRe, tIm, xRe, xIm, h);
    for (std::size_t k = 0; k < h; ++k) {
        const ComplexF z{zRe[k], zIm[k]};
        // Mirrored partner: with h = 4, bins 0 and 3 pair up, as do 1 and 2.
        const ComplexF zm = Conj(ComplexF{zRe[h - 1 - k], zIm[h - 1 - k]});
        const ComplexF a = (z + zm) * 0.5f;
        const ComplexF d = (z - zm) * 0.5f; // i·B
        // Multiplying d = p + iq by −i gives q − ip, which removes the factor i.
        const ComplexF b{d.im, -d.re};
        const ComplexF x = a + ComplexF{tRe[k], tIm[k]} * b;
        xRe[k] = x.re;
        xIm[k] = x.im;
    }
}

// Undoes the unpack, with the same need for distinct arrays. Leaving out both halvings is what
// produces the factor 2.
void PitchFftPack(const float* xRe, const float* xIm, const float* tRe, const float* tIm, float* zRe, float* zIm,
                  std::size_t h) noexcept {
    if (platform::UseAvx2Fma()) return PitchFftPackAvx2(xRe, xIm, tRe, tIm, zRe, zIm, h);
    for (std::size_t k = 0; k < h; ++k) {
        const ComplexF x{xRe[k], xIm[k]};
        const ComplexF xm = Conj(ComplexF{xRe[h - 1 - k], xIm[h - 1 - k]});
        const ComplexF a = x + xm;                                    // 2·A
        // x − xm is 2·t·B, and t has magnitude 1, so multiplying by its conjugate leaves 2·B.
        const ComplexF b = (x - xm) * Conj(ComplexF{tRe[k], tIm[k]}); // 2·B
        zRe[k] = a.re - b.im;                                         // 2·(A + i·B)
        zIm[k] = a.im + b.re;
    }
}

void PitchFftPostTwist(const float* re, const float* im, const float* wRe, const float* wIm, float* frame,
                       std::size_t h) noexcept {
    if (platform::UseAvx2Fma()) return PitchFftPostTwistAvx2(re, im, wRe, wIm, frame, h);
    for (std::size_t j = 0; j < h; ++j) {
        // The conjugate twiddle turns back the pre-twist, after which the parts go back to even
        // and odd samples.
        const ComplexF z = ComplexF{re[j], im[j]} * Conj(ComplexF{wRe[j], wIm[j]});
        frame[2 * j] = z.re;
        frame[2 * j + 1] = z.im;
    }
}

void PitchWindowCopy(const float* from, const float* window, float* to, std::size_t count, bool negate) noexcept {
    if (platform::UseAvx2Fma()) return PitchWindowCopyAvx2(from, window, to, count, negate);
    if (negate)
        for (std::size_t i = 0; i < count; ++i) to[i] = -(from[i] * window[i]);
    else
        for (std::size_t i = 0; i < count; ++i) to[i] = from[i] * window[i];
}

void PitchWindowAdd(const float* from, const float* window, float* to, std::size_t count, bool negate) noexcept {
    if (platform::UseAvx2Fma()) return PitchWindowAddAvx2(from, window, to, count, negate);
    // Negating the sample instead of the product changes no rounding, since the sign does not
    // affect the magnitude.
    if (negate)
        for (std::size_t i = 0; i < count; ++i) to[i] += -from[i] * window[i];
    else
        for (std::size_t i = 0; i < count; ++i) to[i] += from[i] * window[i];
}

// The weights must not be zero; PitchEngineStft keeps a floor of 1e-30 in the sums it passes here.
void PitchDivideRun(const float* ring, const float* weights, float* to, std::size_t count) noexcept {
    if (platform::UseAvx2Fma()) return PitchDivideRunAvx2(ring, weights, to, count);
    for (std::size_t i = 0; i < count; ++i) to[i] = ring[i] / weights[i];
}

} // namespace detail
} // namespace tonewell
