/*
 * Turns tone-band and high-pass settings into biquad coefficients for the neural amp nodes,
 * without touching a section's running state, so that StepToneGlides can redesign a band while it
 * plays.
 */
#include "effects/neural/amp/NamToneDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/dsp/FilterDesign.h"

namespace tonewell {

void DesignNamToneBand(NamBiquad& out, int band, double gainDb, double sampleRate) noexcept {
    constexpr double kButterworthQ = 0.7071067811865476;
    BiquadCoefficients c;
    switch (band) {
    case 0: DesignLowShelfOrIdentity(c, 100.0, kButterworthQ, gainDb, sampleRate); break;
    case 1: DesignPeakingEQOrIdentity(c, 500.0, 1.0, gainDb, sampleRate); break;
    case 2: DesignHighShelfOrIdentity(c, 3200.0, kButterworthQ, gainDb, sampleRate); break;
    default: DesignPeakingEQOrIdentity(c, 6300.0, 1.5, gainDb, sampleRate); break;
    }
    out.b0 = c.b0;
    out.b1 = c.b1;
    out.b2 = c.b2;
    out.a1 = c.a1;
    out.a2 = c.a2;
}

void DesignNamHighPass(NamBiquad& out, double frequencyHz, double q, double sampleRate) noexcept {
    const double fs = sampleRate;
    if (!(fs > 0.0)) return;
    double f = frequencyHz;
    const double top = 0.49 * fs;
    // std::clamp needs its low bound at or below its high one, so when 0.49 of the rate is under 1
    // Hz that limit is used directly. At 48000 Hz the top is 23520 and 5 Hz passes unchanged.
    f = top < 1.0 ? top : std::clamp(f, 1.0, top);
    const double w0 = 2.0 * std::numbers::pi * f / fs;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    // b0 + b1 + b2 comes to zero, so a constant offset settles to no output.
    out.b0 = (1.0 + cw) / 2.0 / a0;
    out.b1 = -(1.0 + cw) / a0;
    out.b2 = out.b0;
    out.a1 = -2.0 * cw / a0;
    out.a2 = (1.0 - alpha) / a0;
}

} // namespace tonewell
