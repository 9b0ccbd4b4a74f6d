#pragma once

// Cookbook (RBJ) constant-peak band-pass sections in single and double precision. Pure
// functions: any thread, no allocation.

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

// b0, b2, a1, a2 of a band-pass in single precision (b1 is always 0).
struct BandPassFloat {
    float b0 = 1.0f;
    float b2 = -1.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

// Band-pass with 0 dB peak gain at f (Hz), quality q, sample rate fs: w = 2πf/fs,
// α = sin w/(2q), b0 = α/(1 + α), b2 = −b0, a1 = −2·cos w/(1 + α), a2 = (1 − α)/(1 + α).
// f is limited to [1, 0.49·fs]: a centre above Nyquist would make α negative and the
// section unstable (the reverbs ask for up to 6.5 kHz whatever the rate). A rate that
// is not positive gives {1, −1, 0, 0}.
BandPassFloat DesignBandPass(double fs, double f, double q) noexcept;

// The same design in double precision (b1 = 0); a rate that is not positive gives
// b0 = 1 and every other coefficient 0.
BiquadCoefficients DesignBandPassBiquad(double fs, double f, double q) noexcept;

} // namespace tonewell
