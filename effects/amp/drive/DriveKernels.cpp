/*
 * Turns a clipper record and bias into per-block constants, then runs the block through the AVX2
 * kernel or the serial loop; both carry the last argument and its antiderivative in the
 * AdaaClipper into the next block.
 */
#include "effects/amp/drive/DriveKernels.h"

#include <numbers>

#include "platform/CpuFeatures.h"

namespace tonewell::drive {

namespace {

ClipSideConstants ClipSideFrom(ClipperShape shape, double b) noexcept {
    constexpr double kPi = std::numbers::pi;
    ClipSideConstants s;
    s.shape = shape;
    s.b = b;
    // k and c are reciprocals, giving slope 1 at 0 and a limit of b: for b = 0.5, k = π, c = 1/π
    // and c·π/2 = 0.5. b must not be 0.
    s.k = kPi / (2.0 * b);
    s.c = 2.0 * b / kPi;
    s.c2 = b / kPi;
    s.cc2 = s.c * s.c2;
    s.ib = 1.0 / b;
    s.b2 = b * b;
    s.halfB = 0.5 * b;
    return s;
}

} // namespace

ClipConstants MakeClipConstants(const ClipperRecord& r, double bias) noexcept {
    ClipConstants k;
    k.positive = ClipSideFrom(r.positiveShape, r.positive);
    k.negative = ClipSideFrom(r.negativeShape, r.negative);
    k.symmetric = r.positiveShape == r.negativeShape && r.positive == r.negative;
    // The per-sample clipper's own curve, so the removal cancels a constant input exactly.
    if (bias > 0.0) k.biasOffset = ClipCurve(r.positiveShape, r.positive, bias);
    if (bias < 0.0) k.biasOffset = -ClipCurve(r.negativeShape, r.negative, -bias);
    return k;
}

void ClipBlockPortable(const ClipConstants& k, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept {
    // Must run in order: each step divides by the distance from the argument the step before
    // stored.
    for (int i = 0; i < n; ++i) io[i] = AdaaStep(k, s, io[i] * gain, bias);
}

void ClipBlock(const ClipperRecord& r, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept {
    if (n <= 0) return;
    ClipBlock(MakeClipConstants(r, bias), s, io, n, gain, bias);
}

void ClipBlock(const ClipConstants& k, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept {
    if (n <= 0) return;
#if defined(__x86_64__) || defined(__i386__)
    if (platform::UseAvx2Fma()) {
        // This kernel works out its bias removal from bias, not k.biasOffset, so bias must be the
        // one k was made with.
        ClipBlockAvx2(k, s, io, n, gain, bias);
        return;
    }
#endif
    ClipBlockPortable(k, s, io, n, gain, bias);
}

} // namespace tonewell::drive
