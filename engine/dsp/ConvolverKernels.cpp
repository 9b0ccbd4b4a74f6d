/*
 * Provides two inner loops for convolution: a direct dot product of taps against history, and a
 * multiply-accumulate of packed spectra. Each public function tests the processor on every call
 * and runs either the AVX2/FMA kernel or the scalar one. Their results agree apart from rounding,
 * since fused operations and parallel partial sums round differently. The vector head adds one
 * demand: the tap count must be a multiple of 16, so a shorter response needs zero padding.
 */
#include "engine/dsp/ConvolverKernels.h"

#include "engine/dsp/VectorSums.h"
#include "platform/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TONEWELL_HAVE_X86_KERNELS 1
#endif

namespace tonewell::detail {

void ConvolveHeadScalar(const float* reversedTaps, std::size_t tapCount, const float* history, float* out,
                        std::size_t count) noexcept {
    // The taps are stored last first, so a forward walk through history is a convolution. History
    // must hold tapCount + count − 1 samples, oldest first. Reversed taps {0.5, 1} over {2, 4, 6}
    // give 0.5·2 + 4 = 5, then 0.5·4 + 6 = 8.
    for (std::size_t j = 0; j < count; ++j) {
        const float* h = history + j;
        float sum = 0.0f;
        for (std::size_t k = 0; k < tapCount; ++k) {
            sum += reversedTaps[k] * h[k];
        }
        out[j] = sum;
    }
}

void MultiplyAccumulateSpectraScalar(std::complex<float>* acc, const std::complex<float>* a,
                                     const std::complex<float>* b, std::size_t first, std::size_t end) noexcept {
    std::size_t e = first;
    // Element 0 carries two independent real values (DC and Nyquist in the usual packed real FFT),
    // so its parts are multiplied separately. This happens only when the range starts at 0, which
    // lets a spectrum be split over several calls; an empty range touches nothing.
    if (e == 0 && end > 0) {
        acc[0] = std::complex<float>(acc[0].real() + a[0].real() * b[0].real(),
                                     acc[0].imag() + a[0].imag() * b[0].imag());
        e = 1;
    }
    // The standard guarantees that std::complex arrays can be read as real and imaginary pairs.
    // Writing the product out also avoids the infinity and NaN handling that its operator may add.
    float* accf = reinterpret_cast<float*>(acc);
    const float* af = reinterpret_cast<const float*>(a);
    const float* bf = reinterpret_cast<const float*>(b);
    for (; e < end; ++e) {
        const float ar = af[2 * e], ai = af[2 * e + 1];
        const float br = bf[2 * e], bi = bf[2 * e + 1];
        accf[2 * e] += ar * br - ai * bi;
        accf[2 * e + 1] += ar * bi + ai * br;
    }
}

#ifdef TONEWELL_HAVE_X86_KERNELS

namespace {

// Four outputs per pass, sixteen taps per step: each tap vector is loaded once and
// used against four shifted history windows.
__attribute__((target("avx2,fma"))) void ConvolveHeadAvx2(const float* reversedTaps, std::size_t tapCount,
                                                         const float* history, float* out,
                                                         std::size_t count) noexcept {
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const float* h = history + j;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        // Each step reads 16 taps whatever remains, hence the multiple of 16. The furthest load
        // ends at h[tapCount + 2], the last sample the fourth output needs, so no more history is
        // read than in the scalar loop.
        for (std::size_t k = 0; k < tapCount; k += 16) {
            const __m256 t0 = _mm256_loadu_ps(reversedTaps + k);
            const __m256 t1 = _mm256_loadu_ps(reversedTaps + k + 8);
            a0 = _mm256_fmadd_ps(t0, _mm256_loadu_ps(h + k), a0);
            a1 = _mm256_fmadd_ps(t0, _mm256_loadu_ps(h + k + 1), a1);
            a2 = _mm256_fmadd_ps(t0, _mm256_loadu_ps(h + k + 2), a2);
            a3 = _mm256_fmadd_ps(t0, _mm256_loadu_ps(h + k + 3), a3);
            a0 = _mm256_fmadd_ps(t1, _mm256_loadu_ps(h + k + 8), a0);
            a1 = _mm256_fmadd_ps(t1, _mm256_loadu_ps(h + k + 9), a1);
            a2 = _mm256_fmadd_ps(t1, _mm256_loadu_ps(h + k + 10), a2);
            a3 = _mm256_fmadd_ps(t1, _mm256_loadu_ps(h + k + 11), a3);
        }
        out[j] = HorizontalSum(a0);
        out[j + 1] = HorizontalSum(a1);
        out[j + 2] = HorizontalSum(a2);
        out[j + 3] = HorizontalSum(a3);
    }
    // Handles the last one to three outputs. The partial sums build up in the same order as above,
    // so an output rounds the same whether it falls here or in a group of four.
    for (; j < count; ++j) {
        const float* h = history + j;
        __m256 a0 = _mm256_setzero_ps();
        for (std::size_t k = 0; k < tapCount; k += 8) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(reversedTaps + k), _mm256_loadu_ps(h + k), a0);
        }
        out[j] = HorizontalSum(a0);
    }
}

__attribute__((target("avx2,fma"))) void MultiplyAccumulateSpectraAvx2(std::complex<float>* acc,
                                                                      const std::complex<float>* a,
                                                                      const std::complex<float>* b,
                                                                      std::size_t first, std::size_t end) noexcept {
    std::size_t e = first;
    if (e == 0 && end > 0) {
        acc[0] = std::complex<float>(acc[0].real() + a[0].real() * b[0].real(),
                                     acc[0].imag() + a[0].imag() * b[0].imag());
        e = 1;
    }
    float* accf = reinterpret_cast<float*>(acc);
    const float* af = reinterpret_cast<const float*>(a);
    const float* bf = reinterpret_cast<const float*>(b);
    for (; e + 4 <= end; e += 4) {
        const __m256 av = _mm256_loadu_ps(af + 2 * e);
        const __m256 bv = _mm256_loadu_ps(bf + 2 * e);
        const __m256 are = _mm256_moveldup_ps(av);
        const __m256 aim = _mm256_movehdup_ps(av);
        const __m256 bsw = _mm256_permute_ps(bv, 0xB1);
        // Even lanes subtract and odd lanes add, giving ar·br − ai·bi and ar·bi + ai·br. For (1 +
        // 2i)(3 + 4i) the products {3, 4} and {8, 6} become {−5, 10}.
        const __m256 prod = _mm256_fmaddsub_ps(are, bv, _mm256_mul_ps(aim, bsw));
        _mm256_storeu_ps(accf + 2 * e, _mm256_add_ps(_mm256_loadu_ps(accf + 2 * e), prod));
    }
    for (; e < end; ++e) {
        const float ar = af[2 * e], ai = af[2 * e + 1];
        const float br = bf[2 * e], bi = bf[2 * e + 1];
        accf[2 * e] += ar * br - ai * bi;
        accf[2 * e + 1] += ar * bi + ai * br;
    }
}

} // namespace

#endif

void ConvolveHead(const float* reversedTaps, std::size_t tapCount, const float* history, float* out,
                  std::size_t count) noexcept {
#ifdef TONEWELL_HAVE_X86_KERNELS
    // The kernel is compiled for AVX2 and FMA through its target attribute, whatever the build
    // flags, so it may run only behind this test.
    if (platform::UseAvx2Fma()) {
        ConvolveHeadAvx2(reversedTaps, tapCount, history, out, count);
        return;
    }
#endif
    ConvolveHeadScalar(reversedTaps, tapCount, history, out, count);
}

void MultiplyAccumulateSpectra(std::complex<float>* acc, const std::complex<float>* a, const std::complex<float>* b,
                               std::size_t first, std::size_t end) noexcept {
#ifdef TONEWELL_HAVE_X86_KERNELS
    if (platform::UseAvx2Fma()) {
        MultiplyAccumulateSpectraAvx2(acc, a, b, first, end);
        return;
    }
#endif
    MultiplyAccumulateSpectraScalar(acc, a, b, first, end);
}

} // namespace tonewell::detail
