#include "effects/amp/drive/OpAmpLookahead.h"

#include "effects/amp/drive/DriveKernels.h"
#include "platform/CpuFeatures.h"

namespace tonewell::drive {

namespace {

constexpr int kTerms = OpAmpLookahead::kTerms;
constexpr int kConstant = kTerms - 1;

// A weighted sum of the group's terms (the states before it, its inputs, 1).
struct Linear {
    double w[kTerms] = {};

    static Linear Term(int j) noexcept {
        Linear l;
        l.w[j] = 1.0;
        return l;
    }
    static Linear Constant(double c) noexcept {
        Linear l;
        l.w[kConstant] = c;
        return l;
    }
    friend Linear operator+(Linear a, const Linear& b) noexcept {
        for (int j = 0; j < kTerms; ++j) a.w[j] += b.w[j];
        return a;
    }
    friend Linear operator-(Linear a, const Linear& b) noexcept {
        for (int j = 0; j < kTerms; ++j) a.w[j] -= b.w[j];
        return a;
    }
    friend Linear operator*(double k, Linear a) noexcept {
        for (double& v : a.w) v *= k;
        return a;
    }
    friend Linear operator*(Linear a, double k) noexcept { return k * a; }
};

// OpAmpRun::Step on linear forms with the rail shares of one region: the same arithmetic,
// so the matrices give what the serial stage gives within rounding. s: s1, s2, sf, sw,
// correction.
Linear StepLinear(const OpAmpRun& r, Linear* s, Linear x, double above, double below) noexcept {
    Linear cc;
    if (r.branch1) cc = cc + r.w1 * s[0];
    if (r.branch2) cc = cc + r.w2 * s[1];
    Linear u = r.gf * (r.b * x - cc) + r.rf * s[2];
    if (r.direct) u = u + x;
    if (r.band) {
        const Linear d = u - s[3];
        const Linear v = s[3] + r.gg * d;
        s[3] = s[3] + 2.0 * r.gg * d;
        u = v;
    }
    if (r.rails && r.g0 > 1e-9) {
        Linear target;
        if (above != 0.0 || below != 0.0) {
            const Linear xHi = (Linear::Constant(r.hi) + r.gf * cc - r.rf * s[2]) * r.ig0;
            const Linear xLo = (Linear::Constant(-r.lo) + r.gf * cc - r.rf * s[2]) * r.ig0;
            target = above * (xHi - x) + below * (xLo - x);
        }
        const Linear d = target - s[4];
        x = x + s[4] + r.gc * d;
        s[4] = s[4] + 2.0 * r.gc * d;
    }
    Linear h;
    if (r.branch1) {
        const Linear d = x - s[0];
        const Linear v = s[0] + r.g1 * d;
        s[0] = s[0] + 2.0 * r.g1 * d;
        h = h + r.k1 * (x - v);
    }
    if (r.branch2) {
        const Linear d = x - s[1];
        const Linear v = s[1] + r.g2 * d;
        s[1] = s[1] + 2.0 * r.g2 * d;
        h = h + r.k2 * (x - v);
    }
    s[2] = s[2] + 2.0 * r.gf * (h - s[2]);
    return u;
}

// Both channels' serial stages in one loop: two independent chains for the processor.
void SerialBlocks(const OpAmpRun& run, OpAmpGainStage* const* stages, double* const* io, int count, int n) noexcept {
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

} // namespace

void OpAmpLookahead::Build(const OpAmpCoefficients& c) noexcept {
    coefficients = c;
    const OpAmpRun run(c);
    railsCorrect = run.rails && run.g0 > 1e-9;
    for (int r = 0; r < 3; ++r) {
        const double above = r == static_cast<int>(RailRegion::Above) ? 1.0 : 0.0;
        const double below = r == static_cast<int>(RailRegion::Below) ? 1.0 : 0.0;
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
}

void OpAmpGainStage::LinearBlocksPortable(const OpAmpLookahead& a, OpAmpGainStage* const* stages, double* const* io,
                                          int count, int n) noexcept {
    SerialBlocks(OpAmpRun(a.coefficients), stages, io, count, n);
}

void OpAmpGainStage::LinearBlocks(const OpAmpLookahead& a, OpAmpGainStage* const* stages, double* const* io,
                                  int count, int n) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (platform::UseAvx2Fma()) return OpAmpLinearBlocksAvx2(a, stages, io, count, n);
#endif
    LinearBlocksPortable(a, stages, io, count, n);
}

void OpAmpGainStage::LinearBlocks(const OpAmpCoefficients& c, OpAmpGainStage* const* stages, double* const* io,
                                  int count, int n) noexcept {
    OpAmpLookahead a;
    a.Build(c);
    LinearBlocks(a, stages, io, count, n);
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
    OpAmpLookahead a;
    a.Build(c);
    ProcessBlocks(a, stages, io, count, n);
}

void OpAmpGainStage::ProcessBlock(const OpAmpCoefficients& c, double* io, int n) noexcept {
    OpAmpGainStage* stages[1] = {this};
    double* blocks[1] = {io};
    ProcessBlocks(c, stages, blocks, 1, n);
}

} // namespace tonewell::drive
