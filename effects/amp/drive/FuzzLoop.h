#pragma once

// The Fuzz Face's feedback loop with both channels in the two lanes of one vector (AVX2/FMA).
// The loop is one chain per sample (the second clipper's output, through the feedback
// low-pass, moves the first clipper's input of the next sample), so what it costs is the
// length of that chain: here each clipper's divided difference is folded into what follows
// it, the feedback's part that does not wait for the sample is worked out beside it, and
// the arctangent and log1p of the second clipper run without branches. The portable loop
// in FuzzEffect.cpp is the fallback; the two give the same result within rounding.
//
// The lanes form takes the model's shapes only: a high-pass into a symmetric algebraic
// first clipper, a high-pass into a second clipper with an arctangent above 0 and a hard
// clip below, and a low-pass after it (FuzzLoopLanesFit and the caller's checks).

#include "effects/amp/drive/DriveBlocks.h"
#include "effects/amp/drive/DriveKernels.h"

namespace tonewell::drive {

// A one-pole in the loop's form: output keep·s + g·x and state keep2·s + g2·x.
struct FuzzLoopPole {
    double g, keep, g2, keep2;
};

struct FuzzLoopConstants {
    FuzzLoopPole highPass0; // the first stage's high-pass, v = keep·(x − s), over the loop's input x
    double gain0, bias0;    // the first clipper's input: v·gain0 + bias0 − feedbackGain·(feedback output)
    double feedbackGain;    // feedback · gain0
    double highGain, bias1; // the second clipper's input: highGain·(y − s) + bias1, s the high-pass state
    FuzzLoopPole highPass1, lowPass1, feedbackLowPass;
    ClipConstants clip0, clip1;
};

// One channel's loop state.
struct FuzzLoopChannel {
    double highPass0, highPass1, lowPass1, feedbackState, feedbackOutput;
    AdaaClipper clip0, clip1;
};

// True when the lanes form takes these clippers.
inline bool FuzzLoopLanesFit(const ClipConstants& k0, const ClipConstants& k1) noexcept {
    return k0.symmetric && k0.positive.shape == ClipperShape::Algebraic &&
           k1.positive.shape == ClipperShape::Arctangent && k1.negative.shape == ClipperShape::Hard;
}

#if defined(__x86_64__) || defined(__i386__)
// v[ch][i] (count ≤ 2 channels, i < n) through the loop in place. Both clippers of every
// channel must have seen a sample since their last Clear (initialised).
void FuzzLoopAvx2(const FuzzLoopConstants& k, FuzzLoopChannel* const* channels, int count, double* const* v,
                  int n) noexcept;
// The lanes' arctangent and log1p, for x ≥ 0 (tests hold them to the C library).
void AtanLog1pLanesAvx2(const double* x, int n, double* atanOut, double* log1pOut) noexcept;
#endif

} // namespace tonewell::drive
