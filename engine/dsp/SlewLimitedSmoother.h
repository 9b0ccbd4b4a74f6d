#pragma once

#include <algorithm>

namespace tonewell {

// One-pole smoother whose step per sample is also capped (max step 0 = no cap). Plain
// record; audio-thread safe; no allocation.
struct SlewLimitedSmoother {
    double coefficient = 1.0; // fraction of the remaining distance taken per step
    double maxStep = 0.0;     // largest change per step; 0 = unlimited
    double value = 0.0;
    double target = 0.0;

    double Step() noexcept {
        double s = (target - value) * coefficient;
        if (maxStep > 0.0) s = std::clamp(s, -maxStep, maxStep);
        value += s;
        return value;
    }
};

} // namespace tonewell
