#pragma once

// Stretches (factor > 1, pitch up) or shrinks (factor < 1, pitch down) one
// short-time spectrum along the frequency axis with linear interpolation between
// neighbouring bins. Audio thread; never allocates.

#include <complex>
#include <span>

namespace stftpitchshift {

// x and y have the same length N and may be the same array: the loop direction
// reads every source bin before it is overwritten. A factor that is not finite
// and positive leaves y a copy of x.
void ResampleSpectrumLinear(double factor, std::span<const std::complex<double>> x,
                            std::span<std::complex<double>> y) noexcept;

} // namespace stftpitchshift
