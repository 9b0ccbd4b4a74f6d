#pragma once

// Cookbook equaliser sections in their classic parameterisation: peaking by Q, shelves
// by slope S. They design at every gain, 0 dB included (the section then passes the
// signal unchanged without being the literal identity record). Pure functions: any
// thread, no allocation.

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

// Peaking section: frequency Hz, Q (> 0), gain dB, sample rate Hz.
BiquadCoefficients DesignPeakingEQ(double frequencyHz, double q, double gainDb, double sampleRate) noexcept;

// Low shelf: frequency Hz, shelf slope S (> 0; 1 = steepest without overshoot), gain dB, sample rate Hz.
BiquadCoefficients DesignLowShelf(double frequencyHz, double slope, double gainDb, double sampleRate) noexcept;

// High shelf: same arguments as DesignLowShelf.
BiquadCoefficients DesignHighShelf(double frequencyHz, double slope, double gainDb, double sampleRate) noexcept;

// A non-finite value becomes fallback; a finite one is limited to [lower, upper].
double ClampFinite(double value, double lower, double upper, double fallback) noexcept;

} // namespace tonewell
