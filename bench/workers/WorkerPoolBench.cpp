// Fork/join cost of one parallel graph level: one ReleaseWorkers batch per iteration,
// so the reported time is nanoseconds per batch. Compare a level run serially
// (0 workers) with the same level on 1-7 workers to see where the executor's
// "level weight × samples >= 1800" rule starts to pay on this machine.

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "engine/workers/RealtimeWorkerPool.h"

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
