/*
 * Designs second-order equaliser sections by one route: replace an unusable rate, limit the
 * frequency and take its sine and cosine, then form the coefficients and divide them by a0. Only
 * rate and frequency are guarded on this route; q and slope are used as given and must be
 * positive.
 */
#include "engine/dsp/BiquadDesign.h"

#include <cmath>
#include <numbers>

namespace tonewell {
namespace {

struct Trig {
    double sn;
    double cs;
};

// A rate that is not positive would make every coefficient NaN; use the engine default.
double UsableRate(double sampleRate) noexcept { return sampleRate > 0.0 ? sampleRate : 48000.0; }

Trig PrepareAngle(double frequencyHz, double rate) noexcept {
    const double upper = 0.49 * rate;
    // For rates below about 2 Hz the upper limit drops under 1 Hz; taking the smaller value keeps
    // the range from inverting.
    const double lower = upper < 1.0 ? upper : 1.0;
    double f = frequencyHz;
    // NaN fails both comparisons below and would pass through, so it is replaced first. An
    // infinite frequency is limited by those comparisons.
    if (std::isnan(f)) f = upper;
    if (f < lower) f = lower;
    if (f > upper) f = upper;
    const double w = 2.0 * std::numbers::pi * f / rate;
    return {std::sin(w), std::cos(w)};
}

} // namespace

BiquadCoefficients DesignPeakingEQ(double frequencyHz, double q, double gainDb, double sampleRate) noexcept {
    const double rate = UsableRate(sampleRate);
    const Trig t = PrepareAngle(frequencyHz, rate);
    // The square root of the linear gain: +12 dB gives a ≈ 2, and the response at the centre is a²
    // ≈ 4. At 0 dB a is 1, so numerator and denominator match and cancel.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double alpha = t.sn / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    BiquadCoefficients c;
    c.b0 = (1.0 + alpha * a) / a0;
    c.b1 = -2.0 * t.cs / a0;
    c.b2 = (1.0 - alpha * a) / a0;
    c.a1 = c.b1;
    c.a2 = (1.0 - alpha / a) / a0;
    return c;
}

BiquadCoefficients DesignLowShelf(double frequencyHz, double slope, double gainDb, double sampleRate) noexcept {
    const double rate = UsableRate(sampleRate);
    const Trig t = PrepareAngle(frequencyHz, rate);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double invA = std::pow(10.0, -gainDb / 40.0);
    // At slope 1 the first term vanishes and beta is sin w · √(2a). Slopes above 1 make that term
    // negative, so they are usable only while the sum stays at or above zero.
    const double beta = t.sn * std::sqrt(a * ((a + invA) * (1.0 / slope - 1.0) + 2.0));
    const double a0 = (a + 1.0) + (a - 1.0) * t.cs + beta;
    BiquadCoefficients c;
    c.b0 = a * ((a + 1.0) - (a - 1.0) * t.cs + beta) / a0;
    c.b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * t.cs) / a0;
    c.b2 = a * ((a + 1.0) - (a - 1.0) * t.cs - beta) / a0;
    c.a1 = -2.0 * ((a - 1.0) + (a + 1.0) * t.cs) / a0;
    c.a2 = ((a + 1.0) + (a - 1.0) * t.cs - beta) / a0;
    return c;
}

BiquadCoefficients DesignHighShelf(double frequencyHz, double slope, double gainDb, double sampleRate) noexcept {
    const double rate = UsableRate(sampleRate);
    const Trig t = PrepareAngle(frequencyHz, rate);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double invA = std::pow(10.0, -gainDb / 40.0);
    const double aSquared = std::pow(10.0, gainDb / 20.0);
    const double beta = t.sn * std::sqrt(a * ((a + invA) * (1.0 / slope - 1.0) + 2.0));
    const double a0 = (a + 1.0) - (a - 1.0) * t.cs + beta;
    BiquadCoefficients c;
    c.b0 = a * ((a + 1.0) + (a - 1.0) * t.cs + beta) / a0;
    // This is a · (a + 1) and a · (a − 1) multiplied out, the same factor a that stands in front
    // of b0 and b2.
    c.b1 = -2.0 * ((aSquared + a) * t.cs + aSquared - a) / a0;
    c.b2 = a * ((a + 1.0) + (a - 1.0) * t.cs - beta) / a0;
    c.a1 = 2.0 * ((a - 1.0) - (a + 1.0) * t.cs) / a0;
    c.a2 = ((a + 1.0) - (a - 1.0) * t.cs - beta) / a0;
    return c;
}

double ClampFinite(double value, double lower, double upper, double fallback) noexcept {
    // Infinity also gives the fallback, not the nearer limit.
    if (!std::isfinite(value)) return fallback;
    if (value < lower) return lower;
    if (value > upper) return upper;
    return value;
}

} // namespace tonewell
