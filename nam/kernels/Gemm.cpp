#include "nam/kernels/Gemm.h"

#include "platform/CpuFeatures.h"

#include <immintrin.h>

namespace nam::kernels {

namespace {

// The portable form is written for SSE2, which every x86-64 processor has. Rows go four
// to a vector; a last vector of one to three rows is loaded and stored lane by lane, so
// no access reaches past a matrix's last row. n is 0 to 4 rows. (Pairs go through the
// 64-bit lane moves, which take any float's alignment.)

inline __m128 LoadRows(const float* p, int n) {
    switch (n) {
    case 0: return _mm_setzero_ps();
    case 1: return _mm_load_ss(p);
    case 2: return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
    case 3: return _mm_movelh_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)), _mm_load_ss(p + 2));
    default: return _mm_loadu_ps(p);
    }
}

inline void StoreRows(float* p, __m128 v, int n) {
    switch (n) {
    case 0: break;
    case 1: _mm_store_ss(p, v); break;
    case 2: _mm_storel_pi(reinterpret_cast<__m64*>(p), v); break;
    case 3:
        _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
        _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
        break;
    default: _mm_storeu_ps(p, v); break;
    }
}

// RV vectors of 4 rows (the last one holding `last` rows) by T frames, the sums in
// registers across every term and depth step (SSE2 has 16: RV * T sums, RV weights and
// one broadcast).
template <int RV, int T>
inline void TileSse2(int row0, int last, int depth, const GemmTerm* terms, int term_count, const float* bias,
                     float* y, int ldy, int t0, bool accumulate) {
    static_assert(RV * T + RV + 1 <= 16, "tile does not fit the registers");
    __m128 acc[RV][T];
#pragma GCC unroll 4
    for (int v = 0; v < RV; ++v) {
        const int n = v == RV - 1 ? last : 4;
        const __m128 b = bias ? LoadRows(bias + row0 + 4 * v, n) : _mm_setzero_ps();
#pragma GCC unroll 12
        for (int t = 0; t < T; ++t) {
            const float* src = y + static_cast<long>(t0 + t) * ldy + row0 + 4 * v;
            acc[v][t] = accumulate ? _mm_add_ps(b, LoadRows(src, n)) : b;
        }
    }
    for (int p = 0; p < term_count; ++p) {
        const float* w = terms[p].w + row0;
        const int ldw = terms[p].ldw;
        const float* x = terms[p].x + static_cast<long>(t0) * terms[p].ldx;
        const int ldx = terms[p].ldx;
        for (int k = 0; k < depth; ++k, w += ldw, ++x) {
            __m128 wv[RV];
#pragma GCC unroll 4
            for (int v = 0; v < RV; ++v)
                wv[v] = v == RV - 1 ? LoadRows(w + 4 * v, last) : _mm_loadu_ps(w + 4 * v);
#pragma GCC unroll 12
            for (int t = 0; t < T; ++t) {
                const __m128 xt = _mm_set1_ps(x[static_cast<long>(t) * ldx]);
#pragma GCC unroll 4
                for (int v = 0; v < RV; ++v)
                    acc[v][t] = _mm_add_ps(acc[v][t], _mm_mul_ps(wv[v], xt));
            }
        }
    }
#pragma GCC unroll 4
    for (int v = 0; v < RV; ++v) {
        const int n = v == RV - 1 ? last : 4;
#pragma GCC unroll 12
        for (int t = 0; t < T; ++t)
            StoreRows(y + static_cast<long>(t0 + t) * ldy + row0 + 4 * v, acc[v][t], n);
    }
}

template <int RV>
inline void FrameTilesSse2(int row0, int last, int depth, const GemmTerm* terms, int term_count, const float* bias,
                           float* y, int ldy, int frames, bool accumulate) {
    constexpr int T = RV == 1 ? 12 : RV == 2 ? 6 : 1;
    constexpr int T2 = RV == 1 ? 4 : 2;  // the frames left over, still a few sums in flight
    int t = 0;
    for (; t + T <= frames; t += T)
        TileSse2<RV, T>(row0, last, depth, terms, term_count, bias, y, ldy, t, accumulate);
    if constexpr (T > 1) {
        for (; t + T2 <= frames; t += T2)
            TileSse2<RV, T2>(row0, last, depth, terms, term_count, bias, y, ldy, t, accumulate);
        for (; t < frames; ++t)
            TileSse2<RV, 1>(row0, last, depth, terms, term_count, bias, y, ldy, t, accumulate);
    }
}

void GemmSumSse2(int rows, int depth, const GemmTerm* terms, int term_count, const float* bias, float* y, int ldy,
                 int frames, bool accumulate) {
    int r = 0;
    if (frames == 1) {
        // One frame (an LSTM step): four vectors at once keep four sums in flight.
        for (; r + 16 <= rows; r += 16)
            FrameTilesSse2<4>(r, 4, depth, terms, term_count, bias, y, ldy, 1, accumulate);
    }
    // Blocks of 8 rows; a last block of 5 to 7 rows fills its second vector in part, one
    // of 1 to 4 rows its only vector.
    for (; rows - r > 4; r += 8)
        FrameTilesSse2<2>(r, rows - r >= 8 ? 4 : rows - r - 4, depth, terms, term_count, bias, y, ldy, frames,
                          accumulate);
    if (r < rows)
        FrameTilesSse2<1>(r, rows - r, depth, terms, term_count, bias, y, ldy, frames, accumulate);
}

} // namespace

void GemmSumPortable(int rows, int depth, const GemmTerm* terms, int term_count, const float* bias, float* y,
                     int ldy, int frames, bool accumulate) {
    GemmSumSse2(rows, depth, terms, term_count, bias, y, ldy, frames, accumulate);
}

namespace {

// Stores the first `last` lanes. A masked store is microcoded and slow on some cores, and
// a spill with a short copy becomes a call to memcpy; two half-width stores are neither.
__attribute__((target("avx2,fma"), always_inline)) inline void StorePartial(float* dst, __m256 v, int last) {
    const __m128 low = _mm256_castps256_ps128(v);
    if (last >= 4) {
        _mm_storeu_ps(dst, low);
        StoreRows(dst + 4, _mm256_extractf128_ps(v, 1), last - 4);
    } else {
        StoreRows(dst, low, last);
    }
}

// Lanes of a row block of fewer than 8 rows.
__attribute__((target("avx2,fma"))) inline __m256i TailMask(int rows) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(rows), lane);
}

// One tile: RV vectors of 8 output rows (the last one masked to `last` rows) by T frames.
// The loops over the vectors and frames are unrolled at every optimisation level, so the
// RV * T sums stay in registers across every term and depth step.
template <int RV, int T>
__attribute__((target("avx2,fma"), always_inline)) inline void Tile(int row0, int last, int depth,
                                                                       const GemmTerm* terms, int term_count,
                                                                       const float* bias, float* y, int ldy, int t0,
                                                                       bool accumulate) {
    static_assert(RV * T + RV + 1 <= 16, "tile does not fit the registers");
    const __m256i mask = TailMask(last);
    __m256 acc[RV][T];
#pragma GCC unroll 2
    for (int v = 0; v < RV; ++v) {
        const bool tail = v == RV - 1 && last < 8;
        __m256 b = _mm256_setzero_ps();
        if (bias)
            b = tail ? _mm256_maskload_ps(bias + row0 + 8 * v, mask) : _mm256_loadu_ps(bias + row0 + 8 * v);
#pragma GCC unroll 12
        for (int t = 0; t < T; ++t) {
            const float* src = y + static_cast<long>(t0 + t) * ldy + row0 + 8 * v;
            acc[v][t] = accumulate ? _mm256_add_ps(b, tail ? _mm256_maskload_ps(src, mask) : _mm256_loadu_ps(src)) : b;
        }
    }
    for (int p = 0; p < term_count; ++p) {
        const float* w = terms[p].w + row0;
        const int ldw = terms[p].ldw;
        const float* x = terms[p].x + static_cast<long>(t0) * terms[p].ldx;
        const int ldx = terms[p].ldx;
        for (int k = 0; k < depth; ++k, w += ldw, ++x) {
            __m256 wv[RV];
#pragma GCC unroll 2
            for (int v = 0; v < RV; ++v)
                wv[v] = (v == RV - 1 && last < 8) ? _mm256_maskload_ps(w + 8 * v, mask) : _mm256_loadu_ps(w + 8 * v);
#pragma GCC unroll 12
            for (int t = 0; t < T; ++t) {
                const __m256 xt = _mm256_broadcast_ss(x + static_cast<long>(t) * ldx);
#pragma GCC unroll 2
                for (int v = 0; v < RV; ++v)
                    acc[v][t] = _mm256_fmadd_ps(wv[v], xt, acc[v][t]);
            }
        }
    }
#pragma GCC unroll 2
    for (int v = 0; v < RV; ++v) {
        const bool tail = v == RV - 1 && last < 8;
#pragma GCC unroll 12
        for (int t = 0; t < T; ++t) {
            float* dst = y + static_cast<long>(t0 + t) * ldy + row0 + 8 * v;
            if (tail)
                StorePartial(dst, acc[v][t], last);
            else
                _mm256_storeu_ps(dst, acc[v][t]);
        }
    }
}

template <int RV>
__attribute__((target("avx2,fma"), always_inline)) inline void FrameTiles(int row0, int last, int depth,
                                                                             const GemmTerm* terms, int term_count,
                                                                             const float* bias, float* y, int ldy,
                                                                             int frames, bool accumulate) {
    constexpr int T = RV == 2 ? 6 : 12;
    int t = 0;
    for (; t + T <= frames; t += T)
        Tile<RV, T>(row0, last, depth, terms, term_count, bias, y, ldy, t, accumulate);
    for (; t + 2 <= frames; t += 2)
        Tile<RV, 2>(row0, last, depth, terms, term_count, bias, y, ldy, t, accumulate);
    for (; t < frames; ++t)
        Tile<RV, 1>(row0, last, depth, terms, term_count, bias, y, ldy, t, accumulate);
}

// One frame (a matrix-vector product, as in an LSTM step): NV vectors of 8 rows at once,
// the last masked to `last` rows, so up to 8 independent sums hide the FMA latency.
template <int NV>
__attribute__((target("avx2,fma"), always_inline)) inline void Column(int row0, int last, int depth,
                                                                         const GemmTerm* terms, int term_count,
                                                                         const float* bias, float* y,
                                                                         bool accumulate) {
    const __m256i mask = TailMask(last);
    __m256 acc[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
        const bool tail = v == NV - 1 && last < 8;
        const float* src = y + row0 + 8 * v;
        __m256 b = _mm256_setzero_ps();
        if (bias)
            b = tail ? _mm256_maskload_ps(bias + row0 + 8 * v, mask) : _mm256_loadu_ps(bias + row0 + 8 * v);
        acc[v] = accumulate ? _mm256_add_ps(b, tail ? _mm256_maskload_ps(src, mask) : _mm256_loadu_ps(src)) : b;
    }
    // With few vectors the chain of dependent FMAs, not their count, bounds a step (the
    // recurrence of an LSTM waits for it): a second set of sums takes the odd depth steps.
    constexpr int kChains = NV <= 4 ? 2 : 1;
    __m256 odd[kChains == 2 ? NV : 1];
#pragma GCC unroll 8
    for (int v = 0; v < (kChains == 2 ? NV : 1); ++v)
        odd[v] = _mm256_setzero_ps();
    for (int p = 0; p < term_count; ++p) {
        const float* w = terms[p].w + row0;
        const int ldw = terms[p].ldw;
        const float* x = terms[p].x;
        int k = 0;
        if constexpr (kChains == 2) {
            for (; k + 2 <= depth; k += 2, w += 2 * ldw) {
                const __m256 x0 = _mm256_broadcast_ss(x + k);
                const __m256 x1 = _mm256_broadcast_ss(x + k + 1);
#pragma GCC unroll 8
                for (int v = 0; v < NV; ++v) {
                    const bool tail = v == NV - 1 && last < 8;
                    const __m256 w0 = tail ? _mm256_maskload_ps(w + 8 * v, mask) : _mm256_loadu_ps(w + 8 * v);
                    const __m256 w1 =
                        tail ? _mm256_maskload_ps(w + ldw + 8 * v, mask) : _mm256_loadu_ps(w + ldw + 8 * v);
                    acc[v] = _mm256_fmadd_ps(w0, x0, acc[v]);
                    odd[v] = _mm256_fmadd_ps(w1, x1, odd[v]);
                }
            }
        }
        for (; k < depth; ++k, w += ldw) {
            const __m256 xk = _mm256_broadcast_ss(x + k);
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) {
                const bool tail = v == NV - 1 && last < 8;
                const __m256 wv = tail ? _mm256_maskload_ps(w + 8 * v, mask) : _mm256_loadu_ps(w + 8 * v);
                acc[v] = _mm256_fmadd_ps(wv, xk, acc[v]);
            }
        }
    }
    if constexpr (kChains == 2) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v)
            acc[v] = _mm256_add_ps(acc[v], odd[v]);
    }
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
        float* dst = y + row0 + 8 * v;
        if (v == NV - 1 && last < 8)
            StorePartial(dst, acc[v], last);
        else
            _mm256_storeu_ps(dst, acc[v]);
    }
}

__attribute__((target("avx2,fma"))) void ColumnAvx2(int rows, int depth, const GemmTerm* terms, int term_count,
                                                    const float* bias, float* y, bool accumulate) {
    int r = 0;
    for (; r + 64 <= rows; r += 64)
        Column<8>(r, 8, depth, terms, term_count, bias, y, accumulate);
    const int left = rows - r;
    if (left <= 0)
        return;
    const int last = left - 8 * ((left - 1) / 8);
    switch ((left + 7) / 8) {
    case 1: Column<1>(r, last, depth, terms, term_count, bias, y, accumulate); break;
    case 2: Column<2>(r, last, depth, terms, term_count, bias, y, accumulate); break;
    case 3: Column<3>(r, last, depth, terms, term_count, bias, y, accumulate); break;
    case 4: Column<4>(r, last, depth, terms, term_count, bias, y, accumulate); break;
    case 5: Column<5>(r, last, depth, terms, term_count, bias, y, accumulate); break;
    case 6: Column<6>(r, last, depth, terms, term_count, bias, y, accumulate); break;
    case 7: Column<7>(r, last, depth, terms, term_count, bias, y, accumulate); break;
    default: Column<8>(r, last, depth, terms, term_count, bias, y, accumulate); break;
    }
}

} // namespace

__attribute__((target("avx2,fma"))) void GemmSumAvx2(int rows, int depth, const GemmTerm* terms, int term_count,
                                                     const float* bias, float* y, int ldy, int frames,
                                                     bool accumulate) {
    if (frames == 1)
        return ColumnAvx2(rows, depth, terms, term_count, bias, y, accumulate);
    int r = 0;
    // Blocks of 16 rows; the last block of 9 to 16 rows masks its second vector, one of
    // 1 to 8 rows its only vector.
    for (; rows - r > 8; r += 16) {
        const int last = rows - r >= 16 ? 8 : rows - r - 8;
        FrameTiles<2>(r, last, depth, terms, term_count, bias, y, ldy, frames, accumulate);
    }
    if (r < rows)
        FrameTiles<1>(r, rows - r, depth, terms, term_count, bias, y, ldy, frames, accumulate);
}

void DiagonalSum(int rows, const GemmTerm* terms, int term_count, const float* bias, float* y, int ldy,
                 int frames) {
    for (int t = 0; t < frames; ++t) {
        float* out = y + static_cast<long>(t) * ldy;
        for (int r = 0; r < rows; ++r)
            out[r] = 0.0f;
        for (int p = 0; p < term_count; ++p) {
            const float* w = terms[p].w;
            const float* x = terms[p].x + static_cast<long>(t) * terms[p].ldx;
            for (int r = 0; r < rows; ++r)
                out[r] += w[r] * x[r];
        }
        if (bias)
            for (int r = 0; r < rows; ++r)
                out[r] += bias[r];
    }
}

void GemmSum(int rows, int depth, const GemmTerm* terms, int term_count, const float* bias, float* y, int ldy,
             int frames, bool accumulate) {
    if (rows <= 0 || frames <= 0)
        return;
    if (tonewell::platform::UseAvx2Fma())
        GemmSumAvx2(rows, depth, terms, term_count, bias, y, ldy, frames, accumulate);
    else
        GemmSumPortable(rows, depth, terms, term_count, bias, y, ldy, frames, accumulate);
}

} // namespace nam::kernels
