#include "effects/fx/pitch/StftPitchShiftKernels.h"
#include "platform/Avx2Target.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace stftpitchshift::detail {

namespace {

// Compiled for AVX2/FMA and reached only through the dispatch in
// StftPitchShiftKernels.cpp. Internal linkage, so no wide copy of an inline function
// stands in for a portable one elsewhere.
TONEWELL_AVX2_BEGIN

constexpr double kVecTwoPi = 6.283185307179586;
constexpr double kVecInverseTwoPi = 0.15915494309189535;
constexpr double kVecPiHigh = 3.141592653589793, kVecPiLow = 1.2246467991473532e-16;
constexpr double kVecHalfPiHigh = 1.5707963267948966, kVecHalfPiLow = 6.123233995736766e-17;

inline __m256d VecSet(double v) { return _mm256_set1_pd(v); }

// (r0 i0 r1 i1), (r2 i2 r3 i3) -> (r0 r1 r2 r3), (i0 i1 i2 i3) and back.
inline void VecSplit(const double* p, __m256d& re, __m256d& im) {
    const __m256d a = _mm256_loadu_pd(p), b = _mm256_loadu_pd(p + 4);
    re = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
    im = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
}
inline void VecJoin(double* p, __m256d re, __m256d im) {
    const __m256d r = _mm256_permute4x64_pd(re, 0xD8), i = _mm256_permute4x64_pd(im, 0xD8);
    _mm256_storeu_pd(p, _mm256_unpacklo_pd(r, i));
    _mm256_storeu_pd(p + 4, _mm256_unpackhi_pd(r, i));
}

// atan2 with the rational approximation of atan on [0, 0.66] (Cody and Waite's form)
// after reducing the ratio of the smaller to the larger magnitude to [0, 1] and, above
// 0.66, by (t − 1)/(t + 1) around π/4. Signs and quadrants as std::atan2 for finite
// arguments (atan2(±0, −0) = ±π).
inline __m256d VecAtan2(__m256d y, __m256d x) {
    const __m256d sign = VecSet(-0.0), zero = _mm256_setzero_pd(), one = VecSet(1.0);
    const __m256d ax = _mm256_andnot_pd(sign, x), ay = _mm256_andnot_pd(sign, y);
    const __m256d swap = _mm256_cmp_pd(ay, ax, _CMP_GT_OQ);
    const __m256d num = _mm256_blendv_pd(ay, ax, swap), den = _mm256_blendv_pd(ax, ay, swap);
    __m256d t = _mm256_div_pd(num, den);
    t = _mm256_blendv_pd(t, zero, _mm256_cmp_pd(den, zero, _CMP_EQ_OQ));
    const __m256d big = _mm256_cmp_pd(t, VecSet(0.66), _CMP_GT_OQ);
    const __m256d u = _mm256_blendv_pd(t, _mm256_div_pd(_mm256_sub_pd(t, one), _mm256_add_pd(t, one)), big);
    const __m256d z = _mm256_mul_pd(u, u);
    __m256d p = VecSet(-8.750608600031904122785e-1);
    p = _mm256_fmadd_pd(p, z, VecSet(-1.615753718733365076637e1));
    p = _mm256_fmadd_pd(p, z, VecSet(-7.500855792314704667340e1));
    p = _mm256_fmadd_pd(p, z, VecSet(-1.228866684490136173410e2));
    p = _mm256_fmadd_pd(p, z, VecSet(-6.485021904942025371773e1));
    __m256d q = _mm256_add_pd(z, VecSet(2.485846490142306297962e1));
    q = _mm256_fmadd_pd(q, z, VecSet(1.650270098316988542046e2));
    q = _mm256_fmadd_pd(q, z, VecSet(4.328810604912902668951e2));
    q = _mm256_fmadd_pd(q, z, VecSet(4.853903996359136964868e2));
    q = _mm256_fmadd_pd(q, z, VecSet(1.945506571482613964425e2));
    __m256d r = _mm256_fmadd_pd(_mm256_mul_pd(u, z), _mm256_div_pd(p, q), u);
    r = _mm256_add_pd(r, _mm256_and_pd(big, VecSet(0.5 * 6.123233995736765886130e-17)));
    r = _mm256_add_pd(_mm256_and_pd(big, VecSet(0.7853981633974483096)), r);
    // The larger magnitude on y: π/2 − r; a negative x: π − r.
    r = _mm256_blendv_pd(r, _mm256_add_pd(_mm256_sub_pd(VecSet(kVecHalfPiHigh), r), VecSet(kVecHalfPiLow)), swap);
    r = _mm256_blendv_pd(r, _mm256_add_pd(_mm256_sub_pd(VecSet(kVecPiHigh), r), VecSet(kVecPiLow)), x);
    return _mm256_or_pd(r, _mm256_and_pd(sign, y));
}

// sin and cos of a (|a| below a few turns): quadrant k = round(2a/π), r = a − kπ/2 in
// two parts, then the minimax polynomials of sine and cosine on [−π/4, π/4].
inline void VecSinCos(__m256d a, __m256d& s, __m256d& c) {
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(a, VecSet(0.6366197723675814)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(k, VecSet(kVecHalfPiHigh), a);
    r = _mm256_fnmadd_pd(k, VecSet(kVecHalfPiLow), r);
    const __m256d z = _mm256_mul_pd(r, r);
    __m256d ps = VecSet(1.58962301576546568060e-10);
    ps = _mm256_fmadd_pd(ps, z, VecSet(-2.50507477628578072866e-8));
    ps = _mm256_fmadd_pd(ps, z, VecSet(2.75573136213857245213e-6));
    ps = _mm256_fmadd_pd(ps, z, VecSet(-1.98412698295895385996e-4));
    ps = _mm256_fmadd_pd(ps, z, VecSet(8.33333333332211858878e-3));
    ps = _mm256_fmadd_pd(ps, z, VecSet(-1.66666666666666307295e-1));
    const __m256d sr = _mm256_fmadd_pd(_mm256_mul_pd(r, z), ps, r);
    __m256d pc = VecSet(-1.13585365213876817300e-11);
    pc = _mm256_fmadd_pd(pc, z, VecSet(2.08757008419747316778e-9));
    pc = _mm256_fmadd_pd(pc, z, VecSet(-2.75573141792967388112e-7));
    pc = _mm256_fmadd_pd(pc, z, VecSet(2.48015872888517045348e-5));
    pc = _mm256_fmadd_pd(pc, z, VecSet(-1.38888888888730564116e-3));
    pc = _mm256_fmadd_pd(pc, z, VecSet(4.16666666666665929218e-2));
    const __m256d cr = _mm256_fmadd_pd(_mm256_mul_pd(z, z), pc, _mm256_fnmadd_pd(VecSet(0.5), z, VecSet(1.0)));
    const __m256i quadrant = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
    const __m256i one = _mm256_set1_epi64x(1), two = _mm256_set1_epi64x(2);
    const __m256d odd = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(quadrant, one), one));
    const __m256d high = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(quadrant, two), two));
    const __m256d sign = VecSet(-0.0);
    s = _mm256_xor_pd(_mm256_blendv_pd(sr, cr, odd), _mm256_and_pd(high, sign));
    c = _mm256_xor_pd(_mm256_blendv_pd(cr, sr, odd), _mm256_and_pd(_mm256_xor_pd(odd, high), sign));
}

// Natural logarithm of positive normal or subnormal finite values: v = m·2^e with m in
// [√½, √2), ln m = 2·atanh((m − 1)/(m + 1)) by its series to the eleventh term.
inline __m256d VecLog(__m256d v) {
    const __m256d subnormal = _mm256_cmp_pd(v, VecSet(2.2250738585072014e-308), _CMP_LT_OQ);
    v = _mm256_blendv_pd(v, _mm256_mul_pd(v, VecSet(18014398509481984.0)), subnormal); // 2^54
    const __m256i bits = _mm256_castpd_si256(v);
    const __m256i exponent = _mm256_srli_epi64(bits, 52);
    __m256d e = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(exponent, _mm256_set1_epi64x(0x4330000000000000LL))),
                              VecSet(4503599627370496.0 + 1023.0));
    e = _mm256_sub_pd(e, _mm256_and_pd(subnormal, VecSet(54.0)));
    __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
                                                    _mm256_set1_epi64x(0x3FF0000000000000LL)));
    const __m256d above = _mm256_cmp_pd(m, VecSet(1.4142135623730951), _CMP_GT_OQ);
    m = _mm256_blendv_pd(m, _mm256_mul_pd(m, VecSet(0.5)), above);
    e = _mm256_add_pd(e, _mm256_and_pd(above, VecSet(1.0)));
    const __m256d s = _mm256_div_pd(_mm256_sub_pd(m, VecSet(1.0)), _mm256_add_pd(m, VecSet(1.0)));
    const __m256d z = _mm256_mul_pd(s, s);
    __m256d p = VecSet(1.0 / 23.0);
    for (const double c : {1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0, 1.0 / 7.0,
                           1.0 / 5.0, 1.0 / 3.0, 1.0})
        p = _mm256_fmadd_pd(p, z, VecSet(c));
    const __m256d lnm = _mm256_mul_pd(_mm256_add_pd(s, s), p);
    return _mm256_fmadd_pd(e, VecSet(6.93147180369123816490e-01), _mm256_fmadd_pd(e, VecSet(1.90821492927058770002e-10), lnm));
}

// e^x for x in [−708, 708] (clamped): k = round(x / ln 2), r = x − k ln 2 in two parts,
// e^r by its Taylor series to the thirteenth power, times 2^k.
inline __m256d VecExp(__m256d x) {
    x = _mm256_min_pd(_mm256_max_pd(x, VecSet(-708.0)), VecSet(708.0));
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, VecSet(1.4426950408889634)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(k, VecSet(6.93147180369123816490e-01), x);
    r = _mm256_fnmadd_pd(k, VecSet(1.90821492927058770002e-10), r);
    __m256d p = VecSet(1.0 / 6227020800.0);
    for (const double c : {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0,
                           1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0, 0.5, 1.0, 1.0})
        p = _mm256_fmadd_pd(p, r, VecSet(c));
    const __m256i scale = _mm256_slli_epi64(
        _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k)), _mm256_set1_epi64x(1023)), 52);
    return _mm256_mul_pd(p, _mm256_castsi256_pd(scale));
}

// (a0 a1) · (b0 b1) for two complex values per register.
inline __m256d VecComplexMul(__m256d a, __m256d b) {
    return _mm256_fmaddsub_pd(a, _mm256_movedup_pd(b), _mm256_mul_pd(_mm256_permute_pd(a, 0x5), _mm256_permute_pd(b, 0xF)));
}
inline __m256d VecConj(__m256d a) { return _mm256_xor_pd(a, _mm256_setr_pd(0.0, -0.0, 0.0, -0.0)); }

TONEWELL_AVX2_END

} // namespace

__attribute__((target("avx2,fma"))) double AnalyseBinsAvx2(double* s, double* lastPhase, std::size_t n,
                                                            std::size_t limit, double phaseStep,
                                                            double frequencyStep) noexcept {
    limit = limit < n ? limit : n;
    __m256d energy = _mm256_setzero_pd();
    __m256d index = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    const __m256d step = VecSet(phaseStep), fstep = VecSet(frequencyStep), four = VecSet(4.0);
    std::size_t i = 0;
    for (; i + 4 <= limit; i += 4) {
        __m256d re, im;
        VecSplit(s + 2 * i, re, im);
        const __m256d e = _mm256_fmadd_pd(im, im, _mm256_mul_pd(re, re));
        energy = _mm256_add_pd(energy, e);
        const __m256d phase = VecAtan2(im, re);
        __m256d d = _mm256_sub_pd(phase, _mm256_loadu_pd(lastPhase + i));
        _mm256_storeu_pd(lastPhase + i, phase);
        d = _mm256_fnmadd_pd(index, step, d);
        const __m256d turns = _mm256_floor_pd(_mm256_fmadd_pd(d, VecSet(kVecInverseTwoPi), VecSet(0.5)));
        d = _mm256_fnmadd_pd(turns, VecSet(kVecTwoPi), d);
        const __m256d frequency = _mm256_mul_pd(_mm256_add_pd(_mm256_div_pd(d, step), index), fstep);
        VecJoin(s + 2 * i, _mm256_sqrt_pd(e), frequency);
        index = _mm256_add_pd(index, four);
    }
    double sum = 0.0;
    for (; i < limit; ++i) {
        const double re = s[2 * i], im = s[2 * i + 1];
        const double e = re * re + im * im;
        sum += e;
        const double phase = std::atan2(im, re);
        double d = phase - lastPhase[i];
        lastPhase[i] = phase;
        d -= static_cast<double>(i) * phaseStep;
        d -= kVecTwoPi * std::floor(d * kVecInverseTwoPi + 0.5);
        s[2 * i] = std::sqrt(e);
        s[2 * i + 1] = (d / phaseStep + static_cast<double>(i)) * frequencyStep;
    }
    // Bins whose frequency nobody reads: the magnitude alone.
    for (; i + 4 <= n; i += 4) {
        __m256d re, im;
        VecSplit(s + 2 * i, re, im);
        const __m256d e = _mm256_fmadd_pd(im, im, _mm256_mul_pd(re, re));
        energy = _mm256_add_pd(energy, e);
        VecJoin(s + 2 * i, _mm256_sqrt_pd(e), _mm256_setzero_pd());
    }
    for (; i < n; ++i) {
        const double re = s[2 * i], im = s[2 * i + 1];
        const double e = re * re + im * im;
        sum += e;
        s[2 * i] = std::sqrt(e);
        s[2 * i + 1] = 0.0;
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, energy);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + sum;
}

__attribute__((target("avx2,fma"))) void DecodeBinsAvx2(double* s, double* accumulator, std::size_t n,
                                                         double scale) noexcept {
    const __m256d k = VecSet(scale);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d m, f;
        VecSplit(s + 2 * i, m, f);
        __m256d a = _mm256_fmadd_pd(f, k, _mm256_loadu_pd(accumulator + i));
        a = _mm256_fnmadd_pd(_mm256_floor_pd(_mm256_mul_pd(a, VecSet(kVecInverseTwoPi))), VecSet(kVecTwoPi), a);
        _mm256_storeu_pd(accumulator + i, a);
        __m256d sine, cosine;
        VecSinCos(a, sine, cosine);
        VecJoin(s + 2 * i, _mm256_mul_pd(m, cosine), _mm256_mul_pd(m, sine));
    }
    for (; i < n; ++i) {
        double a = accumulator[i] + s[2 * i + 1] * scale;
        a -= kVecTwoPi * std::floor(a * kVecInverseTwoPi);
        accumulator[i] = a;
        const double m = s[2 * i];
        s[2 * i] = m * std::cos(a);
        s[2 * i + 1] = m * std::sin(a);
    }
}

__attribute__((target("avx2,fma"))) void Log10BinsAvx2(const double* v, double* out, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(v + i);
        const __m256d valid = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ),
                                            _mm256_cmp_pd(x, VecSet(INFINITY), _CMP_LT_OQ));
        const __m256d l = _mm256_mul_pd(VecLog(_mm256_blendv_pd(VecSet(1.0), x, valid)), VecSet(0.4342944819032518));
        VecJoin(out + 2 * i, _mm256_blendv_pd(VecSet(-12.0), l, valid), _mm256_setzero_pd());
    }
    for (; i < n; ++i) {
        out[2 * i] = v[i] > 0.0 && std::isfinite(v[i]) ? std::log10(v[i]) : -12.0;
        out[2 * i + 1] = 0.0;
    }
}

__attribute__((target("avx2,fma"))) void Exp10BinsAvx2(const double* in, double* v, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d re, im;
        VecSplit(in + 2 * i, re, im);
        _mm256_storeu_pd(v + i, VecExp(_mm256_mul_pd(re, VecSet(2.302585092994046))));
    }
    for (; i < n; ++i) v[i] = std::exp(in[2 * i] * 2.302585092994046);
}

__attribute__((target("avx2,fma"))) void FirstPassAvx2(const double* in, double* out, const std::size_t* reversal,
                                                        std::size_t m) noexcept {
    const std::size_t h = m / 2;
    for (std::size_t j = 0; j < h; j += 2) {
        const __m256d u = _mm256_loadu_pd(in + 2 * j), v = _mm256_loadu_pd(in + 2 * (j + h));
        const __m256d sum = _mm256_add_pd(u, v), difference = _mm256_sub_pd(u, v);
        _mm256_storeu_pd(out + 2 * reversal[j], _mm256_permute2f128_pd(sum, difference, 0x20));
        _mm256_storeu_pd(out + 2 * reversal[j + 1], _mm256_permute2f128_pd(sum, difference, 0x31));
    }
}

__attribute__((target("avx2,fma"))) void AdvancePhasesAvx2(double* accumulator, const double* advance,
                                                            std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d a = _mm256_add_pd(_mm256_loadu_pd(accumulator + i), _mm256_loadu_pd(advance + i));
        const __m256d turns = _mm256_floor_pd(_mm256_mul_pd(a, VecSet(kVecInverseTwoPi)));
        _mm256_storeu_pd(accumulator + i, _mm256_fnmadd_pd(turns, VecSet(kVecTwoPi), a));
    }
    for (; i < n; ++i) {
        double a = accumulator[i] + advance[i];
        a -= kVecTwoPi * std::floor(a * kVecInverseTwoPi);
        accumulator[i] = a;
    }
}

__attribute__((target("avx2,fma"))) bool WindowFrameAvx2(const double* input, const double* window, double* frame,
                                                          std::size_t n) noexcept {
    __m256d any = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(input + k), _mm256_loadu_pd(window + k));
        _mm256_storeu_pd(frame + k, v);
        any = _mm256_or_pd(any, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_NEQ_UQ));
    }
    bool silent = _mm256_movemask_pd(any) == 0;
    for (; k < n; ++k) {
        frame[k] = input[k] * window[k];
        silent &= frame[k] == 0.0;
    }
    return silent;
}

__attribute__((target("avx2,fma"))) bool AllZeroAvx2(const double* values, std::size_t n) noexcept {
    __m256d any = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4)
        any = _mm256_or_pd(any, _mm256_cmp_pd(_mm256_loadu_pd(values + k), _mm256_setzero_pd(), _CMP_NEQ_UQ));
    bool zero = _mm256_movemask_pd(any) == 0;
    for (; k < n; ++k) zero &= values[k] == 0.0;
    return zero;
}

__attribute__((target("avx2,fma"))) void OverlapAddAvx2(const double* window, const double* frame, double* output,
                                                         std::size_t n, double gain) noexcept {
    std::size_t k = 0;
    const __m256d g = _mm256_set1_pd(gain);
    for (; k + 4 <= n; k += 4)
        _mm256_storeu_pd(output + k, _mm256_fmadd_pd(_mm256_mul_pd(g, _mm256_loadu_pd(window + k)),
                                                     _mm256_loadu_pd(frame + k), _mm256_loadu_pd(output + k)));
    for (; k < n; ++k) output[k] = std::fma(gain * window[k], frame[k], output[k]);
}

__attribute__((target("avx2,fma"))) void PlayedEnergiesAvx2(const double* input, const double* product,
                                                             const double* frame, const double* window, std::size_t n,
                                                             double& analysed, double& shifted) noexcept {
    __m256d a = _mm256_setzero_pd(), s = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d x = _mm256_mul_pd(_mm256_loadu_pd(input + k), _mm256_loadu_pd(product + k));
        const __m256d y = _mm256_mul_pd(_mm256_loadu_pd(frame + k), _mm256_loadu_pd(window + k));
        a = _mm256_fmadd_pd(x, x, a);
        s = _mm256_fmadd_pd(y, y, s);
    }
    alignas(32) double la[4], ls[4];
    _mm256_store_pd(la, a);
    _mm256_store_pd(ls, s);
    double ta = (la[0] + la[1]) + (la[2] + la[3]), ts = (ls[0] + ls[1]) + (ls[2] + ls[3]);
    for (; k < n; ++k) {
        const double x = input[k] * product[k], y = frame[k] * window[k];
        ta += x * x;
        ts += y * y;
    }
    analysed = ta;
    shifted = ts;
}

// Bins k and k + 1 together: their mirrors m − k and m − k − 1 are one load, halves swapped.
__attribute__((target("avx2,fma"))) void TwistForwardAvx2(const double* z, const double* a, const double* b, double* x,
                                                           std::size_t m, double scale) noexcept {
    {
        const double zr = z[0], zi = z[1], mr = z[0], mi = -z[1];
        x[0] = ((zr * a[0] - zi * a[1]) + (mr * b[0] - mi * b[1])) * scale;
        x[1] = ((zr * a[1] + zi * a[0]) + (mr * b[1] + mi * b[0])) * scale;
    }
    const __m256d sc = VecSet(scale);
    std::size_t k = 1;
    for (; k + 1 < m; k += 2) {
        const __m256d zk = _mm256_loadu_pd(z + 2 * k);
        const __m256d mirror = VecConj(_mm256_permute2f128_pd(_mm256_loadu_pd(z + 2 * (m - k - 1)), _mm256_loadu_pd(z + 2 * (m - k - 1)), 0x01));
        const __m256d sum = _mm256_add_pd(VecComplexMul(zk, _mm256_loadu_pd(a + 2 * k)), VecComplexMul(mirror, _mm256_loadu_pd(b + 2 * k)));
        _mm256_storeu_pd(x + 2 * k, _mm256_mul_pd(sum, sc));
    }
    for (; k < m; ++k) {
        const std::size_t r = m - k;
        const double zr = z[2 * k], zi = z[2 * k + 1], mr = z[2 * r], mi = -z[2 * r + 1];
        x[2 * k] = ((zr * a[2 * k] - zi * a[2 * k + 1]) + (mr * b[2 * k] - mi * b[2 * k + 1])) * scale;
        x[2 * k + 1] = ((zr * a[2 * k + 1] + zi * a[2 * k]) + (mr * b[2 * k + 1] + mi * b[2 * k])) * scale;
    }
}

__attribute__((target("avx2,fma"))) void TwistInverseAvx2(const double* x, const double* mirror0, const double* a,
                                                           const double* b, double* z, std::size_t m) noexcept {
    {
        const double xr = x[0], xi = x[1], mr = mirror0[0], mi = -mirror0[1];
        z[0] = (xr * a[0] - xi * a[1]) + (mr * b[0] - mi * b[1]);
        z[1] = (xr * a[1] + xi * a[0]) + (mr * b[1] + mi * b[0]);
    }
    std::size_t k = 1;
    for (; k + 1 < m; k += 2) {
        const __m256d xk = _mm256_loadu_pd(x + 2 * k);
        const __m256d mirror = VecConj(_mm256_permute2f128_pd(_mm256_loadu_pd(x + 2 * (m - k - 1)), _mm256_loadu_pd(x + 2 * (m - k - 1)), 0x01));
        _mm256_storeu_pd(z + 2 * k, _mm256_add_pd(VecComplexMul(xk, _mm256_loadu_pd(a + 2 * k)),
                                                  VecComplexMul(mirror, _mm256_loadu_pd(b + 2 * k))));
    }
    for (; k < m; ++k) {
        const double* mirror = x + 2 * (m - k);
        const double xr = x[2 * k], xi = x[2 * k + 1], mr = mirror[0], mi = -mirror[1];
        z[2 * k] = (xr * a[2 * k] - xi * a[2 * k + 1]) + (mr * b[2 * k] - mi * b[2 * k + 1]);
        z[2 * k + 1] = (xr * a[2 * k + 1] + xi * a[2 * k]) + (mr * b[2 * k + 1] + mi * b[2 * k]);
    }
}

} // namespace stftpitchshift::detail
