#pragma once

// Coefficient designers run when an effect is prepared or a parameter changes (never per
// sample). Any thread; no allocation.

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

// Cookbook equaliser sections with the bandwidth given as Q. A gain of exactly 0 dB (or
// NaN) gives the identity section whatever the frequency and Q; so does a Q that is not
// positive, which would otherwise divide by zero. The frequency is limited to
// [1, 0.49·rate] Hz; a rate that is not positive counts as 48000 Hz. Returns `out`.
BiquadCoefficients& DesignHighShelfOrIdentity(BiquadCoefficients& out, double frequencyHz, double q, double gainDb,
                                              double sampleRate) noexcept;
BiquadCoefficients& DesignLowShelfOrIdentity(BiquadCoefficients& out, double frequencyHz, double q, double gainDb,
                                             double sampleRate) noexcept;
BiquadCoefficients& DesignPeakingEQOrIdentity(BiquadCoefficients& out, double frequencyHz, double q, double gainDb,
                                              double sampleRate) noexcept;

// One-pole lowpass pole: *out = exp(−2π·clamp(f, 1, 0.49·rate)/rate). Leaves *out as it
// is when the rate is not positive (callers keep their previous coefficient).
void OnePoleLowpassCoefficient(float* out, double frequencyHz, double sampleRate) noexcept;

// Second-order cookbook lowpass in single precision: out = {b0, b1, b2, a1, a2}, frequency
// limited to [1, 0.49·rate] Hz, Q at least 0.05. Leaves out as it is when the rate is not
// positive.
void DesignLowpassFloat(float* out, double frequencyHz, double sampleRate, double q) noexcept;

} // namespace tonewell
