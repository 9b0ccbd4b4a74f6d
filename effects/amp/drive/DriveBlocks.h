#pragma once

// Building blocks of the drive pedals: one-pole filters, clipping curves with
// first-order antiderivative anti-aliasing, an op-amp gain stage with frequency
// dependent feedback, bandwidth and rail limits, and the polyphase IIR halfband
// oversampler that runs the nonlinear part at 2x, 4x or 8x. Everything is double
// precision, fixed size and allocation-free: audio thread safe.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell::drive {

// ---- one-pole filters ------------------------------------------------------------------

// Coefficient G = t / (1 + t), t = tan(pi·f / rate), with f limited to [1, 0.45·rate].
double OnePoleCoefficient(double frequencyHz, double rate) noexcept;

// Trapezoidal zero-delay one-pole. The low-pass output is v, the high-pass x − v.
struct OnePole {
    double s = 0.0;
    double LowPass(double g, double x) noexcept {
        const double d = x - s;
        const double v = s + g * d;
        s += 2.0 * g * d;
        return v;
    }
    double HighPass(double g, double x) noexcept { return x - LowPass(g, x); }
    void Clear() noexcept { s = 0.0; }
    // The same filters over a block in place, the state held in a local (a store to io
    // could otherwise alias it and force it through memory every sample).
    void LowPassBlock(double g, double* io, int n) noexcept {
        double t = s;
        for (int i = 0; i < n; ++i) {
            const double d = io[i] - t;
            const double v = t + g * d;
            t += 2.0 * g * d;
            io[i] = v;
        }
        s = t;
    }
    void HighPassBlock(double g, double* io, int n) noexcept {
        double t = s;
        for (int i = 0; i < n; ++i) {
            const double x = io[i];
            const double d = x - t;
            const double v = t + g * d;
            t += 2.0 * g * d;
            io[i] = x - v;
        }
        s = t;
    }
};

// The low-pass (or high-pass) of count ≤ 2 channels over their blocks in place, the
// channels' recurrences side by side (fused multiply-adds where the processor has them).
enum class OnePoleOutput { LowPass, HighPass };
void OnePoleBlocks(OnePole* const* states, int count, double g, OnePoleOutput output, double* const* io,
                   int n) noexcept;

// ---- base-rate filters over a chunk -------------------------------------------------------
// The pedals' filters before and after the oversampled part, each over a whole chunk of
// count ≤ 2 channels with its states in locals, in OnePole's and BiquadState's own
// arithmetic (portable: the base rate is a small share of the work).

// out ← the low-pass (or high-pass) of in; in and out may be the same blocks.
inline void OnePoleChunk(OnePole* const* s, int count, double g, OnePoleOutput output, const double* const* in,
                         double* const* out, int n) noexcept {
    const bool high = output == OnePoleOutput::HighPass;
    if (count == 2) {
        OnePole a = *s[0], b = *s[1];
        for (int i = 0; i < n; ++i) {
            const double xa = in[0][i], xb = in[1][i];
            const double va = a.LowPass(g, xa), vb = b.LowPass(g, xb);
            out[0][i] = high ? xa - va : va;
            out[1][i] = high ? xb - vb : vb;
        }
        *s[0] = a;
        *s[1] = b;
        return;
    }
    for (int ch = 0; ch < count; ++ch) {
        OnePole a = *s[ch];
        for (int i = 0; i < n; ++i) {
            const double x = in[ch][i];
            const double v = a.LowPass(g, x);
            out[ch][i] = high ? x - v : v;
        }
        *s[ch] = a;
    }
}

// io ← lowGain·(low-pass A of io) + highGain·(high-pass B of io): the pedals' tone network.
inline void ToneChunk(OnePole* const* lowA, OnePole* const* highB, int count, double gA, double gB, double lowGain,
                      double highGain, double* const* io, int n) noexcept {
    for (int ch = 0; ch < count; ++ch) {
        OnePole a = *lowA[ch], b = *highB[ch];
        double* x = io[ch];
        for (int i = 0; i < n; ++i) x[i] = lowGain * a.LowPass(gA, x[i]) + highGain * b.HighPass(gB, x[i]);
        *lowA[ch] = a;
        *highB[ch] = b;
    }
}

// A section that passes its input through and holds no state (an EQ band at 0 dB, a
// model's unused section): Process would return every sample unchanged and keep the
// state at 0, so it is not run.
inline bool PassesThrough(const BiquadCoefficients& c, const BiquadState& s) noexcept {
    return c.b0 == 1.0 && c.b1 == c.a1 && c.b2 == c.a2 && s.s1 == 0.0 && s.s2 == 0.0;
}

// io ← the section c of io, each channel through its own state.
inline void BiquadChunk(BiquadState* const* s, int count, const BiquadCoefficients& c, double* const* io,
                        int n) noexcept {
    bool idle = true;
    for (int ch = 0; ch < count; ++ch) idle = idle && PassesThrough(c, *s[ch]);
    if (idle) return;
    if (count == 2) {
        BiquadState a = *s[0], b = *s[1];
        for (int i = 0; i < n; ++i) {
            io[0][i] = a.Process(c, io[0][i]);
            io[1][i] = b.Process(c, io[1][i]);
        }
        *s[0] = a;
        *s[1] = b;
        return;
    }
    for (int ch = 0; ch < count; ++ch) {
        BiquadState a = *s[ch];
        for (int i = 0; i < n; ++i) io[ch][i] = a.Process(c, io[ch][i]);
        *s[ch] = a;
    }
}

// io ← io·gain.
inline void GainChunk(int count, double gain, double* const* io, int n) noexcept {
    for (int ch = 0; ch < count; ++ch)
        for (int i = 0; i < n; ++i) io[ch][i] *= gain;
}

// ---- clippers ----------------------------------------------------------------------------

enum class ClipperShape : int { Arctangent = 0, Algebraic = 1, Hard = 2 };

struct ClipperRecord {
    double positive = 1.0; // threshold of x ≥ 0
    double negative = 1.0; // threshold of x < 0, as a positive number
    ClipperShape positiveShape = ClipperShape::Algebraic;
    ClipperShape negativeShape = ClipperShape::Algebraic;
};

// The curve of one side for x ≥ 0 and its antiderivative (F(0) = 0).
double ClipCurve(ClipperShape shape, double threshold, double x) noexcept;
double ClipAntiderivative(ClipperShape shape, double threshold, double x) noexcept;

// Both sides: odd extension of the negative side.
double ClipRecord(const ClipperRecord& r, double x) noexcept;
double ClipRecordAntiderivative(const ClipperRecord& r, double x) noexcept;

// First-order antiderivative anti-aliased clipper with a bias that is removed again, so
// silence in gives silence out.
struct AdaaClipper {
    double previous = 0.0;
    double previousF = 0.0;
    bool initialised = false;

    double Process(const ClipperRecord& r, double input, double bias) noexcept;
    void Clear() noexcept {
        previous = previousF = 0.0;
        initialised = false;
    }
};

// ---- op-amp gain stage -------------------------------------------------------------------

struct OpAmpCoefficients {
    double g1 = 0.0, k1 = 0.0; // branch 1: one-pole coefficient, gain
    double g2 = 0.0, k2 = 0.0; // branch 2
    bool directPath = true;    // non-inverting: 1 + feedback network
    double gf = 1.0;           // feedback low-pass
    bool bandwidth = false;
    double gg = 1.0;           // gain-bandwidth low-pass
    bool rails = false;
    ClipperRecord rail{1.0, 1.0, ClipperShape::Hard, ClipperShape::Hard};
    double gc = 0.0;           // rail correction low-pass
};

struct OpAmpLookahead; // OpAmpLookahead.h: the block form's matrices

struct OpAmpGainStage {
    double s1 = 0.0, s2 = 0.0, sf = 0.0, sw = 0.0;
    double correction = 0.0;
    double previousOutput = 0.0;
    AdaaClipper railClipper;

    double Process(const OpAmpCoefficients& c, double x) noexcept;
    // io[i] ← Process(c, io[i]) for i < n (n ≤ 128): the linear part, then the rail
    // clipper over the whole block.
    void ProcessBlock(const OpAmpCoefficients& c, double* io, int n) noexcept;
    // The same for count stages sharing the coefficients, each over its own block: sample
    // by sample (with fused multiply-adds where the processor has them), or four samples
    // at a time from lookahead matrices built for them (a.Ready(); vector lanes where the
    // processor has AVX2/FMA, else the serial stage).
    static void ProcessBlocks(const OpAmpCoefficients& c, OpAmpGainStage* const* stages, double* const* io, int count,
                              int n) noexcept;
    static void ProcessBlocks(const OpAmpLookahead& a, OpAmpGainStage* const* stages, double* const* io, int count,
                              int n) noexcept;
    // ProcessBlocks without the rail clipper: u itself (the caller clips with c.rail and
    // each stage's railClipper).
    static void LinearBlocks(const OpAmpCoefficients& c, OpAmpGainStage* const* stages, double* const* io, int count,
                             int n) noexcept;
    static void LinearBlocks(const OpAmpLookahead& a, OpAmpGainStage* const* stages, double* const* io, int count,
                             int n) noexcept;
    void Clear() noexcept {
        s1 = s2 = sf = sw = correction = previousOutput = 0.0;
        railClipper.Clear();
    }
};

// ---- halfband oversampler ----------------------------------------------------------------

inline constexpr int kMaxHalfbandCoefficients = 12;

// Elliptic two-path polyphase halfband design from a coefficient count (limited to
// [1, 12]) and a transition bandwidth (limited to [0.0001, 0.4999], relative to the
// stage's output rate). Writes count coefficients, returns count.
int DesignHalfbandCoefficients(int count, double transition, double* out) noexcept;

struct AllpassPath {
    double a[kMaxHalfbandCoefficients] = {};
    double x1[kMaxHalfbandCoefficients] = {};
    double y1[kMaxHalfbandCoefficients] = {};
    int sections = 0;

    double Process(double v) noexcept {
        for (int i = 0; i < sections; ++i) {
            const double y = (v - y1[i]) * a[i] + x1[i];
            x1[i] = v;
            y1[i] = y;
            v = y;
        }
        return v;
    }
    void Clear() noexcept {
        for (int i = 0; i < kMaxHalfbandCoefficients; ++i) x1[i] = y1[i] = 0.0;
    }
};

// One 2x stage: paths A and B upsample, C and D (the same coefficients) downsample.
struct HalfbandStage {
    AllpassPath a, b, c, d;
    double held = 0.0;
};

// Cascade of up to three 2x stages (slot 0 next to the base rate). Up- and downsampling
// have their own paths and states, so one object carries a channel there and back.
class HalfbandOversampler {
public:
    static constexpr int kMaxFactor = 8;
    static constexpr int kSlotCounts[3] = {10, 4, 3};

    // Transition bandwidth of slot i: 0.25 − 0.4535 / 2^(i+1).
    static double SlotTransition(int slot) noexcept;

    // Stages in use: 3 for factor ≥ 8, 2 for ≥ 4, 1 for ≥ 2, else 0. Designs all three
    // slots and clears every state.
    void Design(int factor) noexcept;
    int StageCount() const noexcept { return stages_; }
    int Factor() const noexcept { return 1 << stages_; }

    // count base-rate samples in, count·Factor() out (in and out must not overlap). Both
    // directions run a stage's two paths side by side in vector lanes where the processor
    // has AVX2/FMA; the *Portable forms are the fallback.
    void Upsample(const double* in, int count, double* out) noexcept;
    // count·Factor() samples in, count out; in is used as scratch.
    void Downsample(double* in, int count, double* out) noexcept;
    void UpsamplePortable(const double* in, int count, double* out) noexcept;
    // Two oversamplers of the same design, each with its own input and output, at once
    // (the same as one call on each).
    static void UpsamplePair(HalfbandOversampler& left, HalfbandOversampler& right, const double* inL,
                             const double* inR, int count, double* outL, double* outR) noexcept;
    static void DownsamplePair(HalfbandOversampler& left, HalfbandOversampler& right, double* inL, double* inR,
                               int count, double* outL, double* outR) noexcept;
    void DownsamplePortable(double* in, int count, double* out) noexcept;

    // Single-sample forms of the same filters.
    void UpsampleOne(double x, double* out) noexcept { Upsample(&x, 1, out); }
    double DownsampleOne(double* in) noexcept {
        double y = 0.0;
        Downsample(in, 1, &y);
        return y;
    }

    void ClearState() noexcept;
    // True when every filter state is 0: where silence leaves it, and keeps it.
    bool IsAtRest() const noexcept;

    // Path coefficients of a slot, for inspection.
    const AllpassPath& PathA(int slot) const noexcept { return stage_[slot].a; }
    const AllpassPath& PathB(int slot) const noexcept { return stage_[slot].b; }

private:
    using Stage = HalfbandStage;
    Stage stage_[3];
    int stages_ = 0;
};

// ---- level handling ----------------------------------------------------------------------

// 0.25 · 10^(−L/20) with L limited to [−30, −6] dBFS (not finite: −18): a signal at the
// nominal level reaches the clipping stages at about 0.25.
double NominalLevelGain(double levelDbfs) noexcept;

// Final soft limit: above 0.92 in magnitude a tanh knee that never passes 1.0.
inline float DriveSoftLimit(double y) noexcept {
    float v = static_cast<float>(y);
    const float a = std::fabs(v);
    if (a > 0.92f) {
        const float limited = std::min(0.92f + 0.07999998f * std::tanh((a - 0.92f) * 12.500003f), 1.0f);
        v = std::copysign(limited, v);
    }
    return v;
}

} // namespace tonewell::drive
