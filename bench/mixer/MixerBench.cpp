// Mixer block cost with 1, 2, 4 and 8 active presets of eight nodes each (four biquads
// per channel in every node), serial and spread over the mixer's worker pool, at 128
// samples per block.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/HostRhythm.h"
#include "controller/presets/PresetDocument.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace {

constexpr const char* kBiquadStackType = "bench_biquad_stack";
constexpr int kBlock = 128;
constexpr int kNodesPerPreset = 8;

// Four peaking sections in series per channel (transposed direct form II).
class BiquadStack : public tonewell::EffectProcessor {
public:
    void Prepare(double, int) override { Reset(); }
    void Reset() override {
        for (auto& s : state_) s = {0.0f, 0.0f};
    }
    void Process(const float* const* in, float* const* out, int n) override {
        for (int c = 0; c < 2; ++c) {
            if (in[c] == nullptr || out[c] == nullptr) continue;
            for (int i = 0; i < n; ++i) {
                float x = in[c][i];
                for (int k = 0; k < 4; ++k) {
                    auto& s = state_[static_cast<std::size_t>(c * 4 + k)];
                    const float y = kB0 * x + s[0];
                    s[0] = kB1 * x - kA1 * y + s[1];
                    s[1] = kB2 * x - kA2 * y;
                    x = y;
                }
                out[c][i] = x;
            }
        }
    }
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    std::string GetTypeId() const override { return kBiquadStackType; }
    std::string GetGroup() const override { return "bench"; }

private:
    static constexpr float kB0 = 1.02f, kB1 = -1.9f, kB2 = 0.9f, kA1 = -1.9f, kA2 = 0.92f;
    std::array<std::array<float, 2>, 8> state_{};
};

void RegisterBenchEffect() {
    static const bool once = [] {
        tonewell::EffectTypeDescriptor descriptor;
        descriptor.uuid = kBiquadStackType;
        descriptor.name = "Biquad stack";
        descriptor.category = "eq";
        tonewell::EffectRegistry::Instance().Register(kBiquadStackType, descriptor,
                                                      [] { return std::make_unique<BiquadStack>(); });
        return true;
    }();
    (void)once;
}

tonewell::PresetDocument ChainPreset(int nodes) {
    tonewell::PresetDocument preset;
    tonewell::SignalGraph& g = preset.graph;
    const auto pseudo = [](const char* id, const char* type) {
        tonewell::GraphNode node;
        node.id = id;
        node.type = type;
        return node;
    };
    g.nodes.push_back(pseudo(tonewell::kGraphInputNodeId, tonewell::kGraphInputNodeType));
    std::string previous = tonewell::kGraphInputNodeId;
    for (int i = 0; i < nodes; ++i) {
        tonewell::GraphNode node;
        node.id = "eq" + std::to_string(i);
        node.type = kBiquadStackType;
        g.nodes.push_back(node);
        g.edges.push_back({previous, node.id, 0, 0, 1.0});
        previous = node.id;
    }
    g.nodes.push_back(pseudo(tonewell::kGraphOutputNodeId, tonewell::kGraphOutputNodeType));
    g.edges.push_back({previous, tonewell::kGraphOutputNodeId, 0, 0, 1.0});
    return preset;
}

// Paced: each block waits for its callback time, as a host calls it (see HostRhythm).
void MixerBlock(benchmark::State& state, bool paced, int nodesPerPreset = kNodesPerPreset, int block = kBlock) {
    RegisterBenchEffect();
    const int presets = static_cast<int>(state.range(0));
    const bool parallel = state.range(1) != 0;
    tonewell::MultiPresetMixer mixer;
    mixer.SetMultiCoreEnabled(parallel);
    mixer.Prepare(48000.0, block);
    const tonewell::PresetDocument preset = ChainPreset(nodesPerPreset);
    for (int i = 0; i < presets; ++i) mixer.AddInstance(preset, "p" + std::to_string(i), "P");
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    for (int i = 0; i < block; ++i) inL[i] = inR[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
    const tonewell::ChannelPair in{inL.data(), inR.data()};
    const tonewell::OutputChannelPair out{outL.data(), outR.data()};
    tonewell::bench::HostRhythm rhythm(1e6 * block / 48000.0);
    for (auto _ : state) {
        if (paced) rhythm.WaitForCallback();
        mixer.Process(&in, &out, block);
        if (paced) rhythm.BlockDone(state);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    state.counters["workers"] = mixer.workerPool.WorkerCount();
    state.counters["split_block_share"] =
        double(mixer.presetSplitBlocks.load()) / double(std::max<long>(1, state.iterations()));
    state.SetItemsProcessed(state.iterations() * block);
    if (paced) rhythm.Report(state);
}

void BM_MixerBlock(benchmark::State& state) { MixerBlock(state, false); }
void BM_MixerBlockPaced(benchmark::State& state) { MixerBlock(state, true); }

BENCHMARK(BM_MixerBlock)->ArgNames({"presets", "parallel"})->ArgsProduct({{1, 2, 4, 8}, {0, 1}});
BENCHMARK(BM_MixerBlockPaced)->ArgNames({"presets", "parallel"})->ArgsProduct({{1, 2, 4, 8}, {0, 1}})->UseManualTime();

// The mixer's own work around the presets, at 64 samples: the default global chains and
// presets that only pass their input to their output. Everything here runs on the
// caller before the first preset starts or after the last one ends, so a split can
// save none of it. Its floor is a few reads and writes of 64 stereo samples: well under
// 0.1 us.
void BM_MixerOwnWork(benchmark::State& state) { MixerBlock(state, false, 0, 64); }
BENCHMARK(BM_MixerOwnWork)->ArgNames({"presets", "parallel"})->ArgsProduct({{1, 4}, {0}});

} // namespace

