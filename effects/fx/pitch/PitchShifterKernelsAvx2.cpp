#include "effects/fx/pitch/PitchShifterKernels.h"

#include <immintrin.h>

#include <cmath>

// Compiled for AVX2/FMA and reached only through the engine's dispatch. Internal
// linkage, so no wide copy of an inline function stands in for a portable one. No
// product and sum is fused into one rounding here (the compiler would otherwise fuse the
// intrinsics too): the lanes must round as the portable loop does.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#pragma clang fp contract(off)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=off")
#endif

namespace tonewell::detail {

namespace {

inline __m256 BandSet(float v) { return _mm256_set1_ps(v); }

// The engine's atan2 (an odd degree-11 polynomial for atan on [0, 1] folded into the
// octants), eight at a time, with the portable form's roundings; a lane whose larger
// magnitude is zero comes out as whatever 0/0 makes of it and is masked by the caller.
inline __m256 BandAtan2(__m256 y, __m256 x) {
    const __m256 sign = BandSet(-0.0f);
    const __m256 ax = _mm256_andnot_ps(sign, x), ay = _mm256_andnot_ps(sign, y);
    const __m256 big = _mm256_max_ps(ax, ay), small = _mm256_min_ps(ax, ay);
    const __m256 t = _mm256_div_ps(small, big), t2 = _mm256_mul_ps(t, t);
    // Products and sums rounded one by one, as the portable loop's are.
    __m256 r = _mm256_add_ps(_mm256_mul_ps(BandSet(-0.0117212f), t2), BandSet(0.05265332f));
    r = _mm256_sub_ps(_mm256_mul_ps(r, t2), BandSet(0.11643287f));
    r = _mm256_add_ps(_mm256_mul_ps(r, t2), BandSet(0.19354346f));
    r = _mm256_sub_ps(_mm256_mul_ps(r, t2), BandSet(0.33262347f));
    r = _mm256_add_ps(_mm256_mul_ps(r, t2), BandSet(0.99997726f));
    r = _mm256_mul_ps(r, t);
    r = _mm256_blendv_ps(r, _mm256_sub_ps(BandSet(1.5707963f), r), _mm256_cmp_ps(ay, ax, _CMP_GT_OQ));
    r = _mm256_blendv_ps(r, _mm256_sub_ps(BandSet(3.1415927f), r), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
    return _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_setzero_ps(), r), _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ));
}


constexpr float kBandTwoPi = 6.2831853f;

} // namespace

void BandTwistsAvx2(const float* localRe, const float* localIm, const float* distance,
                                                         const float* inputBin, const float* energyProduct, std::size_t first,
                                                         std::size_t count, const BandTwistSettings& s, float* twistRe,
                                                         float* twistIm) noexcept {
    const __m256 pp = BandSet(s.phasePerBand), n = BandSet(s.fftSize), limit = BandSet(s.tonalityLimit);
    const __m256 multiplier = BandSet(s.frequencyMultiplier);
    const __m256 above = BandSet(s.mapOffset);
    const float mapOffset = s.mapOffset;
    std::size_t i = 0;
    __m256 band = _mm256_add_ps(_mm256_setr_ps(0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f),
                                BandSet(static_cast<float>(first)));
    for (; i + 8 <= count; i += 8) {
        const __m256 re = _mm256_loadu_ps(localRe + i), im = _mm256_loadu_ps(localIm + i);
        const __m256 valid = _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im)), _mm256_setzero_ps(), _CMP_GT_OQ);
        __m256 w = _mm256_sub_ps(BandAtan2(im, re), _mm256_mul_ps(pp, _mm256_loadu_ps(distance + i)));
        const __m256 turns = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(w, BandSet(1.0f / kBandTwoPi)), BandSet(0.5f)));
        w = _mm256_sub_ps(w, _mm256_mul_ps(BandSet(kBandTwoPi), turns));
        const __m256 inputCycles = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(inputBin + i), BandSet(0.5f)), _mm256_div_ps(w, pp));
        const __m256 f = _mm256_div_ps(inputCycles, n);
        const __m256 mapped = _mm256_blendv_ps(_mm256_mul_ps(f, multiplier), _mm256_add_ps(above, f),
                                               _mm256_cmp_ps(f, limit, _CMP_GT_OQ));
        const __m256 a = _mm256_mul_ps(pp, _mm256_sub_ps(_mm256_mul_ps(n, mapped), band));
        // The angle and the magnitude; the sine and cosine are the library's (taken by
        // the caller), whose roundings the engine's feedback would otherwise carry on.
        const __m256 magnitude = _mm256_sqrt_ps(_mm256_loadu_ps(energyProduct + i));
        _mm256_storeu_ps(twistRe + i, _mm256_blendv_ps(BandSet(NAN), a, valid));
        _mm256_storeu_ps(twistIm + i, _mm256_and_ps(valid, magnitude));
        band = _mm256_add_ps(band, BandSet(8.0f));
    }
    for (; i < count; ++i) {
        const float re = localRe[i], im = localIm[i];
        if (!(re * re + im * im > 0.0f)) {
            twistRe[i] = NAN;
            twistIm[i] = 0.0f;
            continue;
        }
        // The portable twin of the lanes above, for the tail.
        const float ax = std::fabs(re), ay = std::fabs(im);
        const float big = ax < ay ? ay : ax, small = ay < ax ? ay : ax; // as std::max and std::min
        const float t = small / big, t2 = t * t;
        float r = ((((-0.0117212f * t2 + 0.05265332f) * t2 - 0.11643287f) * t2 + 0.19354346f) * t2 - 0.33262347f) * t2 +
                  0.99997726f;
        r *= t;
        if (ay > ax) r = 1.5707963f - r;
        if (re < 0.0f) r = 3.1415927f - r;
        float w = (im < 0.0f ? -r : r) - s.phasePerBand * distance[i];
        w -= kBandTwoPi * std::floor(w * (1.0f / kBandTwoPi) + 0.5f);
        const float inputCycles = inputBin[i] + 0.5f + w / s.phasePerBand;
        const float fr = inputCycles / s.fftSize;
        const float mapped = fr > s.tonalityLimit ? mapOffset + fr : fr * s.frequencyMultiplier;
        const float a = s.phasePerBand * (s.fftSize * mapped - (static_cast<float>(first + i) + 0.5f));
        twistRe[i] = a;
        twistIm[i] = std::sqrt(energyProduct[i]);
    }
}

namespace {

// Eight pairs (row[i], row[i + 1]) at the lanes' indices, as the lanes' values at i and at
// i + 1: one 64-bit load per lane instead of two scalar ones.
inline void BandPairsAt(const float* row, const int* idx, __m256& at, __m256& next) {
    const auto pair = [row](int i) { return _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i))); };
    const auto two = [&](int i, int j) { return _mm_loadh_pd(pair(i), reinterpret_cast<const double*>(row + j)); };
    const __m256 lo = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(two(idx[0], idx[1])), two(idx[2], idx[3]), 1));
    const __m256 hi = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(two(idx[4], idx[5])), two(idx[6], idx[7]), 1));
    // Within each half the shuffles take the first (second) of every pair; the permutes put
    // the halves' pairs in lane order.
    at = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))),
                                                _MM_SHUFFLE(3, 1, 2, 0)));
    next = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))),
                                                  _MM_SHUFFLE(3, 1, 2, 0)));
}

inline __m256 BandNegate(__m256 v) { return _mm256_xor_ps(v, BandSet(-0.0f)); }

} // namespace

void BandSourcesAvx2(const BandSourceRows& rows, std::size_t count, float* predEnergy, float* predRe, float* predIm,
                     float* localRe, float* localIm, float* distance, float* source, float* product,
                     float* scale) noexcept {
    const long last = static_cast<long>(count) - 1;
    const __m256 one = BandSet(1.0f), zero = _mm256_setzero_ps();
    const __m256i lastIndex = _mm256_set1_epi32(static_cast<int>(last)), minusOne = _mm256_set1_epi32(-1);
    const __m256i below = _mm256_set1_epi32(-1), above = _mm256_set1_epi32(static_cast<int>(count));
    std::size_t b = 0;
    alignas(32) int idx[8];
    for (; b + 8 <= count; b += 8) {
        const __m256 x = _mm256_loadu_ps(rows.mapBin + b);
        const __m256 lo = _mm256_floor_ps(x);
        const __m256 fr = _mm256_sub_ps(x, lo);
        const __m256i i = _mm256_cvttps_epi32(lo);
        const __m256i i1 = _mm256_sub_epi32(i, minusOne);
        // 0 ≤ i ≤ last and 0 ≤ i + 1 ≤ last; the loads use i clamped to [−1, count], where
        // the guards read as zero, and the masks clear what the portable loop leaves out.
        const __m256 has0 = _mm256_castsi256_ps(_mm256_andnot_si256(_mm256_cmpgt_epi32(i, lastIndex), _mm256_cmpgt_epi32(i, minusOne)));
        const __m256 has1 = _mm256_castsi256_ps(_mm256_andnot_si256(_mm256_cmpgt_epi32(i1, lastIndex), _mm256_cmpgt_epi32(i1, minusOne)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx), _mm256_min_epi32(_mm256_max_epi32(i, below), above));
        __m256 cr0, cr1, ci0, ci1, pr0, pr1, pi0, pi1, e0, e1;
        BandPairsAt(rows.inRe, idx, cr0, cr1);
        BandPairsAt(rows.inIm, idx, ci0, ci1);
        BandPairsAt(rows.prevRe, idx, pr0, pr1);
        BandPairsAt(rows.prevIm, idx, pi0, pi1);
        BandPairsAt(rows.energy, idx, e0, e1);
        cr0 = _mm256_and_ps(has0, cr0), ci0 = _mm256_and_ps(has0, ci0), pr0 = _mm256_and_ps(has0, pr0);
        pi0 = _mm256_and_ps(has0, pi0), e0 = _mm256_and_ps(has0, e0);
        cr1 = _mm256_and_ps(has1, cr1), ci1 = _mm256_and_ps(has1, ci1), pr1 = _mm256_and_ps(has1, pr1);
        pi1 = _mm256_and_ps(has1, pi1), e1 = _mm256_and_ps(has1, e1);
        const __m256 w0 = _mm256_sub_ps(one, fr);
        const __m256 inRe = _mm256_add_ps(_mm256_mul_ps(cr0, w0), _mm256_mul_ps(cr1, fr));
        const __m256 inIm = _mm256_add_ps(_mm256_mul_ps(ci0, w0), _mm256_mul_ps(ci1, fr));
        const __m256 prRe = _mm256_add_ps(_mm256_mul_ps(pr0, w0), _mm256_mul_ps(pr1, fr));
        const __m256 prIm = _mm256_add_ps(_mm256_mul_ps(pi0, w0), _mm256_mul_ps(pi1, fr));
        const __m256 e = _mm256_add_ps(_mm256_mul_ps(e0, w0), _mm256_mul_ps(e1, fr));
        // std::max(g, 0) is g unless g < 0.
        const __m256 newEnergy = _mm256_mul_ps(_mm256_max_ps(zero, _mm256_loadu_ps(rows.mapGradient + b)), e);
        const __m256 oldEnergy = _mm256_loadu_ps(predEnergy + b);
        _mm256_storeu_ps(predEnergy + b, newEnergy);
        _mm256_storeu_ps(predRe + b, inRe);
        _mm256_storeu_ps(predIm + b, inIm);
        const __m256 n0 = _mm256_add_ps(_mm256_mul_ps(cr0, cr0), _mm256_mul_ps(ci0, ci0));
        const __m256 n1 = _mm256_add_ps(_mm256_mul_ps(cr1, cr1), _mm256_mul_ps(ci1, ci1));
        const __m256 nearer = _mm256_cmp_ps(_mm256_mul_ps(_mm256_mul_ps(fr, fr), n1), _mm256_mul_ps(_mm256_mul_ps(w0, w0), n0), _CMP_GT_OQ);
        const __m256 upper = _mm256_and_ps(has1, _mm256_or_ps(_mm256_xor_ps(has0, _mm256_castsi256_ps(minusOne)), nearer));
        const __m256 cr = _mm256_blendv_ps(cr0, cr1, upper), ci = _mm256_blendv_ps(ci0, ci1, upper);
        const __m256 pr = _mm256_blendv_ps(pr0, pr1, upper), pi = BandNegate(_mm256_blendv_ps(pi0, pi1, upper)); // conj
        _mm256_storeu_ps(localRe + b, _mm256_sub_ps(_mm256_mul_ps(cr, pr), _mm256_mul_ps(ci, pi)));
        _mm256_storeu_ps(localIm + b, _mm256_add_ps(_mm256_mul_ps(cr, pi), _mm256_mul_ps(ci, pr)));
        const __m256i nearIndex = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(i), _mm256_castsi256_ps(i1), upper));
        _mm256_storeu_ps(distance + b, _mm256_sub_ps(x, _mm256_cvtepi32_ps(nearIndex)));
        _mm256_storeu_ps(source + b, x);
        const __m256 inNorm = _mm256_add_ps(_mm256_mul_ps(inRe, inRe), _mm256_mul_ps(inIm, inIm));
        const __m256 prNorm = _mm256_add_ps(_mm256_mul_ps(prRe, prRe), _mm256_mul_ps(prIm, prIm));
        _mm256_storeu_ps(product + b, _mm256_mul_ps(inNorm, prNorm));
        // std::max(old, new) is new when old < new.
        _mm256_storeu_ps(scale + b, _mm256_div_ps(one, _mm256_add_ps(_mm256_max_ps(newEnergy, oldEnergy), BandSet(1e-15f))));
    }
    for (; b < count; ++b) {
        // The portable loop's steps for the tail.
        const float x = rows.mapBin[b];
        const float lo = std::floor(x);
        const float fr = x - lo;
        const long i = static_cast<long>(lo);
        const bool has0 = i >= 0 && i <= last, has1 = i + 1 >= 0 && i + 1 <= last;
        const float cr0 = has0 ? rows.inRe[i] : 0.0f, ci0 = has0 ? rows.inIm[i] : 0.0f;
        const float cr1 = has1 ? rows.inRe[i + 1] : 0.0f, ci1 = has1 ? rows.inIm[i + 1] : 0.0f;
        const float pr0 = has0 ? rows.prevRe[i] : 0.0f, pi0 = has0 ? rows.prevIm[i] : 0.0f;
        const float pr1 = has1 ? rows.prevRe[i + 1] : 0.0f, pi1 = has1 ? rows.prevIm[i + 1] : 0.0f;
        const float e0 = has0 ? rows.energy[i] : 0.0f, e1 = has1 ? rows.energy[i + 1] : 0.0f;
        const float w0 = 1.0f - fr;
        const float inRe = cr0 * w0 + cr1 * fr, inIm = ci0 * w0 + ci1 * fr;
        const float prRe = pr0 * w0 + pr1 * fr, prIm = pi0 * w0 + pi1 * fr;
        const float e = e0 * w0 + e1 * fr;
        const float g = rows.mapGradient[b];
        const float newEnergy = (g < 0.0f ? 0.0f : g) * e;
        const float oldEnergy = predEnergy[b];
        predEnergy[b] = newEnergy;
        predRe[b] = inRe;
        predIm[b] = inIm;
        const bool upper = has1 && (!has0 || fr * fr * (cr1 * cr1 + ci1 * ci1) > w0 * w0 * (cr0 * cr0 + ci0 * ci0));
        const float cr = upper ? cr1 : cr0, ci = upper ? ci1 : ci0, pr = upper ? pr1 : pr0, pi = -(upper ? pi1 : pi0);
        localRe[b] = cr * pr - ci * pi;
        localIm[b] = cr * pi + ci * pr;
        distance[b] = x - static_cast<float>(upper ? i + 1 : i);
        source[b] = x;
        product[b] = (inRe * inRe + inIm * inIm) * (prRe * prRe + prIm * prIm);
        scale[b] = 1.0f / ((oldEnergy < newEnergy ? newEnergy : oldEnergy) + 1e-15f);
    }
}

void RotateBandPairsAvx2(const float* rotRe, const float* rotIm, float* outRe, float* outIm, float* prevRe,
                         float* prevIm, std::size_t count) noexcept {
    std::size_t b = 0;
    const auto rotate = [](float* re, float* im, __m256 rr, __m256 ri) {
        const __m256 a = _mm256_loadu_ps(re), c = _mm256_loadu_ps(im);
        _mm256_storeu_ps(re, _mm256_sub_ps(_mm256_mul_ps(a, rr), _mm256_mul_ps(c, ri)));
        _mm256_storeu_ps(im, _mm256_add_ps(_mm256_mul_ps(a, ri), _mm256_mul_ps(c, rr)));
    };
    for (; b + 8 <= count; b += 8) {
        const __m256 rr = _mm256_loadu_ps(rotRe + b), ri = _mm256_loadu_ps(rotIm + b);
        rotate(outRe + b, outIm + b, rr, ri);
        rotate(prevRe + b, prevIm + b, rr, ri);
    }
    for (; b < count; ++b) {
        const float rr = rotRe[b], ri = rotIm[b];
        const float o = outRe[b], p = prevRe[b];
        outRe[b] = o * rr - outIm[b] * ri;
        outIm[b] = o * ri + outIm[b] * rr;
        prevRe[b] = p * rr - prevIm[b] * ri;
        prevIm[b] = p * ri + prevIm[b] * rr;
    }
}

} // namespace tonewell::detail

#if defined(__clang__)
#pragma clang attribute pop
#pragma clang fp contract(on)
#else
#pragma GCC pop_options
#endif
