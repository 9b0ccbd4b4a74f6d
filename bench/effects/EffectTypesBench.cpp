// Every effect type the registry holds, created as a new node is (every parameter at its
// descriptor's default) and prepared for 48 kHz stereo in 128-sample blocks, playing a
// guitar: a plucked note every half second across the neck, peaks about −12 dBFS.
// percentOfCore is the mean block's processor time (the thread's own clock, so a loaded
// machine's preemption does not count) as a share of the 2.67 ms a block lasts;
// worstBlockPercent the largest block. Types that need a resource (a model, an IR, a
// WebAssembly module, a plug-in) run without one, as a new node does.
//
// BM_Floor is the same loop around a processor that only copies its input: what the
// measurement itself costs (a clock read before and after each block), to subtract from
// the cheapest types.
//
// What the types near or above 2 % of a core spend it on (48 kHz, 128 samples):
//   octave (1.5 %, about 4-5 % before its band loops): two spectral engines (up and down),
//     each stereo: per 960-sample hop a 4096-point transform in and out per channel, the
//     band map, and prediction and phase locking over 2048 bands, the two engines' chains
//     side by side; the hop's work falls in one block. bench_pitch has it, and before in its notes.
//   fuzz, distortion and overdrive (1.2 %, 0.8 %, 0.5 %; 5.7 %, 3.6 %, 2 % before their
//     block kernels): the nonlinear chain runs at 8x (384 kHz) in double. The clippers and
//     half-band stages run over whole blocks in vector lanes, the op-amp stage four
//     samples at a time from its matrices (sample by sample while a control glides). The
//     fuzz's time is its Fuzz Face feedback loop around both clippers, serial by nature:
//     both channels in one vector's lanes, a square root, then an arctangent and a log1p
//     side by side, per sample. bench_rebuilt_types has them with floors, on these
//     plucked notes and on a held chord, and before in its notes.
//   reverb_verbal (1.9 %, 3.3 % before): sixteen modulated lines with cubic reads, a
//     three-band decay per line and a 16-point Walsh-Hadamard mix per sample (in lanes
//     but the reads), plus early reflections and diffusers.
//   transpose_hybrid (about 10 %): per 512-sample block, eight 2048-point frames 64
//     samples apart in each of four band engines (two sides, two bands): a real
//     transform in and out and a per-bin phase vocoder over 1025 bins per frame, the low
//     band's cepstral envelope two transforms more.
//   reverb_spring (1.7 %, 2.5 % before): per side six dispersion all-passes in series;
//     the six spring lines' sixteen-stage chirp chains run side by side in lanes.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/BlockClock.h"
#include "bench/support/GuitarBlocks.h"
#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectProcessor.h"

namespace tonewell {
namespace {

constexpr double kRate = bench::kGuitarRate;
constexpr int kBlock = 128;

void Measure(benchmark::State& state, EffectProcessor& fx) {
    bench::GuitarBlocks guitar(fx, kBlock);
    guitar.Settle();
    double total = 0.0, worst = 0.0;
    std::int64_t blocks = 0;
    for (auto _ : state) {
        const double ns = guitar.Next();
        total += ns;
        worst = std::max(worst, ns);
        ++blocks;
    }
    const double mean = total / static_cast<double>(std::max<std::int64_t>(blocks, 1));
    state.counters["percentOfCore"] = bench::PercentOfCore(mean, kBlock, kRate);
    state.counters["worstBlockPercent"] = bench::PercentOfCore(worst, kBlock, kRate);
}

void BM_EffectType(benchmark::State& state, const std::string& type) {
    const auto descriptor = EffectRegistry::Instance().FindDescriptor(type);
    std::unique_ptr<EffectProcessor> fx = EffectRegistry::Instance().Create(type);
    if (!fx || !descriptor) {
        state.SkipWithError("not creatable");
        return;
    }
    for (const auto& p : descriptor->parameters) fx->SetParameter(p.key, p.defaultValue);
    fx->Prepare(kRate, kBlock);
    Measure(state, *fx);
}

class CopyProcessor final : public EffectProcessor {
public:
    void Prepare(double rate, int block) override {
        sampleRate = rate;
        maxBlockSize = block;
    }
    void Reset() override {}
    void Process(const float* const* inputs, float* const* outputs, int n) override {
        std::copy_n(inputs[0], n, outputs[0]);
        std::copy_n(inputs[1], n, outputs[1]);
    }
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    std::string GetTypeId() const override { return "copy"; }
    std::string GetGroup() const override { return "utility"; }
};

void BM_Floor(benchmark::State& state) {
    CopyProcessor fx;
    fx.Prepare(kRate, kBlock);
    Measure(state, fx);
}
BENCHMARK(BM_Floor);

// One benchmark per registered type, named by its first type id (the others are older
// names of the same type), in registry order.
const bool kRegistered = [] {
    RegisterAllEffects();
    for (const auto& d : EffectRegistry::Instance().ListDescriptors()) {
        const std::string type = d.typeIds.empty() ? d.uuid : d.typeIds.front();
        benchmark::RegisterBenchmark(("BM_EffectType/" + type).c_str(), BM_EffectType, type);
    }
    return true;
}();

} // namespace
} // namespace tonewell
