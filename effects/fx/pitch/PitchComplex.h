#pragma once

// A plain single-precision complex value for the pitch engines' inner loops: the
// library's std::complex multiplication guards against NaN and infinity in a slow
// helper call, which these loops do not need. Header only; no allocation.

namespace tonewell {

struct ComplexF {
    float re = 0.0f;
    float im = 0.0f;
};

inline ComplexF operator+(ComplexF a, ComplexF b) noexcept { return {a.re + b.re, a.im + b.im}; }
inline ComplexF operator-(ComplexF a, ComplexF b) noexcept { return {a.re - b.re, a.im - b.im}; }
inline ComplexF operator*(ComplexF a, ComplexF b) noexcept {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline ComplexF operator*(ComplexF a, float s) noexcept { return {a.re * s, a.im * s}; }
inline ComplexF Conj(ComplexF a) noexcept { return {a.re, -a.im}; }
inline float Norm(ComplexF a) noexcept { return a.re * a.re + a.im * a.im; }

} // namespace tonewell
