#pragma once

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

namespace tonewell::detail {

struct BandTwistSettings {
    float phasePerBand = 0.0f; // 2π · interval / N
    float fftSize = 0.0f;      // N
    float tonalityLimit = 0.5f, frequencyMultiplier = 1.0f;
    float mapOffset = 0.0f; // tonalityLimit · frequencyMultiplier − tonalityLimit, taken by the caller
};

void BandTwistsAvx2(const float* localRe, const float* localIm, const float* distance, const float* inputBin,
                    const float* energyProduct, std::size_t first, std::size_t count, const BandTwistSettings& s,
                    float* angle, float* magnitude) noexcept;

// One channel's band rows as the prediction reads them, and the band map. Rows carry a
// zero guard of at least two values before and after the bands.
struct BandSourceRows {
    const float *inRe, *inIm, *prevRe, *prevIm, *energy;
    const float *mapBin, *mapGradient;
};

// The prediction's first pass for bands 0 … count − 1: each band's interpolated input,
// previous input and energy at its map position (zero outside the bands); the new energy
// (stored with the input as the band's prediction, old energy read first), the input's
// advance at the nearer of the two source bands (local), the distance to that band, the
// map position, the product of the two interpolated energies and 1 / (max(old, new) +
// 1e-15), each rounded as the portable loop rounds it.
void BandSourcesAvx2(const BandSourceRows& rows, std::size_t count, float* predEnergy, float* predRe, float* predIm,
                     float* localRe, float* localIm, float* distance, float* source, float* product,
                     float* scale) noexcept;

// out[b] ·= rot[b] and prev[b] ·= rot[b] (complex, split rows), rounded as PitchComplex.h
// rounds a product.
void RotateBandPairsAvx2(const float* rotRe, const float* rotIm, float* outRe, float* outIm, float* prevRe,
                         float* prevIm, std::size_t count) noexcept;

} // namespace tonewell::detail
