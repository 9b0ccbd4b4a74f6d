/*
 * Computes the section in double precision and narrows it for the single-precision form, so both
 * share one set of formulas; q must be positive because alpha is divided by it.
 */
#include "engine/dsp/BandPassDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewell {

BandPassFloat DesignBandPass(double fs, double f, double q) noexcept {
    // Needed although the callee checks too: its fallback has b2 = 0, this one −1. The negated
    // test also catches NaN.
    if (!(fs > 0.0)) return {};
    const BiquadCoefficients c = DesignBandPassBiquad(fs, f, q);
    return {static_cast<float>(c.b0), static_cast<float>(c.b2), static_cast<float>(c.a1), static_cast<float>(c.a2)};
}

BiquadCoefficients DesignBandPassBiquad(double fs, double f, double q) noexcept {
    BiquadCoefficients c;
    if (!(fs > 0.0)) return c;
    const double w = 2.0 * std::numbers::pi * std::clamp(f, 1.0, 0.49 * fs) / fs;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    c.b0 = alpha / a0;
    c.b1 = 0.0;
    c.b2 = -alpha / a0;
    c.a1 = -2.0 * std::cos(w) / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

} // namespace tonewell
