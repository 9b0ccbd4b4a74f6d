// Each delay at 48 kHz stereo, blocks of 32 to 512 samples: nanoseconds per sample
// frame. The "Longest" cases run each delay at its longest time (and the tape on all
// heads) and also report the worst block against the mean, from the time of every block.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"

namespace {

// Times one delay effect block by block and turns the times into cost counters. RunEffect creates
// the effect from the registry by its type string, applies the settings, prepares it, then calls
// Process on the same noise block in every iteration. The macro further down wraps it in a
// registered benchmark per settings list. The effects are registered before Create looks one up.
void RunEffect(benchmark::State& state, const std::string& type, std::vector<std::pair<std::string, double>> settings) {
    tonewell::RegisterAllEffects();
    const int block = static_cast<int>(state.range(0));
    auto fx = tonewell::EffectRegistry::Instance().Create(type);
    for (const auto& [key, value] : settings) fx->SetParameter(key, value);
    fx->Prepare(48000.0, block);
    std::vector<float> inL(static_cast<std::size_t>(block)), inR(inL.size()), outL(inL.size()), outR(inL.size());
    unsigned seed = 1u;
    for (std::size_t i = 0; i < inL.size(); ++i) {
        // Unsigned arithmetic wraps by definition, and the fixed starting seed gives the same
        // input on every run.
        seed = seed * 1664525u + 1013904223u;
        inL[i] = 0.5f * (static_cast<float>(seed >> 9) / 8388608.0f - 1.0f);
        inR[i] = -0.5f * inL[i];
    }
    const float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    double worst = 0.0, total = 0.0;
    long blocks = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        fx->Process(ins, outs, block);
        // The clock is read before the barriers and the bookkeeping, which keeps them out of the
        // counters.
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
        worst = std::max(worst, ns);
        total += ns;
        ++blocks;
    }
    if (blocks > 0) {
        // Two blocks of 32 taking 1200 and 2000 ns give 3200 / 64 = 50 ns per sample, a worst of
        // 62.5 and a ratio of 1.25.
        state.counters["ns_per_sample"] = total / (static_cast<double>(blocks) * block);
        state.counters["worst_ns_per_sample"] = worst / block;
        state.counters["worst_over_mean"] = worst / (total / static_cast<double>(blocks));
    }
}

// Braces do not hide commas from the preprocessor, so a settings list arrives as several arguments
// and __VA_ARGS__ joins it again.
#define DELAY_BENCH(name, type, ...)                                                                                   \
    void BM_##name(benchmark::State& state) { RunEffect(state, type, __VA_ARGS__); }                                  \
    BENCHMARK(BM_##name)->RangeMultiplier(2)->Range(32, 512)

DELAY_BENCH(Digital, "delay_digital", {});
DELAY_BENCH(DigitalReverseModulated, "delay_digital", {{"direction", 1}, {"modDepth", 3}, {"modRate", 0.5}, {"drive", 0.5}});
DELAY_BENCH(Analog, "delay_analog", {});
DELAY_BENCH(Tape, "delay_tape", {});
DELAY_BENCH(Doubler, "delay_doubler", {});
DELAY_BENCH(DigitalLongest, "delay_digital", {{"time", 2000}, {"spread", 50}, {"modDepth", 20}, {"modRate", 1}});
DELAY_BENCH(AnalogLongest, "delay_analog", {{"time", 800}, {"modDepth", 12}, {"modRate", 1}, {"spread", 50}});
DELAY_BENCH(TapeLongestAllHeads, "delay_tape", {{"time", 1500}, {"headMode", 6}, {"spread", 50}});

} // namespace
