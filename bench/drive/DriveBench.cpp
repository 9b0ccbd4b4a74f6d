// The three drive pedals at 48 kHz, stereo, with the oversampling forced to 2x, 4x and
// 8x (8x is what 48 kHz uses), blocks 32 to 512, at their default model. Reports ns per
// stereo sample frame and the share of one core that real time needs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"

namespace {

template <typename Pedal>
void BM_Drive(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    Pedal pedal;
    pedal.SetOversamplingOverride(static_cast<int>(state.range(1)));
    pedal.SetParameter("mix", 0.8); // dry path on as well
    pedal.Prepare(48000.0, block);
    std::vector<float> left(48000), right(48000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double t = static_cast<double>(i % 24000) / 48000.0;
        left[i] = static_cast<float>(0.3 * std::exp(-3.0 * t) * std::sin(2 * M_PI * 110.0 * t));
        right[i] = 0.97f * left[i];
    }
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(outL.size());
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + static_cast<std::size_t>(block) > left.size()) at = 0;
        const float* ins[2] = {left.data() + at, right.data() + at};
        float* outs[2] = {outL.data(), outR.data()};
        pedal.Process(ins, outs, block);
        benchmark::DoNotOptimize(outL.data());
        at += static_cast<std::size_t>(block);
    }
    const double frames = static_cast<double>(state.iterations()) * block;
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["ns_per_sample"] =
        benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core_percent"] =
        benchmark::Counter(frames / 48000.0 / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

#define DRIVE_BENCH(T)                                                                                              \
    BENCHMARK_TEMPLATE(BM_Drive, T)                                                                                 \
        ->ArgsProduct({{32, 64, 128, 256, 512}, {2, 4, 8}})                                                          \
        ->ArgNames({"block", "os"})                                                                                  \
        ->Unit(benchmark::kMicrosecond)

DRIVE_BENCH(tonewell::DistortionEffect);
DRIVE_BENCH(tonewell::FuzzEffect);
DRIVE_BENCH(tonewell::OverdriveEffect);

} // namespace
