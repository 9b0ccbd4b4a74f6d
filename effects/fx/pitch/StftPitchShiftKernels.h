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

// The forms themselves (tests compare them).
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
