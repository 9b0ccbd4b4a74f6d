#pragma once

// Run-time CPU checks for the vector kernels. Kernels built for AVX2 + FMA (with
// __attribute__((target("avx2,fma")))) are only called when UseAvx2Fma() is true;
// every such kernel has a scalar twin giving the same result within rounding.

namespace tonewell::platform {

// True when this processor and the OS support AVX2 and FMA. Cached; thread-safe.
bool CpuHasAvx2Fma() noexcept;

// What kernels should use: CpuHasAvx2Fma() unless scalar code was forced.
bool UseAvx2Fma() noexcept;

// Forces the scalar kernels (tests compare both paths; also a field fallback).
// Also forced by the environment variable TONEWELL_FORCE_SCALAR=1 at first use.
void ForceScalarKernels(bool force) noexcept;

// True when this processor and the OS support AVX-512F (the 512-bit registers' state is
// saved by the OS). Cached; thread-safe.
bool CpuHasAvx512() noexcept;

// What the kernels that have a 512-bit form should use: CpuHasAvx512() while the AVX2
// kernels are in use and the 512-bit ones were not turned off.
bool UseAvx512() noexcept;

// Keeps the kernels to their AVX2 forms (tests compare every form; also a field fallback).
// Also set by the environment variable TONEWELL_NO_AVX512=1 at first use.
void LimitKernelsToAvx2(bool limit) noexcept;

} // namespace tonewell::platform
