// The warm run of a switch: the message-thread time a new preset takes to hear the mixer's
// recent input (MultiPresetMixer::WarmInstance) before it is committed, for the heaviest
// factory preset ("lead-echo", Singing Lead: a drive, the built-in amplifier with its
// oversampling, a cabinet, a delay and a chamber) and for a preset of four neural amps
// (the standard WaveNet, side by side). The mixer has played a steady note first, so the
// history is full. Reported as milliseconds of one core per warm run (warm_ms), with the
// length of input it plays (warm_audio_ms).
//   taskset -c 3 bench_warm_run --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocument.h"
#include "effects/RegisterAllEffects.h"
#include "effects/neural/models/NamModelCache.h"
#include "engine/graph/SignalGraphJson.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "tests/support/ModelFiles.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

tonewell::PresetDocument FactoryPreset(const std::string& id) {
    std::ifstream in(std::filesystem::path(TONEWELL_SOURCE_ROOT) / "tools" / "factory-presets" / "presets.json");
    const nlohmann::json doc = nlohmann::json::parse(in);
    tonewell::PresetDocument preset;
    for (const auto& p : doc["presets"]) {
        if (p["id"] != id) continue;
        if (auto graph = tonewell::ParseSignalGraphText(p["scenes"][0]["graph"].dump())) preset.graph = *graph;
    }
    return preset;
}

tonewell::PresetDocument FourAmps() {
    static const tonewell::test::TempFolder folder("tw-bench-warm");
    const auto path = folder.path() / "wavenet.nam";
    tonewell::test::WriteModelFile(path, tonewell::test::WaveNetDocument(tonewell::test::StandardShape(), 5));
    nlohmann::json nodes = nlohmann::json::array({{{"id", "__input__"}, {"type", "input"}},
                                                  {{"id", "__output__"}, {"type", "output"}}});
    nlohmann::json edges = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) {
        const std::string id = "amp" + std::to_string(i);
        nodes.push_back({{"id", id},
                         {"type", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a"},
                         {"resources", {{{"resourceType", "nam"}, {"filePath", path.string()}}}}});
        edges.push_back({{"from", "__input__"}, {"to", id}});
        edges.push_back({{"from", id}, {"to", "__output__"}, {"gain", 0.25}});
    }
    tonewell::PresetDocument preset;
    if (auto graph = tonewell::ParseSignalGraphText(nlohmann::json{{"nodes", nodes}, {"edges", edges}}.dump()))
        preset.graph = *graph;
    return preset;
}

void WarmRun(benchmark::State& state, const tonewell::PresetDocument& preset) {
    tonewell::RegisterAllEffects();
    tonewell::NamModelCache::ForceFusedEngine(true);
    tonewell::MultiPresetMixer mixer;
    mixer.SetMultiCoreEnabled(false);
    mixer.Prepare(kRate, kBlock);
    mixer.AddInstance(preset, "playing", "Playing");
    std::vector<float> l(kBlock), r(kBlock), ol(kBlock), orr(kBlock);
    long long n = 0;
    const tonewell::ChannelPair in{l.data(), r.data()};
    const tonewell::OutputChannelPair out{ol.data(), orr.data()};
    for (int b = 0; b < static_cast<int>(1.5 * kRate / kBlock); ++b) {
        for (int i = 0; i < kBlock; ++i, ++n)
            l[i] = r[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * 110.0 * n / kRate));
        mixer.Process(&in, &out, kBlock);
    }
    if (mixer.instanceList.instances.empty() || mixer.instanceList.instances.front()->executor.nodeStates.size() < 3) {
        state.SkipWithError("the preset did not build");
        return;
    }
    std::unique_ptr<tonewell::PresetInstance> incoming = mixer.CreateInstance(preset, "incoming", "Incoming");
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        mixer.WarmInstance(*incoming);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(incoming->outputLevel);
    }
    state.counters["warm_ms"] = 1000.0 * seconds / static_cast<double>(std::max<long>(1, state.iterations()));
    const double least = tonewell::MultiPresetMixer::kMinWarmSeconds * kRate;
    const double most = tonewell::MultiPresetMixer::kInputHistorySeconds * kRate - 2 * kBlock;
    state.counters["warm_audio_ms"] =
        1000.0 * std::min(most, std::max<double>({double(incoming->executor.GetWarmUpSamples()), double(incoming->executor.GetEnvelopeSettleSamples()), least})) / kRate;
}

void BM_WarmRunHeaviestFactoryPreset(benchmark::State& state) { WarmRun(state, FactoryPreset("lead-echo")); }
void BM_WarmRunFourNeuralAmps(benchmark::State& state) { WarmRun(state, FourAmps()); }
BENCHMARK(BM_WarmRunHeaviestFactoryPreset)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_WarmRunFourNeuralAmps)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

