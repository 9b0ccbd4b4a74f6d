#pragma once

// Complex FFT of any length on split arrays (real parts and imaginary parts apart), for
// the pitch engine's frames whose sizes carry factors 3 and 5 (1536, 2560, 3840, ...).
// The plan is a Stockham autosort over the factors of the length, fours first, then
// twos, threes, fives, and any other prime through a generic radix kernel, so the
// output is in natural order without a digit-reversal pass. The stage kernels run eight
// positions at a time on AVX2/FMA machines (MixedRadixFftKernels.h). Neither direction scales:
// Inverse(Forward(x)) = Size() · x.
//
// Threads: the constructor allocates (twiddle tables and a work pair); Forward and
// Inverse never allocate, lock or free. One object is used by one thread at a time
// (the work pair is shared state).

#include <cstddef>
#include <vector>

#include "engine/dsp/MixedRadixFftKernels.h"

namespace tonewell {

class MixedRadixFft {
public:
    // n ≥ 1. Allocates.
    explicit MixedRadixFft(std::size_t n);

    std::size_t Size() const noexcept { return n_; }
    // Radices of the plan in stage order (product = Size()).
    const std::vector<int>& Radices() const noexcept { return radices_; }
    // True when some stage needs the generic radix kernel (a prime factor above 5).
    bool UsesGenericRadix() const noexcept;

    // X[k] = Σ x[m]·e^(−2πi·km/n), in place on (re, im), each Size() floats.
    void Forward(float* re, float* im) noexcept;
    // x[m] = Σ X[k]·e^(+2πi·km/n), in place, unscaled.
    void Inverse(float* re, float* im) noexcept { Forward(im, re); }

private:
    struct Stage {
        int radix = 2;
        std::size_t length = 1; // sub-transform length entering the stage
        std::size_t stride = 1;
        std::size_t twiddleOffset = 0; // into twiddleRe_/twiddleIm_: (length/radix)·(radix−1) values
        std::size_t rootOffset = 0;    // generic radix: radix roots of unity
        std::size_t laneTwiddleOffset = 0; // strides below 8: twiddles per position
    };

    detail::MixedRadixStage View(const Stage& s) noexcept;

    std::size_t n_ = 1;
    std::vector<int> radices_;
    std::vector<Stage> stages_;
    std::vector<float> twiddleRe_, twiddleIm_;
    std::vector<float> laneTwiddleRe_, laneTwiddleIm_;
    std::vector<float> rootRe_, rootIm_;
    std::vector<float> workRe_, workIm_;
    std::vector<float> gatherRe_, gatherIm_; // generic radix scratch
};

} // namespace tonewell
