/*
 * Works out where a loop jumps back and mixes the frames that hide the jump. PlanLoopSeam handles
 * positions only; FillLoopSeam then measures once how alike the two stretches are and passes that
 * one figure to CrossfadeGains for each frame. Nothing is allocated or kept between calls, so the
 * caller's seam buffers must hold `length` frames each.
 */
#include "controller/services/LoopSeam.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewell {

LoopSeam PlanLoopSeam(std::uint64_t start, std::uint64_t end, std::uint64_t frames, std::uint64_t wanted) noexcept {
    // Also keeps the unsigned subtractions below from wrapping.
    if (start >= end || end > frames) return {end, start, 0};
    const std::uint64_t length = std::min(wanted, end - start);
    if (frames - end >= length) return {end, start, length};
    // Region [100, 1000) of 1010 frames with 64 wanted: only 10 frames follow the end, so the fade
    // runs out from 936, in from 36, and resumes at 100.
    if (start >= length) return {end - length, start - length, length};
    // Fading the region's head in over its own tail: the two must not overlap.
    const std::uint64_t shared = std::min(wanted, (end - start) / 2);
    if (shared == 0) return {end, start, 0};
    return {end - shared, start, shared};
}

void CrossfadeGains(std::uint64_t i, std::uint64_t length, double rho, double& in, double& out) noexcept {
    // The half-frame shift keeps the two gain curves mirror images of each other.
    const double theta = (static_cast<double>(i) + 0.5) / static_cast<double>(length) * (std::numbers::pi / 2.0);
    const double shared = std::clamp(rho, 0.0, 1.0) * std::sin(2.0 * theta);
    const double norm = shared > 0.0 ? 1.0 / std::sqrt(1.0 + shared) : 1.0;
    in = std::sin(theta) * norm;
    out = std::cos(theta) * norm;
}

double SharedCorrelation(const float* inLeft, const float* outLeft, const float* inRight, const float* outRight,
                         std::uint64_t n) noexcept {
    double cross = 0.0, inPower = 0.0, outPower = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        cross += double{inLeft[i]} * outLeft[i] + double{inRight[i]} * outRight[i];
        inPower += double{inLeft[i]} * inLeft[i] + double{inRight[i]} * inRight[i];
        outPower += double{outLeft[i]} * outLeft[i] + double{outRight[i]} * outRight[i];
    }
    // Written as negations so that a NaN power also counts as silence.
    if (!(inPower > 0.0) || !(outPower > 0.0)) return 0.0;
    const double rho = cross / std::sqrt(inPower * outPower);
    return std::isfinite(rho) ? std::clamp(rho, 0.0, 1.0) : 0.0;
}

void FillLoopSeam(const LoopSeam& seam, const float* left, const float* right, float* seamLeft,
                  float* seamRight) noexcept {
    const std::uint64_t c = seam.length;
    const double rho = SharedCorrelation(left + seam.fadeInAt, left + seam.fadeOutAt, right + seam.fadeInAt,
                                         right + seam.fadeOutAt, c);
    for (std::uint64_t i = 0; i < c; ++i) {
        double in = 0.0, out = 0.0;
        CrossfadeGains(i, c, rho, in, out);
        seamLeft[i] = static_cast<float>(in * left[seam.fadeInAt + i] + out * left[seam.fadeOutAt + i]);
        seamRight[i] = static_cast<float>(in * right[seam.fadeInAt + i] + out * right[seam.fadeOutAt + i]);
    }
}

} // namespace tonewell
