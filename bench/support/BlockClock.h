#pragma once

#include <cstdint>
#include <ctime>

namespace tonewell::bench {

// Processor time of the calling thread, in nanoseconds. Timing a block by it leaves out
// the time the thread was preempted, so a loaded machine does not inflate a block's cost.
inline std::int64_t ThreadCpuNs() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Share of one core that `ns` per block of `samples` at `rate` takes, in percent.
inline double PercentOfCore(double ns, int samples, double rate) noexcept {
    return ns / (1e9 * samples / rate) * 100.0;
}

} // namespace tonewell::bench
