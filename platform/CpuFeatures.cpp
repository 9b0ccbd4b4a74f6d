/*
 * Answers which kernel form may run by joining a cached processor check with switches that can
 * change at run time. The AVX-512 answer builds on the AVX2 one, so forcing scalar code turns off
 * both.
 */
#include "platform/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tonewell::platform {
namespace {

bool DetectAvx2Fma() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// libgcc's check also asks the OS (XGETBV) whether it saves the 512-bit state.
bool DetectAvx512() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

// Only the exact text "1" counts; "true", "01" or an unset variable leaves the switch off.
bool EnvFlag(const char* name) noexcept {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

std::atomic<int>& ForcedFlag() noexcept {
    // The environment is read once, on the first call. ForceScalarKernels also comes through here,
    // so its store follows that read and wins over it.
    static std::atomic<int> forced{EnvFlag("TONEWELL_FORCE_SCALAR") ? 1 : 0};
    return forced;
}

std::atomic<int>& Avx2LimitFlag() noexcept {
    static std::atomic<int> limited{EnvFlag("TONEWELL_NO_AVX512") ? 1 : 0};
    return limited;
}

} // namespace

bool CpuHasAvx2Fma() noexcept {
    static const bool has = DetectAvx2Fma();
    return has;
}

bool UseAvx2Fma() noexcept {
    // Relaxed order is enough because the flag publishes no other data. Two calls may answer
    // differently around a switch.
    return CpuHasAvx2Fma() && ForcedFlag().load(std::memory_order_relaxed) == 0;
}

void ForceScalarKernels(bool force) noexcept {
    ForcedFlag().store(force ? 1 : 0, std::memory_order_relaxed);
}

bool CpuHasAvx512() noexcept {
    static const bool has = DetectAvx512();
    return has;
}

bool UseAvx512() noexcept {
    return UseAvx2Fma() && CpuHasAvx512() && Avx2LimitFlag().load(std::memory_order_relaxed) == 0;
}

void LimitKernelsToAvx2(bool limit) noexcept {
    Avx2LimitFlag().store(limit ? 1 : 0, std::memory_order_relaxed);
}

} // namespace tonewell::platform
