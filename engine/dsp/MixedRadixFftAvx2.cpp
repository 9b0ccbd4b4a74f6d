#include "engine/dsp/MixedRadixFftKernels.h"
#include "platform/Avx2Target.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cstddef>

namespace tonewell::detail {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Everything below is compiled for AVX2/FMA and only reached through the dispatch in
// MixedRadixFft::Forward. Internal linkage only, so no wide copy of an inline function
// can stand in for a portable one elsewhere. The compiler fuses no product and sum here
// (only the fused intrinsics fuse): left to it, which it fused followed the optimisation
// level and a sanitizer's instrumentation, and the pitch engine's phase locking carried
// the difference on, so one build's wide output was not another's.
TONEWELL_AVX2_EXACT_BEGIN

// One butterfly body for eight positions (V8) and for the scalar tail (float).
struct V8 {
    __m256 v;
};
inline V8 operator+(V8 a, V8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline V8 operator-(V8 a, V8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline V8 operator*(V8 a, V8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline V8 operator*(float k, V8 a) { return {_mm256_mul_ps(_mm256_set1_ps(k), a.v)}; }

template <class T> inline T Load(const float* p);
template <> inline float Load<float>(const float* p) { return *p; }
template <> inline V8 Load<V8>(const float* p) { return {_mm256_loadu_ps(p)}; }
inline void Store(float* p, float v) { *p = v; }
inline void Store(float* p, V8 v) { _mm256_storeu_ps(p, v.v); }
template <class T> inline T Splat(float k);
template <> inline float Splat<float>(float k) { return k; }
template <> inline V8 Splat<V8>(float k) { return {_mm256_set1_ps(k)}; }

// (a·c − b·d, a·d + b·c): the twiddle product, fused by intrinsics in the wide form.
inline void Rotate(float& re, float& im, float cr, float ci) {
    const float r = re * cr - im * ci;
    im = re * ci + im * cr;
    re = r;
}
inline void Rotate(V8& re, V8& im, V8 cr, V8 ci) {
    const __m256 r = _mm256_fmsub_ps(re.v, cr.v, _mm256_mul_ps(im.v, ci.v));
    im.v = _mm256_fmadd_ps(re.v, ci.v, _mm256_mul_ps(im.v, cr.v));
    re.v = r;
}

// In-place radix-point DFTs with the portable form's operation order; output u in slot u.
template <class T> inline void Dft2(T* r, T* i) {
    const T ar = r[0], ai = i[0];
    r[0] = ar + r[1];
    i[0] = ai + i[1];
    r[1] = ar - r[1];
    i[1] = ai - i[1];
}

template <class T> inline void Dft3(T* r, T* i) {
    const T sr = r[1] + r[2], si = i[1] + i[2];
    const T dr = (r[1] - r[2]) * Splat<T>(kSin60), di = (i[1] - i[2]) * Splat<T>(kSin60);
    const T mr = r[0] - 0.5f * sr, mi = i[0] - 0.5f * si;
    r[0] = r[0] + sr;
    i[0] = i[0] + si;
    r[1] = mr + di;
    i[1] = mi - dr;
    r[2] = mr - di;
    i[2] = mi + dr;
}

template <class T> inline void Dft4(T* r, T* i) {
    const T s02r = r[0] + r[2], s02i = i[0] + i[2];
    const T d02r = r[0] - r[2], d02i = i[0] - i[2];
    const T s13r = r[1] + r[3], s13i = i[1] + i[3];
    const T d13r = r[1] - r[3], d13i = i[1] - i[3];
    r[0] = s02r + s13r;
    i[0] = s02i + s13i;
    r[1] = d02r + d13i;
    i[1] = d02i - d13r;
    r[2] = s02r - s13r;
    i[2] = s02i - s13i;
    r[3] = d02r - d13i;
    i[3] = d02i + d13r;
}

template <class T> inline void Dft5(T* r, T* i) {
    const T s1r = r[1] + r[4], s1i = i[1] + i[4];
    const T s2r = r[2] + r[3], s2i = i[2] + i[3];
    const T d1r = r[1] - r[4], d1i = i[1] - i[4];
    const T d2r = r[2] - r[3], d2i = i[2] - i[3];
    const T t1r = r[0] + kCos72 * s1r + kCos144 * s2r, t1i = i[0] + kCos72 * s1i + kCos144 * s2i;
    const T t2r = r[0] + kCos144 * s1r + kCos72 * s2r, t2i = i[0] + kCos144 * s1i + kCos72 * s2i;
    const T u1r = kSin72 * d1r + kSin144 * d2r, u1i = kSin72 * d1i + kSin144 * d2i;
    const T u2r = kSin144 * d1r - kSin72 * d2r, u2i = kSin144 * d1i - kSin72 * d2i;
    r[0] = r[0] + s1r + s2r;
    i[0] = i[0] + s1i + s2i;
    r[1] = t1r + u1i;
    i[1] = t1i - u1r;
    r[4] = t1r - u1i;
    i[4] = t1i + u1r;
    r[2] = t2r + u2i;
    i[2] = t2i - u2r;
    r[3] = t2r - u2i;
    i[3] = t2i + u2r;
}

template <int R, class T> inline void Dft(T* r, T* i) {
    if constexpr (R == 2) Dft2(r, i);
    else if constexpr (R == 3) Dft3(r, i);
    else if constexpr (R == 4) Dft4(r, i);
    else Dft5(r, i);
}

// One column of R points: inputs inStep apart, outputs outStep apart, output u ≥ 1 rotated
// by (cr[u − 1], ci[u − 1]).
template <int R, class T>
inline void Column(const float* xr, const float* xi, std::size_t inStep, float* yr, float* yi, std::size_t outStep,
                   const T* cr, const T* ci) {
    T r[R], i[R];
    for (int t = 0; t < R; ++t) {
        r[t] = Load<T>(xr + static_cast<std::size_t>(t) * inStep);
        i[t] = Load<T>(xi + static_cast<std::size_t>(t) * inStep);
    }
    Dft<R>(r, i);
    Store(yr, r[0]);
    Store(yi, i[0]);
    for (int u = 1; u < R; ++u) {
        Rotate(r[u], i[u], cr[u - 1], ci[u - 1]);
        Store(yr + static_cast<std::size_t>(u) * outStep, r[u]);
        Store(yi + static_cast<std::size_t>(u) * outStep, i[u]);
    }
}

// Long strides: per sub-transform p the twiddles are broadcast and the positions q run
// eight at a time.
template <int R> void LongStride(const MixedRadixStage& s, const float* xr, const float* xi, float* yr, float* yi) {
    const std::size_t m = s.m, st = s.stride, inStep = st * m;
    for (std::size_t p = 0; p < m; ++p) {
        const float* wr = s.twiddleRe + p * (R - 1);
        const float* wi = s.twiddleIm + p * (R - 1);
        V8 cr[R - 1], ci[R - 1];
        for (int u = 0; u < R - 1; ++u) {
            cr[u] = Splat<V8>(wr[u]);
            ci[u] = Splat<V8>(wi[u]);
        }
        const std::size_t in0 = st * p, out0 = st * R * p;
        std::size_t q = 0;
        for (; q + 8 <= st; q += 8)
            Column<R, V8>(xr + in0 + q, xi + in0 + q, inStep, yr + out0 + q, yi + out0 + q, st, cr, ci);
        for (; q < st; ++q)
            Column<R, float>(xr + in0 + q, xi + in0 + q, inStep, yr + out0 + q, yi + out0 + q, st, wr, wi);
    }
}

// 4×8 transpose: lanes of a..d become 32 values in the order a0 b0 c0 d0 a1 b1 ...
inline void StoreInterleaved4(float* y, __m256 a, __m256 b, __m256 c, __m256 d) {
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    _mm256_storeu_ps(y, _mm256_permute2f128_ps(s0, s1, 0x20));
    _mm256_storeu_ps(y + 8, _mm256_permute2f128_ps(s2, s3, 0x20));
    _mm256_storeu_ps(y + 16, _mm256_permute2f128_ps(s0, s1, 0x31));
    _mm256_storeu_ps(y + 24, _mm256_permute2f128_ps(s2, s3, 0x31));
}

// Short strides: the positions j = stride·p + q run eight at a time (inputs are contiguous
// in j), each lane with its own twiddle; outputs land stride values at a time.
template <int R> void ShortStride(const MixedRadixStage& s, const float* xr, const float* xi, float* yr, float* yi) {
    const std::size_t st = s.stride, lanes = s.m * st;
    std::size_t j = 0;
    alignas(32) float outRe[R * 8], outIm[R * 8];
    for (; j + 8 <= lanes; j += 8) {
        V8 cr[R - 1], ci[R - 1];
        for (int u = 0; u < R - 1; ++u) {
            cr[u] = Load<V8>(s.laneTwiddleRe + static_cast<std::size_t>(u) * lanes + j);
            ci[u] = Load<V8>(s.laneTwiddleIm + static_cast<std::size_t>(u) * lanes + j);
        }
        Column<R, V8>(xr + j, xi + j, lanes, outRe, outIm, 8, cr, ci);
        if constexpr (R == 4) {
            if (st == 1) {
                StoreInterleaved4(yr + 4 * j, _mm256_load_ps(outRe), _mm256_load_ps(outRe + 8),
                                  _mm256_load_ps(outRe + 16), _mm256_load_ps(outRe + 24));
                StoreInterleaved4(yi + 4 * j, _mm256_load_ps(outIm), _mm256_load_ps(outIm + 8),
                                  _mm256_load_ps(outIm + 16), _mm256_load_ps(outIm + 24));
                continue;
            }
        }
        if (st == 4 || st == 2) {
            // Lanes hold 8 / stride sub-transforms, each a run of stride values per output.
            for (std::size_t l = 0; l < 8; l += st) {
                const std::size_t o = st * R * ((j + l) / st);
                for (int u = 0; u < R; ++u) {
                    const float* sr = outRe + u * 8 + static_cast<int>(l);
                    const float* si = outIm + u * 8 + static_cast<int>(l);
                    float* dr = yr + o + st * static_cast<std::size_t>(u);
                    float* di = yi + o + st * static_cast<std::size_t>(u);
                    if (st == 4) {
                        _mm_storeu_ps(dr, _mm_load_ps(sr));
                        _mm_storeu_ps(di, _mm_load_ps(si));
                    } else {
                        dr[0] = sr[0];
                        dr[1] = sr[1];
                        di[0] = si[0];
                        di[1] = si[1];
                    }
                }
            }
            continue;
        }
        for (std::size_t l = 0; l < 8; ++l) {
            const std::size_t jl = j + l, p = jl / st, q = jl - p * st;
            const std::size_t o = st * R * p + q;
            for (int u = 0; u < R; ++u) {
                yr[o + st * static_cast<std::size_t>(u)] = outRe[u * 8 + static_cast<int>(l)];
                yi[o + st * static_cast<std::size_t>(u)] = outIm[u * 8 + static_cast<int>(l)];
            }
        }
    }
    for (; j < lanes; ++j) {
        const std::size_t p = j / st, q = j - p * st;
        Column<R, float>(xr + j, xi + j, lanes, yr + st * R * p + q, yi + st * R * p + q, st,
                         s.twiddleRe + p * (R - 1), s.twiddleIm + p * (R - 1));
    }
}

// Any other radix on long strides: output u = Σ_t x_t·root[(u·t) mod R], eight positions
// at a time through the gather scratch.
void GenericLongStride(const MixedRadixStage& s, const float* xr, const float* xi, float* yr, float* yi) {
    const std::size_t r = static_cast<std::size_t>(s.radix);
    const std::size_t m = s.m, st = s.stride, inStep = st * m;
    for (std::size_t p = 0; p < m; ++p) {
        const float* wr = s.twiddleRe + p * (r - 1);
        const float* wi = s.twiddleIm + p * (r - 1);
        const std::size_t in0 = st * p, out0 = st * r * p;
        std::size_t q = 0;
        for (; q + 8 <= st; q += 8) {
            for (std::size_t t = 0; t < r; ++t) {
                _mm256_storeu_ps(s.gatherRe + 8 * t, _mm256_loadu_ps(xr + in0 + q + inStep * t));
                _mm256_storeu_ps(s.gatherIm + 8 * t, _mm256_loadu_ps(xi + in0 + q + inStep * t));
            }
            for (std::size_t u = 0; u < r; ++u) {
                __m256 br = _mm256_setzero_ps(), bi = _mm256_setzero_ps();
                for (std::size_t t = 0, k = 0; t < r; ++t, k = (k + u) % r) {
                    const __m256 gr = _mm256_loadu_ps(s.gatherRe + 8 * t), gi = _mm256_loadu_ps(s.gatherIm + 8 * t);
                    const __m256 rr = _mm256_set1_ps(s.rootRe[k]), ri = _mm256_set1_ps(s.rootIm[k]);
                    br = _mm256_fnmadd_ps(gi, ri, _mm256_fmadd_ps(gr, rr, br));
                    bi = _mm256_fmadd_ps(gi, rr, _mm256_fmadd_ps(gr, ri, bi));
                }
                V8 vr{br}, vi{bi};
                if (u > 0) Rotate(vr, vi, Splat<V8>(wr[u - 1]), Splat<V8>(wi[u - 1]));
                _mm256_storeu_ps(yr + out0 + st * u + q, vr.v);
                _mm256_storeu_ps(yi + out0 + st * u + q, vi.v);
            }
        }
        for (; q < st; ++q) {
            for (std::size_t u = 0; u < r; ++u) {
                float br = 0.0f, bi = 0.0f;
                for (std::size_t t = 0, k = 0; t < r; ++t, k = (k + u) % r) {
                    const float gr = xr[in0 + q + inStep * t], gi = xi[in0 + q + inStep * t];
                    br += gr * s.rootRe[k] - gi * s.rootIm[k];
                    bi += gr * s.rootIm[k] + gi * s.rootRe[k];
                }
                if (u > 0) Rotate(br, bi, wr[u - 1], wi[u - 1]);
                yr[out0 + st * u + q] = br;
                yi[out0 + st * u + q] = bi;
            }
        }
    }
}

template <int R> void Stage(const MixedRadixStage& s, const float* xr, const float* xi, float* yr, float* yi) {
    if (s.stride >= kMixedRadixLaneStride) LongStride<R>(s, xr, xi, yr, yi);
    else ShortStride<R>(s, xr, xi, yr, yi);
}

bool RunWide(const MixedRadixStage& s, const float* xr, const float* xi, float* yr, float* yi) {
    switch (s.radix) {
    case 2: Stage<2>(s, xr, xi, yr, yi); return true;
    case 3: Stage<3>(s, xr, xi, yr, yi); return true;
    case 4: Stage<4>(s, xr, xi, yr, yi); return true;
    case 5: Stage<5>(s, xr, xi, yr, yi); return true;
    default:
        if (s.stride < kMixedRadixLaneStride) return false;
        GenericLongStride(s, xr, xi, yr, yi);
        return true;
    }
}

TONEWELL_AVX2_EXACT_END

} // namespace

void RunMixedRadixStageAvx2(const MixedRadixStage& s, const float* xr, const float* xi, float* yr,
                            float* yi) noexcept {
    // A generic radix on a short stride has too few positions to fill a vector.
    if (!RunWide(s, xr, xi, yr, yi)) RunMixedRadixStagePortable(s, xr, xi, yr, yi);
}

#else

void RunMixedRadixStageAvx2(const MixedRadixStage& s, const float* xr, const float* xi, float* yr,
                            float* yi) noexcept {
    RunMixedRadixStagePortable(s, xr, xi, yr, yi);
}

#endif

} // namespace tonewell::detail
