// Zero-latency convolver cost per audio block at 48 kHz: mean and worst block,
// for cabinet-length to long-reverb impulses. The worst block is what decides
// drop-outs, so it is recorded as a counter next to the mean.

#include "engine/dsp/ZeroLatencyConvolver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Measures the convolver as a whole over several impulse lengths, and one segment of it in two
// scheduling modes. DecayingNoise supplies both the impulses and the input, with fixed seeds so
// that runs are repeatable. Both benchmarks configure first, then walk through the input one call
// at a time, timing Process alone and handing that time to the benchmark library. The worst and
// the mean call are gathered on the side and reported as counters.
std::vector<float> DecayingNoise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The decay is relative to n, so an impulse of any length falls to e^-4, about 0.018 of
        // its starting level, by its end.
        v[i] = 0.05f * dist(rng) * std::exp(-4.0f * static_cast<float>(i) / static_cast<float>(n));
    }
    return v;
}

void BM_ConvolverBlock(benchmark::State& state) {
    constexpr double kRate = 48000.0;
    const auto impulseMs = static_cast<double>(state.range(0));
    const auto block = static_cast<int>(state.range(1));
    // 50 ms gives 2400 taps and 3000 ms gives 144000. Rounding keeps a product just under a whole
    // number from losing a tap.
    const auto taps = static_cast<std::size_t>(std::llround(impulseMs * 0.001 * kRate));
    tonewell::ZeroLatencyConvolver conv;
    if (!conv.Configure(DecayingNoise(taps, 1))) {
        state.SkipWithError("configure failed");
        return;
    }
    const auto input = DecayingNoise(1 << 16, 2);
    std::vector<float> out(static_cast<std::size_t>(block));
    std::size_t pos = 0;
    double worst = 0.0, total = 0.0;
    std::int64_t blocks = 0;
    for (auto _ : state) {
        // 65536 is a multiple of each registered block size, so the input is used to its end
        // before it restarts.
        if (pos + static_cast<std::size_t>(block) > input.size()) {
            pos = 0;
        }
        const auto start = std::chrono::steady_clock::now();
        conv.Process(input.data() + pos, out.data(), block);
        const auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        const double seconds = std::chrono::duration<double>(stop - start).count();
        // This is the time that UseManualTime reports, so the clock reads and the sums below do
        // not count towards the result.
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        total += seconds;
        ++blocks;
        pos += static_cast<std::size_t>(block);
    }
    state.counters["taps"] = static_cast<double>(taps);
    state.counters["max_block_us"] = worst * 1e6;
    state.counters["mean_block_us"] = blocks > 0 ? total / static_cast<double>(blocks) * 1e6 : 0.0;
    // Share of the block's real-time budget used by the worst block.
    state.counters["worst_load"] = worst / (static_cast<double>(block) / kRate);
    state.SetItemsProcessed(blocks * block);
}

// All sixteen pairs run. The 0.5 s minimum is counted in manual time, that is, time spent in
// Process, which gives the worst block many chances to show.
BENCHMARK(BM_ConvolverBlock)
    ->ArgNames({"impulse_ms", "block"})
    ->ArgsProduct({{50, 200, 1000, 3000}, {32, 64, 128, 512}})
    ->UseManualTime()
    ->MinTime(0.5);

// One uniform segment of block 1024 (32 partitions), with its block work done at
// the block boundary or spread over the next block: compare the worst callback.
void BM_SegmentSpreadVersusBoundary(benchmark::State& state) {
    const bool spread = state.range(0) != 0;
    const auto callSize = static_cast<int>(state.range(1));
    tonewell::ZeroLatencyConvolver segment;
    // An impulse of 32768 taps is exactly 32 partitions of 1024, with no partly filled one.
    if (!segment.ConfigureSegment(DecayingNoise(32768, 3), 1024, spread)) {
        state.SkipWithError("configure failed");
        return;
    }
    const auto input = DecayingNoise(1 << 16, 4);
    std::vector<float> out(static_cast<std::size_t>(callSize));
    std::size_t pos = 0;
    double worst = 0.0, total = 0.0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        if (pos + static_cast<std::size_t>(callSize) > input.size()) {
            pos = 0;
        }
        const auto start = std::chrono::steady_clock::now();
        // With calls of 64 samples a 1024 block spans 16 calls, with 256 it spans 4, so work done
        // at the boundary lands in one call out of 16 or 4.
        segment.Process(input.data() + pos, out.data(), callSize);
        const auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        const double seconds = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        total += seconds;
        ++calls;
        pos += static_cast<std::size_t>(callSize);
    }
    state.counters["max_call_us"] = worst * 1e6;
    state.counters["mean_call_us"] = calls > 0 ? total / static_cast<double>(calls) * 1e6 : 0.0;
}

BENCHMARK(BM_SegmentSpreadVersusBoundary)
    ->ArgNames({"spread", "call"})
    ->ArgsProduct({{0, 1}, {64, 256}})
    ->UseManualTime()
    ->MinTime(0.5);

} // namespace
