// The IR cabinet and the convolution reverb per block at 48 kHz, stereo, against the same
// impulses through the zero-latency convolver alone (the convolutions the effect runs,
// one after the other). ns per sample: the mean, and the worst block, which is what
// decides a drop-out. "pool" runs the effects' convolution pairs on the shared worker
// when the block allows; "serial" keeps them on the calling thread.
//
// Cabinet cases: 1 IR = slot A mono (both channels through it), 2 IRs = slots A and B
// mono blended, 4 IRs = slots A and B stereo; every impulse 200 ms. Reverb: one stereo
// impulse of 3 s at "Full" quality.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "effects/amp/cab/IRCabEffect.h"
#include "effects/amp/cab/IRReverbEffect.h"
#include "engine/dsp/ZeroLatencyConvolver.h"
#include "engine/workers/RealtimeWorkerPool.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace tonewell;
constexpr double kRate = 48000.0;

std::vector<float> DecayingNoise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * dist(rng) * std::exp(-5.0f * static_cast<float>(i) / static_cast<float>(n));
    return v;
}

void Put32(std::ofstream& out, std::uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.write(b, 4);
}
void Put16(std::ofstream& out, std::uint16_t v) {
    const char b[2] = {char(v), char(v >> 8)};
    out.write(b, 2);
}

// A 32-bit float WAV of the channels in a temporary file.
std::filesystem::path WriteWav(const std::vector<std::vector<float>>& channels, const std::string& name) {
    static const tonewell::test::TempFolder folder("quillvane-bench-ir");
    const auto path = folder.path() / name;
    std::ofstream out(path, std::ios::binary);
    const auto ch = static_cast<std::uint16_t>(channels.size());
    const std::size_t frames = channels[0].size();
    const auto bytes = static_cast<std::uint32_t>(frames * ch * 4);
    out.write("RIFF", 4);
    Put32(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    Put32(out, 16);
    Put16(out, 3);
    Put16(out, ch);
    Put32(out, 48000);
    Put32(out, 48000u * ch * 4);
    Put16(out, static_cast<std::uint16_t>(ch * 4));
    Put16(out, 32);
    out.write("data", 4);
    Put32(out, bytes);
    for (std::size_t f = 0; f < frames; ++f)
        for (const auto& c : channels) out.write(reinterpret_cast<const char*>(&c[f]), 4);
    return path;
}

struct Timing {
    double total = 0.0, worst = 0.0;
    std::size_t samples = 0;
};

template <typename Fn>
void TimeBlocks(benchmark::State& state, int block, Fn&& process) {
    Timing t;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        process();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        t.total += ns;
        t.worst = std::max(t.worst, ns);
        t.samples += static_cast<std::size_t>(block);
    }
    state.counters["mean_ns_per_sample"] = t.total / static_cast<double>(std::max<std::size_t>(t.samples, 1));
    state.counters["worst_ns_per_sample"] = t.worst / block;
}

struct StereoBlock {
    std::vector<float> inL, inR, outL, outR;
    explicit StereoBlock(int n) : inL(DecayingNoise(n, 7)), inR(DecayingNoise(n, 8)), outL(n), outR(n) {}
};

void RunEffect(benchmark::State& state, EffectProcessor& fx, int block) {
    StereoBlock io(block);
    const float* ins[2] = {io.inL.data(), io.inR.data()};
    float* outs[2] = {io.outL.data(), io.outR.data()};
    for (int i = 0; i < 64; ++i) fx.Process(ins, outs, block); // warm the caches and the pool
    const bool serial = state.range(2) != 0;
    std::unique_ptr<RealtimeWorkerPool::SerialOnlyScope> scope;
    if (serial) scope = std::make_unique<RealtimeWorkerPool::SerialOnlyScope>();
    TimeBlocks(state, block, [&] {
        fx.Process(ins, outs, block);
        benchmark::DoNotOptimize(io.outL.data());
    });
    state.SetLabel(serial ? "serial" : "pool");
}

void BM_IRCab(benchmark::State& state) {
    const int irs = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    const std::size_t taps = static_cast<std::size_t>(0.2 * kRate);
    std::vector<std::filesystem::path> files;
    if (irs == 4) {
        files = {WriteWav({DecayingNoise(taps, 1), DecayingNoise(taps, 2)}, "a.wav"),
                 WriteWav({DecayingNoise(taps, 3), DecayingNoise(taps, 4)}, "b.wav")};
    } else {
        for (int i = 0; i < irs; ++i) files.push_back(WriteWav({DecayingNoise(taps, 1 + i)}, std::to_string(i) + ".wav"));
    }
    IRCabEffect cab;
    cab.SetParameter("quality", 3);
    cab.SetParameter("irBlend", 0.5);
    std::vector<NodeResource> resources(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) resources[i].parameters["resourceSlotIndex"] = static_cast<double>(i);
    cab.LoadResources(resources, files);
    cab.Prepare(kRate, block);
    for (const auto& f : files) std::filesystem::remove(f);
    if (!cab.IsReady()) {
        state.SkipWithError("impulses did not load");
        return;
    }
    RunEffect(state, cab, block);
}

void BM_IRReverb(benchmark::State& state) {
    const int block = static_cast<int>(state.range(1));
    const std::size_t taps = static_cast<std::size_t>(3.0 * kRate);
    const auto file = WriteWav({DecayingNoise(taps, 5), DecayingNoise(taps, 6)}, "hall.wav");
    IRReverbEffect reverb;
    reverb.SetParameter("quality", 3);
    reverb.LoadResource(file);
    reverb.Prepare(kRate, block);
    std::filesystem::remove(file);
    if (!reverb.IsReady()) {
        state.SkipWithError("impulse did not load");
        return;
    }
    RunEffect(state, reverb, block);
}

// The same convolutions through bare convolvers: range(0) convolvers of range(2) ms.
void BM_ConvolverAlone(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    const std::size_t taps = static_cast<std::size_t>(static_cast<double>(state.range(2)) * 0.001 * kRate);
    std::vector<ZeroLatencyConvolver> convolvers(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) convolvers[static_cast<std::size_t>(i)].Configure(DecayingNoise(taps, 1 + i));
    StereoBlock io(block);
    TimeBlocks(state, block, [&] {
        for (int i = 0; i < count; ++i)
            convolvers[static_cast<std::size_t>(i)].Process(i % 2 ? io.inR.data() : io.inL.data(),
                                                            i % 2 ? io.outR.data() : io.outL.data(), block);
        benchmark::DoNotOptimize(io.outL.data());
    });
}

void CabArgs(benchmark::internal::Benchmark* b) {
    for (int irs : {1, 2, 4})
        for (int block : {32, 64, 128, 256, 512})
            for (int serial : {0, 1}) b->Args({irs, block, serial});
}
void ReverbArgs(benchmark::internal::Benchmark* b) {
    for (int block : {32, 64, 128, 256, 512})
        for (int serial : {0, 1}) b->Args({1, block, serial});
}
void AloneArgs(benchmark::internal::Benchmark* b) {
    // The cabinet's cases run 2, 4 and 4 convolutions of 200 ms; the reverb 2 of 3000 ms.
    for (int block : {32, 64, 128, 256, 512}) {
        b->Args({2, block, 200});
        b->Args({4, block, 200});
        b->Args({2, block, 3000});
    }
}

BENCHMARK(BM_IRCab)->Apply(CabArgs)->ArgNames({"irs", "block", "serial"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IRReverb)->Apply(ReverbArgs)->ArgNames({"irs", "block", "serial"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvolverAlone)->Apply(AloneArgs)->ArgNames({"convolvers", "block", "ms"})->Unit(benchmark::kMicrosecond);

} // namespace
