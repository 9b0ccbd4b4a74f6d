#include "effects/amp/drive/OpAmpLookahead.h"

#include "effects/amp/drive/DriveKernels.h"
#include "platform/CpuFeatures.h"

namespace tonewell::drive {

namespace {

constexpr int kTerms = OpAmpLookahead::kTerms;
constexpr int kConstant = kTerms - 1;

// A weighted sum of the group's terms (the states before it, its inputs, 1), changed in
// place.
struct Linear {
    double w[kTerms] = {};

    static Linear Term(int j) noexcept {
        Linear l;
        l.w[j] = 1.0;
        return l;
    }
    // this += k·a
    void Add(double k, const Linear& a) noexcept {
        for (int j = 0; j < kTerms; ++j) w[j] += k * a.w[j];
    }
    void Scale(double k) noexcept {
        for (double& v : w) v *= k;
    }
};

// a + k·(b − a), the one-pole's step from a towards b.
Linear Towards(const Linear& a, double k, const Linear& b) noexcept {
    Linear r;
    for (int j = 0; j < kTerms; ++j) r.w[j] = a.w[j] + k * (b.w[j] - a.w[j]);
    return r;
}

// OpAmpRun::Step on linear forms with the rail shares of one region (beyond at most one
// rail): the same arithmetic up to its order, so the matrices give what the serial stage
// gives within rounding. s: s1, s2, sf, sw, correction; x is the sample's input.
Linear StepLinear(const OpAmpRun& r, Linear* s, Linear x, bool above, bool below) noexcept {
    Linear cc;
    if (r.branch1) cc.Add(r.w1, s[0]);
    if (r.branch2) cc.Add(r.w2, s[1]);
    Linear u;
    u.Add(r.gf * r.b, x);
    u.Add(-r.gf, cc);
    u.Add(r.rf, s[2]);
    if (r.direct) u.Add(1.0, x);
    if (r.band) {
        const Linear v = Towards(s[3], r.gg, u);
        s[3] = Towards(s[3], 2.0 * r.gg, u);
        u = v;
    }
    if (r.rails && r.g0 > 1e-9) {
        // The target, (rail + gf·cc − rf·sf)/g0 − x beyond a rail, else 0; the input moves by
        // the correction's step towards it, the correction by twice that.
        Linear target;
        if (above || below) {
            target.Add(r.gf, cc);
            target.Add(-r.rf, s[2]);
            target.w[kConstant] += above ? r.hi : -r.lo;
            target.Scale(r.ig0);
            target.Add(-1.0, x);
        }
        x.Add(1.0, Towards(s[4], r.gc, target));
        s[4] = Towards(s[4], 2.0 * r.gc, target);
    }
    Linear h;
    if (r.branch1) {
        const Linear v = Towards(s[0], r.g1, x);
        s[0] = Towards(s[0], 2.0 * r.g1, x);
        h.Add(r.k1, x);
        h.Add(-r.k1, v);
    }
    if (r.branch2) {
        const Linear v = Towards(s[1], r.g2, x);
        s[1] = Towards(s[1], 2.0 * r.g2, x);
        h.Add(r.k2, x);
        h.Add(-r.k2, v);
    }
    s[2] = Towards(s[2], 2.0 * r.gf, h);
    return u;
}

// Both channels' serial stages in one loop: two independent chains for the processor.
__attribute__((always_inline)) inline void SerialBody(const OpAmpCoefficients& c, OpAmpGainStage* const* stages,
                                                      double* const* io, int count, int n) noexcept {
    const OpAmpRun run(c);
    if (count == 2) {
        OpAmpRun::State a = LoadOpAmp(*stages[0]), b = LoadOpAmp(*stages[1]);
        double* x = io[0];
        double* y = io[1];
        for (int i = 0; i < n; ++i) {
            x[i] = run.Step(a, x[i]);
            y[i] = run.Step(b, y[i]);
        }
        StoreOpAmp(a, *stages[0]);
        StoreOpAmp(b, *stages[1]);
        return;
    }
    for (int ch = 0; ch < count; ++ch) {
        OpAmpRun::State a = LoadOpAmp(*stages[ch]);
        double* x = io[ch];
        for (int i = 0; i < n; ++i) x[i] = run.Step(a, x[i]);
        StoreOpAmp(a, *stages[ch]);
    }
}

void SerialPortable(const OpAmpCoefficients& c, OpAmpGainStage* const* stages, double* const* io, int count,
                    int n) noexcept {
    SerialBody(c, stages, io, count, n);
}

#if defined(__x86_64__) || defined(__i386__)
// The same chain with fused multiply-adds: shorter, within rounding of the portable one.
__attribute__((target("avx2,fma"))) void SerialAvx2(const OpAmpCoefficients& c, OpAmpGainStage* const* stages,
                                                    double* const* io, int count, int n) noexcept {
    SerialBody(c, stages, io, count, n);
}
#endif

} // namespace

void OpAmpLookahead::Build(const OpAmpCoefficients& c) noexcept {
    coefficients = c;
    const OpAmpRun run(c);
    railsCorrect = run.rails && run.g0 > 1e-9;
    for (int r = 0; r < 3; ++r) {
        const bool above = r == static_cast<int>(RailRegion::Above);
        const bool below = r == static_cast<int>(RailRegion::Below);
        Linear s[kStates];
        for (int j = 0; j < kStates; ++j) s[j] = Linear::Term(j);
        Region& g = region[r];
        for (int k = 0; k < kGroup; ++k) {
            const Linear u = StepLinear(run, s, Linear::Term(kStates + k), above, below);
            for (int j = 0; j < kTerms; ++j) g.output[j][k] = u.w[j];
        }
        for (int j = 0; j < kTerms; ++j)
            for (int q = 0; q < 8; ++q) g.next[j][q] = q < kStates ? s[q].w[j] : 0.0;
    }
    ready_ = true;
}

void OpAmpGainStage::LinearBlocks(const OpAmpCoefficients& c, OpAmpGainStage* const* stages, double* const* io,
                                  int count, int n) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (platform::UseAvx2Fma()) return SerialAvx2(c, stages, io, count, n);
#endif
    SerialPortable(c, stages, io, count, n);
}

void OpAmpGainStage::LinearBlocks(const OpAmpLookahead& a, OpAmpGainStage* const* stages, double* const* io,
                                  int count, int n) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (platform::UseAvx2Fma()) return OpAmpLinearBlocksAvx2(a, stages, io, count, n);
#endif
    SerialPortable(a.coefficients, stages, io, count, n);
}

void OpAmpGainStage::ProcessBlocks(const OpAmpLookahead& a, OpAmpGainStage* const* stages, double* const* io,
                                   int count, int n) noexcept {
    LinearBlocks(a, stages, io, count, n);
    if (a.coefficients.rails)
        for (int ch = 0; ch < count; ++ch)
            ClipBlock(a.coefficients.rail, stages[ch]->railClipper, io[ch], n, 1.0, 0.0);
}

void OpAmpGainStage::ProcessBlocks(const OpAmpCoefficients& c, OpAmpGainStage* const* stages, double* const* io,
                                   int count, int n) noexcept {
    LinearBlocks(c, stages, io, count, n);
    if (c.rails)
        for (int ch = 0; ch < count; ++ch) ClipBlock(c.rail, stages[ch]->railClipper, io[ch], n, 1.0, 0.0);
}

void OpAmpGainStage::ProcessBlock(const OpAmpCoefficients& c, double* io, int n) noexcept {
    OpAmpGainStage* stages[1] = {this};
    double* blocks[1] = {io};
    ProcessBlocks(c, stages, blocks, 1, n);
}

} // namespace tonewell::drive
