/*
 * Computes second-order low-pass and high-pass coefficients. Both designs take limited inputs from
 * Prepare and divide by a0, so the leading denominator coefficient is an implied 1.
 */
#include "engine/dsp/PassFilterDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewell {
namespace {

struct Angle {
    double sn;
    double cs;
    double alpha;
};

Angle Prepare(double frequencyHz, double q, double sampleRate) noexcept {
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    const double upper = 0.49 * rate;
    // Taking the smaller of 1 and upper keeps the bounds ordered, as std::clamp requires, even at
    // rates near 2 Hz and below.
    const double f = std::isnan(frequencyHz) ? upper : std::clamp(frequencyHz, std::min(1.0, upper), upper);
    const double qq = std::isnan(q) ? 0.05 : std::max(q, 0.05);
    const double w = 2.0 * std::numbers::pi * f / rate;
    return {std::sin(w), std::cos(w), std::sin(w) / (2.0 * qq)};
}

} // namespace

BiquadCoefficients DesignLowPassSection(double frequencyHz, double q, double sampleRate) noexcept {
    const Angle a = Prepare(frequencyHz, q, sampleRate);
    const double a0 = 1.0 + a.alpha;
    BiquadCoefficients c;
    // The numerator sums to 2·(1 − cs)/a0, the same as the denominator, so the gain at 0 Hz is 1.
    c.b1 = (1.0 - a.cs) / a0;
    c.b0 = c.b2 = 0.5 * c.b1;
    c.a1 = -2.0 * a.cs / a0;
    c.a2 = (1.0 - a.alpha) / a0;
    return c;
}

BiquadCoefficients DesignHighPassSection(double frequencyHz, double q, double sampleRate) noexcept {
    const Angle a = Prepare(frequencyHz, q, sampleRate);
    const double a0 = 1.0 + a.alpha;
    BiquadCoefficients c;
    // b0, b1 and b2 sum to 0, which blocks a constant input.
    c.b0 = c.b2 = 0.5 * (1.0 + a.cs) / a0;
    c.b1 = -(1.0 + a.cs) / a0;
    c.a1 = -2.0 * a.cs / a0;
    c.a2 = (1.0 - a.alpha) / a0;
    return c;
}

} // namespace tonewell
