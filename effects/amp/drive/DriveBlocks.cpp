#include "effects/amp/drive/DriveBlocks.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/amp/drive/DriveKernels.h"
#include "platform/CpuFeatures.h"

namespace tonewell::drive {

namespace {
constexpr double kPi = std::numbers::pi;
}

double OnePoleCoefficient(double frequencyHz, double rate) noexcept {
    const double f = std::clamp(frequencyHz, 1.0, 0.45 * rate);
    const double t = std::tan(kPi * f / rate);
    return t / (1.0 + t);
}

namespace {

__attribute__((always_inline)) inline void OnePoleBlocksBody(OnePole* const* states, int count, double g,
                                                             OnePoleOutput output, double* const* io, int n) noexcept {
    const bool high = output == OnePoleOutput::HighPass;
    if (count == 2) {
        double a = states[0]->s, b = states[1]->s;
        double* x = io[0];
        double* y = io[1];
        for (int i = 0; i < n; ++i) {
            const double xa = x[i], xb = y[i];
            const double da = xa - a, db = xb - b;
            const double va = a + g * da, vb = b + g * db;
            a += 2.0 * g * da;
            b += 2.0 * g * db;
            x[i] = high ? xa - va : va;
            y[i] = high ? xb - vb : vb;
        }
        states[0]->s = a;
        states[1]->s = b;
        return;
    }
    for (int ch = 0; ch < count; ++ch) {
        if (high)
            states[ch]->HighPassBlock(g, io[ch], n);
        else
            states[ch]->LowPassBlock(g, io[ch], n);
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) void OnePoleBlocksAvx2(OnePole* const* states, int count, double g,
                                                           OnePoleOutput output, double* const* io, int n) noexcept {
    OnePoleBlocksBody(states, count, g, output, io, n);
}
#endif

} // namespace

void OnePoleBlocks(OnePole* const* states, int count, double g, OnePoleOutput output, double* const* io,
                   int n) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (platform::UseAvx2Fma()) return OnePoleBlocksAvx2(states, count, g, output, io, n);
#endif
    OnePoleBlocksBody(states, count, g, output, io, n);
}

// ---- clippers ----------------------------------------------------------------------------

double ClipCurve(ClipperShape shape, double b, double x) noexcept {
    switch (shape) {
    case ClipperShape::Arctangent: return (2.0 * b / kPi) * std::atan(kPi * x / (2.0 * b));
    case ClipperShape::Algebraic: return x / std::sqrt(1.0 + (x / b) * (x / b));
    case ClipperShape::Hard: return std::min(x, b);
    }
    return x;
}

double ClipAntiderivative(ClipperShape shape, double b, double x) noexcept {
    switch (shape) {
    case ClipperShape::Arctangent: {
        const double u = kPi * x / (2.0 * b);
        return (2.0 * b / kPi) * (x * std::atan(u) - (b / kPi) * std::log1p(u * u));
    }
    case ClipperShape::Algebraic: {
        const double r = x / b;
        return b * b * (std::sqrt(1.0 + r * r) - 1.0);
    }
    case ClipperShape::Hard: return x <= b ? 0.5 * x * x : b * (x - 0.5 * b);
    }
    return 0.5 * x * x;
}

double ClipRecord(const ClipperRecord& r, double x) noexcept {
    return x >= 0.0 ? ClipCurve(r.positiveShape, r.positive, x) : -ClipCurve(r.negativeShape, r.negative, -x);
}

double ClipRecordAntiderivative(const ClipperRecord& r, double x) noexcept {
    return x >= 0.0 ? ClipAntiderivative(r.positiveShape, r.positive, x)
                    : ClipAntiderivative(r.negativeShape, r.negative, -x);
}

double AdaaClipper::Process(const ClipperRecord& r, double input, double bias) noexcept {
    const double x = input + bias;
    const double fx = ClipRecordAntiderivative(r, x);
    double y;
    if (initialised) {
        const double dx = x - previous;
        y = std::fabs(dx) > 1e-7 ? (fx - previousF) / dx : ClipRecord(r, 0.5 * (x + previous));
    } else {
        y = ClipRecord(r, x);
        initialised = true;
    }
    previous = x;
    previousF = fx;
    if (bias > 0.0) return y - ClipCurve(r.positiveShape, r.positive, bias);
    if (bias < 0.0) return y + ClipCurve(r.negativeShape, r.negative, -bias);
    return y;
}

// ---- op-amp stage ------------------------------------------------------------------------

namespace {

// Share of the straight segment from the previous value to the new one that lies beyond
// a rail, from the amounts by which each end is beyond it.
__attribute__((always_inline)) inline double ShareBeyond(double previousAmount, double newAmount) noexcept {
    if ((previousAmount > 0.0 && newAmount >= 0.0) || (previousAmount == 0.0 && newAmount > 0.0)) return 1.0;
    if (previousAmount <= 0.0 && newAmount <= 0.0) return 0.0;
    if (previousAmount > 0.0 && newAmount < 0.0) return previousAmount / (previousAmount - newAmount);
    return newAmount / (newAmount - previousAmount); // previous < 0 < new
}

} // namespace

double OpAmpGainStage::Process(const OpAmpCoefficients& c, double x) noexcept {
    double b = 0.0, cc = 0.0;
    if (c.k1 != 0.0) {
        b += c.k1 * (1.0 - c.g1);
        cc += c.k1 * (1.0 - c.g1) * s1;
    }
    if (c.k2 != 0.0) {
        b += c.k2 * (1.0 - c.g2);
        cc += c.k2 * (1.0 - c.g2) * s2;
    }
    double u = c.gf * (b * x - cc) + (1.0 - c.gf) * sf;
    if (c.directPath) u += x;
    if (c.bandwidth) {
        const double d = u - sw;
        const double v = sw + c.gg * d;
        sw += 2.0 * c.gg * d;
        u = v;
    }
    if (c.rails) {
        const double hi = c.rail.positive, lo = c.rail.negative;
        const double above = ShareBeyond(previousOutput - hi, u - hi);
        const double below = ShareBeyond(-lo - previousOutput, -lo - u);
        previousOutput = u;
        const double g0 = b * c.gf + (c.directPath ? 1.0 : 0.0);
        if (g0 > 1e-9) {
            const double xHi = (hi + c.gf * cc - (1.0 - c.gf) * sf) / g0;
            const double xLo = (-lo + c.gf * cc - (1.0 - c.gf) * sf) / g0;
            const double target = above * (xHi - x) + below * (xLo - x);
            const double d = target - correction;
            x = x + correction + c.gc * d;
            correction += 2.0 * c.gc * d;
        }
    }
    double h = 0.0;
    if (c.k1 != 0.0) {
        const double d = x - s1;
        const double v = s1 + c.g1 * d;
        s1 += 2.0 * c.g1 * d;
        h += c.k1 * (x - v);
    }
    if (c.k2 != 0.0) {
        const double d = x - s2;
        const double v = s2 + c.g2 * d;
        s2 += 2.0 * c.g2 * d;
        h += c.k2 * (x - v);
    }
    sf += 2.0 * c.gf * (h - sf);
    return c.rails ? railClipper.Process(c.rail, u, 0.0) : u;
}

namespace {

// The op-amp stage's state in locals, with the per-block values hoisted; Step is
// Process's arithmetic in the same order (the rail targets multiply by 1/g0 instead of
// dividing). The rail correction's target is only worked out
// while the output is beyond a rail: otherwise it is 0 and nothing waits for it.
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

OpAmpRun::State LoadOpAmp(const OpAmpGainStage& s) noexcept {
    return {s.s1, s.s2, s.sf, s.sw, s.correction, s.previousOutput};
}

void StoreOpAmp(const OpAmpRun::State& t, OpAmpGainStage& s) noexcept {
    s.s1 = t.s1;
    s.s2 = t.s2;
    s.sf = t.sf;
    s.sw = t.sw;
    s.correction = t.correction;
    s.previousOutput = t.previous;
}

} // namespace

void OpAmpGainStage::ProcessBlock(const OpAmpCoefficients& c, double* io, int n) noexcept {
    OpAmpGainStage* stages[1] = {this};
    double* blocks[1] = {io};
    ProcessBlocks(c, stages, blocks, 1, n);
}

void OpAmpGainStage::ProcessBlocks(const OpAmpCoefficients& c, OpAmpGainStage* const* stages, double* const* io,
                                   int count, int n) noexcept {
    LinearBlocks(c, stages, io, count, n);
    if (c.rails)
        for (int ch = 0; ch < count; ++ch) ClipBlock(c.rail, stages[ch]->railClipper, io[ch], n, 1.0, 0.0);
}

namespace {

__attribute__((always_inline)) inline void LinearBlocksBody(const OpAmpCoefficients& c, OpAmpGainStage* const* stages,
                                                            double* const* io, int count, int n) noexcept {
    const OpAmpRun run(c);
    if (count == 2) {
        // Two channels in one loop: the stage is one long chain per sample, and two
        // independent chains keep the processor busy.
        OpAmpRun::State a = LoadOpAmp(*stages[0]), b = LoadOpAmp(*stages[1]);
        double* x = io[0];
        double* y = io[1];
        for (int i = 0; i < n; ++i) {
            x[i] = run.Step(a, x[i]);
            y[i] = run.Step(b, y[i]);
        }
        StoreOpAmp(a, *stages[0]);
        StoreOpAmp(b, *stages[1]);
    } else {
        for (int ch = 0; ch < count; ++ch) {
            OpAmpRun::State a = LoadOpAmp(*stages[ch]);
            double* x = io[ch];
            for (int i = 0; i < n; ++i) x[i] = run.Step(a, x[i]);
            StoreOpAmp(a, *stages[ch]);
        }
    }
}

void LinearBlocksPortable(const OpAmpCoefficients& c, OpAmpGainStage* const* stages, double* const* io, int count,
                          int n) noexcept {
    LinearBlocksBody(c, stages, io, count, n);
}

#if defined(__x86_64__) || defined(__i386__)
// The same chain with fused multiply-adds: shorter, within rounding of the portable one.
__attribute__((target("avx2,fma"))) void LinearBlocksAvx2(const OpAmpCoefficients& c, OpAmpGainStage* const* stages,
                                                          double* const* io, int count, int n) noexcept {
    LinearBlocksBody(c, stages, io, count, n);
}
#endif

} // namespace

void OpAmpGainStage::LinearBlocks(const OpAmpCoefficients& c, OpAmpGainStage* const* stages, double* const* io,
                                  int count, int n) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (platform::UseAvx2Fma()) return LinearBlocksAvx2(c, stages, io, count, n);
#endif
    LinearBlocksPortable(c, stages, io, count, n);
}

// ---- halfband ----------------------------------------------------------------------------

int DesignHalfbandCoefficients(int count, double transition, double* out) noexcept {
    const int n = std::clamp(count, 1, kMaxHalfbandCoefficients);
    const double t = std::clamp(transition, 0.0001, 0.4999);
    const double tk = std::tan(kPi / 4.0 - t * kPi / 2.0);
    const double k = tk * tk;
    const double kk = std::pow(1.0 - k * k, 0.25);
    const double e = 0.5 * (1.0 - kk) / (1.0 + kk);
    const double e4 = e * e * e * e;
    const double q = e * (1.0 + e4 * (2.0 + e4 * (15.0 + 150.0 * e4)));
    const int order = 2 * n + 1;
    const double q4 = std::pow(q, 0.25);
    for (int i = 0; i < n; ++i) {
        const double c = i + 1.0;
        double num = 0.0;
        for (int m = 0; m < 64; ++m) {
            const double term = std::pow(q, m * (m + 1.0)) * std::sin((2.0 * m + 1.0) * c * kPi / order);
            if (std::fabs(term) < 1e-100) break;
            num += (m % 2 == 0) ? term : -term;
        }
        num *= q4;
        double den = 0.5;
        for (int r = 1; r <= 64; ++r) {
            const double term = std::pow(q, static_cast<double>(r) * r) * std::cos(2.0 * r * c * kPi / order);
            if (std::fabs(term) < 1e-100) break;
            den += (r % 2 == 0) ? term : -term;
        }
        const double w = num / den;
        const double w2 = w * w;
        const double x = std::sqrt((1.0 - w2 * k) * (1.0 - w2 / k)) / (1.0 + w2);
        out[i] = (1.0 - x) / (1.0 + x);
    }
    return n;
}

double HalfbandOversampler::SlotTransition(int slot) noexcept {
    return 0.25 - 0.4535 / static_cast<double>(2 << slot);
}

void HalfbandOversampler::Design(int factor) noexcept {
    stages_ = factor >= 8 ? 3 : factor >= 4 ? 2 : factor >= 2 ? 1 : 0;
    for (int slot = 0; slot < 3; ++slot) {
        double coefficients[kMaxHalfbandCoefficients] = {};
        const int n = DesignHalfbandCoefficients(kSlotCounts[slot], SlotTransition(slot), coefficients);
        Stage& s = stage_[slot];
        s.a = s.b = AllpassPath{};
        for (int j = 0; j < n; ++j) {
            AllpassPath& p = (j % 2 == 0) ? s.a : s.b;
            p.a[p.sections++] = coefficients[j];
        }
        s.c = s.a;
        s.d = s.b;
        s.held = 0.0;
    }
    ClearState();
}

void HalfbandOversampler::Upsample(const double* in, int count, double* out) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (stages_ > 0 && platform::UseAvx2Fma()) {
        HalfbandUpsampleAvx2(stage_, stages_, in, count, out);
        return;
    }
#endif
    UpsamplePortable(in, count, out);
}

void HalfbandOversampler::Downsample(double* in, int count, double* out) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (stages_ > 0 && platform::UseAvx2Fma()) {
        HalfbandDownsampleAvx2(stage_, stages_, in, count, out);
        return;
    }
#endif
    DownsamplePortable(in, count, out);
}

void HalfbandOversampler::UpsamplePair(HalfbandOversampler& left, HalfbandOversampler& right, const double* inL,
                                       const double* inR, int count, double* outL, double* outR) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (left.stages_ > 0 && left.stages_ == right.stages_ && platform::UseAvx2Fma()) {
        HalfbandUpsamplePairAvx2(left.stage_, right.stage_, left.stages_, inL, inR, count, outL, outR);
        return;
    }
#endif
    left.Upsample(inL, count, outL);
    right.Upsample(inR, count, outR);
}

void HalfbandOversampler::DownsamplePair(HalfbandOversampler& left, HalfbandOversampler& right, double* inL,
                                         double* inR, int count, double* outL, double* outR) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (left.stages_ > 0 && left.stages_ == right.stages_ && platform::UseAvx2Fma()) {
        HalfbandDownsamplePairAvx2(left.stage_, right.stage_, left.stages_, inL, inR, count, outL, outR);
        return;
    }
#endif
    left.Downsample(inL, count, outL);
    right.Downsample(inR, count, outR);
}

void HalfbandOversampler::UpsamplePortable(const double* in, int count, double* out) noexcept {
    const int factor = 1 << stages_;
    for (int n = 0; n < count; ++n) {
        double ping[kMaxFactor];
        double pong[kMaxFactor];
        double* cur = ping;
        double* next = pong;
        cur[0] = in[n];
        int length = 1;
        for (int s = 0; s < stages_; ++s) {
            Stage& st = stage_[s];
            for (int j = 0; j < length; ++j) {
                const double v = cur[j];
                next[2 * j] = st.a.Process(v);
                next[2 * j + 1] = st.b.Process(v);
            }
            length *= 2;
            std::swap(cur, next);
        }
        for (int j = 0; j < factor; ++j) out[n * factor + j] = cur[j];
    }
}

void HalfbandOversampler::DownsamplePortable(double* in, int count, double* out) noexcept {
    const int factor = 1 << stages_;
    for (int n = 0; n < count; ++n) {
        double* block = in + n * factor;
        int length = factor;
        for (int s = stages_ - 1; s >= 0; --s) {
            Stage& st = stage_[s];
            for (int j = 0; j < length / 2; ++j) {
                const double r = st.c.Process(block[2 * j]);
                const double result = (r + st.held) * 0.5;
                st.held = st.d.Process(block[2 * j + 1]);
                block[j] = result;
            }
            length /= 2;
        }
        out[n] = block[0];
    }
}

bool HalfbandOversampler::IsAtRest() const noexcept {
    for (int slot = 0; slot < stages_; ++slot) {
        const Stage& s = stage_[slot];
        if (s.held != 0.0) return false;
        for (const AllpassPath* p : {&s.a, &s.b, &s.c, &s.d})
            for (int i = 0; i < p->sections; ++i)
                if (p->x1[i] != 0.0 || p->y1[i] != 0.0) return false;
    }
    return true;
}

void HalfbandOversampler::ClearState() noexcept {
    for (Stage& s : stage_) {
        s.a.Clear();
        s.b.Clear();
        s.c.Clear();
        s.d.Clear();
        s.held = 0.0;
    }
}

// ---- level -------------------------------------------------------------------------------

double NominalLevelGain(double levelDbfs) noexcept {
    double l = std::isfinite(levelDbfs) ? levelDbfs : -18.0;
    l = std::clamp(l, -30.0, -6.0);
    return 0.25 * std::pow(10.0, -l / 20.0);
}

float DriveSoftLimit(double y) noexcept {
    float v = static_cast<float>(y);
    const float a = std::fabs(v);
    if (a > 0.92f) {
        const float limited = std::min(0.92f + 0.07999998f * std::tanh((a - 0.92f) * 12.500003f), 1.0f);
        v = std::copysign(limited, v);
    }
    return v;
}

} // namespace tonewell::drive
