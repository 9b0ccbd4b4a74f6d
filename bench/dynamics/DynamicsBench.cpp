// Cost of each dynamics node and of the hum canceller's phasor bank at 48 kHz, stereo,
// blocks of 32 to 512 samples, reported as ns per sample (per stereo frame).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "effects/amp/dynamics/CompressorEffect.h"
#include "effects/amp/dynamics/HarmonicBank.h"
#include "effects/amp/dynamics/LimiterEffect.h"
#include "effects/amp/dynamics/NoiseReductionEffect.h"
#include "effects/amp/dynamics/OptoCompressorEffect.h"

namespace {

// Runs each dynamics effect over a synthetic guitar signal, and the phasor bank on its own, and
// reports the average cost. RunNode is the loop shared by the four effects: it prepares a
// default-constructed one, then steps through the signal a block at a time. No block is timed
// separately, so the result is a mean that includes the small cost of the loop.
constexpr double kRate = 48000.0;

// A decaying pluck over hum and noise, long enough to hold every block size many times.
std::vector<float> GuitarLike(std::size_t count) {
    std::vector<float> s(count);
    unsigned state = 1u;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, 0 to 16777215, so the quotient is below 2 and the noise stays
        // within plus or minus 2e-4.
        const double noise = 2e-4 * (static_cast<double>(state >> 8) / 8388608.0 - 1.0);
        // The envelope restarts every second, after falling from 0.4 to about 0.054. 196 Hz
        // completes whole cycles in a second, so the restart meets the sine at zero and makes no
        // click.
        s[i] = static_cast<float>(0.4 * std::exp(-2.0 * std::fmod(t, 1.0)) * std::sin(2.0 * std::numbers::pi * 196.0 * t) +
                                  0.01 * std::sin(2.0 * std::numbers::pi * 50.0 * t) + noise);
    }
    return s;
}

template <typename Effect>
void RunNode(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    Effect fx;
    fx.Prepare(kRate, block);
    const std::vector<float> in = GuitarLike(1 << 16);
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(static_cast<std::size_t>(block));
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + static_cast<std::size_t>(block) > in.size()) at = 0;
        // Both inputs point at the same samples, so the effect sees identical channels.
        const float* ins[2] = {in.data() + at, in.data() + at};
        float* outs[2] = {outL.data(), outR.data()};
        fx.Process(ins, outs, block);
        benchmark::DoNotOptimize(outL.data());
        at += static_cast<std::size_t>(block);
    }
    // An inverted rate is time divided by the value: 64000 frames in 3.2 ms give 0.0032 / 0.000064
    // = 50 ns.
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * block * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NoiseReduction(benchmark::State& state) { RunNode<tonewell::NoiseReductionEffect>(state); }
void BM_CompressorVca(benchmark::State& state) { RunNode<tonewell::CompressorEffect>(state); }
void BM_CompressorOpto(benchmark::State& state) { RunNode<tonewell::OptoCompressorEffect>(state); }
void BM_Limiter(benchmark::State& state) { RunNode<tonewell::LimiterEffect>(state); }

BENCHMARK(BM_NoiseReduction)->RangeMultiplier(2)->Range(32, 512);
BENCHMARK(BM_CompressorVca)->RangeMultiplier(2)->Range(32, 512);
BENCHMARK(BM_CompressorOpto)->RangeMultiplier(2)->Range(32, 512);
BENCHMARK(BM_Limiter)->RangeMultiplier(2)->Range(32, 512);

// The canceller's per-sample work on one channel: 96 phasors synthesised and adapted.
void BM_HumCanceller96(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    tonewell::HarmonicBank<96> bank;
    bank.Reset();
    bank.Retune(50.0, 96, kRate);
    float error = 1e-4f;
    for (auto _ : state) {
        for (int i = 0; i < block; ++i) {
            const float c = bank.Synthesize();
            // Adapt follows Synthesize because its step is built from the value just synthesised.
            bank.Adapt(1e-6f * (error - c));
            // Flipping the sign each sample keeps the target changing, so the adaptation has a
            // fresh difference to work on.
            error = -error;
        }
        // Renormalize runs once per block, so its share per sample is 16 times larger at 32
        // samples than at 512.
        bank.Renormalize();
        benchmark::DoNotOptimize(bank.WeightRe());
    }
    // A frame is one channel's sample here, unlike the stereo frames of RunNode.
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * block * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HumCanceller96)->RangeMultiplier(2)->Range(32, 512);

} // namespace
