#pragma once

// BS.1770 integrated loudness over 400 ms block powers (mean squares summed over
// channels): absolute gate at -70 LUFS, relative gate 10 LU below the loudness of the
// blocks that passed it.

#include <cstddef>
#include <optional>

namespace tonewell {

// Power of a block at -70 LUFS: 10^((-70 + 0.691) / 10).
inline constexpr double kAbsoluteGatePower = 1.1724653045822956e-7;

// Integrated loudness in LUFS of count block powers, or nothing when no block passes
// both gates (non-finite powers never pass). Any thread, audio thread included:
// it neither allocates nor locks.
std::optional<double> ComputeGatedLoudness(const double* powers, std::size_t count) noexcept;

// The name the input analyser uses for the same routine.
inline std::optional<double> GatedLoudness(const double* powers, std::size_t count) noexcept {
    return ComputeGatedLoudness(powers, count);
}

} // namespace tonewell
