// Each pitch effect at 48 kHz stereo over blocks of 32 to 512 samples: time per sample,
// and the worst block against the mean block. The spectral engine does a whole hop's
// work at one block's first sample, so its worst block is many times its mean; the
// splice engine spreads its search over the samples before a splice; the STFT
// transposers run one frame per hop (32 or 64 samples), so no block carries more than
// its share; the harmonizer runs four splice voices and the note tracker.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "effects/fx/pitch/HarmonizerEffect.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchShiftEffect.h"
#include "effects/fx/pitch/StftTransposeEffect.h"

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

BENCHMARK(BM_PitchEffect)
    ->ArgNames({"effect", "block"})
    ->ArgsProduct({{kPitchShiftSpectral, kPitchShiftSplice, kTransposeSpectral, kTransposeSplice, kOctave, kStftLowLatency,
                    kStftPolyphonic, kHybrid, kHarmonizer},
                   {32, 64, 128, 256, 512}});

} // namespace
} // namespace tonewell
