/*
 * Computes the coefficients of both filter stages for one sample rate and stores them in the
 * caller's filter, ready for its Process.
 */
#include "engine/loudness/KWeightingFilter.h"

#include <cmath>

namespace tonewell {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The BS.1770 analogue prototypes: the published 48 kHz coefficients re-derived as
// centre frequency, gain and Q so that any rate gets the same response.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfVbExponent = 0.4996667741545416;
constexpr double kHighPassHz = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;

} // namespace

void DesignKWeighting(KWeightingFilter& filter, double sampleRate) noexcept {
    const double fs = (std::isfinite(sampleRate) && sampleRate > 0.0) ? sampleRate : 48000.0;

    // The tangent is the pre-warping: it keeps the corner at its analogue frequency after the
    // bilinear transform. At 48000 Hz k is about 0.1105.
    const double k = std::tan(kPi * kShelfHz / fs);
    // Decibels to amplitude, about 1.585. These formulas give the shelf a gain of 1 at 0 Hz and of
    // vh at half the sample rate.
    const double vh = std::pow(10.0, kShelfGainDb / 20.0);
    const double vb = std::pow(vh, kShelfVbExponent);
    const double kk = k * k;
    const double a0 = 1.0 + k / kShelfQ + kk;
    filter.b0 = (vh + vb * k / kShelfQ + kk) / a0;
    filter.b1 = 2.0 * (kk - vh) / a0;
    filter.b2 = (vh - vb * k / kShelfQ + kk) / a0;
    filter.a1 = 2.0 * (kk - 1.0) / a0;
    filter.a2 = (1.0 - k / kShelfQ + kk) / a0;

    const double kh = std::tan(kPi * kHighPassHz / fs);
    const double khkh = kh * kh;
    const double ha0 = 1.0 + kh / kHighPassQ + khkh;
    // The numerator sums to zero, so a constant offset is removed.
    filter.hb0 = 1.0;
    filter.hb1 = -2.0;
    filter.hb2 = 1.0;
    filter.ha1 = 2.0 * (khkh - 1.0) / ha0;
    filter.ha2 = (1.0 - kh / kHighPassQ + khkh) / ha0;

    filter.ClearState();
}

} // namespace tonewell
