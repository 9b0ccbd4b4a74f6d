#pragma once

// Converts one channel of an impulse response between sample rates with a fixed
// 128-tap Blackman-windowed sinc interpolator. The kernel is scaled by fromRate/toRate
// so that the impulse keeps its gain as a convolution filter (the sum of its samples
// stays the same), and its cut-off follows the lower of the two rates. Integer rate
// pairs whose reduced target term is at most 4096 use a table of exact polyphase
// kernels; every other pair computes the kernel per output sample.
//
// Off the audio thread (rebuild jobs, loaders, services): allocates the output and,
// on the polyphase road, a kernel table of up to 4 MiB for the call. No shared state.

#include <cstddef>
#include <vector>

namespace tonewell {

inline constexpr int kResampleTaps = 128;
// Conversions further apart than this are refused: no supported file needs more, and
// the output length stays bounded by the input's.
inline constexpr double kMaxResampleRatio = 64.0;

// Replaces samples (one channel at fromRate Hz) by the same response at toRate Hz.
// Leaves them unchanged and returns true when they are empty or the rates differ by
// 1 Hz or less. Leaves them unchanged and returns false when a rate is not finite or
// not above 0, when the ratio exceeds kMaxResampleRatio either way, or when the output
// would be longer than maxOutputSamples.
bool ResampleImpulseResponse(std::vector<float>& samples, double fromRate, double toRate,
                             std::size_t maxOutputSamples = std::size_t{1} << 24);

// The 128 taps for fractional position x in [0, 1) and cut-off factor c (min(1, ratio)):
// h[k] = c·sinc(c·t)·w(t), t = x + 63 − k, w the 128-wide Blackman window; tap 127 is 0
// when x is not above 0.
void ComputeResampleKernel(double x, double cutoff, double (&taps)[kResampleTaps]) noexcept;

// One tap straight from the formula (the reference the fast kernel must match).
double ResampleKernelTap(double x, double cutoff, int k) noexcept;

} // namespace tonewell
