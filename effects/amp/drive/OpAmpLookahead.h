#pragma once

// The op-amp gain stage over blocks. Sample by sample the stage is one long chain (its
// output feeds its branch filters, the feedback low-pass and the rail correction of the
// next sample), but while its output stays on one side of both rails, or beyond one rail,
// the stage is linear in its state and input. Four samples then come from matrices: each
// output and the state after the four as weighted sums of the state before them, the four
// inputs and a constant. The chain becomes one short step per four samples.
//
// A group of four is taken from the matrices of the rail region the previous output sat
// in, and kept only if every one of its four outputs stays in that region, as the serial
// stage decides it; otherwise (an output crosses a rail) the group runs sample by sample.
// Either way the result is the serial stage's within rounding. The matrices are built
// from the coefficients once a pedal's voicing has settled (while a control glides the
// pedal runs the serial stage); the kernels never allocate. The groups run in vector
// lanes (AVX2/FMA); the portable form is the serial stage, which the vector lanes pay for.

#include "effects/amp/drive/DriveBlocks.h"

namespace tonewell::drive {

// Share of the straight segment from the previous value to the new one that lies beyond
// a rail, from the amounts by which each end is beyond it.
__attribute__((always_inline)) inline double ShareBeyond(double previousAmount, double newAmount) noexcept {
    if ((previousAmount > 0.0 && newAmount >= 0.0) || (previousAmount == 0.0 && newAmount > 0.0)) return 1.0;
    if (previousAmount <= 0.0 && newAmount <= 0.0) return 0.0;
    if (previousAmount > 0.0 && newAmount < 0.0) return previousAmount / (previousAmount - newAmount);
    return newAmount / (newAmount - previousAmount); // previous < 0 < new
}

// The op-amp stage's state in locals, with the per-block values hoisted; Step is
// OpAmpGainStage::Process's arithmetic in the same order (the rail targets multiply by
// 1/g0 instead of dividing). The rail correction's target is only worked out while the
// output is beyond a rail: otherwise it is 0 and nothing waits for it.
struct OpAmpRun {
    // Copies of every coefficient: the loop's stores to its block (doubles) could otherwise
    // alias the coefficient block and force a reload of each on every sample.
    bool branch1, branch2, direct, band, rails;
    double g1, k1, g2, k2, gf, gg, gc;
    double w1, w2, b, rf, hi, lo, g0, ig0;

    explicit OpAmpRun(const OpAmpCoefficients& k) noexcept
        : branch1(k.k1 != 0.0), branch2(k.k2 != 0.0), direct(k.directPath), band(k.bandwidth), rails(k.rails),
          g1(k.g1), k1(k.k1), g2(k.g2), k2(k.k2), gf(k.gf), gg(k.gg), gc(k.gc), w1(k.k1 * (1.0 - k.g1)),
          w2(k.k2 * (1.0 - k.g2)), b(0.0), rf(1.0 - k.gf), hi(k.rail.positive), lo(k.rail.negative), g0(0.0),
          ig0(0.0) {
        if (branch1) b += w1;
        if (branch2) b += w2;
        g0 = b * k.gf + (k.directPath ? 1.0 : 0.0);
        ig0 = g0 > 1e-9 ? 1.0 / g0 : 0.0; // the rail targets multiply: a division sat in the chain
    }

    struct State {
        double s1, s2, sf, sw, correction, previous;
    };

    __attribute__((always_inline)) inline double Step(State& t, double x) const noexcept {
        double cc = 0.0;
        if (branch1) cc += w1 * t.s1;
        if (branch2) cc += w2 * t.s2;
        double u = gf * (b * x - cc) + rf * t.sf;
        if (direct) u += x;
        if (band) {
            const double d = u - t.sw;
            const double v = t.sw + gg * d;
            t.sw += 2.0 * gg * d;
            u = v;
        }
        if (rails) {
            const double above = ShareBeyond(t.previous - hi, u - hi);
            const double below = ShareBeyond(-lo - t.previous, -lo - u);
            t.previous = u;
            if (g0 > 1e-9) {
                double target = 0.0;
                if (above != 0.0 || below != 0.0) {
                    const double xHi = (hi + gf * cc - rf * t.sf) * ig0;
                    const double xLo = (-lo + gf * cc - rf * t.sf) * ig0;
                    target = above * (xHi - x) + below * (xLo - x);
                }
                const double d = target - t.correction;
                x = x + t.correction + gc * d;
                t.correction += 2.0 * gc * d;
            }
        }
        double h = 0.0;
        if (branch1) {
            const double d = x - t.s1;
            const double v = t.s1 + g1 * d;
            t.s1 += 2.0 * g1 * d;
            h += k1 * (x - v);
        }
        if (branch2) {
            const double d = x - t.s2;
            const double v = t.s2 + g2 * d;
            t.s2 += 2.0 * g2 * d;
            h += k2 * (x - v);
        }
        t.sf += 2.0 * gf * (h - t.sf);
        return u;
    }
};

inline OpAmpRun::State LoadOpAmp(const OpAmpGainStage& s) noexcept {
    return {s.s1, s.s2, s.sf, s.sw, s.correction, s.previousOutput};
}

inline void StoreOpAmp(const OpAmpRun::State& t, OpAmpGainStage& s) noexcept {
    s.s1 = t.s1;
    s.s2 = t.s2;
    s.sf = t.sf;
    s.sw = t.sw;
    s.correction = t.correction;
    s.previousOutput = t.previous;
}

// Where the output sits against the rails for a whole group.
enum class RailRegion : int { Inside = 0, Above = 1, Below = 2 };

struct OpAmpLookahead {
    static constexpr int kGroup = 4;
    static constexpr int kStates = 5;                   // s1, s2, sf, sw, correction
    static constexpr int kTerms = kStates + kGroup + 1; // the states, the four inputs, 1

    struct Region {
        alignas(32) double output[kTerms][kGroup]; // output[j][k]: weight of term j in output k
        alignas(32) double next[kTerms][8];        // next[j][r]: weight of term j in state r after the group
    };

    OpAmpCoefficients coefficients; // what the matrices were built from
    bool railsCorrect = false;      // rails on and a correction to apply: the region matters
    Region region[3];

    // The matrices of every region for c (about 1.5 µs: a pedal builds them once its
    // voicing has settled, and runs the serial stage while a control glides).
    void Build(const OpAmpCoefficients& c) noexcept;
    void Invalidate() noexcept { ready_ = false; }
    bool Ready() const noexcept { return ready_; }

private:
    bool ready_ = false;
};

#if defined(__x86_64__) || defined(__i386__)
void OpAmpLinearBlocksAvx2(const OpAmpLookahead& a, OpAmpGainStage* const* stages, double* const* io, int count,
                           int n) noexcept;
#endif

} // namespace tonewell::drive
