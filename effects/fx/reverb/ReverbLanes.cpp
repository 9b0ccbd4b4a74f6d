/*
 * Runs the inner arithmetic of the reverbs for a whole bank of lines at once, with the state held
 * in arrays the caller passes in. One tank sample goes through TankPositions for the delays,
 * TankReads for the samples there, TankBands for filtering and gain, and TankFeedback for the
 * values to write back; the caller owns the rings and moves the write index. The public functions
 * ask Wide() on each call and take an AVX2 or a portable form. Plain loops share one body for
 * both, while the ring reads and the feedback have separate intrinsic versions that must follow
 * the scalar arithmetic step by step.
 */
#include "effects/fx/reverb/ReverbLanes.h"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "engine/dsp/SoftSaturation.h"
#include "platform/CpuFeatures.h"

namespace tonewell {
namespace {

// Forced inlining puts a body's loop inside the wrapper that calls it, so it is compiled with that
// wrapper's target. As an ordinary call it would stay baseline code even when reached from the
// AVX2 set.
#define TONEWELL_LANES_INLINE inline __attribute__((always_inline))

// FlushReverbState on a lane: below 1e-9 in magnitude to 0.
TONEWELL_LANES_INLINE float LaneFlush(float v) noexcept { return std::fabs(v) < 1e-9f ? 0.0f : v; }

// All eight lanes are computed whatever number of lines is in use, so every array needs eight
// valid entries. The restrict pointers promise that io and the state arrays do not overlap.
TONEWELL_LANES_INLINE void SpringLinesBody(const SpringLineArgs& a, float* __restrict io) noexcept {
    float* __restrict damp = a.damp;
    float* __restrict high = a.highPass;
    float* __restrict previous = a.previous;
    float v[kReverbLanes];
    for (int l = 0; l < kReverbLanes; ++l) {
        damp[l] = LaneFlush(damp[l] + a.damping * (io[l] - damp[l]));
        // The high-pass needs the low-pass output of this sample and of the one before, so
        // previous is overwritten just after this line and not earlier. With a constant input the
        // difference is 0 and the state shrinks by lineHighPass each sample.
        high[l] = LaneFlush(a.lineHighPass * (high[l] + damp[l] - previous[l]));
        previous[l] = damp[l];
        v[l] = high[l];
    }
    // The stages run in series, each fed by the one before, so the lanes and not the stages are
    // the parallel direction. A slot is read before it is overwritten, which makes the delay the
    // time until the caller comes back to the same slot. An input of 1 into an empty slot gives
    // 0.6 and stores 1; on the next visit an input of 0 gives 1 − 0.6·0.6 = 0.64.
    for (int stage = 0; stage < 16; ++stage) {
        float* __restrict q = a.chirp[stage][a.slot];
        for (int l = 0; l < kReverbLanes; ++l) {
            const float old = q[l];
            const float w = v[l] - 0.6f * old;
            q[l] = LaneFlush(w);
            v[l] = old + 0.6f * w;
        }
    }
    for (int l = 0; l < kReverbLanes; ++l) io[l] = v[l];
}

// Dividing by g after the curve keeps quiet signals at their level, so g sets how early the curve
// bends; it must not be 0. With g = 2 and an input of 0.5, x is 1, y is 28/36 = 0.778 and the
// output 0.389.
TONEWELL_LANES_INLINE void DriveLinesBody(float* __restrict io, float g) noexcept {
    for (int l = 0; l < kReverbLanes; ++l) {
        const float x = g * io[l];
        const float x2 = x * x;
        float y = x * (27.0f + x2) / (27.0f + 9.0f * x2);
        // The rational curve reaches exactly 1 at x = 3 (3·36/108) and would rise again beyond it,
        // so both ends are held at ±1 without a jump. Selects instead of branches let the loop
        // become vector code.
        y = x >= 3.0f ? 1.0f : y;
        y = x <= -3.0f ? -1.0f : y;
        io[l] = y / g;
    }
}

// More than a count: the feedback's 0.25 is 1/√16, its butterflies need a power of two, and the
// AVX2 forms are laid out as two registers of eight or four groups of four.
inline constexpr int kTankLines = 16;

// FlushVoiceState on a lane: below 1e-25 in magnitude to 0.
TONEWELL_LANES_INLINE float LaneFlushVoice(float v) noexcept { return std::fabs(v) < 1e-25f ? 0.0f : v; }

// The position comes from the delay already smoothed for this sample, with the modulation added on
// top and never fed back into the delay state. It is not limited here; TankReads clamps it to the
// ring.
TONEWELL_LANES_INLINE void TankPositionsBody(const TankLineArgs& a, double* __restrict position) noexcept {
    double* __restrict delay = a.delay;
    const double* __restrict targetDelay = a.targetDelay;
    const double ds = a.delaySmoothing;
    // Each step covers the fraction ds of the distance left: from 100 towards 200 with ds = 0.01
    // the delay goes to 101, then to 101.99.
    for (int i = 0; i < kTankLines; ++i) delay[i] += ds * (targetDelay[i] - delay[i]);
    float* __restrict gain = a.gain;
    const float* __restrict targetGain = a.targetGain;
    const float gs = a.gainSmoothing;
    for (int k = 0; k < 3 * kTankLines; ++k) gain[k] += gs * (targetGain[k] - gain[k]);
    const float (*__restrict phaseA)[2] = a.phaseA;
    const float (*__restrict phaseB)[2] = a.phaseB;
    const float aSin = a.aSin, aCos = a.aCos, bSin = a.bSin, bCos = a.bCos;
    const double depth = a.depth;
    for (int i = 0; i < kTankLines; ++i) {
        // Angle addition, sin(a + p) = sin a·cos p + cos a·sin p, gives each line its own phase of
        // one shared oscillator without a sine call per line. The weights 0.7 and 0.3 add up to 1,
        // so with unit-length pairs the swing stays within depth.
        const float modA = aSin * phaseA[i][1] + aCos * phaseA[i][0];
        const float modB = bSin * phaseB[i][1] + bCos * phaseB[i][0];
        position[i] = delay[i] + depth * (0.7f * modA + 0.3f * modB);
    }
}

// The three bands are made by subtraction and add up to the read again, apart from rounding, so
// with all gains at 1 the line passes unchanged. At hold = 1 each gain becomes 1 whatever its
// stored value; at hold = 0.5 a gain of 0.8 counts as 0.9.
TONEWELL_LANES_INLINE void TankBandsBody(float* __restrict low, float* __restrict mid, const float* __restrict gain,
                                         float cLow, float cMid, float hold, const float* __restrict read,
                                         float* __restrict out) noexcept {
    for (int i = 0; i < kTankLines; ++i) {
        const float l = LaneFlushVoice(low[i] + cLow * (read[i] - low[i]));
        // The middle filter is fed with what the low band left over, so l must be this sample's
        // value; using the old state would break the split.
        const float m = LaneFlushVoice(mid[i] + cMid * (read[i] - l - mid[i]));
        const float high = read[i] - l - m;
        const float* g = gain + 3 * i;
        out[i] = l * (g[0] + hold * (1.0f - g[0])) + m * (g[1] + hold * (1.0f - g[1])) + high * (g[2] + hold * (1.0f - g[2]));
        low[i] = l;
        mid[i] = m;
    }
}

// Times, offsets and base are all in samples behind the write index. The mask wraps the index,
// which needs a ring whose length is a power of two and a mask one below it; an unsigned write − k
// that passes below 0 still lands on the right point.
TONEWELL_LANES_INLINE void TapReadsBody(const TapReadArgs& a, float* __restrict out) noexcept {
    for (int i = 0; i < a.count; ++i) {
        double d = static_cast<double>(a.time[i]) + a.base;
        d = a.minusOffset ? d - static_cast<double>(a.offset[i]) : d + static_cast<double>(a.offset[i]);
        // The test is written in the negative so that a NaN also enters it and ends at the limit,
        // before the conversion to an integer, which is undefined for NaN. With a limit of at
        // least 2, positions below 2 become 2 and those beyond the limit become the limit.
        if (!(d >= 2.0 && d <= a.limit)) d = d < 2.0 && d <= a.limit ? 2.0 : a.limit;
        const auto k = static_cast<std::uint64_t>(d);
        // The fraction leans towards the older neighbour: a delay of 5.25 reads 0.75 of the sample
        // 5 back and 0.25 of the one 6 back.
        const float t = static_cast<float>(d - static_cast<double>(k));
        const float x = a.ring[(a.write - k) & a.mask];
        const float y = a.ring[(a.write - k - 1) & a.mask];
        out[i] = (x + t * (y - x)) * a.gain[i];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Four taps at a time: positions, indexes and fractions in vector lanes, the points loaded
// one by one (gathers are slower than loads on processors with the gather mitigation).
__attribute__((target("avx2,fma"))) void TapReadsAvx2(const TapReadArgs& a, float* out) noexcept {
    const __m256d two = _mm256_set1_pd(2.0), limit = _mm256_set1_pd(a.limit), base = _mm256_set1_pd(a.base);
    const __m256i write = _mm256_set1_epi64x(static_cast<long long>(a.write));
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(a.mask));
    int i = 0;
    // The max-then-min clamp below agrees with the scalar selection for ordinary numbers only when
    // the limit is at least 2. With a smaller limit the loop is skipped, i stays 0 and the scalar
    // body does all taps.
    for (; i + 4 <= a.count && a.limit >= 2.0; i += 4) {
        __m256d d = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(a.time + i)), base);
        const __m256d offset = _mm256_cvtps_pd(_mm_loadu_ps(a.offset + i));
        d = a.minusOffset ? _mm256_sub_pd(d, offset) : _mm256_add_pd(d, offset);
        d = _mm256_min_pd(_mm256_max_pd(d, two), limit);
        // Truncation goes through signed 32-bit integers, so positions must lie below 2^31. The
        // clamp to 2 or more makes truncating the same as rounding down.
        const __m128i k32 = _mm256_cvttpd_epi32(d);
        const __m128 t = _mm256_cvtpd_ps(_mm256_sub_pd(d, _mm256_cvtepi32_pd(k32)));
        alignas(32) std::uint64_t first[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(first),
                           _mm256_and_si256(_mm256_sub_epi64(write, _mm256_cvtepi32_epi64(k32)), mask));
        const float* r = a.ring;
        const std::uint64_t m = a.mask;
        // Built in registers: four narrow stores would not forward to one wide load.
        const __m128 xv = _mm_set_ps(r[first[3]], r[first[2]], r[first[1]], r[first[0]]);
        // The indexes are already masked, so index 0 minus 1 wraps to a huge unsigned number and
        // needs the mask again to reach the last point. _mm_set_ps takes its highest lane first,
        // hence the order 3 to 0.
        const __m128 yv = _mm_set_ps(r[(first[3] - 1) & m], r[(first[2] - 1) & m], r[(first[1] - 1) & m],
                                     r[(first[0] - 1) & m]);
        // Separate multiply and add, although the target has fused ones: a fused step rounds once
        // instead of twice and would differ from the scalar form in the last bits.
        const __m128 v = _mm_add_ps(xv, _mm_mul_ps(t, _mm_sub_ps(yv, xv)));
        _mm_storeu_ps(out + i, _mm_mul_ps(v, _mm_loadu_ps(a.gain + i)));
    }
    // The remaining one to three taps go through the scalar body with the per-tap arrays moved on
    // by i. For a count of 10, two passes do eight taps and this does the last two.
    if (i < a.count) {
        TapReadArgs rest = a;
        rest.time += i;
        rest.offset += i;
        rest.gain += i;
        rest.count -= i;
        TapReadsBody(rest, out + i);
    }
}
#endif

// One mask and one write index serve all sixteen rings, so they must have the same length and be
// written in step.
TONEWELL_LANES_INLINE void TankReadsBody(const TankReadArgs& a, const double* __restrict position,
                                         float* __restrict out) noexcept {
    for (int i = 0; i < kTankLines; ++i) {
        double d = position[i];
        if (!(d >= 2.0 && d <= a.limit)) d = d < 2.0 && d <= a.limit ? 2.0 : a.limit;
        const auto k = static_cast<std::uint64_t>(d);
        const float u = static_cast<float>(d - static_cast<double>(k));
        const float* r = a.rings[i];
        const std::uint64_t j = (a.write - k) & a.mask;
        const float y0 = r[j];
        // A higher index is a newer sample: y1 is one sample newer than y0, ym1 and ym2 are one
        // and two older. The lower clamp of 2 keeps y1 at least one sample behind the write index,
        // and the limit leaves room for the two older points.
        const float y1 = r[(j + 1) & a.mask];
        const float ym1 = r[(j - 1) & a.mask];
        const float ym2 = r[(j - 2) & a.mask];
        // Cubic through y0 at u = 0 and ym1 at u = 1, with slopes taken from the neighbours on
        // either side. At u = 0.5 the weights are 0.5625 for y0 and ym1 and −0.0625 for y1 and
        // ym2, which add up to 1.
        out[i] = y0 + u * ((ym1 - y1) * 0.5f +
                           u * ((y1 - 2.5f * y0 + 2.0f * ym1 - 0.5f * ym2) + u * (1.5f * (y0 - ym1) + 0.5f * (ym2 - y1))));
    }
}

TONEWELL_LANES_INLINE void TankFeedbackBody(float* __restrict io, const float* __restrict inputSigns, float inLeft,
                                            float inRight, float hold) noexcept {
    for (int span = 1; span < kTankLines; span <<= 1)
        for (int start = 0; start < kTankLines; start += 2 * span)
            for (int k = start; k < start + span; ++k) {
                // Both values are copied first because the two results go back to the same places.
                const float a = io[k];
                const float b = io[k + span];
                io[k] = a + b;
                io[k + span] = a - b;
            }
    for (int j = 0; j < kTankLines; ++j) {
        // Even lines take the left input and odd lines the right, eight each; 0.35355338 is 1/√8,
        // so with signs of ±1 each side enters with its energy unchanged.
        float v = 0.25f * io[j] + 0.35355338f * inputSigns[j] * ((j & 1) == 0 ? inLeft : inRight);
        // Hold moves the band gains towards 1, so the loop loses less and less while input is
        // still being added; the limiting applies only in that state.
        if (hold > 0.0f) v = SoftClipAbove(v, 0.9f, 1.4f);
        io[j] = LaneFlushVoice(v);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Four lines at a time: clamp, index and fraction in lanes, the four points of each line
// loaded one by one into lane order (its ring is its own), the cubic in lanes.
__attribute__((target("avx2,fma"))) void TankReadsAvx2(const TankReadArgs& a, const double* position,
                                                       float* out) noexcept {
    // The vector path works with 32-bit indexes and the simple clamp, so a mask beyond 31 bits or
    // a limit below 2 goes to the scalar body.
    if (a.limit < 2.0 || a.mask > 0x7fffffffu) return TankReadsBody(a, position, out);
    const __m256d two = _mm256_set1_pd(2.0), limit = _mm256_set1_pd(a.limit);
    // The write index is masked before it is narrowed, so a long-running 64-bit counter keeps its
    // ring position. The later difference may be negative: with mask 1023, write 3 and k 10, −7
    // masked is 1017.
    const __m128i write = _mm_set1_epi32(static_cast<int>(a.write & a.mask));
    const __m128i mask = _mm_set1_epi32(static_cast<int>(a.mask));
    const __m128i one = _mm_set1_epi32(1), twoI = _mm_set1_epi32(2);
    for (int i = 0; i < kTankLines; i += 4) {
        const __m256d d = _mm256_min_pd(_mm256_max_pd(_mm256_loadu_pd(position + i), two), limit);
        const __m128i k = _mm256_cvttpd_epi32(d);
        const __m128 t = _mm256_cvtpd_ps(_mm256_sub_pd(d, _mm256_cvtepi32_pd(k)));
        const __m128i j = _mm_and_si128(_mm_sub_epi32(write, k), mask);
        alignas(16) int j0[4], jp[4], jm[4], jm2[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(j0), j);
        _mm_store_si128(reinterpret_cast<__m128i*>(jp), _mm_and_si128(_mm_add_epi32(j, one), mask));
        _mm_store_si128(reinterpret_cast<__m128i*>(jm), _mm_and_si128(_mm_sub_epi32(j, one), mask));
        _mm_store_si128(reinterpret_cast<__m128i*>(jm2), _mm_and_si128(_mm_sub_epi32(j, twoI), mask));
        const float* const* r = a.rings + i;
        // Each lane reads from its own ring, so r[n] and j0[n] must carry the same n.
        const __m128 y0 = _mm_set_ps(r[3][j0[3]], r[2][j0[2]], r[1][j0[1]], r[0][j0[0]]);
        const __m128 y1 = _mm_set_ps(r[3][jp[3]], r[2][jp[2]], r[1][jp[1]], r[0][jp[0]]);
        const __m128 ym1 = _mm_set_ps(r[3][jm[3]], r[2][jm[2]], r[1][jm[1]], r[0][jm[0]]);
        const __m128 ym2 = _mm_set_ps(r[3][jm2[3]], r[2][jm2[2]], r[1][jm2[1]], r[0][jm2[0]]);
        const __m128 half = _mm_set1_ps(0.5f);
        // y0 + t·((ym1 − y1)·0.5 + t·((y1 − 2.5·y0 + 2·ym1 − 0.5·ym2) + t·(1.5·(y0 − ym1) + 0.5·(ym2 − y1))))
        const __m128 c1 = _mm_mul_ps(_mm_sub_ps(ym1, y1), half);
        // The terms are added in the scalar expression's order, since floating-point sums in
        // another order can round differently.
        const __m128 c2 = _mm_sub_ps(_mm_add_ps(_mm_sub_ps(y1, _mm_mul_ps(_mm_set1_ps(2.5f), y0)),
                                                _mm_mul_ps(_mm_set1_ps(2.0f), ym1)),
                                     _mm_mul_ps(half, ym2));
        const __m128 c3 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(1.5f), _mm_sub_ps(y0, ym1)),
                                     _mm_mul_ps(half, _mm_sub_ps(ym2, y1)));
        const __m128 inner = _mm_add_ps(c2, _mm_mul_ps(t, c3));
        const __m128 v = _mm_add_ps(y0, _mm_mul_ps(t, _mm_add_ps(c1, _mm_mul_ps(t, inner))));
        _mm_storeu_ps(out + i, v);
    }
}

// The same butterflies on two registers of eight: spans 1, 2 and 4 by shuffles within
// a register, span 8 across the two; each output is the same sum or difference.
__attribute__((target("avx2,fma"))) inline __m256 Butterfly(__m256 x, __m256 swapped, int upperLanes) noexcept {
    // swapped holds each lane's partner, so the lower lane of a pair wants x + swapped and the
    // upper one swapped − x. For a pair (5, 3) the sums are (8, 8), the differences (−2, 2), and
    // the blend gives (8, 2).
    const __m256 sum = _mm256_add_ps(x, swapped);
    const __m256 difference = _mm256_sub_ps(swapped, x);
    switch (upperLanes) {
    case 1: return _mm256_blend_ps(sum, difference, 0xAA);
    case 2: return _mm256_blend_ps(sum, difference, 0xCC);
    default: return _mm256_blend_ps(sum, difference, 0xF0);
    }
}

__attribute__((target("avx2,fma"))) void TankFeedbackAvx2(float* io, const float* inputSigns, float inLeft,
                                                          float inRight, float hold) noexcept {
    __m256 x[2] = {_mm256_loadu_ps(io), _mm256_loadu_ps(io + 8)};
    for (__m256& v : x) {
        // 0xB1 swaps neighbours, 0x4E swaps pairs within each 128-bit half, and the last permute
        // swaps the halves. Each shuffle must go with the blend of its own span.
        v = Butterfly(v, _mm256_permute_ps(v, 0xB1), 1);
        v = Butterfly(v, _mm256_permute_ps(v, 0x4E), 2);
        v = Butterfly(v, _mm256_permute2f128_ps(v, v, 1), 4);
    }
    const __m256 low = _mm256_add_ps(x[0], x[1]);
    const __m256 high = _mm256_sub_ps(x[0], x[1]);
    const __m256 in = _mm256_setr_ps(inLeft, inRight, inLeft, inRight, inLeft, inRight, inLeft, inRight);
    const __m256 quarter = _mm256_set1_ps(0.25f), share = _mm256_set1_ps(0.35355338f);
    const __m256 tiny = _mm256_set1_ps(1e-25f), sign = _mm256_set1_ps(-0.0f);
    const __m256 h[2] = {low, high};
    for (int r = 0; r < 2; ++r) {
        __m256 v = _mm256_add_ps(_mm256_mul_ps(quarter, h[r]),
                                 _mm256_mul_ps(_mm256_mul_ps(share, _mm256_loadu_ps(inputSigns + 8 * r)), in));
        // The limiter is a scalar function, so the lanes are stored, limited one by one and loaded
        // back; this costs time only while hold is above 0.
        if (hold > 0.0f) {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, v);
            for (float& e : lanes) e = SoftClipAbove(e, 0.9f, 1.4f);
            v = _mm256_load_ps(lanes);
        }
        // Clearing the sign bit gives the magnitude. The ordered comparison is false for NaN, so a
        // NaN passes through as it does in LaneFlushVoice.
        const __m256 small = _mm256_cmp_ps(_mm256_andnot_ps(sign, v), tiny, _CMP_LT_OQ);
        _mm256_storeu_ps(io + 8 * r, _mm256_andnot_ps(small, v));
    }
}
#endif

// Builds one namespace of thin wrappers per target; the attribute on the wrapper decides how the
// inlined body is compiled. A body added here also needs its portable entry and its dispatching
// function below.
#define TONEWELL_REVERB_LANE_SET(ns, attribute)                                                              \
    namespace ns {                                                                                         \
    attribute void SpringLinesSet(const SpringLineArgs& a, float* io) noexcept { SpringLinesBody(a, io); } \
    attribute void DriveLinesSet(float* io, float g) noexcept { DriveLinesBody(io, g); }                  \
    attribute void TankPositionsSet(const TankLineArgs& a, double* p) noexcept { TankPositionsBody(a, p); } \
    attribute void TankBandsSet(float* low, float* mid, const float* gain, float cLow, float cMid, float hold,  \
                                const float* read, float* out) noexcept {                                  \
        TankBandsBody(low, mid, gain, cLow, cMid, hold, read, out);                                         \
    }                                                                                                      \
    }

TONEWELL_REVERB_LANE_SET(portable, )
#if defined(__x86_64__) || defined(__i386__)
TONEWELL_REVERB_LANE_SET(avx2, __attribute__((target("avx2,fma"))))
#endif

bool Wide() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // Must be asked before any AVX2 function is entered, since a processor without these
    // instructions would fault on them.
    return platform::UseAvx2Fma();
#else
    return false;
#endif
}

} // namespace

namespace reverb_lanes {
// The entries of reverb_lanes go straight to the portable form whatever Wide() answers, so both
// forms can be run side by side on one machine.
void SpringLinesPortable(const SpringLineArgs& a, float* io) noexcept { portable::SpringLinesSet(a, io); }
void DriveLinesPortable(float* io, float g) noexcept { portable::DriveLinesSet(io, g); }
// Ring reads and feedback have no wrapper in the macro's set, because their AVX2 forms are written
// by hand; their portable entries call the bodies directly.
void TapReadsPortable(const TapReadArgs& a, float* out) noexcept { TapReadsBody(a, out); }
void TankReadsPortable(const TankReadArgs& a, const double* position, float* out) noexcept {
    TankReadsBody(a, position, out);
}
void TankFeedbackPortable(float* io, const float* inputSigns, float inLeft, float inRight, float hold) noexcept {
    TankFeedbackBody(io, inputSigns, inLeft, inRight, hold);
}
void TankPositionsPortable(const TankLineArgs& a, double* position) noexcept { portable::TankPositionsSet(a, position); }
void TankBandsPortable(float* low, float* mid, const float* gain, float cLow, float cMid, float hold, const float* read,
                       float* out) noexcept {
    portable::TankBandsSet(low, mid, gain, cLow, cMid, hold, read, out);
}
} // namespace reverb_lanes

// Both paths update the same caller-owned state in the same layout, so nothing has to be converted
// between them.
void SpringLines(const SpringLineArgs& a, float* io) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return avx2::SpringLinesSet(a, io);
#endif
    portable::SpringLinesSet(a, io);
}

void DriveLines(float* io, float g) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return avx2::DriveLinesSet(io, g);
#endif
    portable::DriveLinesSet(io, g);
}

void TapReads(const TapReadArgs& a, float* out) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return TapReadsAvx2(a, out);
#endif
    TapReadsBody(a, out);
}

void TankReads(const TankReadArgs& a, const double* position, float* out) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return TankReadsAvx2(a, position, out);
#endif
    TankReadsBody(a, position, out);
}

// io comes in as the line outputs and leaves as the values to write to the rings, so a caller that
// still needs the outputs must take them first.
void TankFeedback(float* io, const float* inputSigns, float inLeft, float inRight, float hold) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return TankFeedbackAvx2(io, inputSigns, inLeft, inRight, hold);
#endif
    TankFeedbackBody(io, inputSigns, inLeft, inRight, hold);
}

void TankPositions(const TankLineArgs& a, double* position) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return avx2::TankPositionsSet(a, position);
#endif
    portable::TankPositionsSet(a, position);
}

// read and out must be separate arrays, because the body declares both as restrict.
void TankBands(float* low, float* mid, const float* gain, float cLow, float cMid, float hold, const float* read,
               float* out) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (Wide()) return avx2::TankBandsSet(low, mid, gain, cLow, cMid, hold, read, out);
#endif
    portable::TankBandsSet(low, mid, gain, cLow, cMid, hold, read, out);
}

} // namespace tonewell
