/*
 * Provides the signal blocks the drive pedals are built from: one-pole filters, clippers with
 * reduced aliasing, an op-amp gain stage and a halfband oversampler. Coefficients come from design
 * functions and stay fixed during a run, while the state lives in objects the caller owns and
 * carries from block to block. A one-pole coefficient holds only for the rate it was designed at.
 * The block filter and the oversampler pick an AVX2 path at run time and otherwise fall back to
 * portable code.
 */
#include "effects/amp/drive/DriveBlocks.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/amp/drive/DriveKernels.h"
#include "effects/amp/drive/OpAmpLookahead.h"
#include "platform/CpuFeatures.h"

namespace tonewell::drive {

namespace {
constexpr double kPi = std::numbers::pi;
}

double OnePoleCoefficient(double frequencyHz, double rate) noexcept {
    // The limits keep the result between 0 and about 0.86, so the state factor 1 - 2g used by the
    // filters stays inside ±1 and they remain stable. At a quarter of the rate the tangent is 1
    // and g is 0.5. The rate must be at least 2.3 Hz or so, or the clamp bounds cross.
    const double f = std::clamp(frequencyHz, 1.0, 0.45 * rate);
    const double t = std::tan(kPi * f / rate);
    return t / (1.0 + t);
}

namespace {

// The trapezoidal one-pole as output keep·s + g·x and state keep2·s + g2·x (the same
// values as OnePole's within rounding). Four samples at a time the state jumps by one
// step, s4 = keep2⁴·s + (the inputs' part), and the states between come off that chain,
// so the recurrence costs one multiply-add per four samples.
struct OnePoleRun {
    // The declaration order matters: members are initialised in this order, and k2, k3 and k4 are
    // built from keep2 and from each other.
    double g, keep, g2, keep2, k2, k3, k4;
    explicit OnePoleRun(double coefficient) noexcept
        : g(coefficient), keep(1.0 - coefficient), g2(2.0 * coefficient), keep2(1.0 - 2.0 * coefficient),
          k2(keep2 * keep2), k3(k2 * keep2), k4(k2 * k2) {}

    __attribute__((always_inline)) inline void Run(double& state, const double* x, double* out, int n,
                                                   bool high) const noexcept {
        double s = state;
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            // All four inputs are loaded before the first output is written, because callers pass
            // the same buffer as x and out.
            const double x0 = x[i], x1 = x[i + 1], x2 = x[i + 2], x3 = x[i + 3];
            const double b0 = g2 * x0, b1 = g2 * x1, b2 = g2 * x2, b3 = g2 * x3;
            const double s1 = keep2 * s + b0;
            const double s2 = k2 * s + (keep2 * b0 + b1);
            const double s3 = k3 * s + (k2 * b0 + (keep2 * b1 + b2));
            const double v0 = keep * s + g * x0, v1 = keep * s1 + g * x1;
            const double v2 = keep * s2 + g * x2, v3 = keep * s3 + g * x3;
            // The state moves last, since the lines above need its old value. With g = 0.25, s = 0
            // and four inputs of 1, the states run 0.5, 0.75, 0.875 and end here at 0.9375, as
            // four single steps would.
            s = k4 * s + ((k3 * b0 + k2 * b1) + (keep2 * b2 + b3));
            out[i] = high ? x0 - v0 : v0;
            out[i + 1] = high ? x1 - v1 : v1;
            out[i + 2] = high ? x2 - v2 : v2;
            out[i + 3] = high ? x3 - v3 : v3;
        }
        for (; i < n; ++i) {
            const double xi = x[i];
            const double v = keep * s + g * xi;
            s = keep2 * s + g2 * xi;
            out[i] = high ? xi - v : v;
        }
        state = s;
    }
};

// Forced inline so that the body is compiled again inside OnePoleBlocksAvx2 with that function's
// instruction set. Input and output share the io buffers.
__attribute__((always_inline)) inline void OnePoleBlocksBody(OnePole* const* states, int count, double g,
                                                             OnePoleOutput output, double* const* io, int n) noexcept {
    const bool high = output == OnePoleOutput::HighPass;
    const OnePoleRun run(g);
    if (count == 2) {
        // Both channels in one loop: two independent chains.
        double a = states[0]->s, b = states[1]->s;
        for (int at = 0; at < n; at += 32) {
            // The size 32 is a multiple of Run's four-sample step, so only the last piece can
            // reach the single-sample loop: n = 70 gives 32, 32 and 6.
            const int m = n - at < 32 ? n - at : 32;
            run.Run(a, io[0] + at, io[0] + at, m, high);
            run.Run(b, io[1] + at, io[1] + at, m, high);
        }
        states[0]->s = a;
        states[1]->s = b;
        return;
    }
    for (int ch = 0; ch < count; ++ch) run.Run(states[ch]->s, io[ch], io[ch], n, high);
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
    // Covers one side only: x must be at least 0 and the limit b above 0. At x = b the arctangent
    // gives about 0.64·b, the algebraic curve 0.71·b and the hard one b.
    switch (shape) {
    case ClipperShape::Arctangent: return (2.0 * b / kPi) * std::atan(kPi * x / (2.0 * b));
    case ClipperShape::Algebraic: return x / std::sqrt(1.0 + (x / b) * (x / b));
    case ClipperShape::Hard: return std::min(x, b);
    }
    return x;
}

double ClipAntiderivative(ClipperShape shape, double b, double x) noexcept {
    // Each integral is 0 at x = 0, so the two sides of a record join there without a step. The two
    // hard branches also meet, at 0.5·b² for x = b.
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
    // No sign flip here, unlike in ClipRecord: integrating a negative curve from 0 down to a
    // negative x gives a positive area.
    return x >= 0.0 ? ClipAntiderivative(r.positiveShape, r.positive, x)
                    : ClipAntiderivative(r.negativeShape, r.negative, -x);
}

double AdaaClipper::Process(const ClipperRecord& r, double input, double bias) noexcept {
    const double x = input + bias;
    const double fx = ClipRecordAntiderivative(r, x);
    double y;
    if (initialised) {
        const double dx = x - previous;
        // The output is the mean of the curve between the last two inputs, which softens the
        // corners that cause aliasing. For a hard limit of 1, going from 0.5 to 1.5 gives (1.0 -
        // 0.125) / 1 = 0.875. When the inputs nearly coincide the quotient would be mostly
        // rounding error, so the curve is read at their midpoint.
        y = std::fabs(dx) > 1e-7 ? (fx - previousF) / dx : ClipRecord(r, 0.5 * (x + previous));
    } else {
        y = ClipRecord(r, x);
        initialised = true;
    }
    previous = x;
    previousF = fx;
    // Takes out the curve's value at the bias alone, so that a steady zero input settles at zero
    // output.
    if (bias > 0.0) return y - ClipCurve(r.positiveShape, r.positive, bias);
    if (bias < 0.0) return y + ClipCurve(r.negativeShape, r.negative, -bias);
    return y;
}

// ---- op-amp stage ------------------------------------------------------------------------

double OpAmpGainStage::Process(const OpAmpCoefficients& c, double x) noexcept {
    // Splits the gain legs into a part proportional to x and a part from their states, h = b·x -
    // cc. The output u then follows before any state moves, and the same terms can be solved
    // backwards for the input that would just reach a rail.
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
            // Inverts u = g0·x - gf·cc + (1 - gf)·sf, leaving out the bandwidth filter. With all
            // states at 0, g0 = 20 and hi = 4, xHi is 0.2; an input of 0.5 then gets a target of
            // -0.3 at full weight.
            const double xHi = (hi + c.gf * cc - (1.0 - c.gf) * sf) / g0;
            const double xLo = (-lo + c.gf * cc - (1.0 - c.gf) * sf) / g0;
            const double target = above * (xHi - x) + below * (xLo - x);
            const double d = target - correction;
            // Only the state updates below see the corrected x. The current u is already fixed, so
            // the correction reaches the output from the next sample on, through s1, s2 and sf.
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

// ---- halfband ----------------------------------------------------------------------------

int DesignHalfbandCoefficients(int count, double transition, double* out) noexcept {
    // Writes n values to out and returns n, which can be less than count; the caller's array must
    // hold them.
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
    // The transition band widens from slot to slot, about 0.023, 0.137 and 0.193, because the
    // audio band fills a smaller share of each higher rate.
    return 0.25 - 0.4535 / static_cast<double>(2 << slot);
}

void HalfbandOversampler::Design(int factor) noexcept {
    // Other factors round down to a supported one: 6 runs two stages, so 4 times, and 16 runs
    // three, so 8 times.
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
        // Downsampling gets its own copies of the paths, so its state stays separate from
        // upsampling's.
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
    // The paired kernel runs both channels through the same number of stages, so unequal settings
    // go to the single-channel calls.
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
                // Both paths see every input and their outputs interleave, a on even and b on odd
                // positions. At 4 times the length goes 1, 2, 4. A second buffer is needed because
                // writing in place would overwrite samples not yet read.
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
        // Stages run in the reverse order of upsampling, highest rate first.
        for (int s = stages_ - 1; s >= 0; --s) {
            Stage& st = stage_[s];
            for (int j = 0; j < length / 2; ++j) {
                const double r = st.c.Process(block[2 * j]);
                // Averages the even sample's path with the odd path's result from the pair before;
                // held carries that one-step delay across blocks too.
                const double result = (r + st.held) * 0.5;
                st.held = st.d.Process(block[2 * j + 1]);
                // Overwrites the caller's input as scratch space. This is possible because
                // position j has already been read when it is written.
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
        // The tests are for exact zero, so a tail that is still fading counts as activity. Stages
        // beyond stages_ are ignored.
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
    // Limits the gain to about 0.5 to 7.9. A level of -12 dBFS gives about 1, and the -18 used for
    // a non-finite input about 2.
    l = std::clamp(l, -30.0, -6.0);
    return 0.25 * std::pow(10.0, -l / 20.0);
}

} // namespace tonewell::drive
