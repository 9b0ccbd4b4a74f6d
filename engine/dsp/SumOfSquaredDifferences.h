#pragma once

// Vector kernels of the pitch tracker. Each picks the AVX2/FMA path at run time when
// tonewell::platform::UseAvx2Fma() allows it, else the scalar twin; both agree within
// float rounding. Pure; any thread; no allocation.

namespace tonewell {

// Σ_{i<n} (a[i] − b[i])² in single precision; 0 when n < 1.
float SumOfSquaredDifferences(const float* a, const float* b, int n) noexcept;

// Σ_{i<n} a[i]² in single precision; 0 when n < 1.
float SumOfSquares(const float* a, int n) noexcept;

// Σ_{i<n} a[i]·b[i] accumulated in double precision; 0 when n < 1.
double DotProductDouble(const float* a, const float* b, int n) noexcept;

namespace detail {
// The two paths, exposed so tests can compare them directly.
float SumOfSquaredDifferencesScalar(const float* a, const float* b, int n) noexcept;
float SumOfSquaredDifferencesAvx2(const float* a, const float* b, int n) noexcept;
float SumOfSquaresScalar(const float* a, int n) noexcept;
float SumOfSquaresAvx2(const float* a, int n) noexcept;
double DotProductDoubleScalar(const float* a, const float* b, int n) noexcept;
double DotProductDoubleAvx2(const float* a, const float* b, int n) noexcept;
} // namespace detail

} // namespace tonewell
