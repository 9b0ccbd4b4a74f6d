// Speed-up of a wide graph of heavy nodes on the executor's worker pool: eight nodes in
// one level, each running four biquads per sample and channel, processed serially and
// with 1 to 7 workers at 64, 128 and 512 samples. One iteration is one block.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"
#include "engine/SignalGraphExecutor.h"

namespace {

using tonewell::GraphEdge;
using tonewell::GraphNode;
using tonewell::SignalGraph;

// The level weights recognise heavy nodes by type; the bench effect borrows the type key
// of a neural amplifier (weight 14) so the graph is judged as such a graph would be.
constexpr const char* kHeavyType = "2eb53b40-6139-4696-8820-387ac56ffa91";
constexpr int kSections = 4;
constexpr int kWidth = 8;

class BiquadStackEffect : public tonewell::EffectProcessor {
public:
    void Prepare(double, int) override { Reset(); }
    void Reset() override {
        for (auto& channel : state_) {
            for (auto& s : channel) s = {0.0f, 0.0f};
        }
    }
    void Process(const float* const* in, float* const* out, int n) override {
        // Low-pass sections near 2 kHz at 48 kHz (RBJ, Q 0.707).
        constexpr float b0 = 0.0133592f, b1 = 0.0267184f, b2 = 0.0133592f, a1 = -1.6474600f, a2 = 0.7008970f;
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < n; ++i) {
                float x = in[ch][i];
                for (int k = 0; k < kSections; ++k) {
                    Section& s = state_[ch][k];
                    const float y = b0 * x + s.z1;
                    s.z1 = b1 * x - a1 * y + s.z2;
                    s.z2 = b2 * x - a2 * y;
                    x = y;
                }
                out[ch][i] = x;
            }
        }
    }
    void SetParameter(const std::string&, double) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    void SetConfig(const std::string&, const std::string&) override {}
    std::string GetTypeId() const override { return "bench_biquads"; }
    std::string GetGroup() const override { return "eq"; }

private:
    struct Section {
        float z1, z2;
    };
    Section state_[2][kSections]{};
};

void RegisterHeavyEffect() {
    static const bool registered = [] {
        tonewell::EffectTypeDescriptor d;
        d.uuid = kHeavyType;
        d.category = "amp";
        d.typeIds = {"bench_biquads"};
        tonewell::EffectRegistry::Instance().Register(kHeavyType, d,
                                                      [] { return std::make_unique<BiquadStackEffect>(); });
        return true;
    }();
    (void)registered;
}

SignalGraph WideHeavyGraph() {
    SignalGraph graph;
    for (int i = 0; i < kWidth; ++i) {
        GraphNode node;
        node.id = "h" + std::to_string(i);
        node.type = kHeavyType;
        graph.nodes.push_back(node);
        GraphEdge in;
        in.from = "__input__";
        in.to = node.id;
        graph.edges.push_back(in);
        GraphEdge out;
        out.from = node.id;
        out.to = "__output__";
        out.gain = 1.0 / kWidth;
        graph.edges.push_back(out);
    }
    return graph;
}

// range(0): block size; range(1): workers (0 = serial on the calling thread).
void BM_WideHeavyGraph(benchmark::State& state) {
    RegisterHeavyEffect();
    const int block = static_cast<int>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    tonewell::SignalGraphExecutor executor;
    executor.diagnosticsEnabled = false;
    executor.BuildFromGraph(WideHeavyGraph());
    executor.Prepare(48000.0, block);
    executor.pool.Configure(workers, false);
    executor.multiCore = workers > 0;
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    for (int i = 0; i < block; ++i) {
        inL[i] = (i % 17) * 0.05f - 0.4f;
        inR[i] = (i % 23) * -0.03f + 0.3f;
    }
    const float* inputs[2] = {inL.data(), inR.data()};
    float* outputs[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        executor.Process(inputs, outputs, block);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    state.counters["parallelLevels"] = static_cast<double>(executor.parallelBatches.load());
    state.SetItemsProcessed(state.iterations() * block);
}

BENCHMARK(BM_WideHeavyGraph)
    ->ArgsProduct({{64, 128, 512}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->ArgNames({"block", "workers"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
