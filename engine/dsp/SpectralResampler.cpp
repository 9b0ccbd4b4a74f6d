/*
 * Maps each output bin back to a fractional source position and blends the two source bins around
 * it. The step between positions is n / m, where m is n times the factor, truncated. Shrinking
 * walks upwards and fills the freed top bins with zeros, while stretching walks downwards, so that
 * one array can serve as both x and y.
 */
#include "engine/dsp/SpectralResampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace stftpitchshift {
namespace {

inline void Interpolate(std::span<const std::complex<double>> x, std::span<std::complex<double>> y,
                        std::size_t out, double c, std::size_t n) noexcept {
    const auto k = static_cast<std::int64_t>(std::trunc(c));
    // A position without a right-hand neighbour leaves y[out] as it was, so x[k + 1] stays inside
    // the first n bins.
    if (k < 0 || static_cast<std::size_t>(k) + 1 >= n) {
        return;
    }
    const double t = c - static_cast<double>(k);
    const std::complex<double> a = x[static_cast<std::size_t>(k)];
    const std::complex<double> b = x[static_cast<std::size_t>(k) + 1];
    y[out] = std::complex<double>((1.0 - t) * a.real() + t * b.real(), (1.0 - t) * a.imag() + t * b.imag());
}

} // namespace

void ResampleSpectrumLinear(double factor, std::span<const std::complex<double>> x,
                            std::span<std::complex<double>> y) noexcept {
    const std::size_t n = std::min(x.size(), y.size());
    const bool copyOnly = !std::isfinite(factor) || factor <= 0.0 || factor == 1.0;
    if (copyOnly) {
        if (x.data() != y.data()) {
            std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin());
        }
        return;
    }
    const auto m = static_cast<std::size_t>(std::trunc(static_cast<double>(n) * factor));
    if (factor < 1.0) {
        if (m > 0) {
            const double s = static_cast<double>(n) / static_cast<double>(m);
            for (std::size_t j = 0; j < m; ++j) {
                Interpolate(x, y, j, static_cast<double>(j) * s, n);
            }
        }
        for (std::size_t j = m; j < n; ++j) {
            y[j] = 0.0;
        }
        return;
    }
    // With n = 8 and factor 1.5, m is 12 and s is 2/3, so bin 4 reads position 2.667: one third of
    // x[2] plus two thirds of x[3].
    const double s = static_cast<double>(n) / static_cast<double>(m);
    for (std::size_t i = n; i-- > 0;) {
        Interpolate(x, y, i, static_cast<double>(i) * s, n);
    }
}

} // namespace stftpitchshift
