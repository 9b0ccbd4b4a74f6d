// The AVX2/FMA forms of the drive kernels, reached only through the run-time dispatch in
// DriveKernels.cpp and DriveBlocks.cpp. Compiled on its own (outside the unity batches),
// and everything below the target switch has internal linkage or is one of the kernels
// themselves, so no wide copy of an inline function can stand in for a portable one.

#include "effects/amp/drive/DriveKernels.h"
#include "platform/Avx2Target.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cmath>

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

// Antiderivative of one side at x ≥ 0, as SideAntiderivative computes it.
inline __m256d SideAntiderivativeLanes(const SideLanes& s, __m256d x) {
    const __m256d one = _mm256_set1_pd(1.0);
    switch (s.shape) {
    case ClipperShape::Arctangent: {
        const __m256d u = _mm256_mul_pd(x, s.k);
        const __m256d a = VecAtan(u);
        const __m256d l = VecLog1p(_mm256_mul_pd(u, u));
        return _mm256_mul_pd(s.c, _mm256_sub_pd(_mm256_mul_pd(x, a), _mm256_mul_pd(s.c2, l)));
    }
    case ClipperShape::Algebraic: {
        const __m256d r = _mm256_mul_pd(x, s.ib);
        return _mm256_mul_pd(s.b2, _mm256_sub_pd(_mm256_sqrt_pd(_mm256_add_pd(one, _mm256_mul_pd(r, r))), one));
    }
    case ClipperShape::Hard: {
        const __m256d inside = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), x), x);
        const __m256d beyond = _mm256_mul_pd(s.b, _mm256_sub_pd(x, s.halfB));
        return _mm256_blendv_pd(beyond, inside, _mm256_cmp_pd(x, s.b, _CMP_LE_OQ));
    }
    }
    return _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), x), x);
}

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

inline __m256d AntiderivativeLanes(const RecordLanes& r, __m256d x) {
    const __m256d a = AbsLanes(x);
    const __m256d p = SideAntiderivativeLanes(r.positive, a);
    if (r.symmetric) return p;
    const __m256d n = SideAntiderivativeLanes(r.negative, a);
    return _mm256_blendv_pd(p, n, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ));
}

// The odd extension: x ≥ 0 on the positive side, −f_neg(−x) below.
inline __m256d CurveLanes(const RecordLanes& r, __m256d x) {
    const __m256d a = AbsLanes(x);
    const __m256d below = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
    __m256d y = SideCurveLanes(r.positive, a);
    if (!r.symmetric) y = _mm256_blendv_pd(y, SideCurveLanes(r.negative, a), below);
    return _mm256_xor_pd(y, _mm256_and_pd(below, _mm256_set1_pd(-0.0)));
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

inline double Lane0(__m128d v) { return _mm_cvtsd_f64(v); }
inline double Lane1(__m128d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }

// A stage's two paths side by side: lane 0 the first path (A or C), lane 1 the second (B
// or D). A section one path lacks has coefficient 0 and passes that lane through.
struct PathPair {
    __m128d a[kMaxHalfbandCoefficients];
    __m128d x1[kMaxHalfbandCoefficients];
    __m128d y1[kMaxHalfbandCoefficients];
    __m128d used[kMaxHalfbandCoefficients];
    int sections;

    void Load(const AllpassPath& p, const AllpassPath& q) {
        sections = p.sections > q.sections ? p.sections : q.sections;
        for (int i = 0; i < sections; ++i) {
            const bool inP = i < p.sections, inQ = i < q.sections;
            a[i] = _mm_set_pd(inQ ? q.a[i] : 0.0, inP ? p.a[i] : 0.0);
            x1[i] = _mm_set_pd(inQ ? q.x1[i] : 0.0, inP ? p.x1[i] : 0.0);
            y1[i] = _mm_set_pd(inQ ? q.y1[i] : 0.0, inP ? p.y1[i] : 0.0);
            used[i] = _mm_castsi128_pd(_mm_set_epi64x(inQ ? -1 : 0, inP ? -1 : 0));
        }
    }
    void Store(AllpassPath& p, AllpassPath& q) const {
        for (int i = 0; i < p.sections; ++i) {
            p.x1[i] = Lane0(x1[i]);
            p.y1[i] = Lane0(y1[i]);
        }
        for (int i = 0; i < q.sections; ++i) {
            q.x1[i] = Lane1(x1[i]);
            q.y1[i] = Lane1(y1[i]);
        }
    }
    // y = (v − y1)·a + x1 per section, in index order.
    inline __m128d Run(__m128d v) {
        for (int i = 0; i < sections; ++i) {
            const __m128d y = _mm_fmadd_pd(_mm_sub_pd(v, y1[i]), a[i], x1[i]);
            x1[i] = v;
            y1[i] = y;
            v = _mm_blendv_pd(v, y, used[i]);
        }
        return v;
    }
};

// A stage's paths for both channels side by side: lanes (first path, second path) of the
// left channel, then of the right. N sections; the shorter path's missing ones pass
// their lanes through. States stay in registers for the whole block.
template <int N>
struct QuadPaths {
    __m256d a[N], x1[N], y1[N], used[N];
    bool partial[N];

    void Load(const AllpassPath* const* p) {
        for (int i = 0; i < N; ++i) {
            double av[4], xv[4], yv[4];
            long long uv[4];
            partial[i] = false;
            for (int l = 0; l < 4; ++l) {
                const bool in = i < p[l]->sections;
                av[l] = in ? p[l]->a[i] : 0.0;
                xv[l] = in ? p[l]->x1[i] : 0.0;
                yv[l] = in ? p[l]->y1[i] : 0.0;
                uv[l] = in ? -1 : 0;
                partial[i] = partial[i] || !in;
            }
            a[i] = _mm256_loadu_pd(av);
            x1[i] = _mm256_loadu_pd(xv);
            y1[i] = _mm256_loadu_pd(yv);
            used[i] = _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv)));
        }
    }
    void Store(AllpassPath* const* p) const {
        for (int i = 0; i < N; ++i) {
            alignas(32) double xv[4], yv[4];
            _mm256_store_pd(xv, x1[i]);
            _mm256_store_pd(yv, y1[i]);
            for (int l = 0; l < 4; ++l)
                if (i < p[l]->sections) {
                    p[l]->x1[i] = xv[l];
                    p[l]->y1[i] = yv[l];
                }
        }
    }
    // (v − y1)·a + x1 as (a·v + x1) − a·y1: the recurrence through y1 is one step long.
    inline __m256d Run(__m256d v) {
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            const __m256d y = _mm256_fnmadd_pd(a[i], y1[i], _mm256_fmadd_pd(a[i], v, x1[i]));
            x1[i] = v;
            y1[i] = y;
            v = partial[i] ? _mm256_blendv_pd(v, y, used[i]) : y;
        }
        return v;
    }
};

inline __m256d Pairs(double left, double right) { return _mm256_set_pd(right, right, left, left); }
inline __m256d Evens(const double* left, const double* right) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(left)), _mm_loadu_pd(right), 1);
}
inline void StoreHalves(double* left, double* right, __m256d v) {
    _mm_storeu_pd(left, _mm256_castpd256_pd128(v));
    _mm_storeu_pd(right, _mm256_extractf128_pd(v, 1));
}

template <int N>
void UpStage(const double* curL, const double* curR, int length, double* nextL, double* nextR, QuadPaths<N>& q) {
    for (int j = 0; j < length; ++j) StoreHalves(nextL + 2 * j, nextR + 2 * j, q.Run(Pairs(curL[j], curR[j])));
}

} // namespace

void HalfbandUpsamplePairAvx2(HalfbandStage* left, HalfbandStage* right, int stageCount, const double* inL,
                              const double* inR, int count, double* outL, double* outR) noexcept {
    // The slots' section counts are fixed by their designs: 5 and 5, 2 and 2, 2 and 1.
    QuadPaths<5> q0;
    QuadPaths<2> q1, q2;
    const AllpassPath* p0[4] = {&left[0].a, &left[0].b, &right[0].a, &right[0].b};
    const AllpassPath* p1[4] = {&left[1].a, &left[1].b, &right[1].a, &right[1].b};
    const AllpassPath* p2[4] = {&left[2].a, &left[2].b, &right[2].a, &right[2].b};
    q0.Load(p0);
    q1.Load(p1);
    q2.Load(p2);
    const int factor = 1 << stageCount;
    for (int n = 0; n < count; ++n) {
        alignas(16) double l1[2], r1[2], l2[4], r2[4], l3[8], r3[8];
        const double* curL = inL + n;
        const double* curR = inR + n;
        double* dstL = outL + n * factor;
        double* dstR = outR + n * factor;
        if (stageCount == 1) {
            StoreHalves(dstL, dstR, q0.Run(Pairs(*curL, *curR)));
            continue;
        }
        if (stageCount == 3) {
            // In registers throughout: each stage's two outputs per channel sit in lanes
            // (first path, second path), and unpacking repeats each for the next stage.
            const __m256d v = q0.Run(Pairs(*curL, *curR));
            const __m256d w0 = q1.Run(_mm256_unpacklo_pd(v, v));
            const __m256d w1 = q1.Run(_mm256_unpackhi_pd(v, v));
            StoreHalves(dstL, dstR, q2.Run(_mm256_unpacklo_pd(w0, w0)));
            StoreHalves(dstL + 2, dstR + 2, q2.Run(_mm256_unpackhi_pd(w0, w0)));
            StoreHalves(dstL + 4, dstR + 4, q2.Run(_mm256_unpacklo_pd(w1, w1)));
            StoreHalves(dstL + 6, dstR + 6, q2.Run(_mm256_unpackhi_pd(w1, w1)));
            continue;
        }
        StoreHalves(l1, r1, q0.Run(Pairs(*curL, *curR)));
        if (stageCount == 2) {
            UpStage(l1, r1, 2, dstL, dstR, q1);
            continue;
        }
        UpStage(l1, r1, 2, l2, r2, q1);
        UpStage(l2, r2, 4, l3, r3, q2);
        for (int j = 0; j < 8; ++j) {
            dstL[j] = l3[j];
            dstR[j] = r3[j];
        }
    }
    AllpassPath* w0[4] = {&left[0].a, &left[0].b, &right[0].a, &right[0].b};
    AllpassPath* w1[4] = {&left[1].a, &left[1].b, &right[1].a, &right[1].b};
    AllpassPath* w2[4] = {&left[2].a, &left[2].b, &right[2].a, &right[2].b};
    if (stageCount > 0) q0.Store(w0);
    if (stageCount > 1) q1.Store(w1);
    if (stageCount > 2) q2.Store(w2);
}

void HalfbandDownsamplePairAvx2(HalfbandStage* left, HalfbandStage* right, int stageCount, double* inL, double* inR,
                                int count, double* outL, double* outR) noexcept {
    QuadPaths<5> q0;
    QuadPaths<2> q1, q2;
    const AllpassPath* p0[4] = {&left[0].c, &left[0].d, &right[0].c, &right[0].d};
    const AllpassPath* p1[4] = {&left[1].c, &left[1].d, &right[1].c, &right[1].d};
    const AllpassPath* p2[4] = {&left[2].c, &left[2].d, &right[2].c, &right[2].d};
    q0.Load(p0);
    q1.Load(p1);
    q2.Load(p2);
    double heldL[3] = {left[0].held, left[1].held, left[2].held};
    double heldR[3] = {right[0].held, right[1].held, right[2].held};
    const int factor = 1 << stageCount;
    const auto down = [&](int s, auto& q, double* bl, double* br, int length) {
        for (int j = 0; j < length / 2; ++j) {
            alignas(32) double v[4];
            _mm256_store_pd(v, q.Run(Evens(bl + 2 * j, br + 2 * j)));
            const double resultL = (v[0] + heldL[s]) * 0.5;
            const double resultR = (v[2] + heldR[s]) * 0.5;
            heldL[s] = v[1];
            heldR[s] = v[3];
            bl[j] = resultL;
            br[j] = resultR;
        }
    };
    if (stageCount == 3) {
        // In registers throughout: a pair's results are lanes 0 and 2 of (v + held)/2, the
        // new held values lanes 1 and 3 of v, and unpacking two results makes the next
        // stage's pair.
        const __m256d half = _mm256_set1_pd(0.5);
        __m256d h2 = _mm256_setr_pd(heldL[2], 0.0, heldR[2], 0.0);
        __m256d h1 = _mm256_setr_pd(heldL[1], 0.0, heldR[1], 0.0);
        __m256d h0 = _mm256_setr_pd(heldL[0], 0.0, heldR[0], 0.0);
        const auto pair = [&](auto& q, __m256d& held, __m256d in) {
            const __m256d v = q.Run(in);
            const __m256d result = _mm256_mul_pd(_mm256_add_pd(v, held), half);
            held = _mm256_permute_pd(v, 0x5);
            return result;
        };
        for (int n = 0; n < count; ++n) {
            const double* bl = inL + 8 * n;
            const double* br = inR + 8 * n;
            const __m256d r0 = pair(q2, h2, Evens(bl, br));
            const __m256d r1 = pair(q2, h2, Evens(bl + 2, br + 2));
            const __m256d r2 = pair(q2, h2, Evens(bl + 4, br + 4));
            const __m256d r3 = pair(q2, h2, Evens(bl + 6, br + 6));
            const __m256d s0 = pair(q1, h1, _mm256_unpacklo_pd(r0, r1));
            const __m256d s1 = pair(q1, h1, _mm256_unpacklo_pd(r2, r3));
            const __m256d t = pair(q0, h0, _mm256_unpacklo_pd(s0, s1));
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, t);
            outL[n] = lanes[0];
            outR[n] = lanes[2];
        }
        alignas(32) double held[3][4];
        _mm256_store_pd(held[0], h0);
        _mm256_store_pd(held[1], h1);
        _mm256_store_pd(held[2], h2);
        for (int s = 0; s < 3; ++s) {
            heldL[s] = held[s][0];
            heldR[s] = held[s][2];
        }
        count = 0;
    }
    for (int n = 0; n < count; ++n) {
        double* bl = inL + n * factor;
        double* br = inR + n * factor;
        if (stageCount > 2) down(2, q2, bl, br, 8);
        if (stageCount > 1) down(1, q1, bl, br, 4);
        down(0, q0, bl, br, 2);
        outL[n] = bl[0];
        outR[n] = br[0];
    }
    AllpassPath* w0[4] = {&left[0].c, &left[0].d, &right[0].c, &right[0].d};
    AllpassPath* w1[4] = {&left[1].c, &left[1].d, &right[1].c, &right[1].d};
    AllpassPath* w2[4] = {&left[2].c, &left[2].d, &right[2].c, &right[2].d};
    for (int s = 0; s < stageCount; ++s) {
        left[s].held = heldL[s];
        right[s].held = heldR[s];
    }
    if (stageCount > 0) q0.Store(w0);
    if (stageCount > 1) q1.Store(w1);
    if (stageCount > 2) q2.Store(w2);
}

namespace {

} // namespace

void ClipBlockAvx2(const ClipConstants& k, AdaaClipper& s, double* io, int n, double gain, double bias) noexcept {
    if (n <= 0) return;
    if (n > kMaxKernelBlock) n = kMaxKernelBlock;
    const RecordLanes r{Lanes(k.positive), Lanes(k.negative), k.symmetric};
    const __m256d g = _mm256_set1_pd(gain);
    const __m256d bv = _mm256_set1_pd(bias);
    const __m256d threshold = _mm256_set1_pd(1e-7);
    // The bias removal through this kernel's own curve, which the midpoint rule uses: a
    // constant input then cancels exactly (silence stays silence whatever the bias).
    const double removal = bias != 0.0 ? _mm256_cvtsd_f64(CurveLanes(r, _mm256_set1_pd(bias))) : 0.0;
    const __m256d offset = _mm256_set1_pd(removal);
    // One pass: each sample's predecessor comes from the lanes to its left and, for the
    // first lane, from the last lane of the previous four (no store read back unaligned).
    __m256d lastX = _mm256_set1_pd(s.previous);
    __m256d lastF = _mm256_set1_pd(s.previousF);
    double firstX = 0.0;
    for (int i = 0; i < n; i += 4) {
        const __m256d x = _mm256_add_pd(_mm256_mul_pd(LoadPart(io + i, n - i), g), bv);
        const __m256d f = AntiderivativeLanes(r, x);
        const __m256d xp = _mm256_blend_pd(_mm256_permute4x64_pd(x, 0x90), _mm256_permute4x64_pd(lastX, 0xFF), 0x1);
        const __m256d fp = _mm256_blend_pd(_mm256_permute4x64_pd(f, 0x90), _mm256_permute4x64_pd(lastF, 0xFF), 0x1);
        const __m256d dx = _mm256_sub_pd(x, xp);
        __m256d y = _mm256_div_pd(_mm256_sub_pd(f, fp), dx);
        const __m256d apart = _mm256_cmp_pd(AbsLanes(dx), threshold, _CMP_GT_OQ);
        if (_mm256_movemask_pd(apart) != 0xF) {
            const __m256d mid = _mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_add_pd(x, xp));
            y = _mm256_blendv_pd(CurveLanes(r, mid), y, apart);
        }
        StorePart(io + i, _mm256_sub_pd(y, offset), n - i);
        if (i == 0) firstX = _mm256_cvtsd_f64(x);
        const int used = n - i < 4 ? n - i : 4;
        if (used == 4) {
            lastX = x;
            lastF = f;
        } else {
            // A short last group: its last real lane becomes lane 3.
            alignas(32) double xv[4], fv[4];
            _mm256_store_pd(xv, x);
            _mm256_store_pd(fv, f);
            lastX = _mm256_set1_pd(xv[used - 1]);
            lastF = _mm256_set1_pd(fv[used - 1]);
        }
    }
    if (!s.initialised) {
        io[0] = _mm256_cvtsd_f64(CurveLanes(r, _mm256_set1_pd(firstX))) - removal;
        s.initialised = true;
    }
    alignas(32) double tail[4];
    _mm256_store_pd(tail, lastX);
    s.previous = tail[3];
    _mm256_store_pd(tail, lastF);
    s.previousF = tail[3];
}

void HalfbandUpsampleAvx2(HalfbandStage* stages, int stageCount, const double* in, int count, double* out) noexcept {
    PathPair pair[3];
    for (int s = 0; s < stageCount; ++s) pair[s].Load(stages[s].a, stages[s].b);
    const int factor = 1 << stageCount;
    for (int n = 0; n < count; ++n) {
        alignas(16) double ping[HalfbandOversampler::kMaxFactor];
        alignas(16) double pong[HalfbandOversampler::kMaxFactor];
        double* cur = ping;
        double* next = pong;
        cur[0] = in[n];
        int length = 1;
        for (int s = 0; s < stageCount; ++s) {
            for (int j = 0; j < length; ++j) _mm_storeu_pd(next + 2 * j, pair[s].Run(_mm_set1_pd(cur[j])));
            length *= 2;
            double* t = cur;
            cur = next;
            next = t;
        }
        for (int j = 0; j < factor; ++j) out[n * factor + j] = cur[j];
    }
    for (int s = 0; s < stageCount; ++s) pair[s].Store(stages[s].a, stages[s].b);
}

void HalfbandDownsampleAvx2(HalfbandStage* stages, int stageCount, double* in, int count, double* out) noexcept {
    PathPair pair[3];
    double held[3];
    for (int s = 0; s < stageCount; ++s) {
        pair[s].Load(stages[s].c, stages[s].d);
        held[s] = stages[s].held;
    }
    const int factor = 1 << stageCount;
    for (int n = 0; n < count; ++n) {
        double* block = in + n * factor;
        int length = factor;
        for (int s = stageCount - 1; s >= 0; --s) {
            for (int j = 0; j < length / 2; ++j) {
                const __m128d v = pair[s].Run(_mm_loadu_pd(block + 2 * j));
                const double result = (Lane0(v) + held[s]) * 0.5;
                held[s] = Lane1(v);
                block[j] = result;
            }
            length /= 2;
        }
        out[n] = block[0];
    }
    for (int s = 0; s < stageCount; ++s) {
        pair[s].Store(stages[s].c, stages[s].d);
        stages[s].held = held[s];
    }
}

} // namespace tonewell::drive

TONEWELL_AVX2_END

#endif
