#pragma once

// Real FFT of the spectral pitch engine on a half-bin grid: bin k of an N-sample frame
// sits at (k + ½)/N cycles per sample, k = 0 … N/2 − 1, so a frame of N real samples
// maps to exactly N/2 ordinary complex values (no DC or Nyquist bin). Computed as one
// N/2-point complex transform (MixedRadixFft, so N may carry factors 3 and 5) between a
// pre-twist and an unpack step.
//
//   Forward: X[k] = Σ x[m]·e^(−2πi(k + ½)m/N)             (unscaled)
//   Inverse: x[m] = 2·Σ Re(X[k]·e^(+2πi(k + ½)m/N))       (= N · the frame)
//
// The split forms take and give the spectrum as separate real and imaginary arrays, the
// engine's band layout; the complex forms wrap them. The twist, unpack and pack steps run
// eight values at a time with AVX2 where the processor has it, each value rounded as the
// portable loops round it (no fused multiply-adds), so both forms give the same bits.
//
// Threads: SetSize allocates; Forward and Inverse never allocate and use the object's
// work arrays, so one object serves one thread at a time.

#include <cstddef>
#include <memory>
#include <vector>

#include "effects/fx/pitch/PitchComplex.h"
#include "engine/dsp/MixedRadixFft.h"

namespace tonewell {

class PitchEngineFft {
public:
    // N even and ≥ 2. Allocates.
    void SetSize(std::size_t n);
    std::size_t Size() const noexcept { return n_; }

    void Forward(const float* frame, ComplexF* spectrum) noexcept;
    void Inverse(const ComplexF* spectrum, float* frame) noexcept;
    // N/2 values in each of re and im.
    void ForwardSplit(const float* frame, float* re, float* im) noexcept;
    void InverseSplit(const float* re, const float* im, float* frame) noexcept;

private:
    std::size_t n_ = 0;
    std::unique_ptr<MixedRadixFft> fft_;
    std::vector<float> preRe_, preIm_;   // e^(−2πi·j/N), j < N/2
    std::vector<float> halfRe_, halfIm_; // e^(−2πi·(k + ½)/N), k < N/2
    std::vector<float> re_, im_;
    std::vector<float> splitRe_, splitIm_; // the complex forms' spectrum, split
};

} // namespace tonewell
