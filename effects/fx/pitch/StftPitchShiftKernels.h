#pragma once

// The per-bin loops of the STFT transposers' frame shifter, on spectra stored as
// interleaved (real, imaginary) doubles. Each entry point runs the AVX2/FMA form where
// platform::UseAvx2Fma() allows it and the portable form otherwise; the two agree
// within a few units in the last place (the vector form evaluates atan2, sine, cosine,
// the logarithm and the exponential with its own polynomials). Audio thread; no
// allocation.

#include <cstddef>

namespace stftpitchshift::detail {

// Bins below `limit`: (re, im) becomes (magnitude, instantaneous frequency in Hz) from
// the phase advance over the last phase, which is updated. Bins from `limit` to `n`:
// (magnitude, 0), last phase kept. Returns Σ re² + im² over all n bins.
double AnalyseBins(double* bins, double* lastPhase, std::size_t n, std::size_t limit, double phaseStep,
                   double frequencyStep) noexcept;
// Bins below n: the phase accumulator advances by frequency · scale (kept within one
// turn) and (magnitude, frequency) becomes magnitude · (cos, sin) of it.
void DecodeBins(double* bins, double* accumulator, std::size_t n, double scale) noexcept;
// out[2i] = log10 v[i] (−12 where v[i] is not positive and finite), out[2i + 1] = 0.
void Log10Bins(const double* v, double* out, std::size_t n) noexcept;
// v[i] = 10^in[2i].
void Exp10Bins(const double* in, double* v, std::size_t n) noexcept;

// The spectrum stretched by `factor` (ResampleSpectrumLinear's positions and linear
// interpolation of magnitude and frequency, x and y distinct), each frequency times the
// factor and each bin whose new frequency is not in (0, nyquist) silenced: the one-factor
// shift of the frame shifter. Bins j ≥ trunc(n · factor) of a factor below one are zero.
// Portable only: its reads move by a fraction of a bin per output bin, and a vector form
// would need gathers, slower here than the plain loop.
void StretchBins(double factor, double nyquist, const double* x, double* y, std::size_t n) noexcept;
// frame[k] = input[k] · window[k]; true when every product is zero.
bool WindowFrame(const double* input, const double* window, double* frame, std::size_t n) noexcept;
// True when all n values are zero (either sign).
bool AllZero(const double* values, std::size_t n) noexcept;
// output[k] += gain · window[k] · frame[k], fused (gain 1: window[k] · frame[k] exactly).
void OverlapAdd(const double* window, const double* frame, double* output, std::size_t n, double gain = 1.0) noexcept;
// Σ (input[k] · product[k])² and Σ (frame[k] · window[k])² for k < n: the energy a frame's
// played part had when analysed (product = analysis · synthesis window) and has after the
// shift (window = synthesis window).
void PlayedEnergies(const double* input, const double* product, const double* frame, const double* window,
                    std::size_t n, double& analysed, double& shifted) noexcept;
// accumulator[i] = a − 2π·floor(a / 2π) with a = accumulator[i] + advance[i], for i < n.
void AdvancePhases(double* accumulator, const double* advance, std::size_t n) noexcept;
void AdvancePhasesAvx2(double* accumulator, const double* advance, std::size_t n) noexcept;
// The real FFT's twists on complex doubles stored as pairs, m = N / 2:
// forward: X[k] = (Z[k]·A[k] + conj(Z[(m − k) mod m])·B[k]) · scale for k < m;
// inverse: Z[k] = X[k]·A'[k] + conj(X[m − k])·B'[k] for k < m, X[m] read as `mirror0`.
void TwistForward(const double* z, const double* a, const double* b, double* x, std::size_t m, double scale) noexcept;
void TwistInverse(const double* x, const double* mirror0, const double* a, const double* b, double* z,
                  std::size_t m) noexcept;

// The real FFT's first pass (M complex values, M ≥ 4): out[rev j] = in[j] + in[j + M/2] and
// out[rev j + 1] = in[j] − in[j + M/2] for j below M/2. AVX2 form only (the portable one
// is the plan's own loop).
void FirstPassAvx2(const double* in, double* out, const std::size_t* reversal, std::size_t m) noexcept;

// The forms themselves (tests compare them).
void StretchBinsPortable(double factor, double nyquist, const double* x, double* y, std::size_t n) noexcept;
bool WindowFrameAvx2(const double* input, const double* window, double* frame, std::size_t n) noexcept;
bool AllZeroAvx2(const double* values, std::size_t n) noexcept;
void OverlapAddAvx2(const double* window, const double* frame, double* output, std::size_t n, double gain) noexcept;
void PlayedEnergiesPortable(const double* input, const double* product, const double* frame, const double* window,
                            std::size_t n, double& analysed, double& shifted) noexcept;
void PlayedEnergiesAvx2(const double* input, const double* product, const double* frame, const double* window,
                        std::size_t n, double& analysed, double& shifted) noexcept;
void TwistForwardAvx2(const double* z, const double* a, const double* b, double* x, std::size_t m, double scale) noexcept;
void TwistInverseAvx2(const double* x, const double* mirror0, const double* a, const double* b, double* z,
                      std::size_t m) noexcept;
double AnalyseBinsPortable(double* bins, double* lastPhase, std::size_t n, std::size_t limit, double phaseStep,
                           double frequencyStep) noexcept;
void DecodeBinsPortable(double* bins, double* accumulator, std::size_t n, double scale) noexcept;
void Log10BinsPortable(const double* v, double* out, std::size_t n) noexcept;
void Exp10BinsPortable(const double* in, double* v, std::size_t n) noexcept;
double AnalyseBinsAvx2(double* bins, double* lastPhase, std::size_t n, std::size_t limit, double phaseStep,
                       double frequencyStep) noexcept;
void DecodeBinsAvx2(double* bins, double* accumulator, std::size_t n, double scale) noexcept;
void Log10BinsAvx2(const double* v, double* out, std::size_t n) noexcept;
void Exp10BinsAvx2(const double* in, double* v, std::size_t n) noexcept;

} // namespace stftpitchshift::detail
