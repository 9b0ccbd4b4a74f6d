#pragma once

// Reference copy (namespace tonewell::reference, never shipped): the spectral pitch engine
// and the octave effect as they were before their band loops and transforms were rebuilt
// over lanes and runs, kept verbatim but for namespaces and include paths. The pitch suite
// holds the shipped engine to it within rounding and bench_pitch runs it as "before".

// The spectral pitch engine's per-band twist, eight bands at a time with AVX2/FMA: for
// each band b from `first` on, given the input's advance over the hop at the band's
// source (local = current · conj(previous) of the nearer source band), how far the
// source lies from that band (distance), the source position (inputBin) and the product
// of the interpolated current and previous band energies, the angle the band turns over
// the hop at its mapped frequency (angle[], NaN where the advance is zero) and the
// geometric mean of those energies (magnitude[], 0 there). Each step is rounded as the
// engine's portable loop rounds it, so both give the same values; the caller takes the
// sine and cosine with the library's functions (the engine's phase feedback would carry
// any other rounding of them on). Audio thread; no allocation.

#include <cstddef>

namespace tonewell::reference::detail {

struct BandTwistSettings {
    float phasePerBand = 0.0f; // 2π · interval / N
    float fftSize = 0.0f;      // N
    float tonalityLimit = 0.5f, frequencyMultiplier = 1.0f;
    float mapOffset = 0.0f; // tonalityLimit · frequencyMultiplier − tonalityLimit, taken by the caller
};

void BandTwistsAvx2(const float* localRe, const float* localIm, const float* distance, const float* inputBin,
                    const float* energyProduct, std::size_t first, std::size_t count, const BandTwistSettings& s,
                    float* angle, float* magnitude) noexcept;

} // namespace tonewell::reference::detail
