/*
 * Does the spectral pitch engine's per-band arithmetic in runs of eight, with all data in the
 * caller's rows and nothing kept from one call to the next. The map routines fill source positions
 * and gradients. BandSourcesAvx2 reads them to store each band's prediction and the inputs of
 * BandTwistsAvx2, whose angle and magnitude go back through the caller's sine and cosine into
 * BandTurnsAvx2. For the phase lock, LeadChannelsAvx2 picks the leads, LockTermsAvx2 prepares the
 * products, the caller runs its recursion over the lead outputs, and LockFollowersAvx2 then
 * derives the other channels. Bands left over after the last run of eight go through scalar loops
 * that repeat the lanes' arithmetic, except in LockTermsAvx2, which returns the first band it did
 * not do.
 */
#include "effects/fx/pitch/PitchShifterKernels.h"
#include "platform/Avx2Target.h"

#include <immintrin.h>

#include <cmath>

// Compiled for AVX2/FMA and reached only through the engine's dispatch. Internal
// linkage, so no wide copy of an inline function stands in for a portable one. No
// product and sum is fused into one rounding here (the compiler would otherwise fuse the
// intrinsics too): the lanes must round as the portable loop does.
TONEWELL_AVX2_EXACT_BEGIN

namespace tonewell::detail {

namespace {

inline __m256 BandSet(float v) { return _mm256_set1_ps(v); }

// The engine's atan2 (an odd degree-11 polynomial for atan on [0, 1] folded into the
// octants), eight at a time, with the portable form's roundings; a lane whose larger
// magnitude is zero comes out as whatever 0/0 makes of it and is masked by the caller.
inline __m256 BandAtan2(__m256 y, __m256 x) {
    // −0.0f has just its sign bit set, so andnot with it gives absolute values and leaves every
    // other bit alone.
    const __m256 sign = BandSet(-0.0f);
    const __m256 ax = _mm256_andnot_ps(sign, x), ay = _mm256_andnot_ps(sign, y);
    const __m256 big = _mm256_max_ps(ax, ay), small = _mm256_min_ps(ax, ay);
    // The smaller magnitude over the larger keeps t in [0, 1], the range the polynomial is fitted
    // for. The sum is evaluated in t² and multiplied by t at the end, which makes it odd in t.
    const __m256 t = _mm256_div_ps(small, big), t2 = _mm256_mul_ps(t, t);
    // Products and sums rounded one by one, as the portable loop's are.
    __m256 r = _mm256_add_ps(_mm256_mul_ps(BandSet(-0.0117212f), t2), BandSet(0.05265332f));
    r = _mm256_sub_ps(_mm256_mul_ps(r, t2), BandSet(0.11643287f));
    r = _mm256_add_ps(_mm256_mul_ps(r, t2), BandSet(0.19354346f));
    r = _mm256_sub_ps(_mm256_mul_ps(r, t2), BandSet(0.33262347f));
    r = _mm256_add_ps(_mm256_mul_ps(r, t2), BandSet(0.99997726f));
    r = _mm256_mul_ps(r, t);
    // The three folds must run in this order, each working on the result of the one before. For y
    // = −2, x = −1: t = 0.5 gives about 0.4636, |y| > |x| turns it into 1.1071, x < 0 into 2.0344,
    // and y < 0 into −2.0344, the angle in the third quadrant.
    r = _mm256_blendv_ps(r, _mm256_sub_ps(BandSet(1.5707963f), r), _mm256_cmp_ps(ay, ax, _CMP_GT_OQ));
    r = _mm256_blendv_ps(r, _mm256_sub_ps(BandSet(3.1415927f), r), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
    return _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_setzero_ps(), r), _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ));
}


constexpr float kBandTwoPi = 6.2831853f;

} // namespace

// The two output rows hold an angle (twistRe) and a magnitude (twistIm), not the parts of a
// complex number. Rows are indexed from 0, so element i belongs to band first + i. The settings'
// phasePerBand and fftSize are both divisors and must be nonzero; their default of 0 is not usable
// here.
void BandTwistsAvx2(const float* localRe, const float* localIm, const float* distance,
                                                         const float* inputBin, const float* energyProduct, std::size_t first,
                                                         std::size_t count, const BandTwistSettings& s, float* twistRe,
                                                         float* twistIm) noexcept {
    const __m256 pp = BandSet(s.phasePerBand), n = BandSet(s.fftSize), limit = BandSet(s.tonalityLimit);
    const __m256 multiplier = BandSet(s.frequencyMultiplier);
    const __m256 above = BandSet(s.mapOffset);
    const float mapOffset = s.mapOffset;
    std::size_t i = 0;
    // Band centres lie half a band above the band number: first = 16 gives 16.5 … 23.5. Such
    // halves are exact in a float below 2^23, so adding 8 per run gives the same centres as the
    // tail's first + i + 0.5.
    __m256 band = _mm256_add_ps(_mm256_setr_ps(0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f),
                                BandSet(static_cast<float>(first)));
    for (; i + 8 <= count; i += 8) {
        const __m256 re = _mm256_loadu_ps(localRe + i), im = _mm256_loadu_ps(localIm + i);
        // An ordered "greater than" is false for zero and for NaN alike, so both count as having
        // no advance. Squares that underflow to zero do too.
        const __m256 valid = _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im)), _mm256_setzero_ps(), _CMP_GT_OQ);
        // The advance was measured at a whole source band, while the map position lies `distance`
        // bands from it. Subtracting phasePerBand per band of distance refers the phase to the
        // position itself.
        __m256 w = _mm256_sub_ps(BandAtan2(im, re), _mm256_mul_ps(pp, _mm256_loadu_ps(distance + i)));
        // Takes off the nearest whole number of turns, leaving w within about ±π. For w = 4: 4 /
        // 2π + 0.5 is about 1.137, the floor is 1, and w becomes about −2.283.
        const __m256 turns = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(w, BandSet(1.0f / kBandTwoPi)), BandSet(0.5f)));
        w = _mm256_sub_ps(w, _mm256_mul_ps(BandSet(kBandTwoPi), turns));
        // Dividing the wrapped phase by phasePerBand turns radians over the hop into bands, the
        // correction to the nominal position inputBin + 0.5. Dividing by N then gives the
        // frequency in cycles per sample.
        const __m256 inputCycles = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(inputBin + i), BandSet(0.5f)), _mm256_div_ps(w, pp));
        const __m256 f = _mm256_div_ps(inputCycles, n);
        // Up to the limit the frequency is multiplied, above it shifted by a constant, and the two
        // branches meet at the limit. With limit 0.1 and multiplier 2 the offset is 0.1: f = 0.1
        // maps to 0.2 and f = 0.15 to 0.25, not 0.3.
        const __m256 mapped = _mm256_blendv_ps(_mm256_mul_ps(f, multiplier), _mm256_add_ps(above, f),
                                               _mm256_cmp_ps(f, limit, _CMP_GT_OQ));
        // n · mapped is the target frequency in bands. Its distance from the band's centre times
        // phasePerBand is the angle over one hop.
        const __m256 a = _mm256_mul_ps(pp, _mm256_sub_ps(_mm256_mul_ps(n, mapped), band));
        // The angle and the magnitude; the sine and cosine are the library's (taken by
        // the caller), whose roundings the engine's feedback would otherwise carry on.
        const __m256 magnitude = _mm256_sqrt_ps(_mm256_loadu_ps(energyProduct + i));
        // NaN marks a band without an advance, and BandTurnsAvx2 tests for exactly that. Replacing
        // the mark with 0 would make the band look like one with a valid angle of zero.
        _mm256_storeu_ps(twistRe + i, _mm256_blendv_ps(BandSet(NAN), a, valid));
        _mm256_storeu_ps(twistIm + i, _mm256_and_ps(valid, magnitude));
        band = _mm256_add_ps(band, BandSet(8.0f));
    }
    // Handles the last count mod 8 bands. The polynomial's coefficients, the folds and the order
    // of operations repeat the lanes' own, so a change to one must be made in the other, or a
    // band's value would depend on where it falls in the run.
    for (; i < count; ++i) {
        const float re = localRe[i], im = localIm[i];
        // Written as a negated "greater than" so that NaN takes this branch as well, as the
        // ordered comparison in the lanes has it.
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
[[gnu::always_inline]] inline void BandPairsAt(const float* row, const int* idx, __m256& at, __m256& next) {
    // Loads two neighbouring floats as one 64-bit unit; `two` puts a second such pair in the upper
    // half. The double type is just a carrier here, no value is converted.
    const auto pair = [row](int i) { return _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i))); };
    const auto two = [&](int i, int j) { return _mm_loadh_pd(pair(i), reinterpret_cast<const double*>(row + j)); };
    // Pairs 0 to 3 go into lo and pairs 4 to 7 into hi, each as (row[i], row[i + 1]).
    const __m256 lo = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(two(idx[0], idx[1])), two(idx[2], idx[3]), 1));
    const __m256 hi = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(two(idx[4], idx[5])), two(idx[6], idx[7]), 1));
    // Within each half the shuffles take the first (second) of every pair; the permutes put
    // the halves' pairs in lane order.
    at = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))),
                                                _MM_SHUFFLE(3, 1, 2, 0)));
    // The shuffle works within 128-bit halves, so it yields the lanes in the order 0 1, 4 5, 2 3,
    // 6 7. The permute swaps the middle two 64-bit units to restore 0 … 7.
    next = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))),
                                                  _MM_SHUFFLE(3, 1, 2, 0)));
}

// Flips the sign bit, so +0 becomes −0 just as with the scalar unary minus; 0 − v would give +0.
inline __m256 BandNegate(__m256 v) { return _mm256_xor_ps(v, BandSet(-0.0f)); }

// Folds eight lanes to four, then two, then one: the halves against each other, then the 64-bit
// units swapped (0x4E), then the neighbours swapped (0xB1).
inline int BandLaneMin(__m256i v) {
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_cvtsi128_si32(_mm_min_epi32(m, _mm_shuffle_epi32(m, 0xB1)));
}

// The same folding as BandLaneMin, with the maximum.
inline int BandLaneMax(__m256i v) {
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_cvtsi128_si32(_mm_max_epi32(m, _mm_shuffle_epi32(m, 0xB1)));
}

// How eight lanes read (row[i], row[i + 1]) at their indices, planned once for every row
// read at them: eight neighbours in order two loads, within one window of eight values a
// load and two permutes, within two windows twice that and a blend, else a 64-bit load per
// lane. Indices must leave
// [min, min + 16) inside the row's allocation.
struct BandGather {
    // The mode decides which fields hold a value: 3 uses base alone, 0 and 1 use base with rel,
    // relNext, high and highNext, and 2 uses idx alone. The rest are left unset or stale from an
    // earlier plan, so read them just through BandGatherPair.
    int mode = 2, base = 0;
    __m256i rel, relNext;
    // All ones in the lanes whose value lies in the second window of eight, for i and for i + 1.
    // The two differ in a lane where rel is 7, as its neighbour is already in the second window.
    __m256 high, highNext;
    // The alignment is required by the aligned store in PlanBandGather.
    alignas(32) int idx[8];
};

// Picks the cheapest way to read these indices. The plan depends on the indices alone, so it pays
// off when several rows are read with it, as BandSourcesAvx2 does with five.
[[gnu::always_inline]] inline void PlanBandGather(BandGather& g, __m256i idx) {
    const int lo = BandLaneMin(idx), hi = BandLaneMax(idx);
    const __m256i run = _mm256_add_epi32(_mm256_set1_epi32(lo), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(idx, run)) == -1) {
        g.mode = 3; // eight neighbours in order: two plain loads
        g.base = lo;
        return;
    }
    // The neighbour i + 1 must fit as well, so the limits are one below the window's last offset.
    // Indices 10 … 16 have hi − lo = 6, and the last neighbour, 17, is offset 7 of one window.
    // With hi − lo = 14 the last neighbour is offset 15, the end of the second window.
    if (hi - lo < 15) {
        g.mode = hi - lo < 7 ? 0 : 1;
        g.base = lo;
        g.rel = _mm256_sub_epi32(idx, _mm256_set1_epi32(lo));
        g.relNext = _mm256_add_epi32(g.rel, _mm256_set1_epi32(1));
        g.high = _mm256_castsi256_ps(_mm256_cmpgt_epi32(g.rel, _mm256_set1_epi32(7)));
        g.highNext = _mm256_castsi256_ps(_mm256_cmpgt_epi32(g.relNext, _mm256_set1_epi32(7)));
        return;
    }
    g.mode = 2;
    _mm256_store_si256(reinterpret_cast<__m256i*>(g.idx), idx);
}

// Modes 0 and 1 load whole windows from the lowest index, so they touch values beyond those asked
// for. Mode 3 touches nine values, and mode 2 exactly the pairs.
[[gnu::always_inline]] inline void BandGatherPair(const BandGather& g, const float* row, __m256& at, __m256& next) {
    if (g.mode == 3) {
        at = _mm256_loadu_ps(row + g.base);
        next = _mm256_loadu_ps(row + g.base + 1);
    } else if (g.mode == 0) {
        const __m256 w = _mm256_loadu_ps(row + g.base);
        at = _mm256_permutevar8x32_ps(w, g.rel);
        next = _mm256_permutevar8x32_ps(w, g.relNext);
    } else if (g.mode == 1) {
        const __m256 w0 = _mm256_loadu_ps(row + g.base), w1 = _mm256_loadu_ps(row + g.base + 8);
        // The permute looks at the low three bits of an index only, so rel 9 selects lane 1 in
        // both windows. `high` then takes it from w1, which is row[base + 9].
        at = _mm256_blendv_ps(_mm256_permutevar8x32_ps(w0, g.rel), _mm256_permutevar8x32_ps(w1, g.rel), g.high);
        next = _mm256_blendv_ps(_mm256_permutevar8x32_ps(w0, g.relNext), _mm256_permutevar8x32_ps(w1, g.relNext),
                                g.highNext);
    } else {
        BandPairsAt(row, g.idx, at, next);
    }
}

// Reads row[i + 1] too and drops it, so that value must be readable even where the caller wants
// row[i] alone.
[[gnu::always_inline]] inline __m256 BandGatherOne(const BandGather& g, const float* row) {
    __m256 at, next;
    BandGatherPair(g, row, at, next);
    return at;
}

// Lanes l ≥ k of `current` moved up by k, with the top k lanes of `previous` below them:
// the run of eight that starts k bands earlier.
[[gnu::always_inline]] inline __m256 BandShiftIn(__m256 previous, __m256 current, int k) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // For k = 3 the lanes take sources 5 6 7 0 1 2 3 4. `below` marks lanes 0 to 2, which come
    // from the tail of `previous`; the others come from the head of `current`.
    const __m256i from = _mm256_and_si256(_mm256_sub_epi32(lane, _mm256_set1_epi32(k)), _mm256_set1_epi32(7));
    const __m256 below = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(k), lane));
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(current, from), _mm256_permutevar8x32_ps(previous, from), below);
}
// The casts reinterpret the bits, so integer lanes pass through the float version unchanged.
[[gnu::always_inline]] inline __m256i BandShiftIn(__m256i previous, __m256i current, int k) {
    return _mm256_castps_si256(BandShiftIn(_mm256_castsi256_ps(previous), _mm256_castsi256_ps(current), k));
}
inline bool BandLaneAll(__m256i mask) { return _mm256_movemask_epi8(mask) == -1; }

// A complex value of eight lanes and the products PitchComplex.h defines, rounded the same.
struct BandComplex {
    __m256 re, im;
};
inline BandComplex BandMul(BandComplex a, BandComplex b) {
    return {_mm256_sub_ps(_mm256_mul_ps(a.re, b.re), _mm256_mul_ps(a.im, b.im)),
            _mm256_add_ps(_mm256_mul_ps(a.re, b.im), _mm256_mul_ps(a.im, b.re))};
}
inline BandComplex BandConj(BandComplex a) { return {a.re, BandNegate(a.im)}; }
// The squared magnitude without the root. The 1e-15 terms in this code are added to or compared
// with this square, not with an amplitude.
inline __m256 BandNorm(BandComplex a) { return _mm256_add_ps(_mm256_mul_ps(a.re, a.re), _mm256_mul_ps(a.im, a.im)); }

// The engine's InputAt for eight positions in channel rows at `offset` (m · stride per
// lane): the input interpolated linearly, zero outside the bands.
[[gnu::always_inline]] inline BandComplex BandInputAt(const float* inRe, const float* inIm, __m256i offset, __m256 position, int bands) {
    // Position −0.25 gives lo = −1 and fr = 0.75. Index −1 is masked out and index 0 is not, so
    // the result is 0.75 · row[0]: the input fades out over one band beyond each edge.
    const __m256 lo = _mm256_floor_ps(position);
    const __m256 fr = _mm256_sub_ps(position, lo);
    const __m256i i = _mm256_cvttps_epi32(lo);
    const __m256i minusOne = _mm256_set1_epi32(-1), last = _mm256_set1_epi32(bands - 1);
    const __m256i i1 = _mm256_sub_epi32(i, minusOne);
    // True where 0 ≤ i ≤ bands − 1. The masks come from the unclamped index: after clamping, a
    // position far below the bands would look like −1, and its neighbour 0 would be let through.
    const __m256 has0 = _mm256_castsi256_ps(_mm256_andnot_si256(_mm256_cmpgt_epi32(i, last), _mm256_cmpgt_epi32(i, minusOne)));
    const __m256 has1 = _mm256_castsi256_ps(_mm256_andnot_si256(_mm256_cmpgt_epi32(i1, last), _mm256_cmpgt_epi32(i1, minusOne)));
    // Clamp before adding the channel offset. Otherwise a position beyond the bands would reach
    // into a neighbouring channel's row or out of the allocation.
    const __m256i clamped = _mm256_min_epi32(_mm256_max_epi32(i, minusOne), _mm256_set1_epi32(bands));
    BandGather g;
    PlanBandGather(g, _mm256_add_epi32(clamped, offset));
    __m256 r0, r1, m0, m1;
    BandGatherPair(g, inRe, r0, r1);
    BandGatherPair(g, inIm, m0, m1);
    const __m256 w0 = _mm256_sub_ps(BandSet(1.0f), fr);
    r0 = _mm256_and_ps(has0, r0), m0 = _mm256_and_ps(has0, m0);
    r1 = _mm256_and_ps(has1, r1), m1 = _mm256_and_ps(has1, m1);
    return {_mm256_add_ps(_mm256_mul_ps(r0, w0), _mm256_mul_ps(r1, fr)),
            _mm256_add_ps(_mm256_mul_ps(m0, w0), _mm256_mul_ps(m1, fr))};
}

} // namespace

// All rows are read at the same map positions, so one gather plan per run serves the five of them.
// A band whose map gradient is negative gets a new energy of 0. predEnergy is both input and
// output: on entry it must still hold the energies of the prediction before this one, which go
// into scale.
void BandSourcesAvx2(const BandSourceRows& rows, std::size_t count, float* predEnergy, float* predRe, float* predIm,
                     float* localRe, float* localIm, float* distance, float* source, float* product,
                     float* scale) noexcept {
    const long last = static_cast<long>(count) - 1;
    const __m256 one = BandSet(1.0f), zero = _mm256_setzero_ps();
    const __m256i lastIndex = _mm256_set1_epi32(static_cast<int>(last)), minusOne = _mm256_set1_epi32(-1);
    const __m256i below = _mm256_set1_epi32(-1), above = _mm256_set1_epi32(static_cast<int>(count));
    std::size_t b = 0;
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
        BandGather g;
        PlanBandGather(g, _mm256_min_epi32(_mm256_max_epi32(i, below), above));
        __m256 cr0, cr1, ci0, ci1, pr0, pr1, pi0, pi1, e0, e1;
        BandGatherPair(g, rows.inRe, cr0, cr1);
        BandGatherPair(g, rows.inIm, ci0, ci1);
        BandGatherPair(g, rows.prevRe, pr0, pr1);
        BandGatherPair(g, rows.prevIm, pi0, pi1);
        BandGatherPair(g, rows.energy, e0, e1);
        // Clearing the values before interpolating makes an absent neighbour count as zero in the
        // sums, in n0 and n1, and in the local advance alike.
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
        // Must come before the store below, which overwrites the same row; scale needs the larger
        // of the old and the new energy.
        const __m256 oldEnergy = _mm256_loadu_ps(predEnergy + b);
        _mm256_storeu_ps(predEnergy + b, newEnergy);
        _mm256_storeu_ps(predRe + b, inRe);
        _mm256_storeu_ps(predIm + b, inIm);
        const __m256 n0 = _mm256_add_ps(_mm256_mul_ps(cr0, cr0), _mm256_mul_ps(ci0, ci0));
        const __m256 n1 = _mm256_add_ps(_mm256_mul_ps(cr1, cr1), _mm256_mul_ps(ci1, ci1));
        // Compares what each neighbour contributes to the interpolated value, its weight squared
        // times its energy, so the stronger contribution wins and not simply the closer band. With
        // fr = 0.4, n0 = 1 and n1 = 4: 0.16 · 4 = 0.64 against 0.36 · 1, so the upper band is
        // taken although the lower one is closer.
        const __m256 nearer = _mm256_cmp_ps(_mm256_mul_ps(_mm256_mul_ps(fr, fr), n1), _mm256_mul_ps(_mm256_mul_ps(w0, w0), n0), _CMP_GT_OQ);
        // The upper band is taken if it exists and either the lower does not or the upper
        // contributes more; a tie stays with the lower. Where neither exists the values are zero,
        // so the local advance is zero and BandTwistsAvx2 marks the band as having no angle.
        const __m256 upper = _mm256_and_ps(has1, _mm256_or_ps(_mm256_xor_ps(has0, _mm256_castsi256_ps(minusOne)), nearer));
        const __m256 cr = _mm256_blendv_ps(cr0, cr1, upper), ci = _mm256_blendv_ps(ci0, ci1, upper);
        const __m256 pr = _mm256_blendv_ps(pr0, pr1, upper), pi = BandNegate(_mm256_blendv_ps(pi0, pi1, upper)); // conj
        _mm256_storeu_ps(localRe + b, _mm256_sub_ps(_mm256_mul_ps(cr, pr), _mm256_mul_ps(ci, pi)));
        _mm256_storeu_ps(localIm + b, _mm256_add_ps(_mm256_mul_ps(cr, pi), _mm256_mul_ps(ci, pr)));
        const __m256i nearIndex = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(i), _mm256_castsi256_ps(i1), upper));
        // Lies in [0, 1) when the lower band was taken and is negative, down to −1, when the upper
        // was. Position 12.4 with the upper band gives about −0.6.
        _mm256_storeu_ps(distance + b, _mm256_sub_ps(x, _mm256_cvtepi32_ps(nearIndex)));
        _mm256_storeu_ps(source + b, x);
        const __m256 inNorm = _mm256_add_ps(_mm256_mul_ps(inRe, inRe), _mm256_mul_ps(inIm, inIm));
        const __m256 prNorm = _mm256_add_ps(_mm256_mul_ps(prRe, prRe), _mm256_mul_ps(prIm, prIm));
        // Each factor is a squared magnitude, so the root BandTwistsAvx2 takes of this product is
        // |input| · |previous input|. The small constant in scale below keeps the quotient finite
        // when both energies are zero.
        _mm256_storeu_ps(product + b, _mm256_mul_ps(inNorm, prNorm));
        // std::max(old, new) is new when old < new.
        _mm256_storeu_ps(scale + b, _mm256_div_ps(one, _mm256_add_ps(_mm256_max_ps(newEnergy, oldEnergy), BandSet(1e-15f))));
    }
    // Here the bounds are tested before each read, so the guards are not touched. The choice of
    // band and the grouping of the sums must stay those of the lanes above.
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
        // Absent neighbours were already set to zero, but has0 is still needed: with a silent
        // upper band and no lower one the comparison would be 0 > 0, and the index would fall on
        // the band that does not exist.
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

// For each band, combines the lead channel's prediction with its input one and longStep draws
// below, and with its outputs one and longStep bands above. The output rows are read but not
// written here, so the terms see the outputs as they stand at the call. When fewer than eight
// bands lie between first and end, nothing is written and first comes back.
std::size_t LockTermsAvx2(const LockTermRows& r, std::size_t first, std::size_t end) noexcept {
    const int bands = static_cast<int>(r.bands);
    const int v = static_cast<int>(r.longStep);
    const __m256 vf = BandSet(static_cast<float>(r.longStep));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Channel offsets are computed in 32-bit lanes, so the highest channel number times either
    // stride, plus a band index, must fit in an int.
    const __m256i bandStride = _mm256_set1_epi32(static_cast<int>(r.bandChannelStride));
    const __m256i predictionStride = _mm256_set1_epi32(static_cast<int>(r.predictionChannelStride));
    const __m256i top = _mm256_set1_epi32(bands);
    // The last run's in3, in4 and leads, for reuse by the next. The zeros are not used as data,
    // since reuse starts with the second run.
    BandComplex previous3{}, previous4{};
    __m256i previousLead = _mm256_setzero_si256();
    std::size_t b = first;
    for (; b + 8 <= end; b += 8) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.lead + b));
        const __m256i bandOffset = _mm256_mullo_epi32(m, bandStride);
        const __m256i predOffset = _mm256_mullo_epi32(m, predictionStride);
        const __m256i here = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(b)), lane);
        // The lead's prediction at b and b + 1, its output at b + 1, and both at b + v
        // (clamped to the guard past the last band, where the value is not used).
        BandGather g;
        // Each lane reads in the row of its own lead. When all eight bands share a lead the
        // indices are consecutive and the plan comes down to two plain loads.
        PlanBandGather(g, _mm256_add_epi32(here, predOffset));
        BandComplex p, q;
        BandGatherPair(g, r.predRe, p.re, q.re);
        BandGatherPair(g, r.predIm, p.im, q.im);
        BandComplex o1, unused;
        PlanBandGather(g, _mm256_add_epi32(here, bandOffset));
        BandGatherPair(g, r.outRe, unused.re, o1.re);
        BandGatherPair(g, r.outIm, unused.im, o1.im);
        // With 1000 bands, v = 4 and b = 992, the lanes want 996 … 1003 and read 996 … 999
        // followed by 1000 four times. BandGatherOne also loads the value after that, so rows need
        // both guard values.
        const __m256i far = _mm256_min_epi32(_mm256_add_epi32(here, _mm256_set1_epi32(v)), top);
        PlanBandGather(g, _mm256_add_epi32(far, predOffset));
        const BandComplex rv{BandGatherOne(g, r.predRe), BandGatherOne(g, r.predIm)};
        PlanBandGather(g, _mm256_add_epi32(far, bandOffset));
        const BandComplex ov{BandGatherOne(g, r.outRe), BandGatherOne(g, r.outIm)};
        // Planned again without a channel offset, because the channels share one band map.
        PlanBandGather(g, far);
        const __m256 xv = BandGatherOne(g, r.mapBin);
        // The second load reaches index b + 8, so mapBin must be readable at `end` itself and not
        // just below it.
        const __m256 x = _mm256_loadu_ps(r.mapBin + b), x1 = _mm256_loadu_ps(r.mapBin + b + 1);
        const __m256 d1 = _mm256_loadu_ps(r.draw1 + b), d2 = _mm256_loadu_ps(r.draw2 + b);
        const BandComplex in3 = BandInputAt(r.inRe, r.inIm, bandOffset, _mm256_sub_ps(x1, d2), bands);
        const BandComplex in4 = BandInputAt(r.inRe, r.inIm, bandOffset, _mm256_sub_ps(xv, _mm256_mul_ps(vf, d2)), bands);
        // With one time draw for every band, band b's input one draw below its position is
        // what band b − 1 took one draw below b's position (in3 one lane back), and v draws
        // below what band b − v took (in4 v lanes back), wherever the lead is the same.
        BandComplex in1, in2;
        bool took1 = false, took2 = false;
        if (r.constantDraws && b > first) {
            // Lane l of the shifted leads is the lead of band b + l − 1. One differing lane is
            // enough to rule out reuse for the whole run, because in3 was read from the row of
            // that other band's lead.
            if (BandLaneAll(_mm256_cmpeq_epi32(BandShiftIn(previousLead, m, 1), m))) {
                in1 = {BandShiftIn(previous3.re, in3.re, 1), BandShiftIn(previous3.im, in3.im, 1)};
                took1 = true;
            }
            // Needs v < 8, since just one earlier run is kept. For v = 4, lanes 0 to 3 take lanes
            // 4 to 7 of previous4, and lanes 4 to 7 take lanes 0 to 3 of in4.
            if (v < 8 && BandLaneAll(_mm256_cmpeq_epi32(BandShiftIn(previousLead, m, v), m))) {
                in2 = {BandShiftIn(previous4.re, in4.re, v), BandShiftIn(previous4.im, in4.im, v)};
                took2 = true;
            }
        }
        if (!took1) in1 = BandInputAt(r.inRe, r.inIm, bandOffset, _mm256_sub_ps(x, d1), bands);
        if (!took2) in2 = BandInputAt(r.inRe, r.inIm, bandOffset, _mm256_sub_ps(x, _mm256_mul_ps(vf, d1)), bands);
        // Stored after the reuse above, which still needs the previous run's values.
        previous3 = in3;
        previous4 = in4;
        previousLead = m;
        // Prediction times the conjugate of an input lower down gives the phase step from there up
        // to this band. The recursion can apply it to an output it has already set.
        const BandComplex a = BandMul(p, BandConj(in1)), bb = BandMul(p, BandConj(in2));
        // The step from this band up to b + 1 is q · conj(in3). Multiplying the upper output by
        // its conjugate goes back down, so x3 is an estimate for this band; x4 does the same from
        // v bands above.
        const BandComplex x3 = BandMul(o1, BandConj(BandMul(q, BandConj(in3))));
        const BandComplex x4 = BandMul(ov, BandConj(BandMul(rv, BandConj(in4))));
        _mm256_storeu_ps(r.aRe + b, a.re);
        _mm256_storeu_ps(r.aIm + b, a.im);
        _mm256_storeu_ps(r.bRe + b, bb.re);
        _mm256_storeu_ps(r.bIm + b, bb.im);
        _mm256_storeu_ps(r.x3Re + b, x3.re);
        _mm256_storeu_ps(r.x3Im + b, x3.im);
        _mm256_storeu_ps(r.x4Re + b, x4.re);
        _mm256_storeu_ps(r.x4Im + b, x4.im);
        _mm256_storeu_ps(r.fallbackNorm + b, _mm256_add_ps(BandNorm(p), BandSet(1e-15f)));
        // Every channel's terms against the lead (the lead's own are not read).
        const BandComplex pConj = BandConj(p);
        // follow carries channel c's phase relative to the lead, so lead · follow has the lead's
        // new phase plus that difference. The fallback is the channel's own prediction rescaled to
        // its energy: in = (1, 0) with energy 4 gives s of about 2 and a fallback of about (2, 0).
        for (int c = 0; c < r.channels; ++c) {
            const std::size_t pc = static_cast<std::size_t>(c) * r.predictionChannelStride + b;
            const BandComplex in{_mm256_loadu_ps(r.predRe + pc), _mm256_loadu_ps(r.predIm + pc)};
            const __m256 energy = _mm256_loadu_ps(r.predEnergy + pc);
            const BandComplex follow = BandMul(in, pConj);
            const __m256 s = _mm256_sqrt_ps(_mm256_div_ps(energy, _mm256_add_ps(BandNorm(in), BandSet(1e-15f))));
            const std::size_t fc = static_cast<std::size_t>(c) * r.followChannelStride + b;
            _mm256_storeu_ps(r.followRe + fc, follow.re);
            _mm256_storeu_ps(r.followIm + fc, follow.im);
            _mm256_storeu_ps(r.fallbackRe + fc, _mm256_mul_ps(in.re, s));
            _mm256_storeu_ps(r.fallbackIm + fc, _mm256_mul_ps(in.im, s));
        }
    }
    // Up to seven bands may remain; the caller has to compute their terms itself.
    return b;
}

// The strict comparison leaves an earlier channel in place on a tie: energies 0.5, 0.9, 0.9 give
// lead 1. With one channel each lead is 0.
void LeadChannelsAvx2(const float* predEnergy, std::size_t stride, int channels, std::size_t count,
                      int* lead) noexcept {
    std::size_t b = 0;
    for (; b + 8 <= count; b += 8) {
        __m256i m = _mm256_setzero_si256();
        __m256 best = _mm256_loadu_ps(predEnergy + b);
        for (int c = 1; c < channels; ++c) {
            const __m256 e = _mm256_loadu_ps(predEnergy + static_cast<std::size_t>(c) * stride + b);
            const __m256 larger = _mm256_cmp_ps(e, best, _CMP_GT_OQ);
            // The blend picks whole 32-bit lanes by mask, so the channel numbers pass through the
            // float type with their bits intact.
            m = _mm256_castps_si256(
                _mm256_blendv_ps(_mm256_castsi256_ps(m), _mm256_castsi256_ps(_mm256_set1_epi32(c)), larger));
            best = _mm256_blendv_ps(best, e, larger);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lead + b), m);
    }
    for (; b < count; ++b) {
        int m = 0;
        for (int c = 1; c < channels; ++c)
            if (predEnergy[static_cast<std::size_t>(c) * stride + b] > predEnergy[static_cast<std::size_t>(m) * stride + b]) m = c;
        lead[b] = m;
    }
}

// Needs the follow and fallback rows from LockTermsAvx2 for each band in the range, including
// those its return value left to the caller, and the lead outputs in their final state.
void LockFollowersAvx2(const LockTermRows& r, std::size_t first, std::size_t end) noexcept {
    const auto band = [&](std::size_t b, int c) { return static_cast<std::size_t>(c) * r.bandChannelStride + b; };
    const auto pred = [&](std::size_t b, int c) { return static_cast<std::size_t>(c) * r.predictionChannelStride + b; };
    const auto follow = [&](std::size_t b, int c) { return static_cast<std::size_t>(c) * r.followChannelStride + b; };
    std::size_t b = first;
    for (; b + 8 <= end; b += 8) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.lead + b));
        // Starts from channel 0 and replaces the lanes led by another channel. The lead values are
        // held in registers before anything is stored, so the order in which the channels are
        // written does not matter.
        BandComplex lead{_mm256_loadu_ps(r.outRe + b), _mm256_loadu_ps(r.outIm + b)};
        for (int c = 1; c < r.channels; ++c) {
            const __m256 here = _mm256_castsi256_ps(_mm256_cmpeq_epi32(m, _mm256_set1_epi32(c)));
            lead.re = _mm256_blendv_ps(lead.re, _mm256_loadu_ps(r.outRe + band(b, c)), here);
            lead.im = _mm256_blendv_ps(lead.im, _mm256_loadu_ps(r.outIm + band(b, c)), here);
        }
        for (int c = 0; c < r.channels; ++c) {
            const __m256 other = _mm256_castsi256_ps(
                _mm256_xor_si256(_mm256_cmpeq_epi32(m, _mm256_set1_epi32(c)), _mm256_set1_epi32(-1)));
            // Channel c leads all eight bands, so there is nothing to write for it.
            if (_mm256_movemask_ps(other) == 0) continue;
            const BandComplex ph = BandMul(lead, {_mm256_loadu_ps(r.followRe + follow(b, c)), _mm256_loadu_ps(r.followIm + follow(b, c))});
            const __m256 n2 = BandNorm(ph);
            const __m256 big = _mm256_cmp_ps(n2, BandSet(1e-15f), _CMP_GT_OQ);
            // A lane with n2 = 0 divides by zero here. Its result is dropped by the blends below,
            // which take the fallback wherever n2 is not above the threshold.
            const __m256 s = _mm256_sqrt_ps(_mm256_div_ps(_mm256_loadu_ps(r.predEnergy + pred(b, c)), n2));
            const __m256 re = _mm256_blendv_ps(_mm256_loadu_ps(r.fallbackRe + follow(b, c)), _mm256_mul_ps(ph.re, s), big);
            const __m256 im = _mm256_blendv_ps(_mm256_loadu_ps(r.fallbackIm + follow(b, c)), _mm256_mul_ps(ph.im, s), big);
            float* outRe = r.outRe + band(b, c);
            float* outIm = r.outIm + band(b, c);
            // Lanes where c is the lead are written back with the value just loaded, since the
            // store covers all eight.
            _mm256_storeu_ps(outRe, _mm256_blendv_ps(_mm256_loadu_ps(outRe), re, other));
            _mm256_storeu_ps(outIm, _mm256_blendv_ps(_mm256_loadu_ps(outIm), im, other));
        }
    }
    for (; b < end; ++b) {
        const int m = r.lead[b];
        const float lr = r.outRe[band(b, m)], li = r.outIm[band(b, m)];
        for (int c = 0; c < r.channels; ++c) {
            if (c == m) continue;
            const float fr = r.followRe[follow(b, c)], fi = r.followIm[follow(b, c)];
            const float pr = lr * fr - li * fi, pi = lr * fi + li * fr;
            const float n2 = pr * pr + pi * pi;
            // Rescaling keeps the phase of the product and sets its energy: with n2 = 4 and a
            // prediction energy of 9, s = 1.5 and the output's squared magnitude is 9.
            if (n2 > 1e-15f) {
                const float s = std::sqrt(r.predEnergy[pred(b, c)] / n2);
                r.outRe[band(b, c)] = pr * s;
                r.outIm[band(b, c)] = pi * s;
            } else {
                r.outRe[band(b, c)] = r.fallbackRe[follow(b, c)];
                r.outIm[band(b, c)] = r.fallbackIm[follow(b, c)];
            }
        }
    }
}

// Rows are indexed from band 0. On entry outRe and outIm hold the values to be turned, and they
// are replaced in place.
void BandTurnsAvx2(const float* angle, const float* magnitude, const float* cosine, const float* sine,
                   const float* scale, float* outRe, float* outIm, std::size_t count) noexcept {
    std::size_t b = 0;
    for (; b + 8 <= count; b += 8) {
        const __m256 a = _mm256_loadu_ps(angle + b);
        // A number is ordered with itself and NaN is not, so this is false exactly for the bands
        // BandTwistsAvx2 marked. The mask is applied after the multiplication because the sine and
        // cosine of NaN are NaN too, and the and clears them to 0.
        const __m256 valid = _mm256_cmp_ps(a, a, _CMP_ORD_Q);
        const __m256 mag = _mm256_loadu_ps(magnitude + b);
        const BandComplex twist{_mm256_and_ps(valid, _mm256_mul_ps(_mm256_loadu_ps(cosine + b), mag)),
                                _mm256_and_ps(valid, _mm256_mul_ps(_mm256_loadu_ps(sine + b), mag))};
        const BandComplex out = BandMul({_mm256_loadu_ps(outRe + b), _mm256_loadu_ps(outIm + b)}, twist);
        const __m256 sc = _mm256_loadu_ps(scale + b);
        _mm256_storeu_ps(outRe + b, _mm256_mul_ps(out.re, sc));
        _mm256_storeu_ps(outIm + b, _mm256_mul_ps(out.im, sc));
    }
    for (; b < count; ++b) {
        const bool valid = angle[b] == angle[b];
        const float tr = valid ? cosine[b] * magnitude[b] : 0.0f, ti = valid ? sine[b] * magnitude[b] : 0.0f;
        // Both parts are computed before either is stored, as each needs the old real and
        // imaginary values.
        const float re = outRe[b] * tr - outIm[b] * ti, im = outRe[b] * ti + outIm[b] * tr;
        outRe[b] = re * scale[b];
        outIm[b] = im * scale[b];
    }
}

// The rows are indexed by the band number itself, not from lo. With in = 100 and out = 200, band
// 180 reads from position 80. Nothing is written when hi ≤ lo.
void BandMapShiftAvx2(float* bins, float* gradients, long lo, long hi, float in, float out) noexcept {
    const __m256 vin = BandSet(in), vout = BandSet(out), one = BandSet(1.0f);
    __m256 band = _mm256_add_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), BandSet(static_cast<float>(lo)));
    long b = lo;
    for (; b + 8 <= hi; b += 8) {
        _mm256_storeu_ps(bins + b, _mm256_sub_ps(_mm256_add_ps(band, vin), vout));
        _mm256_storeu_ps(gradients + b, one);
        band = _mm256_add_ps(band, BandSet(8.0f));
    }
    for (; b < hi; ++b) {
        // Evaluated left to right as (b + in) − out. Taking in − out once beforehand would be
        // shorter but could round differently from the lanes.
        bins[b] = static_cast<float>(b) + in - out;
        gradients[b] = 1.0f;
    }
}

// The step runs from 0 at r = 0 to s at r = 1 with gradient 1 at both ends, so it joins the
// shifted stretches without a kink. With out = 100, span = 10, offset = −20 and s = 4, band 105
// has r = 0.5: its position is 105 − 20 + 2 = 87 and its gradient 1 + 1.5 · 4 / 10 = 1.6.
void BandMapCurveAvx2(float* bins, float* gradients, long lo, long hi, float out, float span, float offset,
                      float s) noexcept {
    const __m256 vout = BandSet(out), vspan = BandSet(span), voffset = BandSet(offset), vs = BandSet(s);
    const __m256 one = BandSet(1.0f), two = BandSet(2.0f), three = BandSet(3.0f), six = BandSet(6.0f);
    __m256 band = _mm256_add_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), BandSet(static_cast<float>(lo)));
    long b = lo;
    for (; b + 8 <= hi; b += 8) {
        const __m256 r = _mm256_div_ps(_mm256_sub_ps(band, vout), vspan);
        const __m256 step = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(vs, r), r), _mm256_sub_ps(three, _mm256_mul_ps(two, r)));
        _mm256_storeu_ps(bins + b, _mm256_add_ps(_mm256_add_ps(band, voffset), step));
        // The derivative of r²·(3 − 2r) is 6·r·(1 − r), and the division by span below comes from
        // r itself being (b − out) / span. The factors are multiplied in the same order as in the
        // tail.
        const __m256 bend = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(six, r), _mm256_sub_ps(one, r)), vs);
        _mm256_storeu_ps(gradients + b, _mm256_add_ps(one, _mm256_div_ps(bend, vspan)));
        band = _mm256_add_ps(band, BandSet(8.0f));
    }
    for (; b < hi; ++b) {
        const float r = (static_cast<float>(b) - out) / span;
        bins[b] = static_cast<float>(b) + offset + s * r * r * (3.0f - 2.0f * r);
        gradients[b] = 1.0f + 6.0f * r * (1.0f - r) * s / span;
    }
}

// Both rows are turned by the same factor, which for a nonzero rotation leaves the phase
// difference between output and previous output as it was, up to rounding.
void RotateBandPairsAvx2(const float* rotRe, const float* rotIm, float* outRe, float* outIm, float* prevRe,
                         float* prevIm, std::size_t count) noexcept {
    std::size_t b = 0;
    const auto rotate = [](float* re, float* im, __m256 rr, __m256 ri) {
        // Both parts are loaded first because the store to re would otherwise destroy the real
        // part that the imaginary result needs.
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
        // Copies of the old real parts, for the same reason; the imaginary parts are read before
        // they are overwritten and need no copy.
        const float o = outRe[b], p = prevRe[b];
        outRe[b] = o * rr - outIm[b] * ri;
        outIm[b] = o * ri + outIm[b] * rr;
        prevRe[b] = p * rr - prevIm[b] * ri;
        prevIm[b] = p * ri + prevIm[b] * rr;
    }
}

} // namespace tonewell::detail

TONEWELL_AVX2_EXACT_END
