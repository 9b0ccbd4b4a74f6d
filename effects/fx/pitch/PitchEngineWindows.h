#pragma once

// Window shapes of the spectral pitch engine's short-time transform. Both take the
// sample positions p = (2i + o) / L over (0, 2] and an asymmetry warp w in (−1, 1): the
// warp moves the peak from p = 1 to p = 1 − w while keeping both ends in place, and a
// level correction keeps the peak at 1. w = 0 gives the symmetric windows.
//
// Threads: pure functions; they write only the caller's array and never allocate.

#include <cstddef>

namespace tonewell {

// I0(√z) by its power series Σ (z/4)^k / (k!)², each term from the previous one, adding
// terms while they are above 1e-4. The truncation is part of the window's definition.
double BesselI0Series(double z) noexcept;

// Kaiser window of `length` values for shape β; `inverseI0Beta` scales the peak (1 /
// BesselI0Series(β²) gives a peak of 1). Positions use o = 1 for odd lengths, else 0.
void FillKaiserWindow(float* window, std::size_t length, double beta, double inverseI0Beta, double warp) noexcept;

// Approximate confined Gaussian window of `length` values: the Gaussian exp(−c·h²) on
// h ∈ [−1, 1], less two copies shifted by ±2 so that it reaches 0 at both ends, scaled to
// a peak of 1. c = 1 / (16σ²) for a temporal width σ in units of the length. Positions
// use o = 1 for odd lengths, else 2, so an even window ends on its zero.
void FillConfinedGaussianWindow(float* window, std::size_t length, double c, double warp) noexcept;

} // namespace tonewell
