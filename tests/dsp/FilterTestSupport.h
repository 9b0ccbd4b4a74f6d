#pragma once

// Independent references for the filter tests: cookbook sections computed from the textbook
// formulas (unnormalised, then divided by a0) and direct evaluation of H(e^jw).

#include <cmath>
#include <complex>
#include <numbers>

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell::test {

struct RawSection {
    double b0, b1, b2, a0, a1, a2;
    BiquadCoefficients Normalised() const { return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0}; }
};

enum class CookbookKind { Peaking, LowShelf, HighShelf };

// alpha given directly so the Q form and the slope form share one reference.
inline RawSection Cookbook(CookbookKind kind, double f0, double gainDb, double fs, double alpha) {
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * std::numbers::pi * f0 / fs;
    const double c = std::cos(w0);
    const double sa = 2.0 * std::sqrt(A) * alpha;
    switch (kind) {
    case CookbookKind::Peaking:
        return {1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A};
    case CookbookKind::LowShelf:
        return {A * ((A + 1) - (A - 1) * c + sa), 2 * A * ((A - 1) - (A + 1) * c), A * ((A + 1) - (A - 1) * c - sa),
                (A + 1) + (A - 1) * c + sa,       -2 * ((A - 1) + (A + 1) * c),     (A + 1) + (A - 1) * c - sa};
    case CookbookKind::HighShelf:
    default:
        return {A * ((A + 1) + (A - 1) * c + sa), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - sa),
                (A + 1) - (A - 1) * c + sa,       2 * ((A - 1) - (A + 1) * c),       (A + 1) - (A - 1) * c - sa};
    }
}

inline double AlphaFromQ(double f0, double fs, double q) { return std::sin(2.0 * std::numbers::pi * f0 / fs) / (2.0 * q); }

inline double AlphaFromSlope(double f0, double fs, double gainDb, double s) {
    const double A = std::pow(10.0, gainDb / 40.0);
    return std::sin(2.0 * std::numbers::pi * f0 / fs) / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / s - 1.0) + 2.0);
}

// |H(e^jw)| in dB at frequency f.
inline double MagnitudeDb(const BiquadCoefficients& c, double f, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> h = (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
    return 20.0 * std::log10(std::abs(h));
}

} // namespace tonewell::test
