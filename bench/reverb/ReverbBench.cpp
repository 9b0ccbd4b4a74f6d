// Every reverb at 48 kHz, stereo, blocks 32 to 512: ns per stereo sample frame over a
// steady stream of noise bursts, and the worst block against the mean (a block that
// starts with a reconfiguration or two engines crossfading weighs more). The
// multi-machine reverb runs each machine alone, each machine while the previous one's
// tail is still fading out (both engines running), and with a parameter change before
// every block (a configuration on the audio thread each time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "effects/fx/reverb/AmbientReverbEffect.h"
#include "effects/fx/reverb/ReverbEffect.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"

namespace {

using Settings = std::vector<std::pair<std::string, double>>;

std::unique_ptr<tonewell::EffectProcessor> Make(int kind) {
    switch (kind) {
    case 0: return std::make_unique<tonewell::ReverbEffect>(tonewell::ReverbEffect::kRoom);
    case 1: return std::make_unique<tonewell::ReverbEffect>(tonewell::ReverbEffect::kChamber);
    case 2: return std::make_unique<tonewell::ReverbEffect>(tonewell::ReverbEffect::kAdvanced);
    case 3: return std::make_unique<tonewell::SpringReverbEffect>();
    case 4: return std::make_unique<tonewell::AmbientReverbEffect>();
    default: return std::make_unique<tonewell::VerbalEffect>();
    }
}

// Half a second of noise, half a second of silence: tails build and fall.
std::vector<float> Signal(unsigned seed) {
    std::vector<float> x(48000);
    unsigned s = seed;
    for (std::size_t i = 0; i < x.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        x[i] = i < 24000 ? 0.3f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f) : 0.0f;
    }
    return x;
}

enum class Mode { Steady, Crossfading, Reconfiguring };

void Run(benchmark::State& state, int kind, const Settings& settings, Mode mode, const Settings& next = {}) {
    const int block = static_cast<int>(state.range(0));
    auto fx = Make(kind);
    for (const auto& [id, value] : settings) fx->SetParameter(id, value);
    fx->Prepare(48000.0, block);
    const std::vector<float> left = Signal(1), right = Signal(2);
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(outL.size());
    const auto process = [&](std::size_t at) {
        const float* ins[2] = {left.data() + at, right.data() + at};
        float* outs[2] = {outL.data(), outR.data()};
        fx->Process(ins, outs, block);
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
    };
    std::size_t at = 0;
    const auto advance = [&] {
        at += static_cast<std::size_t>(block);
        if (at + static_cast<std::size_t>(block) > left.size()) at = 0;
    };
    // Fill the tank, then start the crossfade: the old tail (a long decay) keeps the
    // second engine running for the whole measurement.
    for (int i = 0; i < 48000 / block; ++i) process(at), advance();
    if (mode == Mode::Crossfading)
        for (const auto& [id, value] : next) fx->SetParameter(id, value);

    std::vector<double> times;
    times.reserve(1 << 16);
    double decay = 1.0;
    for (auto _ : state) {
        if (mode == Mode::Reconfiguring) {
            decay = decay > 5.0 ? 1.0 : decay + 0.01;
            fx->SetParameter("decay", decay);
        }
        const auto start = std::chrono::steady_clock::now();
        process(at);
        const auto stop = std::chrono::steady_clock::now();
        if (times.size() < times.capacity()) times.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
        advance();
    }
    if (mode == Mode::Crossfading) {
        const auto* verbal = dynamic_cast<const tonewell::VerbalEffect*>(fx.get());
        if (verbal == nullptr || !verbal->IsFading()) state.SkipWithError("the crossfade ended during the run");
    }
    double sum = 0.0, worst = 0.0;
    for (const double t : times) {
        sum += t;
        worst = std::max(worst, t);
    }
    const double mean = times.empty() ? 0.0 : sum / static_cast<double>(times.size());
    // The worst block also catches the scheduler on a busy machine; the 99.9th
    // percentile shows what the code itself costs at its slowest.
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double p999 = sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(0.999 * (sorted.size() - 1))];
    state.counters["ns_per_sample"] = mean / block;
    state.counters["worst_over_mean"] = mean > 0.0 ? worst / mean : 0.0;
    state.counters["p999_over_mean"] = mean > 0.0 ? p999 / mean : 0.0;
    state.counters["core_percent"] = 100.0 * (mean / block) * 48000.0 * 1e-9;
}

void BM_Room(benchmark::State& s) { Run(s, 0, {}, Mode::Steady); }
void BM_Chamber(benchmark::State& s) { Run(s, 1, {}, Mode::Steady); }
void BM_AdvancedSpringCharacterDriven(benchmark::State& s) { Run(s, 2, {{"character", 2}, {"drive", 0.5}}, Mode::Steady); }
void BM_Spring(benchmark::State& s) { Run(s, 3, {}, Mode::Steady); }
void BM_AmbientShimmer(benchmark::State& s) { Run(s, 4, {{"shimmer", 0.6}}, Mode::Steady); }

void BM_Verbal(benchmark::State& s) { Run(s, 5, {{"machine", static_cast<double>(s.range(1))}}, Mode::Steady); }
void BM_VerbalCrossfading(benchmark::State& s) {
    // From a 60 s hall (its tail outlives the run) to the machine under test.
    Run(s, 5, {{"machine", 1}, {"decay", 60}}, Mode::Crossfading, {{"machine", static_cast<double>(s.range(1))}});
}
void BM_VerbalReconfiguring(benchmark::State& s) {
    Run(s, 5, {{"machine", static_cast<double>(s.range(1))}}, Mode::Reconfiguring);
}

const std::vector<std::int64_t> kBlocks = {32, 64, 128, 256, 512};

BENCHMARK(BM_Room)->ArgsProduct({kBlocks})->ArgNames({"block"});
BENCHMARK(BM_Chamber)->ArgsProduct({kBlocks})->ArgNames({"block"});
BENCHMARK(BM_AdvancedSpringCharacterDriven)->ArgsProduct({kBlocks})->ArgNames({"block"});
BENCHMARK(BM_Spring)->ArgsProduct({kBlocks})->ArgNames({"block"});
BENCHMARK(BM_AmbientShimmer)->ArgsProduct({kBlocks})->ArgNames({"block"});
BENCHMARK(BM_Verbal)
    ->ArgsProduct({kBlocks, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}})
    ->ArgNames({"block", "machine"});
BENCHMARK(BM_VerbalCrossfading)->ArgsProduct({kBlocks, {2, 3, 8, 11}})->ArgNames({"block", "machine"});
BENCHMARK(BM_VerbalReconfiguring)->ArgsProduct({kBlocks, {1, 11}})->ArgNames({"block", "machine"});

} // namespace
