#pragma once

// Block forms of the drive pedals' hot loops. A clipper's antiderivative anti-aliasing
// has no feedback of its own, so a stage's whole oversampled block goes through it at
// once: the curve's antiderivative for every sample first (four at a time where the
// processor has AVX2/FMA), then the divided differences. The per-sample constants of a
// clipper record (reciprocals, scales) are worked out once per block, not per sample.
//
// Every form gives the per-sample clipper's result within rounding; the AVX2 one is
// chosen at run time (platform::UseAvx2Fma) and the portable one is the fallback.
// Audio thread safe: no allocation, fixed stack buffers.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "effects/amp/drive/DriveBlocks.h"

namespace tonewell::drive {

// The longest block a kernel takes: a 16-sample chunk at 8x.
inline constexpr int kMaxKernelBlock = 128;

// One side of a clipper record with its derived constants.
struct ClipSideConstants {
    ClipperShape shape = ClipperShape::Algebraic;
    double b = 1.0;     // threshold
    double k = 1.0;     // arctangent: π / (2b), so u = x·k
    double c = 1.0;     // arctangent: 2b / π
    double c2 = 1.0;    // arctangent: b / π
    double cc2 = 1.0;   // arctangent: c·c2
    double ib = 1.0;    // algebraic: 1 / b
    double b2 = 1.0;    // algebraic: b²
    double halfB = 0.5; // hard: b / 2
};

struct ClipConstants {
    ClipSideConstants positive, negative;
    bool symmetric = true;  // both sides alike: one evaluation on |x|
    double biasOffset = 0.0; // what the bias removal subtracts: f(bias) with the side of bias
};

ClipConstants MakeClipConstants(const ClipperRecord& r, double bias) noexcept;

#define TONEWELL_DRIVE_INLINE __attribute__((always_inline)) inline

// The arctangent's (4, 5) rational in z² (the Cephes form), p(z²)/q(z²), for DriveAtan and
// the lanes form beside the fuzz loop.
namespace atan_rational {
inline constexpr double kP0 = -8.750608600031904122785e-1, kP1 = -1.615753718733365076637e1,
                        kP2 = -7.500855792314704667340e1, kP3 = -1.228866684490136173410e2,
                        kP4 = -6.485021904942025371773e1;
inline constexpr double kQ0 = 2.485846490142306297962e1, kQ1 = 1.650270098316988542046e2,
                        kQ2 = 4.328810604912902668951e2, kQ3 = 4.853903996359136964868e2,
                        kQ4 = 1.945506571482613964425e2;
inline constexpr double kHalfPiLow = 6.123233995736765886130e-17; // π/2 − double(π/2)
} // namespace atan_rational

// atan(x) for x ≥ 0 within an ulp or two, inline: a call would make the serial loops
// spill every state they hold in registers. Reduction to |z| ≤ 0.66 around 0, π/4 or
// π/2 and the rational in z².
TONEWELL_DRIVE_INLINE double DriveAtan(double x) noexcept {
    using namespace atan_rational;
    if (x > 2.41421356237309504880) { // tan(3π/8)
        // With z = −1/x and t = x²: z·(1 + z²·p(z²)/q(z²)) = −(q̃(t) + p̃(t))/(x·q̃(t)), p̃ and
        // q̃ the polynomials with their coefficients reversed: one division instead of two
        // in a row.
        if (x > 1e15) return 1.57079632679489661923 + (kHalfPiLow - 1.0 / x);
        const double t = x * x;
        const double pt = (((kP4 * t + kP3) * t + kP2) * t + kP1) * t + kP0;
        const double qt = ((((kQ4 * t + kQ3) * t + kQ2) * t + kQ1) * t + kQ0) * t + 1.0;
        return 1.57079632679489661923 + (kHalfPiLow - (qt + pt) / (x * qt));
    }
    double y, z, low;
    if (x > 0.66) {
        y = 0.78539816339744830962;
        low = 0.5 * kHalfPiLow;
        z = (x - 1.0) / (x + 1.0);
    } else {
        y = 0.0;
        low = 0.0;
        z = x;
    }
    const double zz = z * z;
    const double p = (((kP0 * zz + kP1) * zz + kP2) * zz + kP3) * zz + kP4;
    const double q = ((((zz + kQ0) * zz + kQ1) * zz + kQ2) * zz + kQ3) * zz + kQ4;
    return y + (z * zz * p / q + z + low);
}

// log(1 + w) for w ≥ 0 within a few ulp, inline for the same reason: 1 + w = 2^e·m with
// m in [√½, √2), log m = 2·atanh(s), s = (m − 1)/(m + 1), |s| ≤ 0.172, by its series to
// s²³ (the next term is below 1e-19), plus the rounding of 1 + w, (w − (y − 1))/y.
TONEWELL_DRIVE_INLINE double DriveLog1p(double w) noexcept {
    const double y = 1.0 + w;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(y);
    int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    double m = std::bit_cast<double>((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
    if (m > 1.4142135623730951) {
        m *= 0.5;
        ++e;
    }
    const double rounding = (w - (y - 1.0)) / y;
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s, s4 = s2 * s2, s8 = s4 * s4;
    // Σ s^(2k)/(2k + 1), k = 0 … 11, in Estrin's order.
    const double a = (1.0 + s2 * (1.0 / 3.0)) + s4 * ((1.0 / 5.0) + s2 * (1.0 / 7.0));
    const double b = ((1.0 / 9.0) + s2 * (1.0 / 11.0)) + s4 * ((1.0 / 13.0) + s2 * (1.0 / 15.0));
    const double c = ((1.0 / 17.0) + s2 * (1.0 / 19.0)) + s4 * ((1.0 / 21.0) + s2 * (1.0 / 23.0));
    const double series = a + s8 * (b + s8 * c);
    return e * 0.69314718055994530942 + (2.0 * s * series + rounding);
}

// The curve and its antiderivative on one side, for x ≥ 0.
TONEWELL_DRIVE_INLINE double SideCurve(const ClipSideConstants& s, double x) noexcept {
    switch (s.shape) {
    case ClipperShape::Arctangent: return s.c * DriveAtan(x * s.k);
    case ClipperShape::Algebraic: {
        const double r = x * s.ib;
        return x / std::sqrt(1.0 + r * r);
    }
    case ClipperShape::Hard: return std::min(x, s.b);
    }
    return x;
}

TONEWELL_DRIVE_INLINE double SideAntiderivative(const ClipSideConstants& s, double x) noexcept {
    switch (s.shape) {
    case ClipperShape::Arctangent: {
        const double u = x * s.k;
        // c·(x·atan(u) − c2·log1p(u²)) with c·x formed while the two functions run.
        return (s.c * x) * DriveAtan(u) - s.cc2 * DriveLog1p(u * u);
    }
    case ClipperShape::Algebraic:
        // b²·(√(1 + (x/b)²) − 1) as b·√(b² + x²) − b²: two steps fewer after x.
        return s.b * std::sqrt(s.b2 + x * x) - s.b2;
    case ClipperShape::Hard: return x <= s.b ? 0.5 * x * x : s.b * (x - s.halfB);
    }
    return 0.5 * x * x;
}

TONEWELL_DRIVE_INLINE double ConstantsCurve(const ClipConstants& k, double x) noexcept {
    return x >= 0.0 ? SideCurve(k.positive, x) : -SideCurve(k.negative, -x);
}

TONEWELL_DRIVE_INLINE double ConstantsAntiderivative(const ClipConstants& k, double x) noexcept {
    return x >= 0.0 ? SideAntiderivative(k.positive, x) : SideAntiderivative(k.negative, -x);
}

// One sample of AdaaClipper::Process from precomputed constants (the serial loops use it),
// at the argument x = input + bias.
TONEWELL_DRIVE_INLINE double AdaaStepAt(const ClipConstants& k, AdaaClipper& s, double x) noexcept {
    const double fx = ConstantsAntiderivative(k, x);
    double y;
    if (s.initialised) {
        // The reciprocal needs only x and so does F_prev·(1/dx): both are ready by the time
        // the antiderivative is, which then takes one step.
        const double dx = x - s.previous;
        const double inverse = 1.0 / dx;
        y = std::fabs(dx) > 1e-7 ? fx * inverse - s.previousF * inverse : ConstantsCurve(k, 0.5 * (x + s.previous));
    } else {
        y = ConstantsCurve(k, x);
        s.initialised = true;
    }
    s.previous = x;
    s.previousF = fx;
    return k.biasOffset != 0.0 ? y - k.biasOffset : y;
}

TONEWELL_DRIVE_INLINE double AdaaStep(const ClipConstants& k, AdaaClipper& s, double input, double bias) noexcept {
    return AdaaStepAt(k, s, input + bias);
}

// io[i] ← s.Process(r, io[i]·gain, bias) for i < n (n ≤ kMaxKernelBlock), in order.
void ClipBlock(const ClipperRecord& r, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept;
// The same with the record's constants (MakeClipConstants(r, bias)) worked out already.
void ClipBlock(const ClipConstants& k, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept;

// The portable form, whatever the processor (tests compare the two).
void ClipBlockPortable(const ClipConstants& k, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept;

#if defined(__x86_64__) || defined(__i386__)
void ClipBlockAvx2(const ClipConstants& k, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept;
void HalfbandUpsampleAvx2(HalfbandStage* stages, int stageCount, const double* in, int count, double* out) noexcept;
void HalfbandDownsampleAvx2(HalfbandStage* stages, int stageCount, double* in, int count, double* out) noexcept;
// Two channels' oversamplers of the fixed slot designs at once (stageCount 1 to 3).
void HalfbandUpsamplePairAvx2(HalfbandStage* left, HalfbandStage* right, int stageCount, const double* inL,
                              const double* inR, int count, double* outL, double* outR) noexcept;
void HalfbandDownsamplePairAvx2(HalfbandStage* left, HalfbandStage* right, int stageCount, double* inL, double* inR,
                                int count, double* outL, double* outR) noexcept;
#endif

} // namespace tonewell::drive
