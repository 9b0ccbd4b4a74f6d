// The standard WaveNet shape through the amp node at 48 kHz: oversampling 1x, 2x, 4x,
// fused engine against the general one, blocks 32 to 512. Reports ns per sample and the
// share of one core that real time needs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "effects/neural/models/NamModelCache.h"
#include "tests/support/ModelFiles.h"
#include "tests/support/TempFolder.h"

namespace {

const std::filesystem::path& StandardModelFile() {
    static const std::filesystem::path path = [] {
        static const tonewell::test::TempFolder folder("tonewell-bench-amp");
        auto p = folder / "standard-wavenet.nam";
        std::ofstream(p) << tonewell::test::WaveNetDocument(tonewell::test::StandardShape(), 7).dump();
        return p;
    }();
    return path;
}

// Args: block size, oversampling exponent (0, 1, 2), fused engine (1) or general (0).
void BM_NamAmpNode(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    const int exponent = static_cast<int>(state.range(1));
    tonewell::NamModelCache::ForceFusedEngine(state.range(2) != 0);
    tonewell::OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    if (!fx.LoadModel(StandardModelFile())) {
        state.SkipWithError("model did not load");
        return;
    }
    fx.SetConfig("oversampling", std::to_string(exponent));
    fx.Prepare(48000.0, block);
    std::vector<float> in(static_cast<std::size_t>(block)), out(in.size());
    for (int i = 0; i < block; ++i) in[i] = 0.1f * static_cast<float>((i * 37) % 101 - 50) / 50.0f;
    for (auto _ : state) {
        fx.ProcessMono(in.data(), out.data(), block);
        benchmark::DoNotOptimize(out.data());
    }
    const double samples = static_cast<double>(state.iterations()) * block;
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
    // Inverted rates: elapsed seconds / value.
    state.counters["ns_per_sample"] =
        benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Percent of one core: 100 × processing time / audio time.
    state.counters["core_percent"] =
        benchmark::Counter(samples / 48000.0 / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_NamAmpNode)
    ->ArgsProduct({{32, 64, 128, 256, 512}, {0, 1, 2}, {1, 0}})
    ->ArgNames({"block", "os", "fused"})
    ->Unit(benchmark::kMicrosecond);

} // namespace


