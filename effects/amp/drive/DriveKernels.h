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
#include <cmath>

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

// The curve and its antiderivative on one side, for x ≥ 0.
TONEWELL_DRIVE_INLINE double SideCurve(const ClipSideConstants& s, double x) noexcept {
    switch (s.shape) {
    case ClipperShape::Arctangent: return s.c * std::atan(x * s.k);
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
        return s.c * (x * std::atan(u) - s.c2 * std::log1p(u * u));
    }
    case ClipperShape::Algebraic: {
        const double r = x * s.ib;
        return s.b2 * (std::sqrt(1.0 + r * r) - 1.0);
    }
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

// One sample of AdaaClipper::Process from precomputed constants (the serial loops use it).
TONEWELL_DRIVE_INLINE double AdaaStep(const ClipConstants& k, AdaaClipper& s, double input,
                                                      double bias) noexcept {
    const double x = input + bias;
    const double fx = ConstantsAntiderivative(k, x);
    double y;
    if (s.initialised) {
        // The reciprocal needs only x, so it is ready by the time the antiderivative is.
        const double dx = x - s.previous;
        y = std::fabs(dx) > 1e-7 ? (fx - s.previousF) * (1.0 / dx) : ConstantsCurve(k, 0.5 * (x + s.previous));
    } else {
        y = ConstantsCurve(k, x);
        s.initialised = true;
    }
    s.previous = x;
    s.previousF = fx;
    return k.biasOffset != 0.0 ? y - k.biasOffset : y;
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
