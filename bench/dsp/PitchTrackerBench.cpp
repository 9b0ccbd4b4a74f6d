#include "engine/dsp/PitchTracker.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/CpuFeatures.h"

namespace {

// One second of a harmonic low-E tone at 48 kHz with the tuner's 16 Hz lowest frequency
// (the largest window and lag search the tracker runs). Items = input samples.
void RunTracker(benchmark::State& state, bool scalar) {
    tonewell::platform::ForceScalarKernels(scalar);
    const double fs = 48000.0;
    std::vector<float> input(static_cast<std::size_t>(fs));
    for (std::size_t n = 0; n < input.size(); ++n) {
        double v = 0.0;
        for (int h = 1; h <= 10; ++h) v += std::sin(2.0 * std::numbers::pi * 82.41 * h * n / fs) / h;
        input[n] = static_cast<float>(0.3 * v);
    }
    tonewell::PitchTracker tracker;
    tracker.SetLowestFrequency(16.0);
    tracker.Prepare(fs);
    for (auto _ : state) {
        for (float x : input) tracker.PushSample(x);
        benchmark::DoNotOptimize(tracker.CurrentEstimate());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
    tonewell::platform::ForceScalarKernels(false);
}

void BM_PitchTracker16HzAt48k(benchmark::State& state) { RunTracker(state, false); }
void BM_PitchTracker16HzAt48kScalar(benchmark::State& state) { RunTracker(state, true); }

} // namespace

BENCHMARK(BM_PitchTracker16HzAt48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PitchTracker16HzAt48kScalar)->Unit(benchmark::kMillisecond);
