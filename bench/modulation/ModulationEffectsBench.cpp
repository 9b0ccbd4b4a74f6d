// Each modulation effect at 48 kHz stereo with its default settings (the spatial
// positioner orbiting, the ring modulator's LFO sweeping), blocks of 32 to 512 samples:
// nanoseconds per sample frame.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"

namespace {

// Creates one effect by its registered type, applies the settings, prepares it and feeds it the
// same block of pseudo-random samples over and over. The settings go in before Prepare, so they
// are already in place when the effect is prepared. Only the time around Process is summed, and
// that sum becomes the counter. The macro further down wraps this function in one benchmark per
// effect and settings list.
void RunEffect(benchmark::State& state, const std::string& type, std::vector<std::pair<std::string, double>> settings) {
    tonewell::RegisterAllEffects();
    const int block = static_cast<int>(state.range(0));
    auto fx = tonewell::EffectRegistry::Instance().Create(type);
    for (const auto& [key, value] : settings) fx->SetParameter(key, value);
    fx->Prepare(48000.0, block);
    std::vector<float> inL(static_cast<std::size_t>(block)), inR(inL.size()), outL(inL.size()), outR(inL.size());
    unsigned seed = 1u;
    for (std::size_t i = 0; i < inL.size(); ++i) {
        // Unsigned arithmetic wraps, so the fixed starting seed gives the same sequence in every
        // run.
        seed = seed * 1664525u + 1013904223u;
        inL[i] = static_cast<float>(seed >> 9) / 8388608.0f - 1.0f;
        inR[i] = -0.5f * inL[i];
    }
    const float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    double total = 0.0;
    long blocks = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        fx->Process(ins, outs, block);
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
        ++blocks;
    }
    // For example, 1000 blocks of 64 frames that took 640000 ns in total give 10.
    if (blocks > 0) state.counters["ns_per_sample"] = total / (static_cast<double>(blocks) * block);
}

// Braces do not shield commas from the preprocessor, so {{"lfoDepth", 1}, {"spread", 0.5}} arrives
// as several arguments; __VA_ARGS__ joins them again into one list.
#define MODULATION_BENCH(name, type, ...)                                                                              \
    void BM_##name(benchmark::State& state) { RunEffect(state, type, __VA_ARGS__); }                                  \
    BENCHMARK(BM_##name)->RangeMultiplier(2)->Range(32, 512)

MODULATION_BENCH(Chorus, "chorus", {});
MODULATION_BENCH(Flanger, "flanger", {});
MODULATION_BENCH(Phaser, "phaser", {});
MODULATION_BENCH(TremoloClassic, "tremolo", {});
MODULATION_BENCH(TremoloHarmonic, "tremolo", {{"mode", 1}});
MODULATION_BENCH(Vibe, "vibe", {});
MODULATION_BENCH(Rotary, "rotary", {{"speed", 1}});
MODULATION_BENCH(RingMod, "ring_mod", {{"lfoDepth", 1}, {"spread", 0.5}});
MODULATION_BENCH(RingModTracking, "ring_mod", {{"mode", 1}});
MODULATION_BENCH(WahPedal, "wah", {});
MODULATION_BENCH(WahAuto, "wah", {{"control", 1}});
MODULATION_BENCH(Spatial3D, "spatial_3d", {{"motionMode", 1}, {"motionRate", 1}});

} // namespace
