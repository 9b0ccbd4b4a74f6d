#pragma once

// Inner loops of the zero-latency convolver, each with an AVX2/FMA kernel and a
// scalar twin. The dispatching entry points pick the kernel with
// tonewell::platform::UseAvx2Fma(). Audio thread; never allocate.

#include <complex>
#include <cstddef>

namespace tonewell::detail {

// out[j] = sum over k < tapCount of reversedTaps[k] * history[j + k], j < count.
// tapCount is a multiple of 16; history holds count + tapCount - 1 samples.
void ConvolveHead(const float* reversedTaps, std::size_t tapCount, const float* history, float* out,
                  std::size_t count) noexcept;
void ConvolveHeadScalar(const float* reversedTaps, std::size_t tapCount, const float* history, float* out,
                        std::size_t count) noexcept;

// acc[e] += a[e] * b[e] for e in [first, end) as complex numbers, except element 0
// (packed DC / Nyquist), whose real and imaginary parts multiply separately.
void MultiplyAccumulateSpectra(std::complex<float>* acc, const std::complex<float>* a, const std::complex<float>* b,
                               std::size_t first, std::size_t end) noexcept;
void MultiplyAccumulateSpectraScalar(std::complex<float>* acc, const std::complex<float>* a,
                                     const std::complex<float>* b, std::size_t first, std::size_t end) noexcept;

} // namespace tonewell::detail
