/*
 * Computes power-of-two transforms by permuting the input into bit-reversed order and then running
 * butterfly stages from the smallest span to the largest. The constructor builds the permutation
 * and one twiddle table per stage; Transform and InverseTransform share them and differ only in
 * the sign given to the twiddles' imaginary part. Both work in the member buffer work_, while
 * RunStages changes only the data it is handed, so a caller can drive stages itself.
 */
#include "engine/dsp/Fft.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tonewell {

Fft::Fft(std::uint64_t n) : size_(n) {
    for (std::uint64_t v = n; v > 1; v >>= 1) {
        ++log2Size_;
    }
    work_.assign(n, Complex{});
    halfSizes_.reserve(log2Size_);
    twiddles_.reserve(log2Size_);
    for (std::uint64_t s = 1; s <= log2Size_; ++s) {
        const std::uint64_t m = std::uint64_t{1} << s;
        const std::uint64_t h = m / 2;
        halfSizes_.push_back(h);
        // Stage s joins pairs of blocks of h values into blocks of m, so it needs h twiddles:
        // stage 3 has m = 8 and h = 4.
        ComplexBuffer table(h);
        // The angle is formed in single precision on purpose: every stage of every
        // plan then uses bit-identical twiddles, whatever size the plan has.
        const float step = static_cast<float>(-2.0 * 3.14159265358979323846 / static_cast<double>(m));
        for (std::uint64_t j = 0; j < h; ++j) {
            const float angle = static_cast<float>(j) * step;
            table[j] = Complex(std::cos(angle), std::sin(angle));
        }
        twiddles_.push_back(std::move(table));
    }
    bitReverse_.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t r = 0;
        std::uint64_t v = i;
        for (std::uint64_t b = 0; b < log2Size_; ++b) {
            // Moves the lowest bit of v onto the end of r, log2Size_ times: for n = 8, i = 3 (011)
            // becomes 6 (110).
            r = (r << 1) | (v & 1);
            v >>= 1;
        }
        bitReverse_[i] = r;
    }
}

void Fft::RunFirstStage(Complex* data, std::uint64_t firstButterfly, std::uint64_t endButterfly) noexcept {
    float* d = reinterpret_cast<float*>(data);
    for (std::uint64_t b = firstButterfly; b < endButterfly; ++b) {
        // One butterfly covers two complex values, four floats. The stage-1 twiddle is 1, so no
        // multiplication is needed.
        float* p = d + 4 * b;
        const float xr = p[0], xi = p[1], yr = p[2], yi = p[3];
        p[0] = xr + yr;
        p[1] = xi + yi;
        p[2] = xr - yr;
        p[3] = xi - yi;
    }
}

void Fft::RunStages(Complex* data, std::uint64_t stage, std::uint64_t firstButterfly, std::uint64_t endButterfly,
                    bool inverse) const noexcept {
    if (stage == 0 || stage > log2Size_ || firstButterfly >= endButterfly) {
        return;
    }
    if (stage == 1) {
        RunFirstStage(data, firstButterfly, endButterfly);
        return;
    }
    const std::uint64_t h = halfSizes_[stage - 1];
    const std::uint64_t m = 2 * h;
    const float* w = reinterpret_cast<const float*>(twiddles_[stage - 1].data());
    float* d = reinterpret_cast<float*>(data);
    const float sign = inverse ? -1.0f : 1.0f;
    std::uint64_t b = firstButterfly;
    while (b < endButterfly) {
        // Butterflies are numbered across groups: with h = 4, b = 6 is group 1, offset 2, so it
        // pairs elements 1 * 8 + 2 = 10 and 14.
        const std::uint64_t g = b / h;
        std::uint64_t j = b % h;
        // Stops at the group's end because the next top element is not adjacent: it lies past this
        // group's bottom half.
        const std::uint64_t groupEnd = std::min(endButterfly, (g + 1) * h);
        const std::uint64_t count = groupEnd - b;
        float* top = d + 2 * (g * m + j);
        float* bottom = top + 2 * h;
        const float* wj = w + 2 * j;
        std::uint64_t q = 0;
#if defined(__SSE2__)
        // Two butterflies per step in 128-bit registers. The products and sums are
        // the scalar ones, operation for operation, so a stage cut into ranges at
        // any point gives bit-identical results.
        const __m128 signs = _mm_set_ps(1.0f, -1.0f, 1.0f, -1.0f);
        const __m128 conj = _mm_set1_ps(sign);
        for (; q + 2 <= count; q += 2) {
            const __m128 wv = _mm_loadu_ps(wj + 2 * q);
            const __m128 wr = _mm_shuffle_ps(wv, wv, _MM_SHUFFLE(2, 2, 0, 0));
            const __m128 wi = _mm_mul_ps(_mm_shuffle_ps(wv, wv, _MM_SHUFFLE(3, 3, 1, 1)), conj);
            const __m128 bv = _mm_loadu_ps(bottom + 2 * q);
            const __m128 bs = _mm_shuffle_ps(bv, bv, _MM_SHUFFLE(2, 3, 0, 1));
            // bs holds each value with real and imaginary parts swapped, so the lanes become br *
            // wr - bi * wi and bi * wr + br * wi. _mm_set_ps lists the highest lane first, which
            // puts -1 on the real lanes.
            const __m128 t = _mm_add_ps(_mm_mul_ps(bv, wr), _mm_mul_ps(_mm_mul_ps(bs, wi), signs));
            const __m128 u = _mm_loadu_ps(top + 2 * q);
            _mm_storeu_ps(top + 2 * q, _mm_add_ps(u, t));
            _mm_storeu_ps(bottom + 2 * q, _mm_sub_ps(u, t));
        }
#endif
        // Finishes an odd last butterfly, or does the whole run when SSE2 is not available.
        for (; q < count; ++q) {
            const float wr = wj[2 * q];
            const float wi = sign * wj[2 * q + 1];
            const float br = bottom[2 * q], bi = bottom[2 * q + 1];
            const float tr = br * wr - bi * wi;
            const float ti = br * wi + bi * wr;
            const float ur = top[2 * q], ui = top[2 * q + 1];
            top[2 * q] = ur + tr;
            top[2 * q + 1] = ui + ti;
            bottom[2 * q] = ur - tr;
            bottom[2 * q + 1] = ui - ti;
        }
        b = groupEnd;
        j = 0;
    }
}

void Fft::RunAllStages(Complex* data, bool inverse) const noexcept {
    for (std::uint64_t s = 1; s <= log2Size_; ++s) {
        // Stages must run in ascending order, as each combines the blocks the previous one
        // finished.
        RunStages(data, s, 0, size_ / 2, inverse);
    }
}

void Fft::Transform(Complex* out, const Complex* in) noexcept {
    for (std::uint64_t i = 0; i < size_; ++i) {
        // Going through work_ is what lets out equal in: permuting straight into out would
        // overwrite values still to be read.
        work_[i] = in[bitReverse_[i]];
    }
    RunAllStages(work_.data(), false);
    for (std::uint64_t i = 0; i < size_; ++i) {
        out[i] = work_[i];
    }
}

void Fft::InverseTransform(Complex* out, const Complex* in) noexcept {
    for (std::uint64_t i = 0; i < size_; ++i) {
        work_[i] = in[bitReverse_[i]];
    }
    RunAllStages(work_.data(), true);
    for (std::uint64_t i = 0; i < size_; ++i) {
        out[i] = work_[i];
    }
}

} // namespace tonewell
