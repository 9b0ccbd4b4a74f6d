// The guitar note tracker (inside the guitar-to-MIDI effect), the synth voice and the
// auto arpeggiator at 48 kHz stereo over blocks of 32 to 512 samples, nanoseconds per
// sample, on repeated plucks so that notes start, bend and end during the run.

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "effects/fx/synth/AutoArpEffect.h"
#include "effects/fx/synth/GuitarToMidiEffect.h"
#include "effects/fx/synth/SynthSawEffect.h"

namespace tonewell {
namespace {

// Drives one of four effect setups with a looped pluck signal, block after block, and reports the
// time per stereo frame. The enum value travels as the first benchmark argument and selects both
// the setup in Make and the label in kNames, so the enum and that array must keep the same order.
// Effects are configured, then prepared, then timed.
enum Which { kGuitarToMidi, kSynthVoice, kSynthTwoVoices, kAutoArp };

std::unique_ptr<EffectProcessor> Make(int which, int block) {
    std::unique_ptr<EffectProcessor> fx;
    switch (which) {
    case kGuitarToMidi:
        fx = std::make_unique<GuitarToMidiEffect>();
        break;
    case kSynthVoice:
        fx = std::make_unique<SynthSawEffect>();
        break;
    case kSynthTwoVoices:
        // Same class as the case above; the gap between the two results is what these three
        // parameters cost.
        fx = std::make_unique<SynthSawEffect>();
        fx->SetParameter("voice2Mix", 0.5);
        fx->SetParameter("voice2Semitones", 7);
        fx->SetParameter("waveShape", 1);
        break;
    default:
        fx = std::make_unique<AutoArpEffect>();
    }
    fx->Prepare(48000.0, block);
    return fx;
}

// Two seconds of plucks, one every half second, walking up the A string.
std::vector<float> Plucks() {
    std::vector<float> in(96000);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::size_t n = i / 24000;
        // Each pluck lies two semitones above the last: 110, 123.5, 138.6 and 155.6 Hz.
        const double hz = 110.0 * std::exp2(static_cast<double>(n) * 2.0 / 12.0);
        const double t = static_cast<double>(i % 24000) / 48000.0;
        double v = 0.0;
        // Higher harmonics die faster: the first falls as exp(-3t), the fifth as exp(-7t).
        for (int h = 1; h <= 5; ++h) v += std::exp(-t * (2.0 + h)) / h * std::sin(2 * std::numbers::pi * hz * h * t);
        in[i] = static_cast<float>(0.3 * std::min(1.0, t / 0.001) * v);
    }
    return in;
}

void BM_SynthEffect(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    auto fx = Make(which, block);
    const std::vector<float> in = Plucks();
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(outL.size());
    std::size_t pos = 0;
    for (auto _ : state) {
        // Only whole blocks are read. At 512 samples, 187 blocks reach 95,744, and the last 256
        // samples are skipped instead of reading past the end.
        if (pos + static_cast<std::size_t>(block) > in.size()) pos = 0;
        const float* ins[2] = {in.data() + pos, in.data() + pos};
        float* outs[2] = {outL.data(), outR.data()};
        fx->Process(ins, outs, block);
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(fx->GetMidiOutput());
        pos += static_cast<std::size_t>(block);
    }
    state.SetItemsProcessed(state.iterations() * block);
    // The rate flag divides by elapsed seconds and the invert flag flips the result: 1000 blocks
    // of 64 in 0.64 ms give 10 ns.
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * block * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    static const char* const kNames[] = {"guitar_to_midi", "synth_saw", "synth_saw_two_voices", "arp_auto"};
    state.SetLabel(kNames[which]);
}

BENCHMARK(BM_SynthEffect)->ArgsProduct({{kGuitarToMidi, kSynthVoice, kSynthTwoVoices, kAutoArp}, {32, 64, 128, 256, 512}});

} // namespace
} // namespace tonewell
