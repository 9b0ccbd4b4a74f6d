// Each pitch effect at 48 kHz stereo over blocks of 32 to 512 samples: time per sample,
// and the worst block against the mean block. The spectral engine does a whole hop's
// work at one block's first sample, so its worst block is many times its mean; the
// splice engine spreads its search over the samples before a splice; the STFT
// transposers run a block's frames (4 or 8, a hop of 32 or 64 apart) once the block of
// 128 to 512 samples is in; the harmonizer runs four splice voices and the note tracker.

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
#include "effects/fx/pitch/PitchShifterEngine.h"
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

// Two seconds of plucked notes, one every half second.
const std::vector<float>& PluckedNotes() {
    static const std::vector<float> in = [] {
        std::vector<float> s(static_cast<std::size_t>(2 * 48000));
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i % 24000) / 48000.0;
            const double hz = 110.0 * (1.0 + static_cast<double>(i / 24000) * 0.25);
            double v = 0.0;
            for (int h = 1; h <= 6; ++h) v += std::exp(-t * (2.0 + h)) / h * std::sin(2.0 * M_PI * hz * h * t);
            s[i] = static_cast<float>(0.3 * v);
        }
        return s;
    }();
    return in;
}

// Processor time of `block` on 128-sample blocks of the plucked notes, as percent of one
// core at 48 kHz (mean and worst block).
template <typename Block>
void TimeBlocks(benchmark::State& state, Block&& block) {
    constexpr int kBlock = 128;
    const std::vector<float>& in = PluckedNotes();
    double cpu = 0.0, worst = 0.0;
    std::int64_t blocks = 0;
    std::size_t pos = 0;
    for (auto _ : state) {
        if (pos + kBlock > in.size()) pos = 0;
        const std::int64_t c0 = bench::ThreadCpuNs();
        block(in.data() + pos, kBlock);
        const double c = static_cast<double>(bench::ThreadCpuNs() - c0);
        cpu += c;
        worst = std::max(worst, c);
        ++blocks;
        pos += kBlock;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(blocks, 1));
    state.counters["percentOfCore"] = bench::PercentOfCore(cpu / n, kBlock, 48000.0);
    state.counters["worstBlockPercent"] = bench::PercentOfCore(worst, kBlock, 48000.0);
}

// "transpose_stft" and "transpose_hybrid" at their defaults (−5 semitones: Low Latency
// 1024/256 frames with 64-sample hops for the STFT; Polyphonic 2048/512 with 64-sample
// hops, four band engines with the low band's cepstral envelope, for the hybrid), 48 kHz,
// 128-sample blocks. engine:0 is the effect as it plays; engine:1 the channel engines
// alone as they run in it. The floor per frame of N: two N-point real transforms (about
// 2.5 N log2 N multiply-adds each as complex radix-2 halves and twist) and the per-bin
// step (an atan2, a square root, a sine and a cosine per bin); the label gives the
// transforms' share of the multiply-adds.
//
// Before frames were batched per block, the channels ran one frame every hop through a
// ring (a vector butterfly but scalar twist and per-bin loops); that engine ran here as
// engine:2 until it was retired. Its last run beside the others (one run on a 15-core AMD
// EPYC virtual machine shared with other builds, load average about 6,
// --benchmark_min_time=0.5), percentOfCore of the channel engines, before -> after:
//   transpose_stft    6.11 -> 1.73   (worst block 8.8 -> 2.9)
//   transpose_hybrid 29.8  -> 10.1   (worst block 37.4 -> 14.7)
void BM_TransposeDefaults(benchmark::State& state) {
    const bool hybrid = state.range(0) != 0;
    const int engine = static_cast<int>(state.range(1));
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 128;
    std::vector<float> outL(kBlock), outR(kBlock), low(kBlock), high(kBlock), scratch(kBlock);
    // The hybrid's band engines: polyphonic, the low band with a slight envelope.
    const detail::StftChannelSettings lowBand{1, 0.0005, 0.96, true}, highBand{1, 0.0, 1.08, true},
        plain{0, 0.0, 1.0, true};
    float split[2] = {0.0f, 0.0f};
    const float splitCoefficient = static_cast<float>(1.0 - std::exp(-2.0 * M_PI * 900.0 / kRate));
    const auto splitBands = [&](const float* in, int n, int side) {
        for (int i = 0; i < n; ++i) {
            split[side] += splitCoefficient * (in[i] - split[side]);
            low[static_cast<std::size_t>(i)] = split[side];
            high[static_cast<std::size_t>(i)] = in[i] - split[side];
        }
    };
    // Both sides through the channel engines as the effect runs them (the hybrid's two bands
    // a side); the same for the engines now and as they were.
    const auto playChannels = [&](auto& channels, const float* in, int n) {
        for (int side = 0; side < 2; ++side) {
            if (hybrid) {
                splitBands(in, n, side);
                channels[static_cast<std::size_t>(2 * side)]->Process(low.data(), outL.data(), n);
                channels[static_cast<std::size_t>(2 * side + 1)]->Process(high.data(), scratch.data(), n);
            } else {
                channels[static_cast<std::size_t>(side)]->Process(in, outL.data(), n);
            }
        }
        benchmark::DoNotOptimize(outL.data());
    };
    if (engine == 0) {
        std::unique_ptr<EffectProcessor> fx;
        if (hybrid) fx = std::make_unique<HybridTransposeEffect>();
        else fx = std::make_unique<StftTransposeEffect>();
        fx->SetParameter("semitones", -5);
        fx->Prepare(kRate, kBlock);
        TimeBlocks(state, [&](const float* in, int n) {
            const float* ins[2] = {in, in};
            float* outs[2] = {outL.data(), outR.data()};
            fx->Process(ins, outs, n);
            benchmark::DoNotOptimize(outL.data());
        });
    } else {
        std::vector<std::unique_ptr<detail::StftTransposeChannel>> channels;
        for (int i = 0; i < (hybrid ? 4 : 2); ++i) {
            channels.push_back(std::make_unique<detail::StftTransposeChannel>());
            channels.back()->Prepare(kRate, kBlock, -5, hybrid ? (i % 2 ? highBand : lowBand) : plain);
        }
        TimeBlocks(state, [&](const float* in, int n) { playChannels(channels, in, n); });
    }
    const double frame = hybrid ? 2048.0 : 1024.0;
    const double transforms = 2.0 * 2.5 * frame * std::log2(frame) + (hybrid ? 2.5 * frame * std::log2(frame) : 0.0);
    state.counters["framesPerSecond"] = (hybrid ? 4.0 : 2.0) * kRate / 64.0;
    state.counters["transformMaddsPerFrame"] = transforms;
    state.SetLabel(std::string(hybrid ? "transpose_hybrid" : "transpose_stft") + (engine == 0 ? " effect" : " engines"));
}

// "octave" at its defaults (both octaves at 0.6, 48 kHz, 128-sample blocks): code:1 as it
// plays, code:2 the same with the portable kernels forced (a processor without AVX2/FMA).
// The floor counted is the transforms': per 960-sample hop, each of the two
// engines takes a 4096-point real transform in and out per channel, about 2.5 N log2 N
// multiply-adds each, so 4 · 2 · 2.5 · 4096 · 12 / 960 = 1024 multiply-adds per sample.
// floorRatio is the measured time per sample over the time that floor takes at 16
// multiply-adds per nanosecond (eight lanes on two FMA ports at 1 GHz): how many times the
// bare transforms' arithmetic the effect costs. worstBlockPercent is the block that holds
// a hop's work (all of it runs at the hop's first output sample).
//
// The effect as it was before its band loops, transforms and two-voice hops were rebuilt
// (band loops one band at a time but for the twist, scalar transform wrapping and
// windowing) ran here as code:0, and with the portable kernels as code:3, until it was
// retired. Its last run (one run on a 15-core AMD EPYC virtual machine shared with other
// builds, load average about 6, --benchmark_min_time=0.5), percentOfCore before -> after:
//   AVX2/FMA kernels   3.69 -> 1.48   (floorRatio 12.0 -> 4.8, worst block 29.3 -> 12.0)
//   portable kernels   4.91 -> 4.18   (floorRatio 16.0 -> 13.6, worst block 38.2 -> 35.3)
void BM_OctaveDefaults(benchmark::State& state) {
    const int code = static_cast<int>(state.range(0));
    auto fx = std::make_unique<OctaveEffect>();
    platform::ForceScalarKernels(code >= 2);
    fx->Prepare(48000.0, 128);
    std::vector<float> outL(128), outR(128);
    TimeBlocks(state, [&](const float* in, int n) {
        const float* ins[2] = {in, in};
        float* outs[2] = {outL.data(), outR.data()};
        fx->Process(ins, outs, n);
        benchmark::DoNotOptimize(outL.data());
    });
    platform::ForceScalarKernels(false);
    constexpr double kFloorMadds = 4.0 * 2.0 * 2.5 * 4096.0 * 12.0 / 960.0;
    const double nsPerSample = state.counters["percentOfCore"] / 100.0 * 1e9 / 48000.0;
    state.counters["floorMaddsPerSample"] = kFloorMadds;
    state.counters["floorRatio"] = nsPerSample / (kFloorMadds / 16.0);
    state.SetLabel(code >= 2 ? "after, portable kernels" : "after");
}

BENCHMARK(BM_OctaveDefaults)->ArgName("code")->DenseRange(1, 2);

// The spectral engine alone as "pitch_shift" (+7) and "transpose" (−5) run it at their
// defaults, stereo, 128-sample blocks (code:1, the engine as it is). The floor is the
// transforms' (one engine: 512 multiply-adds per sample, see above).
//
// The engine as it was before its band loops and transforms ran over lanes and runs ran
// here as code:0 until it was retired. Its last run (as for the octave above),
// percentOfCore before -> after:
//   pitch_shift (+7)   2.01 -> 0.93   (floorRatio 13.1 -> 6.1)
//   transpose (−5)     1.84 -> 0.89   (floorRatio 12.0 -> 5.8)
void BM_SpectralEngineShift(benchmark::State& state) {
    const float semitones = static_cast<float>(state.range(1));
    PitchShifterEngine engine;
    ConfigurePitchEngine(engine, 2, 48000.0);
    engine.SetTransposeSemitones(semitones, 16000.0f / 48000.0f);
    std::vector<float> outL(128), outR(128);
    TimeBlocks(state, [&](const float* in, int n) {
        const float* ins[2] = {in, in};
        float* outs[2] = {outL.data(), outR.data()};
        engine.Process(ins, n, outs, n);
        benchmark::DoNotOptimize(outL.data());
    });
    constexpr double kFloorMadds = 2.0 * 2.0 * 2.5 * 4096.0 * 12.0 / 960.0;
    const double nsPerSample = state.counters["percentOfCore"] / 100.0 * 1e9 / 48000.0;
    state.counters["floorMaddsPerSample"] = kFloorMadds;
    state.counters["floorRatio"] = nsPerSample / (kFloorMadds / 16.0);
    state.SetLabel(std::string(semitones > 0 ? "pitch_shift" : "transpose") + " after");
}

BENCHMARK(BM_SpectralEngineShift)->ArgNames({"code", "semitones"})->ArgsProduct({{1}, {7, -5}});

BENCHMARK(BM_TransposeDefaults)->ArgNames({"hybrid", "engine"})->ArgsProduct({{0, 1}, {0, 1}});

// Both transposers at their defaults on digital silence (after a note has died away):
// every frame's input is zero, so neither transform runs and the per-bin step only moves
// the phases on.
void BM_TransposeOnSilence(benchmark::State& state) {
    std::unique_ptr<EffectProcessor> fx;
    if (state.range(0) != 0) fx = std::make_unique<HybridTransposeEffect>();
    else fx = std::make_unique<StftTransposeEffect>();
    fx->SetParameter("semitones", -5);
    fx->Prepare(48000.0, 128);
    std::vector<float> silence(128, 0.0f), outL(128), outR(128);
    const float* ins[2] = {silence.data(), silence.data()};
    float* outs[2] = {outL.data(), outR.data()};
    double cpu = 0.0;
    std::int64_t blocks = 0;
    for (auto _ : state) {
        const std::int64_t c0 = bench::ThreadCpuNs();
        fx->Process(ins, outs, 128);
        cpu += static_cast<double>(bench::ThreadCpuNs() - c0);
        benchmark::DoNotOptimize(outL.data());
        ++blocks;
    }
    state.counters["percentOfCore"] = bench::PercentOfCore(cpu / static_cast<double>(std::max<std::int64_t>(blocks, 1)), 128, 48000.0);
}

BENCHMARK(BM_TransposeOnSilence)->ArgName("hybrid")->Arg(0)->Arg(1);

BENCHMARK(BM_PitchEffect)
    ->ArgNames({"effect", "block"})
    ->ArgsProduct({{kPitchShiftSpectral, kPitchShiftSplice, kTransposeSpectral, kTransposeSplice, kOctave, kStftLowLatency,
                    kStftPolyphonic, kHybrid, kHarmonizer},
                   {32, 64, 128, 256, 512}});

} // namespace
} // namespace tonewell
