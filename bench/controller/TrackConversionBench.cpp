// Converting a backing track to the device rate: ten seconds of stereo at 44.1 kHz to
// 48 kHz, as the practice tool does on load. Linear interpolation (what it used) beside
// the 64-taps-a-side sinc it uses now, on its portable and its AVX2/FMA kernel. The counter
// is the wall time per minute of audio.

#include <cmath>
#include <numbers>

#include <benchmark/benchmark.h>

#include "controller/services/AudioFile.h"
#include "platform/CpuFeatures.h"

namespace {

tonewell::DecodedAudio TenSeconds() {
    tonewell::DecodedAudio audio;
    audio.sampleRate = 44100.0;
    audio.channelCount = 2;
    audio.channels.assign(2, std::vector<double>(441000));
    for (std::size_t i = 0; i < 441000; ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        audio.channels[0][i] = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t);
        audio.channels[1][i] = 0.5 * std::sin(2.0 * std::numbers::pi * 3520.0 * t);
    }
    return audio;
}

// Arguments: quality (0 linear, 2 sinc), scalar kernels (1) or the machine's best (0).
void BM_TrackConversion(benchmark::State& state) {
    static const tonewell::DecodedAudio audio = TenSeconds();
    const int quality = static_cast<int>(state.range(0));
    tonewell::platform::ForceScalarKernels(state.range(1) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(tonewell::ResampleDecodedAudio(audio, 48000.0, quality));
    tonewell::platform::ForceScalarKernels(false);
    // Seconds of wall time per minute of audio: each iteration converts a sixth of one.
    state.counters["s_per_minute"] = benchmark::Counter(static_cast<double>(state.iterations()) / 6.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TrackConversion)
    ->ArgNames({"quality", "scalar"})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace
