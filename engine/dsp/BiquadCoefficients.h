#pragma once

#include <cmath>

namespace tonewell {

// One second-order section, normalised by a0 (a0 = 1 is not stored):
// y[n] = b0·x[n] + b1·x[n−1] + b2·x[n−2] − a1·y[n−1] − a2·y[n−2].
// The default value is the pass-through section {1, 0, 0, 0, 0}.
struct BiquadCoefficients {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
};

// Recursive states smaller than this are flushed so decaying tails never go denormal.
inline constexpr double kDenormalFloor = 1e-25;

inline double FlushTiny(double v) noexcept { return std::fabs(v) < kDenormalFloor ? 0.0 : v; }

// Two states of a section run in transposed direct form II (double precision).
struct BiquadState {
    double s1 = 0.0;
    double s2 = 0.0;

    void Reset() noexcept { s1 = s2 = 0.0; }

    // One sample through c. Audio thread; never allocates.
    double Process(const BiquadCoefficients& c, double x) noexcept {
        const double y = c.b0 * x + s1;
        s1 = FlushTiny(c.b1 * x - c.a1 * y + s2);
        s2 = FlushTiny(c.b2 * x - c.a2 * y);
        return y;
    }
};

} // namespace tonewell
