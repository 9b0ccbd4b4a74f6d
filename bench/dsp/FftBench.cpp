// Transform cost of the complex radix-2 plan and of the real plan built on it.

#include "engine/dsp/Fft.h"
#include "engine/dsp/RealFftPlan.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Times a single complex transform, and a real forward and inverse pair, on seeded noise made
// before the loop. Each size has its own plan, built outside the timed part.
void BM_ComplexFft(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    tonewell::Fft fft(n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    tonewell::Fft::ComplexBuffer in(n), out(n);
    for (auto& v : in) v = {dist(rng), dist(rng)};
    for (auto _ : state) {
        fft.Transform(out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Items are complex points here and real samples in the round trip, so the two rates count
    // different things.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ComplexFft)->RangeMultiplier(2)->Range(256, 8192);

void BM_RealFftRoundTrip(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    tonewell::RealFftPlan plan(n);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> frame(n);
    for (auto& v : frame) v = dist(rng);
    std::vector<std::complex<float>> spectrum(n / 2);
    for (auto _ : state) {
        // The real frame goes in as two halves of n/2 samples and comes out as n/2 complex values.
        plan.Forward(spectrum.data(), frame.data(), frame.data() + n / 2);
        plan.Inverse(spectrum.data());
        // Inverse is given no output buffer, so the plan's own work area is what gets marked as
        // used.
        benchmark::DoNotOptimize(plan.Work());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RealFftRoundTrip)->RangeMultiplier(2)->Range(256, 8192);

} // namespace
