// Both equalisers at 48 kHz, stereo, blocks 32 to 512: the graphic one with 5 and 10
// bands in use, the parametric one with all four bands active; settled (no glide) and
// with a gain moving every block (the glide redesigns its bands). ns per stereo frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "effects/amp/eq/GraphicEQEffect.h"
#include "effects/amp/eq/ParametricEQEffect.h"

namespace {

template <typename Eq>
void Run(benchmark::State& state, Eq& eq, bool moving, const char* movingId) {
    const int block = static_cast<int>(state.range(0));
    eq.Prepare(48000.0, block);
    std::vector<float> left(48000), right(48000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 196.0 * i / 48000.0) +
                                     0.05 * std::sin(2 * M_PI * 2500.0 * i / 48000.0));
        right[i] = 0.9f * left[i];
    }
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(outL.size());
    std::size_t at = 0;
    int tick = 0;
    for (auto _ : state) {
        if (at + static_cast<std::size_t>(block) > left.size()) at = 0;
        if (moving) eq.SetParameter(movingId, (++tick % 2) ? 6.0 : -6.0);
        const float* ins[2] = {left.data() + at, right.data() + at};
        float* outs[2] = {outL.data(), outR.data()};
        eq.Process(ins, outs, block);
        benchmark::DoNotOptimize(outL.data());
        at += static_cast<std::size_t>(block);
    }
    const double frames = static_cast<double>(state.iterations()) * block;
    state.counters["ns_per_sample"] =
        benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: block, bands in use (5 or 10), moving gain (0/1).
void BM_GraphicEQ(benchmark::State& state) {
    tonewell::GraphicEQEffect eq;
    const int bands = static_cast<int>(state.range(1));
    eq.SetParameter("bandCount", bands);
    for (int n = 1; n <= bands; ++n) eq.SetParameter("band" + std::to_string(n) + "Gain", (n % 2) ? 3.0 : -3.0);
    Run(state, eq, state.range(2) != 0, "band2Gain");
}

// Args: block, moving gain (0/1).
void BM_ParametricEQ(benchmark::State& state) {
    tonewell::ParametricEQEffect eq;
    eq.SetParameter("lowGain", 3.0);
    eq.SetParameter("lowMidGain", -4.0);
    eq.SetParameter("highMidGain", 2.0);
    eq.SetParameter("highGain", 4.0);
    Run(state, eq, state.range(1) != 0, "lowMidGain");
}

BENCHMARK(BM_GraphicEQ)
    ->ArgsProduct({{32, 64, 128, 256, 512}, {5, 10}, {0, 1}})
    ->ArgNames({"block", "bands", "moving"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParametricEQ)
    ->ArgsProduct({{32, 64, 128, 256, 512}, {0, 1}})
    ->ArgNames({"block", "moving"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
