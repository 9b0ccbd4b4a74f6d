#pragma once

// Real transform of N = 2B samples through a B-point complex plan. A spectrum of a
// 2B-sample frame is B complex values: element 0 holds DC in its real part and the
// Nyquist term in its imaginary part, element k (1 <= k < B) holds bin k. Both
// directions are unscaled: the inverse yields 2B times the frame.
//
// The steps are exposed over sub-ranges [first, end) of their N/4 items so that a
// convolver can spread one transform over many audio callbacks.
//
// Threading: one thread at a time (the complex plan's work buffer holds the
// transform in progress). Construction allocates; nothing else does.

#include "engine/dsp/Fft.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace tonewell {

class RealFftPlan {
public:
    using Complex = std::complex<float>;

    // n: real transform length, a power of two >= 4. Allocates.
    explicit RealFftPlan(std::uint64_t n);

    RealFftPlan(const RealFftPlan&) = delete;
    RealFftPlan& operator=(const RealFftPlan&) = delete;

    std::uint64_t Length() const noexcept { return length_; }
    Fft& ComplexPlan() noexcept { return fft_; }

    // The complex transform in progress, N/2 values (N floats).
    Complex* Work() noexcept { return fft_.Work(); }

    // Whole forward transform of the frame [firstHalf (N/2 samples), secondHalf (N/2
    // samples)] into spectrum (N/2 complex values).
    void Forward(Complex* spectrum, const float* firstHalf, const float* secondHalf) noexcept;

    // Whole inverse transform of spectrum; the result (N reals, 2B times the frame)
    // is left in Work() read as floats.
    void Inverse(const Complex* spectrum) noexcept;

    // Bit-reversed load fused with the first complex stage, butterflies [first, end)
    // of N/4.
    void LoadFirstStage(const float* firstHalf, const float* secondHalf, std::uint64_t first,
                        std::uint64_t end) noexcept;

    // Split step from Work() into the packed spectrum, bin pairs [first, end) of N/4.
    void FinishForward(Complex* spectrum, std::uint64_t first, std::uint64_t end) noexcept;

    // Merge step (inverse of the split, without its factor 0.5) from spectrum into
    // Work() in bit-reversed order, bin pairs [first, end) of N/4.
    void PrepareInverse(const Complex* spectrum, std::uint64_t first, std::uint64_t end) noexcept;

private:
    std::uint64_t length_ = 0;
    Fft fft_;
    std::vector<float> cosTable_;
    std::vector<float> sinTable_;
};

} // namespace tonewell
