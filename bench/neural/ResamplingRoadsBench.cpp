// Cost of each resampling road alone, with an identity model, in ns per host sample
// (counter ns_per_sample): minimum-phase x2..x32, linear-phase 129 and 1025 taps,
// interpolating 44.1 -> 48 kHz and 44.1 kHz -> 29 x 48 kHz; plus the 1025-tap design.
// The 44.1 -> 48 kHz road also counts its double-precision multiply-adds per host sample
// (macs_per_sample) and how many it does per ns (macs_per_ns): its floor is the core's
// double FMA peak, 8 per cycle with AVX2's two FMA ports (about 28 per ns at 3.5 GHz).

#include "effects/neural/AntiAliasFilterDesign.h"
#include "effects/neural/NamOversamplingProcessor.h"
#include "nam/DSP.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

class IdentityModel : public nam::DSP {
public:
    IdentityModel() : nam::DSP(1, 1, 48000.0) {}
};

// Multiply-adds per host sample of the 44.1 -> 48 kHz road: a Lanczos point is 24 weights
// blended between table rows plus 24 products, 48/44.1 points up and one down; then the
// model-rate anti-alias filter, 16 sections of 5 (minimum phase) or 255 taps (linear).
double InterpolatingMacs(int mode) {
    const double up = 48000.0 / 44100.0;
    return up * 48.0 + 48.0 + up * (mode == 0 ? 16.0 * 5.0 : 255.0);
}

void RunRoad(benchmark::State& state, double hostRate, int factor, int mode, double macs = 0.0) {
    const int block = static_cast<int>(state.range(0));
    IdentityModel model;
    tonewell::NamOversamplingProcessor processor;
    processor.Prepare(model, hostRate, 48000.0, block, factor, mode);
    std::vector<double> in(block), out(block);
    for (int i = 0; i < block; ++i)
        in[i] = 0.5 * std::sin(0.01 * i);
    for (auto _ : state) {
        processor.Process(model, in.data(), out.data(), block);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
    // kIsRate | kInvert gives seconds per sample; scaled to ns below.
    state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * block / 1e9,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (macs > 0) {
        state.counters["macs_per_sample"] = macs;
        state.counters["macs_per_ns"] = benchmark::Counter(macs * static_cast<double>(state.iterations()) * block / 1e9,
                                                           benchmark::Counter::kIsRate);
    }
}

void MinimumPhase(benchmark::State& state) { RunRoad(state, 48000.0, static_cast<int>(state.range(1)), 0); }
void LinearPhase129(benchmark::State& state) { RunRoad(state, 48000.0, static_cast<int>(state.range(1)), 1); }
void LinearPhase1025(benchmark::State& state) { RunRoad(state, 48000.0, static_cast<int>(state.range(1)), 2); }
void Interpolating441To48(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(1));
    RunRoad(state, 44100.0, 1, mode, InterpolatingMacs(mode));
}
void Host96Model48(benchmark::State& state) { RunRoad(state, 96000.0, 1, static_cast<int>(state.range(1))); }
void Interpolating441ToX29(benchmark::State& state) { RunRoad(state, 44100.0, 32, static_cast<int>(state.range(1))); }

void DesignKaiser1025(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(tonewell::DesignKaiserLowpass(1025, 0.2497, 6.0));
}

} // namespace

BENCHMARK(MinimumPhase)->ArgsProduct({{128, 512}, {2, 4, 8, 16, 32}});
BENCHMARK(LinearPhase129)->ArgsProduct({{128, 512}, {2, 4}});
BENCHMARK(LinearPhase1025)->ArgsProduct({{128, 512}, {2, 4}});
BENCHMARK(Interpolating441To48)->ArgsProduct({{128, 512}, {0, 1}});
BENCHMARK(Host96Model48)->ArgsProduct({{128, 512}, {0, 1}});
BENCHMARK(Interpolating441ToX29)->ArgsProduct({{128, 512}, {0, 1}});
BENCHMARK(DesignKaiser1025);
