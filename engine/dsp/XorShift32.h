#pragma once

// The 32-bit xorshift generator (13, 17, 5) the tape and noise models draw from, and a jump
// of any number of steps: the step is linear over the bits, so k steps are the step's bit
// matrix to the k-th power, applied to the state (about 64 matrix products for any k).
// Lets a generator stand where it would after k steps from its seed without running them.
// Plain functions: no allocation, audio-thread safe.

#include <array>
#include <cstdint>

namespace tonewell {

constexpr std::uint32_t XorShift32Step(std::uint32_t s) noexcept {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

namespace xorshift_detail {

using BitMatrix = std::array<std::uint32_t, 32>; // column i: the image of bit i

constexpr std::uint32_t Apply(const BitMatrix& m, std::uint32_t x) noexcept {
    std::uint32_t y = 0;
    for (int i = 0; i < 32; ++i)
        if ((x >> i) & 1u) y ^= m[static_cast<std::size_t>(i)];
    return y;
}

constexpr BitMatrix Compose(const BitMatrix& a, const BitMatrix& b) noexcept {
    BitMatrix c{};
    for (std::size_t i = 0; i < 32; ++i) c[i] = Apply(a, b[i]);
    return c;
}

} // namespace xorshift_detail

// The state `steps` steps after `state` (negative: before it; the generator's period is
// 2^32 − 1 and a zero state stays zero).
inline std::uint32_t XorShift32Advance(std::uint32_t state, std::int64_t steps) noexcept {
    constexpr std::uint64_t kPeriod = 0xFFFFFFFFull;
    const std::uint64_t magnitude =
        steps >= 0 ? static_cast<std::uint64_t>(steps) : static_cast<std::uint64_t>(-(steps + 1)) + 1u;
    std::uint64_t k = magnitude % kPeriod;
    if (steps < 0 && k != 0) k = kPeriod - k;
    xorshift_detail::BitMatrix power{};
    for (std::size_t i = 0; i < 32; ++i) power[i] = XorShift32Step(1u << i);
    while (k != 0) {
        if (k & 1u) state = xorshift_detail::Apply(power, state);
        k >>= 1;
        if (k != 0) power = xorshift_detail::Compose(power, power);
    }
    return state;
}

} // namespace tonewell
