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

bool EnvForcesScalar() noexcept {
    const char* v = std::getenv("TONEWELL_FORCE_SCALAR");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

std::atomic<int>& ForcedFlag() noexcept {
    static std::atomic<int> forced{EnvForcesScalar() ? 1 : 0};
    return forced;
}

} // namespace

bool CpuHasAvx2Fma() noexcept {
    static const bool has = DetectAvx2Fma();
    return has;
}

bool UseAvx2Fma() noexcept {
    return CpuHasAvx2Fma() && ForcedFlag().load(std::memory_order_relaxed) == 0;
}

void ForceScalarKernels(bool force) noexcept {
    ForcedFlag().store(force ? 1 : 0, std::memory_order_relaxed);
}

} // namespace tonewell::platform
