// The built-in amplifier at 48 kHz, stereo: oversampling 1x, 2x and 4x, blocks 32 to 512,
// the default "clean-channel" settings and the heaviest factory setting ("singing-lead":
// four stages, power tube with sag), vector kernels against the portable ones. Reports
// ns per stereo sample frame and the share of one core that real time needs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "effects/amp/BuiltinAmpEffect.h"
#include "effects/catalogue/ParameterTable.h"
#include "platform/CpuFeatures.h"

namespace {

void Apply(tonewell::BuiltinAmpEffect& amp, int preset) {
    const std::vector<tonewell::EffectParameterDescriptor> parameters =
        tonewell::CollectParameterDescriptors(tonewell::BuiltinAmpEffect::ParameterTable());
    const std::vector<tonewell::FactoryPreset> presets = tonewell::BuiltinAmpEffect::FactoryPresets(parameters);
    for (const tonewell::FactoryPreset& p : presets)
        if (p.id == (preset == 0 ? "clean-channel" : "singing-lead"))
            for (const auto& [key, value] : p.parameters) amp.SetParameter(key, value);
}

// Args: block size, oversampling factor, preset (0 clean, 1 lead), kernels (1 vector, 0 portable).
void BM_BuiltinAmp(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    tonewell::platform::ForceScalarKernels(state.range(3) == 0);
    if (state.range(3) != 0 && !tonewell::platform::CpuHasAvx2Fma()) {
        state.SkipWithError("no AVX2 on this machine");
        return;
    }
    tonewell::BuiltinAmpEffect amp;
    amp.SetOversamplingOverride(static_cast<int>(state.range(1)));
    Apply(amp, static_cast<int>(state.range(2)));
    amp.Prepare(48000.0, block);
    // A plucked low E with its first harmonics, decaying, repeated: a moving signal.
    std::vector<float> left(48000), right(48000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double t = static_cast<double>(i % 24000) / 48000.0;
        const double s = std::sin(2 * M_PI * 82.4 * t) + 0.5 * std::sin(2 * M_PI * 164.8 * t) +
                         0.25 * std::sin(2 * M_PI * 247.2 * t);
        left[i] = static_cast<float>(0.3 * std::exp(-3.0 * t) * s);
        right[i] = 0.97f * left[i];
    }
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(outL.size());
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + static_cast<std::size_t>(block) > left.size()) at = 0;
        const float* ins[2] = {left.data() + at, right.data() + at};
        float* outs[2] = {outL.data(), outR.data()};
        amp.Process(ins, outs, block);
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
        at += static_cast<std::size_t>(block);
    }
    tonewell::platform::ForceScalarKernels(false);
    const double frames = static_cast<double>(state.iterations()) * block;
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    // Inverted rates: elapsed seconds / value.
    state.counters["ns_per_sample"] =
        benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Percent of one core: 100 × processing time / audio time.
    state.counters["core_percent"] =
        benchmark::Counter(frames / 48000.0 / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_BuiltinAmp)
    ->ArgsProduct({{32, 64, 128, 256, 512}, {1, 2, 4}, {0, 1}, {1, 0}})
    ->ArgNames({"block", "os", "preset", "vector"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
