#pragma once

// Linear fractional read from a delay ring of any length (not only powers of two).
// Any thread; no allocation.

#include <cstddef>
#include <span>

namespace tonewell {

// The sample `delay` writes old, interpolated linearly: with N the ring length,
// c = trunc(delay) and k = min(N − 1, c + 1), a = ring[(w − k) mod N],
// b = ring[(w − k + 1) mod N] and the result b + (delay − c)·(a − b); 0 for an empty ring.
// w is the next write position. Callers clamp the delay to [1, N − 2] and read before
// they write the current sample, so a delay of 1 is the newest sample.
// The write index must be below N (callers wrap it as they advance it); no division is
// done, as the reverbs make two dozen of these reads per sample.
inline float ReadInterpolatedDelay(std::span<const float> ring, std::size_t writeIndex, float delay) noexcept {
    const std::size_t n = ring.size();
    if (n == 0) return 0.0f;
    const auto c = static_cast<std::size_t>(delay);
    const std::size_t k = c + 1 < n - 1 ? c + 1 : n - 1;
    const std::size_t w = writeIndex;
    const std::size_t ia = w >= k ? w - k : w + n - k;
    const std::size_t ib = ia + 1 == n ? 0 : ia + 1;
    const float a = ring[ia];
    const float b = ring[ib];
    return b + (delay - static_cast<float>(c)) * (a - b);
}

} // namespace tonewell
