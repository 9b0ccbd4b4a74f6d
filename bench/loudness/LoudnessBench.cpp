// Cost of the loudness paths: the audio-thread pushes and the reading-thread analysis.

#include "engine/loudness/LoudnessMeter.h"
#include "engine/loudness/LoudnessTap.h"
#include "engine/loudness/SpectrumTap.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// The seed is fixed, so every call returns the same sequence, and a left and a right made by two
// calls are identical. The state wraps modulo 2^32; its top 24 bits, which a float holds exactly,
// are divided by 2^24, giving values from -0.5 up to just below 0.5.
std::vector<float> Noise(std::size_t n) {
    std::vector<float> v(n);
    std::uint32_t s = 12345;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}

// One meter lives through all iterations, so it keeps accumulating the same block. The item count
// is stereo frames: 512 per iteration at n = 512, not 1024.
void MeterProcessBlock(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> l = Noise(n), r = Noise(n);
    tonewell::LoudnessMeter meter;
    meter.Prepare(48000.0);
    for (auto _ : state) {
        meter.Process(l.data(), r.data(), n);
        benchmark::DoNotOptimize(meter.TotalSamples());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(MeterProcessBlock)->Arg(64)->Arg(512)->Arg(4096);

// Nothing reads from the tap during the loop, so this is the cost of pushing alone.
void LoudnessTapPush(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const std::vector<float> l = Noise(static_cast<std::size_t>(n)), r = Noise(static_cast<std::size_t>(n));
    auto tap = std::make_unique<tonewell::LoudnessTap>();
    for (auto _ : state) {
        tap->Push(l.data(), r.data(), n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(LoudnessTapPush)->Arg(64)->Arg(512);

void SpectrumTapPush(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const std::vector<float> l = Noise(static_cast<std::size_t>(n)), r = Noise(static_cast<std::size_t>(n));
    auto tap = std::make_unique<tonewell::SpectrumTap>();
    for (auto _ : state) {
        tap->Push(l.data(), r.data(), n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SpectrumTapPush)->Arg(64)->Arg(512);

// One display refresh with new audio: an 8192-point transform at 48 kHz, 16384 at 96 kHz.
void SpectrumTapRead(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const std::vector<float> l = Noise(512);
    auto tap = std::make_unique<tonewell::SpectrumTap>();
    float out[tonewell::SpectrumTap::kBandCount];
    std::int64_t now = 0;
    // This first read, at time zero, keeps whatever the initial call costs out of the measurement.
    tap->Read(rate, out, now);
    for (auto _ : state) {
        tap->Push(l.data(), nullptr, 512);
        // Time is a counter moved on by a fixed step, so each read sees a later time however fast
        // the loop runs.
        now += 33'000'000;
        tap->Read(rate, out, now);
        benchmark::DoNotOptimize(out[0]);
    }
}
// The argument here is the sample rate, not a block size; every iteration pushes 512 samples, and
// that push is part of the reported time.
BENCHMARK(SpectrumTapRead)->Arg(48000)->Arg(96000);

} // namespace
