// Each pitch effect at 48 kHz stereo over blocks of 32 to 512 samples: time per sample,
// and the worst block against the mean block. The spectral engine does a whole hop's
// work at one block's first sample, so its worst block is many times its mean; the
// splice engine spreads its search over the samples before a splice; the STFT
// transposers run one frame per hop (128 to 512 samples), all of a side's bands at the
// same sample; the harmonizer runs four splice voices and the note tracker.
//
// BM_HybridTransposeDefaults: "transpose_hybrid" at its defaults (−5 semitones, 2048-sample
// Polyphonic frames, four band engines) at 48 kHz in 128-sample blocks, as percent of
// one core by the thread's processor time, with the one-frame-per-hop engine (dense:0)
// and the earlier dense engine (dense:1, eight frames per hop, bins moved one by one,
// transforms without the vector butterflies) side by side; the label holds the left
// side's band engines' frame timing ("mean ± sd ms n=").

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/BlockClock.h"
#include "effects/fx/pitch/HarmonizerEffect.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchShiftEffect.h"
#include "effects/fx/pitch/StftTransposeEffect.h"
#include "platform/CpuFeatures.h"

namespace tonewell {
namespace {

enum Which {
    kPitchShiftSpectral,
    kPitchShiftSplice,
    kTransposeSpectral,
    kTransposeSplice,
    kOctave,
    kStftLowLatency,
    kStftPolyphonic,
    kHybrid,
    kHarmonizer
};

std::unique_ptr<EffectProcessor> Make(int which, int block) {
    std::unique_ptr<EffectProcessor> fx;
    switch (which) {
    case kPitchShiftSpectral:
    case kPitchShiftSplice:
        fx = std::make_unique<PitchShiftEffect>();
        fx->SetParameter("semitones", 7);
        fx->SetParameter("engine", which == kPitchShiftSplice ? 1 : 0);
        break;
    case kTransposeSpectral:
    case kTransposeSplice:
        fx = std::make_unique<TransposeEffect>();
        fx->SetParameter("semitones", -5);
        fx->SetParameter("engine", which == kTransposeSplice ? 1 : 0);
        break;
    case kStftLowLatency:
    case kStftPolyphonic:
        fx = std::make_unique<StftTransposeEffect>();
        fx->SetParameter("semitones", -5);
        fx->SetParameter("mode", which == kStftPolyphonic ? 1 : 0);
        break;
    case kHybrid:
        fx = std::make_unique<HybridTransposeEffect>();
        fx->SetParameter("semitones", -5);
        break;
    case kHarmonizer:
        fx = std::make_unique<HarmonizerEffect>();
        for (const char* on : {"voice2On", "voice3On", "voice4On"}) fx->SetParameter(on, 1);
        fx->SetParameter("humanize", 0.5);
        break;
    default:
        fx = std::make_unique<OctaveEffect>();
    }
    fx->Prepare(48000.0, block);
    return fx;
}

void BM_PitchEffect(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    auto fx = Make(which, block);
    const int seconds = 2;
    std::vector<float> in(static_cast<std::size_t>(48000 * seconds));
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.3f * std::sin(0.0257f * i) * std::exp(-0.00003f * static_cast<float>(i % 24000));
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(outL.size());
    double worst = 0.0, total = 0.0;
    std::size_t blocks = 0, pos = 0;
    for (auto _ : state) {
        if (pos + static_cast<std::size_t>(block) > in.size()) pos = 0;
        const float* ins[2] = {in.data() + pos, in.data() + pos};
        float* outs[2] = {outL.data(), outR.data()};
        const auto t0 = std::chrono::steady_clock::now();
        fx->Process(ins, outs, block);
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(outL.data());
        worst = std::max(worst, ns);
        total += ns;
        ++blocks;
        pos += static_cast<std::size_t>(block);
    }
    const double mean = blocks ? total / static_cast<double>(blocks) : 0.0;
    state.counters["nsPerSample"] = mean / block;
    state.counters["meanBlockNs"] = mean;
    state.counters["worstBlockNs"] = worst;
    state.counters["worstOverMean"] = mean > 0.0 ? worst / mean : 0.0;
    state.SetItemsProcessed(static_cast<std::int64_t>(blocks) * block);
}

void BM_HybridTransposeDefaults(benchmark::State& state) {
    constexpr int kBlock = 128;
    constexpr double kRate = 48000.0;
    const bool dense = state.range(0) != 0;
    // The earlier engine also ran its transforms one butterfly at a time.
    platform::ForceScalarKernels(dense);
    HybridTransposeEffect fx;
    fx.SetFrameDensity(dense ? detail::StftFrameDensity::kDense : detail::StftFrameDensity::kOnePerHop);
    fx.Prepare(kRate, kBlock);
    fx.SetTimed(true);
    // Two seconds of plucked notes, one every half second.
    std::vector<float> in(static_cast<std::size_t>(2 * kRate));
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double t = static_cast<double>(i % 24000) / kRate;
        const double hz = 110.0 * (1.0 + static_cast<double>(i / 24000) * 0.25);
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += std::exp(-t * (2.0 + h)) / h * std::sin(2.0 * M_PI * hz * h * t);
        in[i] = static_cast<float>(0.3 * v);
    }
    std::vector<float> outL(kBlock), outR(kBlock);
    double cpu = 0.0, wall = 0.0, worst = 0.0;
    std::int64_t blocks = 0;
    std::size_t pos = 0;
    for (auto _ : state) {
        if (pos + kBlock > in.size()) pos = 0;
        const float* ins[2] = {in.data() + pos, in.data() + pos};
        float* outs[2] = {outL.data(), outR.data()};
        const auto w0 = std::chrono::steady_clock::now();
        const std::int64_t c0 = bench::ThreadCpuNs();
        fx.Process(ins, outs, kBlock);
        const double c = static_cast<double>(bench::ThreadCpuNs() - c0);
        wall += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - w0).count();
        benchmark::DoNotOptimize(outL.data());
        cpu += c;
        worst = std::max(worst, c);
        ++blocks;
        pos += kBlock;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(blocks, 1));
    state.counters["percentOfCore"] = bench::PercentOfCore(cpu / n, kBlock, kRate);
    state.counters["wallPercentOfCore"] = bench::PercentOfCore(wall / n, kBlock, kRate);
    state.counters["worstBlockPercent"] = bench::PercentOfCore(worst, kBlock, kRate);
    platform::ForceScalarKernels(false);
    state.SetLabel("low band " + fx.LeftSide().LowBand().TimingReport() + ", high band " +
                   fx.LeftSide().HighBand().TimingReport());
}

BENCHMARK(BM_HybridTransposeDefaults)->ArgName("dense")->Arg(0)->Arg(1);

BENCHMARK(BM_PitchEffect)
    ->ArgNames({"effect", "block"})
    ->ArgsProduct({{kPitchShiftSpectral, kPitchShiftSplice, kTransposeSpectral, kTransposeSplice, kOctave, kStftLowLatency,
                    kStftPolyphonic, kHybrid, kHarmonizer},
                   {32, 64, 128, 256, 512}});

} // namespace
} // namespace tonewell
