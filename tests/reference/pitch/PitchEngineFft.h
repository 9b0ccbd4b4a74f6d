#pragma once

// Reference copy (namespace tonewell::reference, never shipped): the spectral pitch engine
// and the octave effect as they were before their band loops and transforms were rebuilt
// over lanes and runs, kept verbatim but for namespaces and include paths. The pitch suite
// holds the shipped engine to it within rounding and bench_pitch runs it as "before".

// Real FFT of the spectral pitch engine on a half-bin grid: bin k of an N-sample frame
// sits at (k + ½)/N cycles per sample, k = 0 … N/2 − 1, so a frame of N real samples
// maps to exactly N/2 ordinary complex values (no DC or Nyquist bin). Computed as one
// N/2-point complex transform (MixedRadixFft, so N may carry factors 3 and 5) between a
// pre-twist and an unpack step.
//
//   Forward: X[k] = Σ x[m]·e^(−2πi(k + ½)m/N)             (unscaled)
//   Inverse: x[m] = 2·Σ Re(X[k]·e^(+2πi(k + ½)m/N))       (= N · the frame)
//
// Threads: SetSize allocates; Forward and Inverse never allocate and use the object's
// work arrays, so one object serves one thread at a time.

#include <cstddef>
#include <memory>
#include <vector>

#include "effects/fx/pitch/PitchComplex.h"
#include "engine/dsp/MixedRadixFft.h"

namespace tonewell::reference {

class PitchEngineFft {
public:
    // N even and ≥ 2. Allocates.
    void SetSize(std::size_t n);
    std::size_t Size() const noexcept { return n_; }

    void Forward(const float* frame, ComplexF* spectrum) noexcept;
    void Inverse(const ComplexF* spectrum, float* frame) noexcept;

private:
    std::size_t n_ = 0;
    std::unique_ptr<MixedRadixFft> fft_;
    std::vector<ComplexF> preTwist_;  // e^(−2πi·j/N), j < N/2
    std::vector<ComplexF> halfBin_;   // e^(−2πi·(k + ½)/N), k < N/2
    std::vector<float> re_, im_;
};

} // namespace tonewell::reference
