/*
 * Computes two kinds of tapered window, one value per sample, with no state between calls. Each
 * filler turns an index into a position, bends it by the warp so that the ends stay at ±1 and the
 * peak falls on 0, and evaluates its shape there. The level correction is applied only for a
 * nonzero warp.
 */
#include "effects/fx/pitch/PitchEngineWindows.h"

#include <cmath>

namespace tonewell {

namespace {

// Scales v so that the warped window keeps its level where the warp stretches it.
double WarpCorrection(double v, double warp) noexcept {
    return v * std::sqrt((warp + 1.0) / (warp * (2.0 * v - 1.0) + 1.0));
}

} // namespace

double BesselI0Series(double z) noexcept {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 1000; ++k) {
        term *= z / (4.0 * k * k);
        // The first term not above 1e-4 is left out and ends the sum, as NaN does: z = 4 adds 1,
        // 0.25, 0.028 and 0.0017 to the leading 1.
        if (!(term > 1e-4)) break;
        sum += term;
    }
    return sum;
}

void FillKaiserWindow(float* window, std::size_t length, double beta, double inverseI0Beta, double warp) noexcept {
    const double o = (length % 2 == 1) ? 1.0 : 0.0;
    const double l = static_cast<double>(length);
    const double beta2 = beta * beta;
    for (std::size_t i = 0; i < length; ++i) {
        const double p = (2.0 * static_cast<double>(i) + o) / l;
        const double q = (p + warp - 1.0) / ((p - 1.0) * warp + 1.0);
        double v = BesselI0Series((1.0 - q * q) * beta2) * inverseI0Beta;
        if (warp != 0.0) v = WarpCorrection(v, warp);
        window[i] = static_cast<float>(v);
    }
}

void FillConfinedGaussianWindow(float* window, std::size_t length, double c, double warp) noexcept {
    const auto g = [c](double t) { return std::exp(-c * t * t); };
    const double e = std::exp(-c);
    // At h = ±1 the Gaussian is e and its two copies sum to e + exp(−9c), so this factor makes
    // them cancel there.
    const double k = e / (std::exp(-9.0 * c) + e);
    const double scale = 1.0 / (1.0 - std::exp(-4.0 * c) * 2.0 * e / (std::exp(-9.0 * c) + e));
    const double o = (length % 2 == 1) ? 1.0 : 2.0;
    const double l = static_cast<double>(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double p = (2.0 * static_cast<double>(i) + o) / l;
        const double h = (1.0 - (p + warp)) / ((p - 1.0) * warp + 1.0);
        double v = (g(h) - k * (g(h - 2.0) + g(h + 2.0))) * scale;
        if (warp != 0.0) v = WarpCorrection(v, warp);
        window[i] = static_cast<float>(v);
    }
}

} // namespace tonewell
