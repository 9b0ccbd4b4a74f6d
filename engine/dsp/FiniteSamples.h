#pragma once

// Finite-sample checks of the output guards. A float is not finite (NaN or an infinity)
// when its exponent bits are all set; the tests read the bits, so they hold whatever
// floating-point flags a build uses, and the loops vectorise (adds and ors only).
// Any thread; no allocation.

#include <cstdint>
#include <cstring>

namespace tonewell {

namespace finite_detail {

// The sign bit of the result is set when x is not finite: |x|'s bits reach 0x7f800000
// exactly then, and adding one exponent step carries them into bit 31.
inline std::uint32_t NonFiniteBit(float x) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return ((bits & 0x7fffffffu) + 0x00800000u) & 0x80000000u;
}

} // namespace finite_detail

// True when every one of the n samples is finite; true for a null channel or n <= 0.
inline bool AllFinite(const float* samples, int n) noexcept {
    if (samples == nullptr) return true;
    std::uint32_t any = 0;
    for (int i = 0; i < n; ++i) any |= finite_detail::NonFiniteBit(samples[i]);
    return any == 0;
}

// Replaces every sample that is not finite by 0; returns how many were replaced. Null
// channels and n <= 0 give 0.
inline int ReplaceNonFinite(float* samples, int n) noexcept {
    if (samples == nullptr || AllFinite(samples, n)) return 0;
    int replaced = 0;
    for (int i = 0; i < n; ++i) {
        const bool bad = finite_detail::NonFiniteBit(samples[i]) != 0;
        replaced += bad ? 1 : 0;
        samples[i] = bad ? 0.0f : samples[i];
    }
    return replaced;
}

} // namespace tonewell
