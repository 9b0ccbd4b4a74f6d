// Fork/join cost of one parallel graph level: one ReleaseWorkers batch per iteration,
// so the reported time is nanoseconds per batch. Compare a level run serially
// (0 workers) with the same level on 1-7 workers to see where the executor's
// "level weight × samples >= 1800" rule starts to pay on this machine.

#include <benchmark/benchmark.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/support/HostRhythm.h"
#include "bench/support/RealtimeCallerScope.h"
#include "engine/workers/RealtimeWorkerPool.h"
#include "engine/workers/ThreadSetup.h"

#include <pthread.h>
#include <sched.h>

using tonewell::bench::RealtimeCallerScope;

namespace {

using tonewell::RealtimeWorkerPool;

void TrivialJob(void* context, int index) {
    static_cast<std::atomic<int>*>(context)[index & 15].fetch_add(1, std::memory_order_relaxed);
}

// Pure fork/join overhead: N jobs that do (almost) nothing.
void BM_ForkJoinTrivial(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const int jobs = static_cast<int>(state.range(1));
    RealtimeWorkerPool pool;
    pool.Configure(workers, false);
    std::atomic<int> counters[16] = {};
    for (auto _ : state) {
        pool.ReleaseWorkers(&TrivialJob, counters, jobs);
    }
    benchmark::DoNotOptimize(counters[0].load());
    state.counters["workers"] = workers;
    state.counters["jobs"] = jobs;
}
BENCHMARK(BM_ForkJoinTrivial)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {2, 4, 8, 16}})->UseRealTime();

// One weight unit is taken as one biquad sample (a parametric EQ band): a level of
// total weight × samples = W is split evenly over its nodes.
struct WeightedLevel {
    int unitsPerJob = 0;
    std::vector<float> state;
};

void WeightedJob(void* context, int index) {
    auto* level = static_cast<WeightedLevel*>(context);
    float* s = &level->state[static_cast<std::size_t>(index) * 16];
    float z1 = s[0], z2 = s[1];
    float x = 0.25f;
    for (int i = 0; i < level->unitsPerJob; ++i) {
        const float y = 0.2f * x + z1;
        z1 = 0.3f * x - 1.1f * y + z2;
        z2 = 0.1f * x - 0.4f * y;
        x = -x;
    }
    s[0] = z1;
    s[1] = z2;
}

void BM_ForkJoinWeightedLevel(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const int nodes = static_cast<int>(state.range(1));
    const int weightTimesSamples = static_cast<int>(state.range(2));
    RealtimeWorkerPool pool;
    pool.Configure(workers, false);
    WeightedLevel level;
    level.unitsPerJob = weightTimesSamples / nodes;
    level.state.assign(static_cast<std::size_t>(nodes) * 16, 0.0f);
    for (auto _ : state) {
        pool.ReleaseWorkers(&WeightedJob, &level, nodes);
    }
    benchmark::DoNotOptimize(level.state.data());
    state.counters["workers"] = workers;
    state.counters["nodes"] = nodes;
    state.counters["weight_x_samples"] = weightTimesSamples;
}
BENCHMARK(BM_ForkJoinWeightedLevel)
    ->ArgsProduct({{0, 1, 3, 7}, {2, 4}, {600, 1800, 3600, 7200, 28800}})
    ->UseRealTime();

} // namespace

// Where a four-way split loses its speed-up: four equal jobs of about `job_us` each on
// 0-4 workers. Per batch the jobs record when they started (from the batch's release)
// and whether the caller ran them, so the counters show the workers' wake delay, the
// share of jobs the caller had to take itself and the speed-up over the serial sum.
namespace {

struct TimedBatch {
    int spinsPerJob = 0;
    std::chrono::steady_clock::time_point release;
    std::thread::id caller;
    std::array<double, 16> startUs{};
    std::array<bool, 16> onCaller{};
    std::array<float, 16 * 16> state{};
};

void TimedJob(void* context, int index) {
    auto* batch = static_cast<TimedBatch*>(context);
    const auto now = std::chrono::steady_clock::now();
    batch->startUs[static_cast<std::size_t>(index)] =
        std::chrono::duration<double, std::micro>(now - batch->release).count();
    batch->onCaller[static_cast<std::size_t>(index)] = std::this_thread::get_id() == batch->caller;
    // Each job's state on its own cache line.
    float* s = &batch->state[static_cast<std::size_t>(index) * 16];
    float z1 = s[0], z2 = s[1], x = 0.25f;
    for (int i = 0; i < batch->spinsPerJob; ++i) {
        const float y = 0.2f * x + z1;
        z1 = 0.3f * x - 1.1f * y + z2;
        z2 = 0.1f * x - 0.4f * y;
        x = -x;
    }
    s[0] = z1;
    s[1] = z2;
}

// Loop iterations of TimedJob that take about `us` microseconds on this machine.
int CalibrateSpins(double us) {
    TimedBatch batch;
    batch.spinsPerJob = 1 << 16;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) TimedJob(&batch, 0);
    const double perSpin =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / (20.0 * (1 << 16));
    return std::max(1, static_cast<int>(us / perSpin));
}

// What one batch's start times show: when the first worker began, when the last job
// began, and how many jobs the caller ran itself.
struct BatchStarts {
    double firstWorkerUs = -1.0;
    double lastStartUs = 0.0;
    int callerJobs = 0;
};

BatchStarts SummariseStarts(const TimedBatch& batch, int jobs) {
    BatchStarts s;
    for (int i = 0; i < jobs; ++i) {
        const double start = batch.startUs[static_cast<std::size_t>(i)];
        s.lastStartUs = std::max(s.lastStartUs, start);
        if (batch.onCaller[static_cast<std::size_t>(i)]) {
            ++s.callerJobs;
        } else if (s.firstWorkerUs < 0.0 || start < s.firstWorkerUs) {
            s.firstWorkerUs = start;
        }
    }
    return s;
}

void BM_ForkJoinFourEqualJobs(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const double jobUs = static_cast<double>(state.range(1));
    // Gap between batches: 0 back to back, else the caller sleeps that long first (a
    // block period's idle time), as the audio thread does between callbacks.
    const int gapUs = static_cast<int>(state.range(2));
    constexpr int kJobs = 4;
    const RealtimeCallerScope realtime;
    RealtimeWorkerPool pool;
    pool.Configure(workers, false);
    TimedBatch batch;
    batch.spinsPerJob = CalibrateSpins(jobUs);
    batch.caller = std::this_thread::get_id();
    double wakeSum = 0.0, lastStartSum = 0.0, callerJobs = 0.0, batchUsSum = 0.0;
    long batches = 0;
    for (auto _ : state) {
        if (gapUs > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
            state.ResumeTiming();
        }
        batch.release = std::chrono::steady_clock::now();
        pool.ReleaseWorkers(&TimedJob, &batch, kJobs);
        batchUsSum += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - batch.release).count();
        const BatchStarts starts = SummariseStarts(batch, kJobs);
        callerJobs += starts.callerJobs;
        if (starts.firstWorkerUs >= 0.0) wakeSum += starts.firstWorkerUs;
        lastStartSum += starts.lastStartUs;
        ++batches;
    }
    const double b = static_cast<double>(std::max<long>(1, batches));
    state.counters["workers"] = workers;
    state.counters["first_worker_start_us"] = wakeSum / b;
    state.counters["last_job_start_us"] = lastStartSum / b;
    state.counters["caller_jobs_per_batch"] = callerJobs / b;
    state.counters["speedup"] = kJobs * jobUs / (batchUsSum / b);
}
BENCHMARK(BM_ForkJoinFourEqualJobs)
    ->ArgNames({"workers", "job_us", "gap_us"})
    ->ArgsProduct({{0, 1, 3, 4}, {28}, {0, 1300}})
    ->UseRealTime();

// The same four jobs as a host calls them: one batch per block period (64 samples at
// 48 kHz by default), the caller asleep in between. block_us is the batch's wall time;
// speedup is the serial sum over it.
void BM_ForkJoinFourEqualJobsPaced(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const double jobUs = static_cast<double>(state.range(1));
    const double periodUs = static_cast<double>(state.range(2));
    constexpr int kJobs = 4;
    const RealtimeCallerScope realtime;
    RealtimeWorkerPool pool;
    pool.Configure(workers, false);
    TimedBatch batch;
    batch.spinsPerJob = CalibrateSpins(jobUs);
    batch.caller = std::this_thread::get_id();
    tonewell::bench::HostRhythm rhythm(periodUs);
    double wakeSum = 0.0, callerJobs = 0.0;
    long batches = 0;
    for (auto _ : state) {
        rhythm.WaitForCallback();
        batch.release = std::chrono::steady_clock::now();
        pool.ReleaseWorkers(&TimedJob, &batch, kJobs);
        rhythm.BlockDone(state);
        const BatchStarts starts = SummariseStarts(batch, kJobs);
        callerJobs += starts.callerJobs;
        if (starts.firstWorkerUs >= 0.0) wakeSum += starts.firstWorkerUs;
        ++batches;
    }
    const double b = static_cast<double>(std::max<long>(1, batches));
    rhythm.Report(state);
    state.counters["workers"] = workers;
    state.counters["first_worker_start_us"] = wakeSum / b;
    state.counters["caller_jobs_per_batch"] = callerJobs / b;
    state.counters["speedup"] = kJobs * jobUs / state.counters["block_us"];
    state.counters["posts_per_block"] = static_cast<double>(pool.WakeupPosts()) / b;
}
BENCHMARK(BM_ForkJoinFourEqualJobsPaced)
    ->ArgNames({"workers", "job_us", "period_us"})
    ->ArgsProduct({{0, 1, 3, 4}, {28}, {1333}})
    ->UseManualTime();

} // namespace
