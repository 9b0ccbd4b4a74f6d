/*
 * Turns frequency, Q and gain into filter coefficients. The three equaliser designers first rule
 * out identity requests, then take the shared cosine, bandwidth term and amplitude from Setup and
 * divide by a0, so the leading feedback coefficient is 1 and need not be stored. The two lowpass
 * designers do their own limiting and narrow to single precision only after computing in double.
 */
#include "engine/dsp/FilterDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewell {
namespace {

struct SectionSetup {
    double cs;
    double alpha;
    double a;
};

bool IsIdentityRequest(double q, double gainDb) noexcept {
    // The negated comparison also catches a NaN Q, which q <= 0.0 would let through.
    return gainDb == 0.0 || std::isnan(gainDb) || !(q > 0.0);
}

SectionSetup Setup(double frequencyHz, double q, double gainDb, double sampleRate) noexcept {
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    const double upper = 0.49 * rate;
    // NaN is handled first because clamp would pass it on. Staying below half the rate keeps w
    // under pi, so the sine, and with it alpha, stays positive.
    const double f = std::isnan(frequencyHz) ? upper : std::clamp(frequencyHz, 1.0, upper);
    const double w = 2.0 * std::numbers::pi * f / rate;
    // The amplitude is 10^(gain / 40), the square root of the linear gain: +12 dB gives about 2.0,
    // whose square is about 4.
    return {std::cos(w), std::sin(w) * 0.5 / q, std::pow(10.0, gainDb * 0.025)};
}

} // namespace

BiquadCoefficients& DesignHighShelfOrIdentity(BiquadCoefficients& out, double frequencyHz, double q, double gainDb,
                                              double sampleRate) noexcept {
    if (IsIdentityRequest(q, gainDb)) return out = BiquadCoefficients{};
    const SectionSetup s = Setup(frequencyHz, q, gainDb, sampleRate);
    const double a = s.a;
    // Equals a * a; b1 below is -2 * a * ((a - 1) + (a + 1) * cs) multiplied out.
    const double aSquared = std::pow(10.0, gainDb * 0.05);
    const double k = 2.0 * std::sqrt(a) * s.alpha;
    const double a0 = (a + 1.0) - (a - 1.0) * s.cs + k;
    out.b0 = a * ((a + 1.0) + (a - 1.0) * s.cs + k) / a0;
    out.b1 = -2.0 * (aSquared - a + (aSquared + a) * s.cs) / a0;
    out.b2 = a * ((a + 1.0) + (a - 1.0) * s.cs - k) / a0;
    out.a1 = 2.0 * ((a - 1.0) - (a + 1.0) * s.cs) / a0;
    out.a2 = ((a + 1.0) - (a - 1.0) * s.cs - k) / a0;
    return out;
}

BiquadCoefficients& DesignLowShelfOrIdentity(BiquadCoefficients& out, double frequencyHz, double q, double gainDb,
                                             double sampleRate) noexcept {
    if (IsIdentityRequest(q, gainDb)) return out = BiquadCoefficients{};
    const SectionSetup s = Setup(frequencyHz, q, gainDb, sampleRate);
    const double a = s.a;
    const double k = 2.0 * std::sqrt(a) * s.alpha;
    // Mirrors the high shelf: the cosine terms change sign, which moves the shelf from the top of
    // the spectrum to the bottom.
    const double a0 = (a + 1.0) + (a - 1.0) * s.cs + k;
    out.b0 = a * ((a + 1.0) - (a - 1.0) * s.cs + k) / a0;
    out.b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * s.cs) / a0;
    out.b2 = a * ((a + 1.0) - (a - 1.0) * s.cs - k) / a0;
    out.a1 = -2.0 * ((a - 1.0) + (a + 1.0) * s.cs) / a0;
    out.a2 = ((a + 1.0) + (a - 1.0) * s.cs - k) / a0;
    return out;
}

BiquadCoefficients& DesignPeakingEQOrIdentity(BiquadCoefficients& out, double frequencyHz, double q, double gainDb,
                                              double sampleRate) noexcept {
    if (IsIdentityRequest(q, gainDb)) return out = BiquadCoefficients{};
    const SectionSetup s = Setup(frequencyHz, q, gainDb, sampleRate);
    const double invA = std::pow(10.0, -gainDb * 0.025);
    const double a0 = 1.0 + s.alpha * invA;
    out.b0 = (1.0 + s.alpha * s.a) / a0;
    out.b1 = -2.0 * s.cs / a0;
    out.b2 = (1.0 - s.alpha * s.a) / a0;
    // Gain enters only through the alpha terms and a0, so both middle coefficients are the same.
    out.a1 = out.b1;
    out.a2 = (1.0 - s.alpha * invA) / a0;
    return out;
}

void OnePoleLowpassCoefficient(float* out, double frequencyHz, double sampleRate) noexcept {
    if (out == nullptr || !(sampleRate > 0.0)) return;
    const double upper = 0.49 * sampleRate;
    // The inner max keeps clamp's bounds in order at very low rates: at 1 Hz, upper is 0.49, f
    // becomes 1 and the min below brings it back to 0.49.
    const double f = std::isnan(frequencyHz) ? upper : std::clamp(frequencyHz, 1.0, std::max(1.0, upper));
    *out = static_cast<float>(std::exp(-2.0 * std::numbers::pi * std::min(f, upper) / sampleRate));
}

void DesignLowpassFloat(float* out, double frequencyHz, double sampleRate, double q) noexcept {
    if (out == nullptr || !(sampleRate > 0.0)) return;
    const double upper = 0.49 * sampleRate;
    const double f = std::isnan(frequencyHz) ? upper : std::min(std::max(frequencyHz, 1.0), upper);
    const double w = 2.0 * std::numbers::pi * f / sampleRate;
    // std::max would return a NaN q unchanged, hence the separate test.
    const double qq = std::isnan(q) ? 0.05 : std::max(q, 0.05);
    const double alpha = std::sin(w) * 0.5 / qq;
    const double a0 = 1.0 + alpha;
    const double b1 = (1.0 - std::cos(w)) / a0;
    // The outer taps are half the middle one, which gives unity gain at DC: numerator and
    // denominator both sum to 2 * (1 - cos w) / a0.
    out[0] = static_cast<float>(b1 / 2.0);
    out[1] = static_cast<float>(b1);
    out[2] = static_cast<float>(b1 / 2.0);
    out[3] = static_cast<float>(-2.0 * std::cos(w) / a0);
    out[4] = static_cast<float>((1.0 - alpha) / a0);
}

} // namespace tonewell
