/*
 * Applies activation functions in place to float arrays and advances an LSTM's cell and hidden
 * state. Each operation exists in a form with four SSE2 lanes and one with eight AVX2 lanes;
 * whatever does not fill a vector goes through scalar code with the same formula, so a value's
 * result should not depend on its position. Loads and stores are unaligned, so data needs no
 * special alignment. The Avx2 forms may be called only on a processor that has AVX2.
 */
#include "nam/kernels/ActivationKernels.h"

#include "nam/activations/Activations.h"

#include <algorithm>
#include <immintrin.h>

namespace nam::kernels {

namespace {

// The library's rational tanh on eight values, operation for operation.
__attribute__((target("avx2"), always_inline)) inline __m256 FastTanh8(__m256 x) {
    // -0.0f has only the sign bit set, so andnot with it clears that bit and yields the absolute
    // value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_andnot_ps(sign, x);
    const __m256 x2 = _mm256_mul_ps(x, x);
    const __m256 A = _mm256_set1_ps(2.4555075f), B = _mm256_set1_ps(0.89322984f), C = _mm256_set1_ps(0.82122666f),
                 D = _mm256_set1_ps(2.4450665f), E = _mm256_set1_ps(0.8146427f);
    const __m256 inner = _mm256_add_ps(B, _mm256_mul_ps(C, a));
    // Computes x * (A + A * a + x2 * (B + C * a)) with separate multiplications and additions; a
    // fused form rounds once instead of twice and could differ from the scalar tail.
    const __m256 num =
        _mm256_mul_ps(x, _mm256_add_ps(_mm256_add_ps(A, _mm256_mul_ps(A, a)), _mm256_mul_ps(x2, inner)));
    const __m256 t = _mm256_add_ps(x, _mm256_mul_ps(_mm256_mul_ps(E, x), a));
    // The second term is never negative, so the denominator is at least D and cannot be zero.
    const __m256 den = _mm256_add_ps(D, _mm256_mul_ps(_mm256_add_ps(D, x2), _mm256_andnot_ps(sign, t)));
    return _mm256_div_ps(num, den);
}

// Every x86-64 processor has SSE2: the forms without AVX2 take four values at a time.
inline __m128 FastTanh4(__m128 x) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 a = _mm_andnot_ps(sign, x);
    const __m128 x2 = _mm_mul_ps(x, x);
    const __m128 A = _mm_set1_ps(2.4555075f), B = _mm_set1_ps(0.89322984f), C = _mm_set1_ps(0.82122666f),
                 D = _mm_set1_ps(2.4450665f), E = _mm_set1_ps(0.8146427f);
    // Same steps in the same order as FastTanh8; a change to one belongs in the other too.
    const __m128 inner = _mm_add_ps(B, _mm_mul_ps(C, a));
    const __m128 num = _mm_mul_ps(x, _mm_add_ps(_mm_add_ps(A, _mm_mul_ps(A, a)), _mm_mul_ps(x2, inner)));
    const __m128 t = _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(E, x), a));
    const __m128 den = _mm_add_ps(D, _mm_mul_ps(_mm_add_ps(D, x2), _mm_andnot_ps(sign, t)));
    return _mm_div_ps(num, den);
}

} // namespace

void FastTanhPortable(float* data, int count) {
    int i = 0;
    // With count 10, two vectors cover indices 0 to 7 and the scalar loop takes 8 and 9.
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(data + i, FastTanh4(_mm_loadu_ps(data + i)));
    for (; i < count; ++i)
        data[i] = activations::fast_tanh(data[i]);
}

void ReluPortable(float* data, int count) {
    int i = 0;
    const __m128 zero = _mm_setzero_ps();
    for (; i + 4 <= count; i += 4) {
        const __m128 x = _mm_loadu_ps(data + i);
        // The comparison gives all ones where x > 0 and zeros elsewhere, so the AND keeps x or
        // leaves 0. NaN compares false and becomes 0.
        _mm_storeu_ps(data + i, _mm_and_ps(x, _mm_cmpgt_ps(x, zero)));
    }
    for (; i < count; ++i)
        data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

void LeakyReluPortable(float* data, int count, float slope) {
    int i = 0;
    const __m128 zero = _mm_setzero_ps(), s = _mm_set1_ps(slope);
    for (; i + 4 <= count; i += 4) {
        const __m128 x = _mm_loadu_ps(data + i);
        const __m128 positive = _mm_cmpgt_ps(x, zero);
        // Selects with and, andnot and or, since SSE2 has no blend instruction. With slope 0.1, 3
        // stays 3 and -2 becomes -0.2; NaN takes the scaled branch and stays NaN.
        _mm_storeu_ps(data + i, _mm_or_ps(_mm_and_ps(positive, x), _mm_andnot_ps(positive, _mm_mul_ps(x, s))));
    }
    for (; i < count; ++i)
        data[i] = data[i] > 0.0f ? data[i] : data[i] * slope;
}

void HardTanhPortable(float* data, int count) {
    int i = 0;
    const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f);
    // Operand order matters: _mm_max_ps returns its second operand when one is NaN, so NaN becomes
    // -1 as in the scalar loop. With the operands swapped, NaN would pass through max.
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(data + i, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(data + i), lo), hi));
    for (; i < count; ++i)
        data[i] = std::min(1.0f, std::max(-1.0f, data[i]));
}

// The target attribute enables AVX2 for this function alone, so the rest can still be compiled for
// processors without it.
__attribute__((target("avx2"))) void FastTanhAvx2(float* data, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(data + i, FastTanh8(_mm256_loadu_ps(data + i)));
    for (; i < count; ++i)
        data[i] = activations::fast_tanh(data[i]);
}

__attribute__((target("avx2"))) void ReluAvx2(float* data, int count) {
    const __m256 zero = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(data + i);
        // x > 0 ? x : 0, so NaN becomes 0 as in the scalar form.
        _mm256_storeu_ps(data + i, _mm256_and_ps(x, _mm256_cmp_ps(x, zero, _CMP_GT_OQ)));
    }
    for (; i < count; ++i)
        data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

__attribute__((target("avx2"))) void LeakyReluAvx2(float* data, int count, float slope) {
    const __m256 zero = _mm256_setzero_ps(), s = _mm256_set1_ps(slope);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(data + i);
        // blendv takes x where the mask is set and x * s elsewhere; the ordered comparison is
        // false for NaN.
        _mm256_storeu_ps(data + i, _mm256_blendv_ps(_mm256_mul_ps(x, s), x, _mm256_cmp_ps(x, zero, _CMP_GT_OQ)));
    }
    for (; i < count; ++i)
        data[i] = data[i] > 0.0f ? data[i] : data[i] * slope;
}

__attribute__((target("avx2"))) void HardTanhAvx2(float* data, int count) {
    const __m256 lo = _mm256_set1_ps(-1.0f), hi = _mm256_set1_ps(1.0f);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        // max(x, -1) gives -1 for NaN, as std::max(-1, x) does.
        _mm256_storeu_ps(data + i, _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(data + i), lo), hi));
    }
    for (; i < count; ++i)
        data[i] = std::min(1.0f, std::max(-1.0f, data[i]));
}

namespace {

// 0.5 + 0.5 * tanh(0.5 x), as the LSTM's scalar sigmoid.
__attribute__((target("avx2"), always_inline)) inline __m256 FastSigmoid8(__m256 x) {
    const __m256 half = _mm256_set1_ps(0.5f);
    return _mm256_add_ps(half, _mm256_mul_ps(half, FastTanh8(_mm256_mul_ps(half, x))));
}

float FastSigmoid(float x) { return 0.5f + 0.5f * activations::fast_tanh(0.5f * x); }

// The LSTM step for the hidden units from j on, one at a time: the vector forms' tail.
void LstmFastUpdateFrom(int j, const float* gates, float* cell, float* hidden, int H) {
    for (; j < H; ++j) {
        // gates holds four runs of H values: input, forget, candidate and output. With H = 3 and j
        // = 1 the indices are 1, 4, 7 and 10. The cell is updated first because hidden uses its
        // new value. With zero gates and a cell of 0.8, the cell becomes 0.5 * 0.8 + 0.5 * 0 =
        // 0.4.
        cell[j] = FastSigmoid(gates[H + j]) * cell[j] + FastSigmoid(gates[j]) * activations::fast_tanh(gates[2 * H + j]);
        hidden[j] = FastSigmoid(gates[3 * H + j]) * activations::fast_tanh(cell[j]);
    }
}

inline __m128 FastSigmoid4(__m128 x) {
    const __m128 half = _mm_set1_ps(0.5f);
    return _mm_add_ps(half, _mm_mul_ps(half, FastTanh4(_mm_mul_ps(half, x))));
}

} // namespace

void LstmFastUpdatePortable(const float* gates, float* cell, float* hidden, int H) {
    int j = 0;
    for (; j + 4 <= H; j += 4) {
        const __m128 i = FastSigmoid4(_mm_loadu_ps(gates + j));
        const __m128 f = FastSigmoid4(_mm_loadu_ps(gates + H + j));
        const __m128 g = FastTanh4(_mm_loadu_ps(gates + 2 * H + j));
        const __m128 o = FastSigmoid4(_mm_loadu_ps(gates + 3 * H + j));
        // The old cell values are loaded before the store below overwrites them; c then also feeds
        // hidden without a reload.
        const __m128 c = _mm_add_ps(_mm_mul_ps(f, _mm_loadu_ps(cell + j)), _mm_mul_ps(i, g));
        _mm_storeu_ps(cell + j, c);
        _mm_storeu_ps(hidden + j, _mm_mul_ps(o, FastTanh4(c)));
    }
    LstmFastUpdateFrom(j, gates, cell, hidden, H);
}

__attribute__((target("avx2"))) void LstmFastUpdateAvx2(const float* gates, float* cell, float* hidden, int H) {
    int j = 0;
    for (; j + 8 <= H; j += 8) {
        const __m256 i = FastSigmoid8(_mm256_loadu_ps(gates + j));
        const __m256 f = FastSigmoid8(_mm256_loadu_ps(gates + H + j));
        const __m256 g = FastTanh8(_mm256_loadu_ps(gates + 2 * H + j));
        const __m256 o = FastSigmoid8(_mm256_loadu_ps(gates + 3 * H + j));
        const __m256 c = _mm256_add_ps(_mm256_mul_ps(f, _mm256_loadu_ps(cell + j)), _mm256_mul_ps(i, g));
        _mm256_storeu_ps(cell + j, c);
        _mm256_storeu_ps(hidden + j, _mm256_mul_ps(o, FastTanh8(c)));
    }
    // Continues at the first unit no vector covered: with H = 20, j is 16 and four units remain.
    // When H is a multiple of 8 it does nothing.
    LstmFastUpdateFrom(j, gates, cell, hidden, H);
}

} // namespace nam::kernels
