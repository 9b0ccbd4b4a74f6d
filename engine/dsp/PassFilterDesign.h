#pragma once

// Second-order cookbook low-pass and high-pass sections in double precision, for the
// crossovers of the modulation effects. The frequency is limited to [1, 0.49·rate] Hz,
// Q to at least 0.05; a rate that is not positive counts as 48000 Hz. Pure; any
// thread; no allocation.

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

BiquadCoefficients DesignLowPassSection(double frequencyHz, double q, double sampleRate) noexcept;
BiquadCoefficients DesignHighPassSection(double frequencyHz, double q, double sampleRate) noexcept;

} // namespace tonewell
