#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>

namespace tonewell::bench {

// A host calls the audio thread once per block period and the thread is idle in between;
// back-to-back loops keep every worker awake and hide what a wake-up costs. This paces
// a benchmark's iterations like the host does: an absolute-time sleep to the next
// callback time, then the block, timed by hand (use UseManualTime). A caller that falls
// more than a period behind starts a new rhythm from now instead of catching up.
//
// Counters it sets: block_us (wall time of one block), caller_core_percent (the caller's
// busy time per period), workers_cpu_percent (processor time of every other thread of
// the process per period: the workers' watch and jobs, taken from the host's other work)
// and total_cpu_percent (caller and workers together). caller_late_us is the mean time
// by which the caller's own wake-up came after its callback time, and caller_late_share
// the share of callbacks late by more than a quarter period: workers woken by the
// pool's rhythm have gone back to sleep before such a callback opens its batch, and
// many of them make the rhythm too unsteady to predict at all.
//
// The minimum time counts block time only, so a paced run takes period / block time
// longer than it says: give paced filters a small --benchmark_min_time (0.02-0.1).
class HostRhythm {
public:
    explicit HostRhythm(double periodUs) : periodNs_(static_cast<std::int64_t>(periodUs * 1000.0)) {}

    static std::int64_t Clock(clockid_t id) {
        timespec ts{};
        clock_gettime(id, &ts);
        return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    }

    // Sleeps until the next callback time. Call before each block, outside any timing.
    void WaitForCallback() {
        const std::int64_t now = Clock(CLOCK_MONOTONIC);
        if (next_ == 0 || now > next_ + periodNs_) {
            next_ = now + periodNs_;
            if (started_ == 0) Start();
        }
        const timespec at{static_cast<time_t>(next_ / 1000000000), static_cast<long>(next_ % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
        blockStart_ = Clock(CLOCK_MONOTONIC);
        const std::int64_t late = blockStart_ - next_;
        lateNs_ += late;
        if (late > periodNs_ / 4) ++lateCallbacks_;
        next_ += periodNs_;
    }

    // Ends the block started by WaitForCallback and gives its wall time to the benchmark.
    void BlockDone(benchmark::State& state) {
        const std::int64_t wall = Clock(CLOCK_MONOTONIC) - blockStart_;
        busyNs_ += wall;
        ++blocks_;
        state.SetIterationTime(static_cast<double>(wall) * 1e-9);
    }

    void Report(benchmark::State& state) const {
        const double periods = static_cast<double>(blocks_ > 0 ? blocks_ : 1) * static_cast<double>(periodNs_);
        const double callerCpu = static_cast<double>(Clock(CLOCK_THREAD_CPUTIME_ID) - threadCpuStart_);
        const double processCpu = static_cast<double>(Clock(CLOCK_PROCESS_CPUTIME_ID) - processCpuStart_);
        state.counters["block_us"] = static_cast<double>(busyNs_) / 1000.0 / static_cast<double>(blocks_ > 0 ? blocks_ : 1);
        state.counters["caller_core_percent"] = 100.0 * static_cast<double>(busyNs_) / periods;
        state.counters["workers_cpu_percent"] = 100.0 * (processCpu - callerCpu) / periods;
        state.counters["total_cpu_percent"] = 100.0 * processCpu / periods;
        const double callbacks = static_cast<double>(blocks_ > 0 ? blocks_ : 1);
        state.counters["caller_late_us"] = static_cast<double>(lateNs_) / 1000.0 / callbacks;
        state.counters["caller_late_share"] = static_cast<double>(lateCallbacks_) / callbacks;
    }

private:
    void Start() {
        started_ = 1;
        threadCpuStart_ = Clock(CLOCK_THREAD_CPUTIME_ID);
        processCpuStart_ = Clock(CLOCK_PROCESS_CPUTIME_ID);
    }

    std::int64_t periodNs_;
    std::int64_t next_ = 0;
    std::int64_t blockStart_ = 0;
    std::int64_t busyNs_ = 0;
    std::int64_t blocks_ = 0;
    std::int64_t lateNs_ = 0;
    std::int64_t lateCallbacks_ = 0;
    int started_ = 0;
    std::int64_t threadCpuStart_ = 0;
    std::int64_t processCpuStart_ = 0;
};

} // namespace tonewell::bench
