/*
 * Computes the sums and recursions that the resampling stages run on each sample: dot products, a
 * pair of allpass paths, and a biquad cascade over a block. Each has a portable form and one
 * compiled for wider instructions; DotProduct and RunBiquadCascadeBlock choose at run time, while
 * the allpass pair leaves the choice to its caller. The cascade tries the wavefront first and, if
 * a value blows up, runs the block again through the scalar form from the states it began with.
 * Filter states belong to the caller and are updated in place, so blocks must arrive in stream
 * order.
 */
#include "effects/neural/FilterStageKernels.h"

#include "engine/dsp/VectorSums.h"
#include "platform/CpuFeatures.h"

#include <immintrin.h>

#include <algorithm>

namespace tonewell {

// Keeps four partial sums, one for each index modulo 4, and joins them pairwise before the
// leftover taps. With n = 10 two groups cover taps 0 to 7 and the last loop adds 8 and 9; n = 0
// gives 0. The order of additions differs from the AVX2 form, so the two can differ in the last
// bits.
float DotProductScalar(const float* a, const float* b, std::size_t n) noexcept {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    float sum = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

// Works down through ever smaller groups: n = 47 takes one pass of 32, one of 8, one of 4 and
// three single taps. The loads are unaligned ones, so neither pointer needs a special alignment.
__attribute__((target("avx2,fma"))) float DotProductAvx2(const float* a, const float* b, std::size_t n) noexcept {
    // Four accumulators hide the FMA latency on the long outer filters.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
    }
    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    // For n below 32 the accumulators 1 to 3 are still zero here and add nothing.
    const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
    float sum = HorizontalSum(acc);
    // Fewer than eight taps remain, so one group of four at most. movehl adds lanes 2 and 3 onto 0
    // and 1, then shuffle 0x55 brings lane 1 down, which leaves the full sum in lane 0.
    if (i + 4 <= n) {
        __m128 p = _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
        p = _mm_add_ps(p, _mm_movehl_ps(p, p));
        p = _mm_add_ss(p, _mm_shuffle_ps(p, p, 0x55));
        sum += _mm_cvtss_f32(p);
        i += 4;
    }
    for (; i < n; ++i)
        sum = std::fma(a[i], b[i], sum);
    return sum;
}

namespace {

// One body for both forms: inlined into the FMA form, its fma calls become instructions.
__attribute__((always_inline)) inline AllpassPairOutput AllpassPair(AllpassState* a, float xa, AllpassState* b,
                                                                    float xb) noexcept {
    // The paths share no data, so their steps are interleaved. Each output is c * (x - y1) + x1 in
    // two fused steps. The old x1 and y1 must be read before they are overwritten, and xa and xb
    // stored before they become the next section's input. With c = 0.5 and zero state, inputs 1, 0
    // give 0.5, then 1 - 0.25 = 0.75.
    for (int i = 0; i < 6; ++i) {
        const float ca = kAllpassPathA[i], cb = kAllpassPathB[i];
        const float ya = std::fma(-ca, a[i].y1, std::fma(xa, ca, a[i].x1));
        const float yb = std::fma(-cb, b[i].y1, std::fma(xb, cb, b[i].x1));
        a[i].x1 = xa;
        a[i].y1 = ya;
        b[i].x1 = xb;
        b[i].y1 = yb;
        xa = ya;
        xb = yb;
    }
    return {xa, xb};
}

} // namespace

AllpassPairOutput RunAllpassPairPortable(AllpassState* a, float xa, AllpassState* b, float xb) noexcept {
    return AllpassPair(a, xa, b, xb);
}

__attribute__((target("avx2,fma"))) AllpassPairOutput RunAllpassPairFma(AllpassState* a, float xa, AllpassState* b,
                                                                        float xb) noexcept {
    return AllpassPair(a, xa, b, xb);
}

namespace {

// The reference result for the wavefront. Each x[i] is read before y[i] is written, so this form
// also works in place. After a blow-up the cascade goes on from zero states with the next sample.
void RunBiquadCascadeSamples(const BiquadSection* sections, BiquadState* states, std::size_t sectionCount,
                             const double* x, double* y, int count) noexcept {
    for (int i = 0; i < count; ++i)
        y[i] = RunBiquadCascade(sections, states, sectionCount, x[i]);
}

// V vectors of four sections; lane k of vector v is section 4v + k. At step t section i
// takes sample t - i: its input is what section i - 1 gave at step t - 1. Lanes of sections
// without a sample at this step (filling and draining) keep their states. Each section's
// arithmetic is the scalar form's, multiplies and adds rounded apart (no fused
// multiply-add in this target). False: something blew up (the caller starts over).
template <int V>
__attribute__((target("avx2"))) bool RunWavefront(const BiquadSection* sections, BiquadState* states,
                                                  std::size_t sectionCount, const double* x, double* y,
                                                  int count) noexcept {
    __m256d b0[V], b1[V], b2[V], a1[V], a2[V], s1[V], s2[V], in[V], index[V];
    for (int v = 0; v < V; ++v) {
        alignas(32) double c[5][4], st[2][4], id[4];
        for (int k = 0; k < 4; ++k) {
            const std::size_t i = static_cast<std::size_t>(4 * v + k);
            // Keeps the loads inside the caller's arrays when the count is no multiple of four:
            // with 6 sections, lanes 2 and 3 of the second vector are filler.
            const bool real = i < sectionCount;
            // Lanes past the last section: zero coefficients and states, never read.
            c[0][k] = real ? sections[i].b0 : 0.0;
            c[1][k] = real ? sections[i].b1 : 0.0;
            c[2][k] = real ? sections[i].b2 : 0.0;
            c[3][k] = real ? sections[i].a1 : 0.0;
            c[4][k] = real ? sections[i].a2 : 0.0;
            st[0][k] = real ? states[i].s1 : 0.0;
            st[1][k] = real ? states[i].s2 : 0.0;
            id[k] = static_cast<double>(i);
        }
        b0[v] = _mm256_load_pd(c[0]);
        b1[v] = _mm256_load_pd(c[1]);
        b2[v] = _mm256_load_pd(c[2]);
        a1[v] = _mm256_load_pd(c[3]);
        a2[v] = _mm256_load_pd(c[4]);
        s1[v] = _mm256_load_pd(st[0]);
        s2[v] = _mm256_load_pd(st[1]);
        index[v] = _mm256_load_pd(id);
        in[v] = _mm256_setzero_pd();
    }
    // The final section's place is where finished samples come out: 16 sections give last = 15,
    // vector 3, lane 3.
    const int last = static_cast<int>(sectionCount) - 1;
    const int lastVector = last / 4, lastLane = last % 4;
    const __m256d limit = _mm256_set1_pd(1e12);
    const __m256d signless = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    __m256d blown = _mm256_setzero_pd();
    in[0] = _mm256_blend_pd(in[0], _mm256_set1_pd(x[0]), 0x1);
    // The final section starts last steps after the first, so 64 samples through 16 sections take
    // 64 + 15 = 79 steps.
    const int steps = count + last;
    for (int t = 0; t < steps; ++t) {
        // Section i has a sample at step t when 0 <= t - i < count.
        const __m256d now = _mm256_set1_pd(static_cast<double>(t));
        // Exclusive lower bound for the section index: with count = 4 at step 5 it is 1, so
        // sections 2 to 5 are active.
        const __m256d first = _mm256_set1_pd(static_cast<double>(t - count));
        __m256d out[V];
        for (int v = 0; v < V; ++v) {
            const __m256d active = _mm256_and_pd(_mm256_cmp_pd(index[v], now, _CMP_LE_OQ),
                                                 _mm256_cmp_pd(index[v], first, _CMP_GT_OQ));
            // Same order of operations as RunBiquadCascade, which the equal bits depend on. n1
            // needs the old s2, so both new states are worked out before either is stored.
            const __m256d yv = _mm256_add_pd(_mm256_mul_pd(b0[v], in[v]), s1[v]);
            const __m256d n1 =
                _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(b1[v], in[v]), _mm256_mul_pd(a1[v], yv)), s2[v]);
            const __m256d n2 = _mm256_sub_pd(_mm256_mul_pd(b2[v], in[v]), _mm256_mul_pd(a2[v], yv));
            s1[v] = _mm256_blendv_pd(s1[v], n1, active);
            s2[v] = _mm256_blendv_pd(s2[v], n2, active);
            // Not (|y| <= 1e12): NaN counts as blown up.
            blown = _mm256_or_pd(blown, _mm256_andnot_pd(_mm256_cmp_pd(_mm256_and_pd(yv, signless), limit, _CMP_LE_OQ),
                                                          active));
            out[v] = yv;
        }
        // Before step last the final section has seen no real sample. From then on, each step
        // yields one output, in order.
        if (t >= last) {
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, out[lastVector]);
            y[t - last] = lanes[lastLane];
        }
        // Every output moves one lane on (the top lane into the next vector's first); the
        // first section takes the next sample.
        __m256d carry = _mm256_set1_pd(t + 1 < count ? x[t + 1] : 0.0);
        for (int v = 0; v < V; ++v) {
            // After the rotation lane 0 holds the old lane 3, which the next vector picks up
            // through carry: section 3's output becomes section 4's input.
            const __m256d rotated = _mm256_permute4x64_pd(out[v], 0x93);  // lanes 3, 0, 1, 2
            in[v] = _mm256_blend_pd(rotated, carry, 0x1);
            carry = rotated;
        }
    }
    // Tested once after all steps, which keeps the loop free of branches. By now y may hold bad
    // values, so on false the caller must write the whole block again; the states array has not
    // been touched.
    if (_mm256_movemask_pd(blown) != 0)
        return false;
    for (int v = 0; v < V; ++v) {
        alignas(32) double st[2][4];
        _mm256_store_pd(st[0], s1[v]);
        _mm256_store_pd(st[1], s2[v]);
        for (int k = 0; k < 4; ++k) {
            const std::size_t i = static_cast<std::size_t>(4 * v + k);
            if (i < sectionCount)
                states[i] = BiquadState{st[0][k], st[1][k]};
        }
    }
    return true;
}

// Rounds up to whole vectors: 5 sections use two, 16 use four. A count of 0 or above 32 returns
// false, which sends the caller to the scalar form.
bool RunWavefrontAny(const BiquadSection* sections, BiquadState* states, std::size_t sectionCount, const double* x,
                     double* y, int count) noexcept {
    switch ((sectionCount + 3) / 4) {
    case 1: return RunWavefront<1>(sections, states, sectionCount, x, y, count);
    case 2: return RunWavefront<2>(sections, states, sectionCount, x, y, count);
    case 3: return RunWavefront<3>(sections, states, sectionCount, x, y, count);
    case 4: return RunWavefront<4>(sections, states, sectionCount, x, y, count);
    case 5: return RunWavefront<5>(sections, states, sectionCount, x, y, count);
    case 6: return RunWavefront<6>(sections, states, sectionCount, x, y, count);
    case 7: return RunWavefront<7>(sections, states, sectionCount, x, y, count);
    case 8: return RunWavefront<8>(sections, states, sectionCount, x, y, count);
    default: return false;
    }
}

} // namespace

void RunBiquadCascadeBlock(const BiquadSection* sections, BiquadState* states, std::size_t sectionCount,
                           const double* x, double* y, int count) noexcept {
    static_assert(kMaxWavefrontSections == 32, "the wavefront forms go up to eight vectors");
    if (count <= 0)
        return;
    // The wavefront needs x intact for a possible second run, so in-place calls take the scalar
    // form, as does a single section, which has nothing to run beside it.
    if (sectionCount < 2 || sectionCount > kMaxWavefrontSections || x == y || !platform::UseAvx2Fma()) {
        RunBiquadCascadeSamples(sections, states, sectionCount, x, y, count);
        return;
    }
    BiquadState start[kMaxWavefrontSections];
    std::copy(states, states + sectionCount, start);
    if (RunWavefrontAny(sections, states, sectionCount, x, y, count))
        return;
    std::copy(start, start + sectionCount, states);
    RunBiquadCascadeSamples(sections, states, sectionCount, x, y, count);
}

// The processor check is made on each call, so callers need no check of their own.
float DotProduct(const float* a, const float* b, std::size_t n) noexcept {
    return platform::UseAvx2Fma() ? DotProductAvx2(a, b, n) : DotProductScalar(a, b, n);
}

} // namespace tonewell
