// The AVX2/FMA forms of the drive kernels, reached only through the run-time dispatch in
// DriveKernels.cpp and DriveBlocks.cpp. Compiled on its own (outside the unity batches),
// and everything below the target switch has internal linkage or is one of the kernels
// themselves, so no wide copy of an inline function can stand in for a portable one.

#include "effects/amp/drive/DriveKernels.h"
#include "effects/amp/drive/OpAmpLookahead.h"
#include "platform/Avx2Target.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cmath>
#include <type_traits>

#include <immintrin.h>

TONEWELL_AVX2_BEGIN

#if defined(TONEWELL_HAVE_MVEC)
// glibc's vector maths library (libmvec), AVX2 variants: four lanes, a few ulp.
extern "C" __m256d _ZGVdN4v_atan(__m256d);
extern "C" __m256d _ZGVdN4v_log1p(__m256d);
#endif

namespace tonewell::drive {

namespace {

#if defined(TONEWELL_HAVE_MVEC)
inline __m256d VecAtan(__m256d x) { return _ZGVdN4v_atan(x); }
inline __m256d VecLog1p(__m256d x) { return _ZGVdN4v_log1p(x); }
#else
__m256d VecAtan(__m256d x) {
    alignas(32) double v[4];
    _mm256_store_pd(v, x);
    for (double& e : v) e = std::atan(e);
    return _mm256_load_pd(v);
}
__m256d VecLog1p(__m256d x) {
    alignas(32) double v[4];
    _mm256_store_pd(v, x);
    for (double& e : v) e = std::log1p(e);
    return _mm256_load_pd(v);
}
#endif

struct SideLanes {
    ClipperShape shape;
    __m256d b, k, c, c2, ib, b2, halfB;
};

SideLanes Lanes(const ClipSideConstants& s) {
    return {s.shape,
            _mm256_set1_pd(s.b),
            _mm256_set1_pd(s.k),
            _mm256_set1_pd(s.c),
            _mm256_set1_pd(s.c2),
            _mm256_set1_pd(s.ib),
            _mm256_set1_pd(s.b2),
            _mm256_set1_pd(s.halfB)};
}

inline __m256d AbsLanes(__m256d x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }

// Curve of one side at x ≥ 0, as SideCurve computes it.
inline __m256d SideCurveLanes(const SideLanes& s, __m256d x) {
    switch (s.shape) {
    case ClipperShape::Arctangent: return _mm256_mul_pd(s.c, VecAtan(_mm256_mul_pd(x, s.k)));
    case ClipperShape::Algebraic: {
        const __m256d r = _mm256_mul_pd(x, s.ib);
        return _mm256_div_pd(x, _mm256_sqrt_pd(_mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(r, r))));
    }
    case ClipperShape::Hard: return _mm256_min_pd(x, s.b);
    }
    return x;
}

struct RecordLanes {
    SideLanes positive, negative;
    bool symmetric;
};

// The odd extension: x ≥ 0 on the positive side, −f_neg(−x) below.
inline __m256d CurveLanes(const RecordLanes& r, __m256d x) {
    const __m256d a = AbsLanes(x);
    const __m256d below = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
    __m256d y = SideCurveLanes(r.positive, a);
    if (!r.symmetric) y = _mm256_blendv_pd(y, SideCurveLanes(r.negative, a), below);
    return _mm256_xor_pd(y, _mm256_and_pd(below, _mm256_set1_pd(-0.0)));
}

// Antiderivative of one side at x ≥ 0, as SideAntiderivative computes it, the shape fixed
// (the block kernel is instantiated for each pair).
template <ClipperShape Shape>
__attribute__((always_inline)) inline __m256d SideAntiderivativeAs(const SideLanes& s, __m256d x) {
    if constexpr (Shape == ClipperShape::Arctangent) {
        const __m256d u = _mm256_mul_pd(x, s.k);
        const __m256d a = VecAtan(u);
        const __m256d l = VecLog1p(_mm256_mul_pd(u, u));
        return _mm256_mul_pd(s.c, _mm256_sub_pd(_mm256_mul_pd(x, a), _mm256_mul_pd(s.c2, l)));
    } else if constexpr (Shape == ClipperShape::Algebraic) {
        const __m256d one = _mm256_set1_pd(1.0);
        const __m256d r = _mm256_mul_pd(x, s.ib);
        return _mm256_mul_pd(s.b2, _mm256_sub_pd(_mm256_sqrt_pd(_mm256_add_pd(one, _mm256_mul_pd(r, r))), one));
    } else {
        const __m256d inside = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), x), x);
        const __m256d beyond = _mm256_mul_pd(s.b, _mm256_sub_pd(x, s.halfB));
        return _mm256_blendv_pd(beyond, inside, _mm256_cmp_pd(x, s.b, _CMP_LE_OQ));
    }
}

template <ClipperShape Positive, ClipperShape Negative, bool Symmetric>
__attribute__((always_inline)) inline __m256d AntiderivativeAs(const RecordLanes& r, __m256d x) {
    const __m256d a = AbsLanes(x);
    const __m256d p = SideAntiderivativeAs<Positive>(r.positive, a);
    if constexpr (Symmetric) {
        return p;
    } else {
        const __m256d n = SideAntiderivativeAs<Negative>(r.negative, a);
        return _mm256_blendv_pd(p, n, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ));
    }
}

// Each sample's predecessor: (last of the four before, x0, x1, x2).
__attribute__((always_inline)) inline __m256d Predecessors(__m256d last, __m256d x) {
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(last, x, 0x21), x, 0x5);
}

inline __m256d LoadPart(const double* p, int available) {
    if (available >= 4) return _mm256_loadu_pd(p);
    alignas(32) double v[4] = {0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < available; ++i) v[i] = p[i];
    return _mm256_load_pd(v);
}

inline void StorePart(double* p, __m256d x, int available) {
    if (available >= 4) {
        _mm256_storeu_pd(p, x);
        return;
    }
    alignas(32) double v[4];
    _mm256_store_pd(v, x);
    for (int i = 0; i < available; ++i) p[i] = v[i];
}


// ---- halfband stages --------------------------------------------------------------------

// The slots' designs fix their section counts (HalfbandOversampler::Design): 5 and 5, 2 and
// 2, 2 and 1. The kernels keep each stage's states in registers for a whole pass over the
// block, one stage after the other, so nothing of a stage is spilled between its samples.
static_assert(HalfbandOversampler::kSlotCounts[0] == 10 && HalfbandOversampler::kSlotCounts[1] == 4 &&
              HalfbandOversampler::kSlotCounts[2] == 3);

// One stage's two paths in vector lanes: two lanes for one channel (first path, second
// path), four for two (the left channel's pair, then the right's). N sections; from section
// Full on the second path has none and its lanes pass through.
template <int Lanes>
struct LaneVector;
template <>
struct LaneVector<2> {
    using V = __m128d;
    // From the paths' own arrays in registers: the call's only traffic besides its block.
    static V Make(double first, double second) { return _mm_set_pd(second, first); }
    static void Spread(V v, double* first, double* second) {
        _mm_storel_pd(first, v);
        if (second) _mm_storeh_pd(second, v);
    }
    static V Fma(V a, V b, V c) { return _mm_fmadd_pd(a, b, c); }
    static V Fnma(V a, V b, V c) { return _mm_fnmadd_pd(a, b, c); }
    static V Blend(V no, V yes, V mask) { return _mm_blendv_pd(no, yes, mask); }
};
template <>
struct LaneVector<4> {
    using V = __m256d;
    static V Make(double l0, double l1, double r0, double r1) { return _mm256_set_pd(r1, r0, l1, l0); }
    static void Spread(V v, double* l0, double* l1, double* r0, double* r1) {
        const __m128d low = _mm256_castpd256_pd128(v), high = _mm256_extractf128_pd(v, 1);
        _mm_storel_pd(l0, low);
        _mm_storel_pd(r0, high);
        if (l1) _mm_storeh_pd(l1, low);
        if (r1) _mm_storeh_pd(r1, high);
    }
    static V Fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    static V Fnma(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
    static V Blend(V no, V yes, V mask) { return _mm256_blendv_pd(no, yes, mask); }
};

// The first path of each pair has N sections, the second Full (the slots' designs).
template <int Lanes, int N, int Full>
struct StagePaths {
    using Ops = LaneVector<Lanes>;
    using V = typename Ops::V;
    V a[N]{}, x1[N]{}, y1[N]{};
    V used{}; // the lanes of the first paths, which alone have the sections from Full on

    // p: the lanes' paths in order (first and second path of each channel).
    void Load(AllpassPath* const* p) {
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            const bool both = i < Full;
            if constexpr (Lanes == 2) {
                a[i] = Ops::Make(p[0]->a[i], both ? p[1]->a[i] : 0.0);
                x1[i] = Ops::Make(p[0]->x1[i], both ? p[1]->x1[i] : 0.0);
                y1[i] = Ops::Make(p[0]->y1[i], both ? p[1]->y1[i] : 0.0);
            } else {
                a[i] = Ops::Make(p[0]->a[i], both ? p[1]->a[i] : 0.0, p[2]->a[i], both ? p[3]->a[i] : 0.0);
                x1[i] = Ops::Make(p[0]->x1[i], both ? p[1]->x1[i] : 0.0, p[2]->x1[i], both ? p[3]->x1[i] : 0.0);
                y1[i] = Ops::Make(p[0]->y1[i], both ? p[1]->y1[i] : 0.0, p[2]->y1[i], both ? p[3]->y1[i] : 0.0);
            }
        }
        if constexpr (Lanes == 2)
            used = Ops::Make(-1.0, 0.0); // sign bits select
        else
            used = Ops::Make(-1.0, 0.0, -1.0, 0.0);
    }
    void Store(AllpassPath* const* p) const {
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            const bool both = i < Full;
            if constexpr (Lanes == 2) {
                Ops::Spread(x1[i], &p[0]->x1[i], both ? &p[1]->x1[i] : nullptr);
                Ops::Spread(y1[i], &p[0]->y1[i], both ? &p[1]->y1[i] : nullptr);
            } else {
                Ops::Spread(x1[i], &p[0]->x1[i], both ? &p[1]->x1[i] : nullptr, &p[2]->x1[i],
                            both ? &p[3]->x1[i] : nullptr);
                Ops::Spread(y1[i], &p[0]->y1[i], both ? &p[1]->y1[i] : nullptr, &p[2]->y1[i],
                            both ? &p[3]->y1[i] : nullptr);
            }
        }
    }
    // (v − y1)·a + x1 as (a·v + x1) − a·y1: the recurrence through y1 is one step long.
    inline V Run(V v) {
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            const V y = Ops::Fnma(a[i], y1[i], Ops::Fma(a[i], v, x1[i]));
            x1[i] = v;
            y1[i] = y;
            v = i < Full ? y : Ops::Blend(v, y, used);
        }
        return v;
    }
};

template <int Lanes>
using Slot0 = StagePaths<Lanes, 5, 5>;
template <int Lanes>
using Slot1 = StagePaths<Lanes, 2, 2>;
template <int Lanes>
using Slot2 = StagePaths<Lanes, 2, 1>;

inline __m256d Pairs(double left, double right) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_set1_pd(left)), _mm_set1_pd(right), 1);
}
inline __m256d Evens(const double* left, const double* right) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(left)), _mm_loadu_pd(right), 1);
}
inline void StoreHalves(double* left, double* right, __m256d v) {
    _mm_storeu_pd(left, _mm256_castpd256_pd128(v));
    _mm_storeu_pd(right, _mm256_extractf128_pd(v, 1));
}

// Up one stage, both channels: each input sample gives the stage's two path outputs.
template <class Q>
inline void UpPass(Q& q, const double* inL, const double* inR, int count, double* outL, double* outR) {
    for (int j = 0; j < count; ++j) StoreHalves(outL + 2 * j, outR + 2 * j, q.Run(Pairs(inL[j], inR[j])));
}
template <class Q>
inline void UpPass(Q& q, const double* in, int count, double* out) {
    for (int j = 0; j < count; ++j) _mm_storeu_pd(out + 2 * j, q.Run(_mm_set1_pd(in[j])));
}

// Down one stage, both channels: each pair of input samples through the two paths, the
// first path's output averaged with the second's of the pair before (held in lanes 0, 2).
template <class Q>
inline void DownPass(Q& q, __m256d& held, const double* inL, const double* inR, int count, double* outL,
                     double* outR) {
    const __m256d half = _mm256_set1_pd(0.5);
    for (int j = 0; j < count; ++j) {
        const __m256d v = q.Run(Evens(inL + 2 * j, inR + 2 * j));
        const __m256d result = _mm256_mul_pd(_mm256_add_pd(v, held), half);
        held = _mm256_permute_pd(v, 0x5);
        _mm_storel_pd(outL + j, _mm256_castpd256_pd128(result));
        _mm_storel_pd(outR + j, _mm256_extractf128_pd(result, 1));
    }
}
template <class Q>
inline void DownPass(Q& q, __m128d& held, const double* in, int count, double* out) {
    const __m128d half = _mm_set1_pd(0.5);
    for (int j = 0; j < count; ++j) {
        const __m128d v = q.Run(_mm_loadu_pd(in + 2 * j));
        const __m128d result = _mm_mul_pd(_mm_add_pd(v, held), half);
        held = _mm_permute_pd(v, 0x1);
        _mm_storel_pd(out + j, result);
    }
}

// The block is taken in pieces of this many base-rate samples (the pedals' chunk).
constexpr int kHalfbandPiece = 16;

} // namespace

void HalfbandUpsamplePairAvx2(HalfbandStage* left, HalfbandStage* right, int stageCount, const double* inL,
                              const double* inR, int count, double* outL, double* outR) noexcept {
    Slot0<4> q0;
    Slot1<4> q1;
    Slot2<4> q2;
    AllpassPath* p[3][4];
    for (int s = 0; s < 3; ++s) {
        p[s][0] = &left[s].a;
        p[s][1] = &left[s].b;
        p[s][2] = &right[s].a;
        p[s][3] = &right[s].b;
    }
    if (stageCount > 0) q0.Load(p[0]);
    if (stageCount > 1) q1.Load(p[1]);
    if (stageCount > 2) q2.Load(p[2]);
    const int factor = 1 << stageCount;
    alignas(32) double l2[2 * kHalfbandPiece], r2[2 * kHalfbandPiece], l4[4 * kHalfbandPiece], r4[4 * kHalfbandPiece];
    for (int at = 0; at < count; at += kHalfbandPiece) {
        const int m = count - at < kHalfbandPiece ? count - at : kHalfbandPiece;
        double* dstL = outL + at * factor;
        double* dstR = outR + at * factor;
        if (stageCount == 1) {
            UpPass(q0, inL + at, inR + at, m, dstL, dstR);
        } else if (stageCount == 2) {
            UpPass(q0, inL + at, inR + at, m, l2, r2);
            UpPass(q1, l2, r2, 2 * m, dstL, dstR);
        } else if (stageCount == 3) {
            UpPass(q0, inL + at, inR + at, m, l2, r2);
            UpPass(q1, l2, r2, 2 * m, l4, r4);
            UpPass(q2, l4, r4, 4 * m, dstL, dstR);
        }
    }
    if (stageCount > 0) q0.Store(p[0]);
    if (stageCount > 1) q1.Store(p[1]);
    if (stageCount > 2) q2.Store(p[2]);
}

void HalfbandDownsamplePairAvx2(HalfbandStage* left, HalfbandStage* right, int stageCount, double* inL, double* inR,
                                int count, double* outL, double* outR) noexcept {
    Slot0<4> q0;
    Slot1<4> q1;
    Slot2<4> q2;
    AllpassPath* p[3][4];
    for (int s = 0; s < 3; ++s) {
        p[s][0] = &left[s].c;
        p[s][1] = &left[s].d;
        p[s][2] = &right[s].c;
        p[s][3] = &right[s].d;
    }
    if (stageCount > 0) q0.Load(p[0]);
    if (stageCount > 1) q1.Load(p[1]);
    if (stageCount > 2) q2.Load(p[2]);
    __m256d held[3];
    for (int s = 0; s < 3; ++s) held[s] = _mm256_setr_pd(left[s].held, 0.0, right[s].held, 0.0);
    const int factor = 1 << stageCount;
    alignas(32) double l2[2 * kHalfbandPiece], r2[2 * kHalfbandPiece], l4[4 * kHalfbandPiece], r4[4 * kHalfbandPiece];
    for (int at = 0; at < count; at += kHalfbandPiece) {
        const int m = count - at < kHalfbandPiece ? count - at : kHalfbandPiece;
        const double* srcL = inL + at * factor;
        const double* srcR = inR + at * factor;
        if (stageCount == 1) {
            DownPass(q0, held[0], srcL, srcR, m, outL + at, outR + at);
        } else if (stageCount == 2) {
            DownPass(q1, held[1], srcL, srcR, 2 * m, l2, r2);
            DownPass(q0, held[0], l2, r2, m, outL + at, outR + at);
        } else if (stageCount == 3) {
            DownPass(q2, held[2], srcL, srcR, 4 * m, l4, r4);
            DownPass(q1, held[1], l4, r4, 2 * m, l2, r2);
            DownPass(q0, held[0], l2, r2, m, outL + at, outR + at);
        }
    }
    for (int s = 0; s < stageCount; ++s) {
        alignas(32) double h[4];
        _mm256_store_pd(h, held[s]);
        left[s].held = h[0];
        right[s].held = h[2];
    }
    if (stageCount > 0) q0.Store(p[0]);
    if (stageCount > 1) q1.Store(p[1]);
    if (stageCount > 2) q2.Store(p[2]);
}

namespace {

template <ClipperShape Positive, ClipperShape Negative, bool Symmetric>
void ClipBlockShape(const ClipConstants& k, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept {
    const RecordLanes r{Lanes(k.positive), Lanes(k.negative), k.symmetric};
    const __m256d g = _mm256_set1_pd(gain);
    const __m256d bv = _mm256_set1_pd(bias);
    const __m256d threshold = _mm256_set1_pd(1e-7);
    // The bias removal through this kernel's own curve, which the midpoint rule uses: a
    // constant input then cancels exactly (silence stays silence whatever the bias).
    const double removal = bias != 0.0 ? _mm256_cvtsd_f64(CurveLanes(r, _mm256_set1_pd(bias))) : 0.0;
    const __m256d offset = _mm256_set1_pd(removal);
    const double firstX = io[0] * gain + bias;
    // Each sample's predecessor comes from the lanes to its left and, for the first lane,
    // from the last lane of the four before (no store read back unaligned).
    __m256d lastX = _mm256_set1_pd(s.previous);
    __m256d lastF = _mm256_set1_pd(s.previousF);
    const auto group = [&](__m256d x, __m256d& y) __attribute__((always_inline)) {
        const __m256d f = AntiderivativeAs<Positive, Negative, Symmetric>(r, x);
        const __m256d xp = Predecessors(lastX, x);
        const __m256d dx = _mm256_sub_pd(x, xp);
        y = _mm256_div_pd(_mm256_sub_pd(f, Predecessors(lastF, f)), dx);
        const __m256d apart = _mm256_cmp_pd(AbsLanes(dx), threshold, _CMP_GT_OQ);
        if (_mm256_movemask_pd(apart) != 0xF) {
            const __m256d mid = _mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_add_pd(x, xp));
            y = _mm256_blendv_pd(CurveLanes(r, mid), y, apart);
        }
        y = _mm256_sub_pd(y, offset);
        return f;
    };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(io + i), g), bv);
        __m256d y;
        const __m256d f = group(x, y);
        _mm256_storeu_pd(io + i, y);
        lastX = x;
        lastF = f;
    }
    if (i < n) {
        // A short last group: its last real lane is the next block's predecessor.
        const int used = n - i;
        const __m256d x = _mm256_add_pd(_mm256_mul_pd(LoadPart(io + i, used), g), bv);
        __m256d y;
        const __m256d f = group(x, y);
        StorePart(io + i, y, used);
        alignas(32) double xv[4], fv[4];
        _mm256_store_pd(xv, x);
        _mm256_store_pd(fv, f);
        lastX = _mm256_set1_pd(xv[used - 1]);
        lastF = _mm256_set1_pd(fv[used - 1]);
    }
    if (!s.initialised) {
        io[0] = _mm256_cvtsd_f64(CurveLanes(r, _mm256_set1_pd(firstX))) - removal;
        s.initialised = true;
    }
    s.previous = _mm256_cvtsd_f64(_mm256_permute4x64_pd(lastX, 0xFF));
    s.previousF = _mm256_cvtsd_f64(_mm256_permute4x64_pd(lastF, 0xFF));
}

template <ClipperShape Positive>
void ClipBlockFrom(const ClipConstants& k, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept {
    switch (k.negative.shape) {
    case ClipperShape::Arctangent:
        if (Positive == ClipperShape::Arctangent && k.symmetric)
            return ClipBlockShape<Positive, ClipperShape::Arctangent, true>(k, s, io, n, gain, bias);
        return ClipBlockShape<Positive, ClipperShape::Arctangent, false>(k, s, io, n, gain, bias);
    case ClipperShape::Algebraic:
        if (Positive == ClipperShape::Algebraic && k.symmetric)
            return ClipBlockShape<Positive, ClipperShape::Algebraic, true>(k, s, io, n, gain, bias);
        return ClipBlockShape<Positive, ClipperShape::Algebraic, false>(k, s, io, n, gain, bias);
    case ClipperShape::Hard:
        if (Positive == ClipperShape::Hard && k.symmetric)
            return ClipBlockShape<Positive, ClipperShape::Hard, true>(k, s, io, n, gain, bias);
        return ClipBlockShape<Positive, ClipperShape::Hard, false>(k, s, io, n, gain, bias);
    }
}

} // namespace

void ClipBlockAvx2(const ClipConstants& k, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept {
    if (n <= 0) return;
    if (n > kMaxKernelBlock) n = kMaxKernelBlock;
    switch (k.positive.shape) {
    case ClipperShape::Arctangent: return ClipBlockFrom<ClipperShape::Arctangent>(k, s, io, n, gain, bias);
    case ClipperShape::Algebraic: return ClipBlockFrom<ClipperShape::Algebraic>(k, s, io, n, gain, bias);
    case ClipperShape::Hard: return ClipBlockFrom<ClipperShape::Hard>(k, s, io, n, gain, bias);
    }
}

void HalfbandUpsampleAvx2(HalfbandStage* stages, int stageCount, const double* in, int count, double* out) noexcept {
    Slot0<2> q0;
    Slot1<2> q1;
    Slot2<2> q2;
    AllpassPath* p[3][2];
    for (int s = 0; s < 3; ++s) {
        p[s][0] = &stages[s].a;
        p[s][1] = &stages[s].b;
    }
    if (stageCount > 0) q0.Load(p[0]);
    if (stageCount > 1) q1.Load(p[1]);
    if (stageCount > 2) q2.Load(p[2]);
    const int factor = 1 << stageCount;
    alignas(16) double b2[2 * kHalfbandPiece], b4[4 * kHalfbandPiece];
    for (int at = 0; at < count; at += kHalfbandPiece) {
        const int m = count - at < kHalfbandPiece ? count - at : kHalfbandPiece;
        double* dst = out + at * factor;
        if (stageCount == 1) {
            UpPass(q0, in + at, m, dst);
        } else if (stageCount == 2) {
            UpPass(q0, in + at, m, b2);
            UpPass(q1, b2, 2 * m, dst);
        } else if (stageCount == 3) {
            UpPass(q0, in + at, m, b2);
            UpPass(q1, b2, 2 * m, b4);
            UpPass(q2, b4, 4 * m, dst);
        }
    }
    if (stageCount > 0) q0.Store(p[0]);
    if (stageCount > 1) q1.Store(p[1]);
    if (stageCount > 2) q2.Store(p[2]);
}

void HalfbandDownsampleAvx2(HalfbandStage* stages, int stageCount, double* in, int count, double* out) noexcept {
    Slot0<2> q0;
    Slot1<2> q1;
    Slot2<2> q2;
    AllpassPath* p[3][2];
    for (int s = 0; s < 3; ++s) {
        p[s][0] = &stages[s].c;
        p[s][1] = &stages[s].d;
    }
    if (stageCount > 0) q0.Load(p[0]);
    if (stageCount > 1) q1.Load(p[1]);
    if (stageCount > 2) q2.Load(p[2]);
    __m128d held[3];
    for (int s = 0; s < 3; ++s) held[s] = _mm_set_pd(0.0, stages[s].held);
    const int factor = 1 << stageCount;
    alignas(16) double b2[2 * kHalfbandPiece], b4[4 * kHalfbandPiece];
    for (int at = 0; at < count; at += kHalfbandPiece) {
        const int m = count - at < kHalfbandPiece ? count - at : kHalfbandPiece;
        const double* src = in + at * factor;
        if (stageCount == 1) {
            DownPass(q0, held[0], src, m, out + at);
        } else if (stageCount == 2) {
            DownPass(q1, held[1], src, 2 * m, b2);
            DownPass(q0, held[0], b2, m, out + at);
        } else if (stageCount == 3) {
            DownPass(q2, held[2], src, 4 * m, b4);
            DownPass(q1, held[1], b4, 2 * m, b2);
            DownPass(q0, held[0], b2, m, out + at);
        }
    }
    for (int s = 0; s < stageCount; ++s) stages[s].held = _mm_cvtsd_f64(held[s]);
    if (stageCount > 0) q0.Store(p[0]);
    if (stageCount > 1) q1.Store(p[1]);
    if (stageCount > 2) q2.Store(p[2]);
}

// ---- op-amp stage in groups of four ------------------------------------------------------

namespace {

// One channel's op-amp state: s1, s2, sf, sw in lanes, the rail correction and the last
// output beside them.
struct OpAmpLanes {
    __m256d s;
    double correction, previous;
};

inline OpAmpLanes ToLanes(const OpAmpRun::State& t) {
    return {_mm256_setr_pd(t.s1, t.s2, t.sf, t.sw), t.correction, t.previous};
}

inline OpAmpRun::State ToState(const OpAmpLanes& l) {
    alignas(32) double v[4];
    _mm256_store_pd(v, l.s);
    return {v[0], v[1], v[2], v[3], l.correction, l.previous};
}

inline double LastLane(__m256d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(_mm256_extractf128_pd(v, 1), _mm256_extractf128_pd(v, 1))); }

// The group's four outputs and the state after it from the region's matrices. The inputs'
// part does not wait for the state; the state's part is two short sums. s1 and sf are
// always taken; s2, sw and the rail correction only where the stage has them (S2, Band,
// Correct), their weights being 0 otherwise.
template <bool S2, bool Band, bool Correct>
__attribute__((always_inline)) inline void OpAmpGroup(const OpAmpLookahead::Region& g, const OpAmpLanes& l, const double* x, __m256d& u,
                       __m256d& nextLow, __m256d& nextHigh) {
    const __m256d b0 = _mm256_permute4x64_pd(l.s, 0x00);
    const __m256d b1 = _mm256_permute4x64_pd(l.s, 0x55);
    const __m256d b2 = _mm256_permute4x64_pd(l.s, 0xAA);
    const __m256d b3 = _mm256_permute4x64_pd(l.s, 0xFF);
    const __m256d b4 = _mm256_set1_pd(l.correction);
    const __m256d x0 = _mm256_broadcast_sd(x), x1 = _mm256_broadcast_sd(x + 1);
    const __m256d x2 = _mm256_broadcast_sd(x + 2), x3 = _mm256_broadcast_sd(x + 3);
    const auto sum = [&](const double* w, int stride) {
        const auto at = [&](int j) { return _mm256_load_pd(w + j * stride); };
        __m256d in = Correct ? _mm256_fmadd_pd(at(5), x0, at(9)) : _mm256_mul_pd(at(5), x0);
        __m256d in2 = _mm256_mul_pd(at(6), x1);
        in = _mm256_fmadd_pd(at(7), x2, in);
        in2 = _mm256_fmadd_pd(at(8), x3, in2);
        in = _mm256_add_pd(in, in2);
        __m256d a = _mm256_fmadd_pd(at(0), b0, in);
        __m256d b = _mm256_mul_pd(at(2), b2);
        if constexpr (S2) a = _mm256_fmadd_pd(at(1), b1, a);
        if constexpr (Band) b = _mm256_fmadd_pd(at(3), b3, b);
        if constexpr (Correct) a = _mm256_fmadd_pd(at(4), b4, a);
        return _mm256_add_pd(a, b);
    };
    u = sum(&g.output[0][0], OpAmpLookahead::kGroup);
    nextLow = sum(&g.next[0][0], 8);
    // A shape without s2 or sw leaves them where they were, as the serial stage does: the
    // sums above skip their terms, so they would come out 0 and a drive raised from 0 later
    // would start that branch from nothing.
    if constexpr (!S2 || !Band) nextLow = _mm256_blend_pd(nextLow, l.s, (S2 ? 0 : 0x2) | (Band ? 0 : 0x8));
    if constexpr (Correct) nextHigh = sum(&g.next[0][4], 8);
    else nextHigh = b4;
}

// True when every output of a group tried in the region its previous output chose keeps
// the serial stage in that region, where each rail share is exactly 0 or 1 (the segment
// from the output before lies wholly on one side): inside, every output within [−lo, hi];
// above, every output beyond hi; below, beyond −lo. An output exactly on the rail it sat
// beyond goes to the serial stage (correct, if not needed); not-a-number never stays.
template <RailRegion Region>
__attribute__((always_inline)) inline bool OpAmpGroupStays(__m256d u, __m256d hi, __m256d negativeLo) {
    __m256d ok;
    if constexpr (Region == RailRegion::Inside)
        ok = _mm256_and_pd(_mm256_cmp_pd(u, hi, _CMP_LE_OQ), _mm256_cmp_pd(u, negativeLo, _CMP_GE_OQ));
    else if constexpr (Region == RailRegion::Above)
        ok = _mm256_cmp_pd(u, hi, _CMP_GT_OQ);
    else
        ok = _mm256_cmp_pd(u, negativeLo, _CMP_LT_OQ);
    return _mm256_movemask_pd(ok) == 0xF;
}

} // namespace

namespace {

// A group that crosses a rail, sample by sample (out of the main loop's way).
__attribute__((noinline, cold)) void OpAmpSerialGroup(const OpAmpRun& run, OpAmpLanes& l, double* x) {
    OpAmpRun::State t = ToState(l);
    for (int k = 0; k < OpAmpLookahead::kGroup; ++k) x[k] = run.Step(t, x[k]);
    l = ToLanes(t);
}

template <bool S2, bool Band, bool Correct>
__attribute__((flatten)) void OpAmpLinearBlocksShape(const OpAmpLookahead& a, OpAmpGainStage* const* stages, double* const* io, int count,
                            int n) noexcept {
    constexpr int kGroup = OpAmpLookahead::kGroup;
    const OpAmpRun run(a.coefficients);
    const bool rails = run.rails;
    const __m256d hi = _mm256_set1_pd(run.hi), negativeLo = _mm256_set1_pd(-run.lo);
    // One group of one channel in the region R, from the matrices or, where an output
    // leaves it, sample by sample.
    const auto groupIn = [&](auto region, OpAmpLanes& l, double* x) __attribute__((always_inline)) {
        constexpr RailRegion R = decltype(region)::value;
        __m256d u, nextLow, nextHigh;
        OpAmpGroup<S2, Band, Correct>(a.region[static_cast<int>(R)], l, x, u, nextLow, nextHigh);
        if (Correct && !OpAmpGroupStays<R>(u, hi, negativeLo)) {
            OpAmpSerialGroup(run, l, x);
            return;
        }
        _mm256_storeu_pd(x, u);
        l.s = nextLow;
        l.correction = _mm256_cvtsd_f64(nextHigh);
        if (rails) l.previous = LastLane(u);
    };
    // The region by a branch, so the matrices' loads need not wait for the last output.
    const auto group = [&](OpAmpLanes& l, double* x) __attribute__((always_inline)) {
        if (Correct && l.previous > run.hi)
            groupIn(std::integral_constant<RailRegion, RailRegion::Above>{}, l, x);
        else if (Correct && l.previous < -run.lo)
            groupIn(std::integral_constant<RailRegion, RailRegion::Below>{}, l, x);
        else
            groupIn(std::integral_constant<RailRegion, RailRegion::Inside>{}, l, x);
    };
    // The channels side by side, each in its own locals: two independent chains.
    OpAmpLanes left = ToLanes(LoadOpAmp(*stages[0]));
    OpAmpLanes right = count > 1 ? ToLanes(LoadOpAmp(*stages[1])) : left;
    double* xl = io[0];
    double* xr = count > 1 ? io[1] : nullptr;
    int i = 0;
    if (count > 1) {
        for (; i + kGroup <= n; i += kGroup) {
            group(left, xl + i);
            group(right, xr + i);
        }
    } else {
        for (; i + kGroup <= n; i += kGroup) group(left, xl + i);
    }
    OpAmpRun::State t = ToState(left);
    for (int k = i; k < n; ++k) xl[k] = run.Step(t, xl[k]);
    StoreOpAmp(t, *stages[0]);
    if (count > 1) {
        t = ToState(right);
        for (int k = i; k < n; ++k) xr[k] = run.Step(t, xr[k]);
        StoreOpAmp(t, *stages[1]);
    }
}

} // namespace

void OpAmpLinearBlocksAvx2(const OpAmpLookahead& a, OpAmpGainStage* const* stages, double* const* io, int count,
                           int n) noexcept {
    const OpAmpCoefficients& c = a.coefficients;
    const bool s2 = c.k2 != 0.0, band = c.bandwidth, correct = a.railsCorrect;
    const int shape = (s2 ? 4 : 0) + (band ? 2 : 0) + (correct ? 1 : 0);
    switch (shape) {
    case 0: return OpAmpLinearBlocksShape<false, false, false>(a, stages, io, count, n);
    case 1: return OpAmpLinearBlocksShape<false, false, true>(a, stages, io, count, n);
    case 2: return OpAmpLinearBlocksShape<false, true, false>(a, stages, io, count, n);
    case 3: return OpAmpLinearBlocksShape<false, true, true>(a, stages, io, count, n);
    case 4: return OpAmpLinearBlocksShape<true, false, false>(a, stages, io, count, n);
    case 5: return OpAmpLinearBlocksShape<true, false, true>(a, stages, io, count, n);
    case 6: return OpAmpLinearBlocksShape<true, true, false>(a, stages, io, count, n);
    default: return OpAmpLinearBlocksShape<true, true, true>(a, stages, io, count, n);
    }
}

} // namespace tonewell::drive

TONEWELL_AVX2_END

#endif
