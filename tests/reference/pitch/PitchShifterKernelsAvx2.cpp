#include "tests/reference/pitch/PitchShifterKernels.h"
#include "platform/Avx2Target.h"

#include <immintrin.h>

#include <cmath>

// Compiled for AVX2/FMA and reached only through the engine's dispatch. Internal
// linkage, so no wide copy of an inline function stands in for a portable one. No
// product and sum is fused into one rounding here (the compiler would otherwise fuse the
// intrinsics too): the lanes must round as the portable loop does.
TONEWELL_AVX2_EXACT_BEGIN

namespace tonewell::reference::detail {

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

} // namespace tonewell::reference::detail

TONEWELL_AVX2_EXACT_END
