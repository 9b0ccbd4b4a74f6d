/*
 * Runs the twist, unpack, pack, window and divide kernels on eight floats at a time and finishes
 * the remainder with scalar loops. Loads and stores are unaligned, so ring runs may start at any
 * float offset. The unpack and pack kernels walk the arrays forwards while reading the mirrored
 * bins backwards, so their outputs must not overlap their inputs. The order of operations follows
 * the portable loops, and a change on one side has to be made on the other to keep the results
 * equal.
 */
#include "effects/fx/pitch/PitchEngineFftKernels.h"
#include "platform/Avx2Target.h"

#include <immintrin.h>

#include <cstddef>

// Compiled for AVX2 and reached only through the portable forms' dispatch. No product and
// sum is fused into one rounding here (the compiler would otherwise fuse the intrinsics
// too): every lane rounds as the portable loop does, so the spectra match bit for bit.
TONEWELL_AVX2_EXACT_BEGIN

namespace tonewell::detail {

namespace {

// Flipping the sign bit turns 0 into −0, as scalar negation does; subtracting from zero would give
// +0 and break the bit match.
inline __m256 FftNegate(__m256 v) { return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)); }
// Lane 0 receives lane 7 and so on. The full permute is needed because in-lane shuffles cannot
// carry values across the 128-bit halves.
inline __m256 FftReversed(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

} // namespace

void PitchFftPreTwistAvx2(const float* frame, const float* wRe, const float* wIm, float* re, float* im,
                          std::size_t h) noexcept {
    std::size_t j = 0;
    // Writing the bound as j + 8 <= h avoids the unsigned underflow of h − 8 for short inputs.
    // With h = 20 the blocks start at 0 and 8, and the tail handles 16 to 19.
    for (; j + 8 <= h; j += 8) {
        const __m256 lo = _mm256_loadu_ps(frame + 2 * j), hi = _mm256_loadu_ps(frame + 2 * j + 8);
        // Even and odd samples apart: the shuffle leaves them in 64-bit pairs, the permute
        // puts the pairs in order.
        const __m256 a = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
        // With samples numbered 0 to 15, the shuffle gives 1 3 9 11 5 7 13 15 and the permute 1 3
        // 5 7 9 11 13 15.
        const __m256 b = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 wr = _mm256_loadu_ps(wRe + j), wi = _mm256_loadu_ps(wIm + j);
        _mm256_storeu_ps(re + j, _mm256_sub_ps(_mm256_mul_ps(a, wr), _mm256_mul_ps(b, wi)));
        _mm256_storeu_ps(im + j, _mm256_add_ps(_mm256_mul_ps(a, wi), _mm256_mul_ps(b, wr)));
    }
    for (; j < h; ++j) {
        const float a = frame[2 * j], b = frame[2 * j + 1];
        re[j] = a * wRe[j] - b * wIm[j];
        im[j] = a * wIm[j] + b * wRe[j];
    }
}

void PitchFftUnpackAvx2(const float* zRe, const float* zIm, const float* tRe, const float* tIm, float* xRe, float* xIm,
                        std::size_t h) noexcept {
    const __m256 half = _mm256_set1_ps(0.5f);
    std::size_t k = 0;
    for (; k + 8 <= h; k += 8) {
        const __m256 zr = _mm256_loadu_ps(zRe + k), zi = _mm256_loadu_ps(zIm + k);
        // Loads the eight values ending at h−1−k and reverses them, so lane m holds bin h−1−k−m.
        // With h = 16 and k = 0 this reads bins 8 to 15, and lane 0 gets bin 15.
        const __m256 mr = FftReversed(_mm256_loadu_ps(zRe + h - 8 - k));
        const __m256 mi = FftNegate(FftReversed(_mm256_loadu_ps(zIm + h - 8 - k))); // conj
        const __m256 ar = _mm256_mul_ps(_mm256_add_ps(zr, mr), half), ai = _mm256_mul_ps(_mm256_add_ps(zi, mi), half);
        const __m256 dr = _mm256_mul_ps(_mm256_sub_ps(zr, mr), half), di = _mm256_mul_ps(_mm256_sub_ps(zi, mi), half);
        // b = −i·d, done by swapping the parts and negating one.
        const __m256 br = di, bi = FftNegate(dr);
        const __m256 tr = _mm256_loadu_ps(tRe + k), ti = _mm256_loadu_ps(tIm + k);
        // The twiddle product is summed before a is added, the portable order; regrouping the
        // three terms would change the rounding.
        _mm256_storeu_ps(xRe + k, _mm256_add_ps(ar, _mm256_sub_ps(_mm256_mul_ps(tr, br), _mm256_mul_ps(ti, bi))));
        _mm256_storeu_ps(xIm + k, _mm256_add_ps(ai, _mm256_add_ps(_mm256_mul_ps(tr, bi), _mm256_mul_ps(ti, br))));
    }
    // The tail's mirrored bins lie at the start of the arrays: with h = 10, k = 8 and 9 read bins
    // 1 and 0.
    for (; k < h; ++k) {
        const float zr = zRe[k], zi = zIm[k], mr = zRe[h - 1 - k], mi = -zIm[h - 1 - k];
        const float ar = (zr + mr) * 0.5f, ai = (zi + mi) * 0.5f;
        const float dr = (zr - mr) * 0.5f, di = (zi - mi) * 0.5f;
        const float br = di, bi = -dr;
        xRe[k] = ar + (tRe[k] * br - tIm[k] * bi);
        xIm[k] = ai + (tRe[k] * bi + tIm[k] * br);
    }
}

void PitchFftPackAvx2(const float* xRe, const float* xIm, const float* tRe, const float* tIm, float* zRe, float* zIm,
                      std::size_t h) noexcept {
    std::size_t k = 0;
    for (; k + 8 <= h; k += 8) {
        const __m256 xr = _mm256_loadu_ps(xRe + k), xi = _mm256_loadu_ps(xIm + k);
        const __m256 mr = FftReversed(_mm256_loadu_ps(xRe + h - 8 - k));
        const __m256 mi = FftNegate(FftReversed(_mm256_loadu_ps(xIm + h - 8 - k))); // conj
        const __m256 ar = _mm256_add_ps(xr, mr), ai = _mm256_add_ps(xi, mi);
        const __m256 dr = _mm256_sub_ps(xr, mr), di = _mm256_sub_ps(xi, mi);
        // Negating the imaginary part up front lets the product below keep the portable form re·re
        // − im·im and re·im + im·re.
        const __m256 cr = _mm256_loadu_ps(tRe + k), ci = FftNegate(_mm256_loadu_ps(tIm + k)); // conj
        const __m256 br = _mm256_sub_ps(_mm256_mul_ps(dr, cr), _mm256_mul_ps(di, ci));
        const __m256 bi = _mm256_add_ps(_mm256_mul_ps(dr, ci), _mm256_mul_ps(di, cr));
        // Adds i·b to a: the real part loses b's imaginary part and the imaginary part gains b's
        // real part.
        _mm256_storeu_ps(zRe + k, _mm256_sub_ps(ar, bi));
        _mm256_storeu_ps(zIm + k, _mm256_add_ps(ai, br));
    }
    for (; k < h; ++k) {
        const float xr = xRe[k], xi = xIm[k], mr = xRe[h - 1 - k], mi = -xIm[h - 1 - k];
        const float ar = xr + mr, ai = xi + mi, dr = xr - mr, di = xi - mi;
        const float cr = tRe[k], ci = -tIm[k];
        const float br = dr * cr - di * ci, bi = dr * ci + di * cr;
        zRe[k] = ar - bi;
        zIm[k] = ai + br;
    }
}

void PitchFftPostTwistAvx2(const float* re, const float* im, const float* wRe, const float* wIm, float* frame,
                           std::size_t h) noexcept {
    std::size_t j = 0;
    for (; j + 8 <= h; j += 8) {
        const __m256 r = _mm256_loadu_ps(re + j), i = _mm256_loadu_ps(im + j);
        const __m256 cr = _mm256_loadu_ps(wRe + j), ci = FftNegate(_mm256_loadu_ps(wIm + j)); // conj
        const __m256 a = _mm256_sub_ps(_mm256_mul_ps(r, cr), _mm256_mul_ps(i, ci));
        const __m256 b = _mm256_add_ps(_mm256_mul_ps(r, ci), _mm256_mul_ps(i, cr));
        // Interleave: the unpacks pair the values within each half, the permutes put the
        // halves in order.
        const __m256 lo = _mm256_unpacklo_ps(a, b), hi = _mm256_unpackhi_ps(a, b);
        // The unpacks leave a0 b0 a1 b1 | a4 b4 a5 b5 in lo and a2 b2 a3 b3 | a6 b6 a7 b7 in hi.
        // Selector 0x20 joins the two low halves, giving pairs 0 to 3, and 0x31 the two high
        // halves, giving pairs 4 to 7.
        _mm256_storeu_ps(frame + 2 * j, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(frame + 2 * j + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    for (; j < h; ++j) {
        const float r = re[j], i = im[j], cr = wRe[j], ci = -wIm[j];
        frame[2 * j] = r * cr - i * ci;
        frame[2 * j + 1] = r * ci + i * cr;
    }
}

void PitchWindowCopyAvx2(const float* from, const float* window, float* to, std::size_t count, bool negate) noexcept {
    // XOR with +0.0 changes nothing, so one loop serves both signs without a branch.
    const __m256 sign = _mm256_set1_ps(negate ? -0.0f : 0.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(to + i, _mm256_xor_ps(sign, _mm256_mul_ps(_mm256_loadu_ps(from + i), _mm256_loadu_ps(window + i))));
    for (; i < count; ++i) to[i] = negate ? -(from[i] * window[i]) : from[i] * window[i];
}

void PitchWindowAddAvx2(const float* from, const float* window, float* to, std::size_t count, bool negate) noexcept {
    const __m256 sign = _mm256_set1_ps(negate ? -0.0f : 0.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // The sign goes on the sample before the product, as in the portable add.
        const __m256 v = _mm256_mul_ps(_mm256_xor_ps(sign, _mm256_loadu_ps(from + i)), _mm256_loadu_ps(window + i));
        _mm256_storeu_ps(to + i, _mm256_add_ps(_mm256_loadu_ps(to + i), v));
    }
    for (; i < count; ++i) to[i] += (negate ? -from[i] : from[i]) * window[i];
}

void PitchDivideRunAvx2(const float* ring, const float* weights, float* to, std::size_t count) noexcept {
    std::size_t i = 0;
    // A true division, not a reciprocal estimate, so each lane rounds like the scalar quotient.
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(to + i, _mm256_div_ps(_mm256_loadu_ps(ring + i), _mm256_loadu_ps(weights + i)));
    for (; i < count; ++i) to[i] = ring[i] / weights[i];
}

} // namespace tonewell::detail

TONEWELL_AVX2_EXACT_END
