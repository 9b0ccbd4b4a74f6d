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

// The phase lock's terms for one slice of bands (see PitchShifterEngine::LockTerms): rows
// of channel 0, channel m's rows lying m · stride further on; the time draws and the lead
// channel of each band given.
struct LockTermRows {
    const float *inRe, *inIm;
    float *outRe, *outIm;
    std::size_t bandChannelStride;
    const float *predRe, *predIm, *predEnergy;
    std::size_t predictionChannelStride;
    const float *mapBin, *draw1, *draw2;
    const int* lead;
    float *aRe, *aIm, *bRe, *bIm, *x3Re, *x3Im, *x4Re, *x4Im, *fallbackNorm;
    float *followRe, *followIm, *fallbackRe, *fallbackIm; // channel 0's; channel c's c · followChannelStride on
    std::size_t followChannelStride;
    int channels;
    std::size_t bands, longStep;
    bool constantDraws; // every draw the same (no random time draws this hop)
};

// The terms of bands first, first + 1, … in whole runs of eight below end, each rounded as
// the portable loop rounds it; returns the first band not done.
std::size_t LockTermsAvx2(const LockTermRows& rows, std::size_t first, std::size_t end) noexcept;

// lead[b] = the channel with the largest prediction energy at b (the lowest on ties), for
// b < count; predEnergy is channel 0's row, channel c's c · stride further on.
void LeadChannelsAvx2(const float* predEnergy, std::size_t stride, int channels, std::size_t count,
                      int* lead) noexcept;

// After the lock's recursion has set each band's lead output: every other channel's output
// at bands first … end − 1, ph = lead · follow, ph · √(energy / |ph|²) where |ph|² > 1e-15,
// else the fallback; rounded as the recursion rounds it. The lead's own output is kept.
void LockFollowersAvx2(const LockTermRows& rows, std::size_t first, std::size_t end) noexcept;

// The prediction's last pass: out[b] = (out[b] · twist) · scale[b] with twist = (cos, sin)
// · magnitude where the angle is a number and 0 where it is NaN (the sine and cosine are
// the caller's, from the library).
void BandTurnsAvx2(const float* angle, const float* magnitude, const float* cosine, const float* sine,
                   const float* scale, float* outRe, float* outIm, std::size_t count) noexcept;

// The band map's runs: bins[b] = (b + in) − out with gradient 1 (below the first peak and
// above the last), and between two peaks the smooth step x = (b + offset) + s·r²·(3 − 2r),
// gradient 1 + 6·r·(1 − r)·s / span with r = (b − out) / span (span ≠ 0), for lo ≤ b < hi,
// rounded as the engine's loop rounds them.
void BandMapShiftAvx2(float* bins, float* gradients, long lo, long hi, float in, float out) noexcept;
void BandMapCurveAvx2(float* bins, float* gradients, long lo, long hi, float out, float span, float offset,
                      float s) noexcept;

// out[b] ·= rot[b] and prev[b] ·= rot[b] (complex, split rows), rounded as PitchComplex.h
// rounds a product.
void RotateBandPairsAvx2(const float* rotRe, const float* rotIm, float* outRe, float* outIm, float* prevRe,
                         float* prevIm, std::size_t count) noexcept;

} // namespace tonewell::detail
