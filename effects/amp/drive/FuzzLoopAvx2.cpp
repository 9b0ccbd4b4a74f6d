// The AVX2/FMA form of the Fuzz Face's feedback loop, reached only through the run-time
// dispatch in FuzzEffect.cpp. Compiled on its own (outside the unity batches); everything
// below the target switch has internal linkage or is one of the kernels themselves.

#include "effects/amp/drive/FuzzLoop.h"
#include "platform/Avx2Target.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

TONEWELL_AVX2_BEGIN

namespace tonewell::drive {

namespace {

inline __m128d Set(double v) { return _mm_set1_pd(v); }
inline __m128d Abs(__m128d x) { return _mm_andnot_pd(_mm_set1_pd(-0.0), x); }
// mask ? yes : no, lane by lane.
inline __m128d Select(__m128d mask, __m128d yes, __m128d no) { return _mm_blendv_pd(no, yes, mask); }

// atan(x) for x ≥ 0 in both lanes: DriveAtan's reduction (x, (x − 1)/(x + 1) or −1/x
// around 0, π/4 or π/2) and its rational correction, chosen lane by lane instead of by
// branches. With the reduced argument z = n/d, the correction z·zz·p(zz)/q(zz) is
// z·N·P(N, D)/Q(N, D) in N = n², D = d² (p and q made homogeneous), so the two divisions
// do not wait for each other. atan(x) = (y + low + z) + z·t: the parts apart, for a caller
// that folds them into what follows.
struct AtanParts {
    __m128d base; // y + low + z
    __m128d z, t;
};

inline AtanParts AtanOf(__m128d x) {
    using namespace atan_rational;
    const __m128d one = Set(1.0), zero = _mm_setzero_pd();
    const __m128d big = _mm_cmp_pd(x, Set(2.41421356237309504880), _CMP_GT_OQ);
    const __m128d mid = _mm_cmp_pd(x, Set(0.66), _CMP_GT_OQ);
    // Beyond 1e20 the reduced argument −1/x is below any rounding of π/2: d stops there,
    // which keeps d^10 finite.
    const __m128d n = Select(big, Set(-1.0), Select(mid, _mm_sub_pd(x, one), x));
    const __m128d d = Select(big, _mm_min_pd(x, Set(1e20)), Select(mid, _mm_add_pd(x, one), one));
    const __m128d y = Select(big, Set(1.57079632679489661923), Select(mid, Set(0.78539816339744830962), zero));
    const __m128d low = Select(big, Set(kHalfPiLow), Select(mid, Set(0.5 * kHalfPiLow), zero));
    AtanParts r;
    r.z = _mm_div_pd(n, d);
    r.base = _mm_add_pd(y, _mm_add_pd(r.z, low));
    // N·P and Q in Estrin's order: N⁴·(…) + N²D²·(…) + D⁴·(…).
    const __m128d nn = _mm_mul_pd(n, n), dd = _mm_mul_pd(d, d);
    const __m128d n2 = _mm_mul_pd(nn, nn), d2 = _mm_mul_pd(dd, dd);
    const __m128d n4 = _mm_mul_pd(n2, n2), d4 = _mm_mul_pd(d2, d2), n2d2 = _mm_mul_pd(n2, d2);
    const auto line = [&](double a, double b) { return _mm_fmadd_pd(Set(a), nn, _mm_mul_pd(Set(b), dd)); };
    const __m128d q = _mm_fmadd_pd(n4, _mm_fmadd_pd(Set(kQ0), dd, nn),
                                   _mm_fmadd_pd(n2d2, line(kQ1, kQ2), _mm_mul_pd(d4, line(kQ3, kQ4))));
    const __m128d np = _mm_fmadd_pd(n4, line(kP0, kP1),
                                    _mm_fmadd_pd(n2d2, line(kP2, kP3), _mm_mul_pd(_mm_mul_pd(Set(kP4), nn), d4)));
    r.t = _mm_div_pd(np, q);
    return r;
}

inline __m128d AtanLanes(__m128d x) {
    const AtanParts a = AtanOf(x);
    return _mm_fmadd_pd(a.z, a.t, a.base);
}

// log(1 + w) for w ≥ 0 in both lanes, as DriveLog1p computes it: 1 + w = 2^e·m, m in
// [√½, √2), log m = 2·atanh(s), s = (m − 1)/(m + 1), by its series, plus the rounding of
// 1 + w. log1p(w) = base + twoS·series: the parts apart, as for AtanOf.
struct Log1pParts {
    __m128d base;   // e·ln 2 + the rounding of 1 + w
    __m128d twoS;   // 2s
    __m128d series; // Σ s^(2k)/(2k + 1), k = 0 … 11
};

inline Log1pParts Log1pOf(__m128d w) {
    const __m128d one = Set(1.0);
    const __m128d y = _mm_add_pd(one, w);
    // Shifting the bits by those of √½ before splitting them puts m in [√½, √2) at once.
    constexpr long long kSqrtHalfBits = 0x3fe6a09e667f3bcdll;
    const __m128i bits = _mm_add_epi64(_mm_castpd_si128(y), _mm_set1_epi64x(0x3ff0000000000000ll - kSqrtHalfBits));
    const __m128d m = _mm_castsi128_pd(
        _mm_add_epi64(_mm_and_si128(bits, _mm_set1_epi64x(0x000fffffffffffffll)), _mm_set1_epi64x(kSqrtHalfBits)));
    // The exponent as a double: its bits under those of 2^52, less 2^52 + 1023.
    const __m128d e = _mm_sub_pd(
        _mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(bits, 52), _mm_set1_epi64x(0x4330000000000000ll))),
        Set(4503599627371519.0));
    const __m128d rounding = _mm_div_pd(_mm_sub_pd(w, _mm_sub_pd(y, one)), y);
    const __m128d s = _mm_div_pd(_mm_sub_pd(m, one), _mm_add_pd(m, one));
    const __m128d s2 = _mm_mul_pd(s, s), s4 = _mm_mul_pd(s2, s2), s8 = _mm_mul_pd(s4, s4);
    const auto pair = [&](double c0, double c1) { return _mm_fmadd_pd(s2, Set(c1), Set(c0)); };
    const __m128d a = _mm_fmadd_pd(s4, pair(1.0 / 5.0, 1.0 / 7.0), pair(1.0, 1.0 / 3.0));
    const __m128d b = _mm_fmadd_pd(s4, pair(1.0 / 13.0, 1.0 / 15.0), pair(1.0 / 9.0, 1.0 / 11.0));
    const __m128d c = _mm_fmadd_pd(s4, pair(1.0 / 21.0, 1.0 / 23.0), pair(1.0 / 17.0, 1.0 / 19.0));
    Log1pParts r;
    r.series = _mm_fmadd_pd(s8, _mm_fmadd_pd(s8, c, b), a);
    r.twoS = _mm_add_pd(s, s);
    r.base = _mm_fmadd_pd(e, Set(0.69314718055994530942), rounding);
    return r;
}

inline __m128d Log1pLanes(__m128d w) {
    const Log1pParts l = Log1pOf(w);
    return _mm_fmadd_pd(l.twoS, l.series, l.base);
}

inline __m128d Pair(double lane0, double lane1) { return _mm_set_pd(lane1, lane0); }
inline double Lane0(__m128d v) { return _mm_cvtsd_f64(v); }
inline double Lane1(__m128d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }

// The per-sample clipper's curve at the midpoint, lane by lane (held inputs only).
inline __m128d MidpointLanes(const ClipConstants& k, __m128d x, __m128d previous) {
    const __m128d mid = _mm_mul_pd(Set(0.5), _mm_add_pd(x, previous));
    return Pair(ConstantsCurve(k, Lane0(mid)), ConstantsCurve(k, Lane1(mid)));
}

} // namespace

void FuzzLoopAvx2(const FuzzLoopConstants& k, FuzzLoopChannel* const* channels, int count, double* const* v,
                  int n) noexcept {
    if (n <= 0) return;
    // Mono runs the one channel in both lanes: the same state and input give the same values.
    FuzzLoopChannel& a = *channels[0];
    FuzzLoopChannel& b = count > 1 ? *channels[1] : *channels[0];
    double* va = v[0];
    double* vb = count > 1 ? v[1] : v[0];

    const __m128d gain0 = Set(k.gain0), bias0 = Set(k.bias0), feedbackGain = Set(k.feedbackGain);
    const __m128d highGain = Set(k.highGain), bias1 = Set(k.bias1);
    const __m128d b0 = Set(k.clip0.positive.b), b0sq = Set(k.clip0.positive.b2);
    const __m128d offset0 = Set(k.clip0.biasOffset), offset1 = Set(k.clip1.biasOffset);
    const ClipSideConstants& atanSide = k.clip1.positive;
    const ClipSideConstants& hardSide = k.clip1.negative;
    const __m128d atanK = Set(atanSide.k), atanC = Set(atanSide.c), atanCc2 = Set(atanSide.cc2);
    const __m128d hardB = Set(hardSide.b), hardHalfB = Set(hardSide.halfB);
    const __m128d half = Set(0.5), threshold = Set(1e-7);

    // What the loop folds: the first clipper's divided difference into the second stage's
    // input, the second's into the next sample's first input, through the low-pass and the
    // feedback low-pass: x0' = A' − feedbackGain·(feedback output), the output
    // keepF·sF + gF·w, w = keep1·s1 + g1·(y1 − offset1), so
    //   x0' = [A' − feedbackGain·keepF·sF − feedbackGain·gF·keep1·s1 + β·offset1] − β·y1
    // with β = feedbackGain·gF·g1; the bracket does not wait for the sample.
    const FuzzLoopPole& lp = k.lowPass1;
    const FuzzLoopPole& fp = k.feedbackLowPass;
    const __m128d beta = Set(k.feedbackGain * fp.g * lp.g);
    const __m128d feedbackKeep = Set(k.feedbackGain * fp.keep), feedbackLowKeep = Set(k.feedbackGain * fp.g * lp.keep);
    const __m128d betaOffset1 = Set(k.feedbackGain * fp.g * lp.g * k.clip1.biasOffset);
    const __m128d highGainB0 = Set(k.highGain * k.clip0.positive.b);
    const __m128d highGainOffset0 = Set(k.highGain * k.clip0.biasOffset);

    __m128d highPass = Pair(a.highPass1, b.highPass1);
    __m128d lowPass = Pair(a.lowPass1, b.lowPass1);
    __m128d feedbackState = Pair(a.feedbackState, b.feedbackState);
    __m128d feedbackOutput = Pair(a.feedbackOutput, b.feedbackOutput);
    __m128d previous0 = Pair(a.clip0.previous, b.clip0.previous), previousF0 = Pair(a.clip0.previousF, b.clip0.previousF);
    __m128d previous1 = Pair(a.clip1.previous, b.clip1.previous), previousF1 = Pair(a.clip1.previousF, b.clip1.previousF);

    // The first stage's high-pass, ahead of the chain by one sample: it waits only for the input.
    __m128d highPass0 = Pair(a.highPass0, b.highPass0);
    const __m128d high0Keep = Set(k.highPass0.keep), high0Keep2 = Set(k.highPass0.keep2), high0G2 = Set(k.highPass0.g2);
    const auto highPassed = [&](__m128d x) {
        const __m128d v = _mm_fmsub_pd(high0Keep, x, _mm_mul_pd(high0Keep, highPass0));
        highPass0 = _mm_fmadd_pd(high0Keep2, highPass0, _mm_mul_pd(high0G2, x));
        return v;
    };
    __m128d x0 = _mm_fnmadd_pd(feedbackGain, feedbackOutput, _mm_fmadd_pd(highPassed(Pair(va[0], vb[0])), gain0, bias0));
    for (int i = 0; i < n; ++i) {
        const __m128d inNext = i + 1 < n ? highPassed(Pair(va[i + 1], vb[i + 1])) : _mm_setzero_pd();
        // The next sample's first input without this sample's second clipper.
        const __m128d base = _mm_add_pd(
            _mm_fnmadd_pd(feedbackLowKeep, lowPass,
                          _mm_fnmadd_pd(feedbackKeep, feedbackState, _mm_fmadd_pd(inNext, gain0, bias0))),
            betaOffset1);

        // First clipper, F(x) = b·√(b² + x²) − b².
        const __m128d root = _mm_sqrt_pd(_mm_fmadd_pd(x0, x0, b0sq));
        const __m128d f0 = _mm_fmsub_pd(b0, root, b0sq);
        const __m128d dx0 = _mm_sub_pd(x0, previous0);
        const __m128d inverse0 = _mm_div_pd(Set(1.0), dx0);
        const __m128d apart0 = _mm_cmp_pd(Abs(dx0), threshold, _CMP_GT_OQ);
        // x1 = highGain·(y0 − offset0) − (highGain·s − bias1) = highGain·y0 − c1.
        const __m128d c1 = _mm_fmsub_pd(highGain, highPass, _mm_sub_pd(bias1, highGainOffset0));
        __m128d y0 = _mm_fmsub_pd(f0, inverse0, _mm_mul_pd(previousF0, inverse0));
        __m128d x1, u;
        if (_mm_movemask_pd(apart0) == 3) {
            // y0 = (b·root − b² − F_prev)/dx, so x1 = (highGain·b/dx)·root − (highGain·(b² + F_prev)/dx + c1).
            const __m128d t1 = _mm_mul_pd(highGainB0, inverse0);
            const __m128d t2 = _mm_fmadd_pd(_mm_mul_pd(highGain, inverse0), _mm_add_pd(b0sq, previousF0), c1);
            x1 = _mm_fmsub_pd(t1, root, t2);
            u = Abs(_mm_fmsub_pd(_mm_mul_pd(t1, atanK), root, _mm_mul_pd(t2, atanK)));
        } else {
            y0 = Select(apart0, y0, MidpointLanes(k.clip0, x0, previous0));
            x1 = _mm_fmsub_pd(highGain, y0, c1);
            u = _mm_mul_pd(Abs(x1), atanK);
        }
        y0 = _mm_sub_pd(y0, offset0);
        previous0 = x0;
        previousF0 = f0;
        highPass = _mm_fmadd_pd(Set(k.highPass1.keep2), highPass, _mm_mul_pd(Set(k.highPass1.g2), y0));

        // Second clipper: arctangent above 0, hard below.
        const __m128d magnitude = Abs(x1);
        const __m128d positive = _mm_cmp_pd(x1, _mm_setzero_pd(), _CMP_GE_OQ);
        const __m128d inside = _mm_cmp_pd(magnitude, hardB, _CMP_LE_OQ);
        const __m128d hard = Select(inside, _mm_mul_pd(_mm_mul_pd(half, magnitude), magnitude),
                                    _mm_mul_pd(hardB, _mm_sub_pd(magnitude, hardHalfB)));
        const __m128d dx1 = _mm_sub_pd(x1, previous1);
        const __m128d inverse1 = _mm_div_pd(Set(1.0), dx1);
        const __m128d apart1 = _mm_cmp_pd(Abs(dx1), threshold, _CMP_GT_OQ);
        const bool bothApart1 = _mm_movemask_pd(apart1) == 3;
        __m128d f1 = hard, next;
        if (_mm_movemask_pd(positive) != 0) {
            // F = c·x·atan(u) − cc2·log1p(u²), u = k·x; with y1 = (F − F_prev)/dx the next
            // input is base + β·(F_prev + cc2·log1p)/dx − (β·c·x/dx)·atan(u), and with each
            // function in its parts the last step waits only for the later of the two.
            const AtanParts at = AtanOf(u);
            const Log1pParts lg = Log1pOf(_mm_mul_pd(u, u));
            const __m128d cx = _mm_mul_pd(atanC, magnitude);
            const __m128d atanValue = _mm_fmadd_pd(at.z, at.t, at.base);
            const __m128d logValue = _mm_fmadd_pd(lg.twoS, lg.series, lg.base);
            f1 = Select(positive, _mm_fmsub_pd(cx, atanValue, _mm_mul_pd(atanCc2, logValue)), hard);
            if (bothApart1) {
                const __m128d betaInverse = _mm_mul_pd(beta, inverse1);
                const __m128d rest = _mm_fmadd_pd(betaInverse, previousF1, base);
                const __m128d logWeight = _mm_mul_pd(betaInverse, atanCc2);
                const __m128d weight = _mm_and_pd(positive, _mm_mul_pd(betaInverse, cx));
                // In the hard lanes both weights are 0 and the rest takes the hard curve.
                const __m128d early =
                    Select(positive, _mm_fnmadd_pd(weight, at.base, _mm_fmadd_pd(logWeight, lg.base, rest)),
                           _mm_fnmadd_pd(betaInverse, hard, rest));
                const __m128d withLog = _mm_fmadd_pd(_mm_and_pd(positive, _mm_mul_pd(logWeight, lg.twoS)), lg.series, early);
                next = _mm_fnmadd_pd(_mm_mul_pd(weight, at.z), at.t, withLog);
            }
        } else if (bothApart1) {
            next = _mm_fnmadd_pd(_mm_sub_pd(hard, previousF1), _mm_mul_pd(beta, inverse1), base);
        }
        __m128d y1 = _mm_fmsub_pd(f1, inverse1, _mm_mul_pd(previousF1, inverse1));
        if (!bothApart1) {
            y1 = Select(apart1, y1, MidpointLanes(k.clip1, x1, previous1));
            next = _mm_fnmadd_pd(beta, y1, base);
        }
        y1 = _mm_sub_pd(y1, offset1);
        previous1 = x1;
        previousF1 = f1;

        const __m128d w = _mm_fmadd_pd(Set(lp.keep), lowPass, _mm_mul_pd(Set(lp.g), y1));
        lowPass = _mm_fmadd_pd(Set(lp.keep2), lowPass, _mm_mul_pd(Set(lp.g2), y1));
        feedbackOutput = _mm_fmadd_pd(Set(fp.keep), feedbackState, _mm_mul_pd(Set(fp.g), w));
        feedbackState = _mm_fmadd_pd(Set(fp.keep2), feedbackState, _mm_mul_pd(Set(fp.g2), w));
        vb[i] = Lane1(w);
        va[i] = Lane0(w);
        x0 = next;
    }

    const auto store = [&](FuzzLoopChannel& c, double (*lane)(__m128d)) {
        c.highPass0 = lane(highPass0);
        c.highPass1 = lane(highPass);
        c.lowPass1 = lane(lowPass);
        c.feedbackState = lane(feedbackState);
        c.feedbackOutput = lane(feedbackOutput);
        c.clip0.previous = lane(previous0);
        c.clip0.previousF = lane(previousF0);
        c.clip1.previous = lane(previous1);
        c.clip1.previousF = lane(previousF1);
    };
    store(b, Lane1);
    store(a, Lane0);
}

void AtanLog1pLanesAvx2(const double* x, int n, double* atanOut, double* log1pOut) noexcept {
    for (int i = 0; i < n; i += 2) {
        const __m128d v = i + 1 < n ? _mm_loadu_pd(x + i) : _mm_set_pd(0.0, x[i]);
        const __m128d at = AtanLanes(v), lg = Log1pLanes(v);
        atanOut[i] = Lane0(at);
        log1pOut[i] = Lane0(lg);
        if (i + 1 < n) {
            atanOut[i + 1] = Lane1(at);
            log1pOut[i + 1] = Lane1(lg);
        }
    }
}

} // namespace tonewell::drive

TONEWELL_AVX2_END

#endif
