#pragma once

// The steps around the spectral pitch engine's complex transform and its window runs,
// in a portable form and an AVX2 form (eight values at a time, scalar tail) that rounds
// every value as the portable one does: products and sums one by one, never fused.
// Chosen by platform::UseAvx2Fma(). Audio thread; no allocation.
//
// h is N/2. Twiddles are split: w[j] = e^(−2πi·j/N), t[k] = e^(−2πi·(k + ½)/N).

#include <cstddef>

namespace tonewell::detail {

// (re, im)[j] = (frame[2j] + i·frame[2j + 1]) · w[j].
void PitchFftPreTwist(const float* frame, const float* wRe, const float* wIm, float* re, float* im,
                      std::size_t h) noexcept;
// X[k] = (Z[k] + conj Z[h−1−k])/2 + t[k] · (−i)(Z[k] − conj Z[h−1−k])/2.
void PitchFftUnpack(const float* zRe, const float* zIm, const float* tRe, const float* tIm, float* xRe, float* xIm,
                    std::size_t h) noexcept;
// The inverse's packing of X into Z before its complex transform.
void PitchFftPack(const float* xRe, const float* xIm, const float* tRe, const float* tIm, float* zRe, float* zIm,
                  std::size_t h) noexcept;
// (frame[2j], frame[2j + 1]) = (re, im)[j] · conj w[j].
void PitchFftPostTwist(const float* re, const float* im, const float* wRe, const float* wIm, float* frame,
                       std::size_t h) noexcept;
// to[i] = sign · (from[i] · window[i]) and to[i] += sign · (from[i] · window[i]), sign ±1.
void PitchWindowCopy(const float* from, const float* window, float* to, std::size_t count, bool negate) noexcept;
void PitchWindowAdd(const float* from, const float* window, float* to, std::size_t count, bool negate) noexcept;
// to[i] = ring[i] / weights[i].
void PitchDivideRun(const float* ring, const float* weights, float* to, std::size_t count) noexcept;

void PitchFftPreTwistAvx2(const float* frame, const float* wRe, const float* wIm, float* re, float* im,
                          std::size_t h) noexcept;
void PitchFftUnpackAvx2(const float* zRe, const float* zIm, const float* tRe, const float* tIm, float* xRe, float* xIm,
                        std::size_t h) noexcept;
void PitchFftPackAvx2(const float* xRe, const float* xIm, const float* tRe, const float* tIm, float* zRe, float* zIm,
                      std::size_t h) noexcept;
void PitchFftPostTwistAvx2(const float* re, const float* im, const float* wRe, const float* wIm, float* frame,
                           std::size_t h) noexcept;
void PitchWindowCopyAvx2(const float* from, const float* window, float* to, std::size_t count, bool negate) noexcept;
void PitchWindowAddAvx2(const float* from, const float* window, float* to, std::size_t count, bool negate) noexcept;
void PitchDivideRunAvx2(const float* ring, const float* weights, float* to, std::size_t count) noexcept;

} // namespace tonewell::detail
