// Fused WaveNet against the general library on the standard two-array shape, at 48 kHz,
// in blocks of 32 to 512 frames; reports ns per sample and the share of the real-time
// budget. Also the kernel in both forms, a model-cache hit, and what a host's reset costs
// a model: its pre-warmed state put back (the audio thread's road) against a reset that
// sizes and prewarms again.

#include "effects/neural/models/FusedKernel.h"
#include "effects/neural/models/FusedWaveNet.h"
#include "effects/neural/models/NamModelCache.h"
#include "effects/neural/models/NamModelMetadata.h"
#include "effects/neural/models/PackedModel.h"

#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"
#include "platform/CpuFeatures.h"

#include "tests/support/TempFolder.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace {

using nlohmann::json;

// The one rate behind the model's expected rate, both resets and the real-time share, so no part
// of a run disagrees about how long a sample lasts.
constexpr double kRate = 48000.0;

// With kernel 3 and dilations doubling from 1 to 512, one array looks back 2 · 1023 = 2046
// samples. The bias flag covers the head projection only.
json LayerArray(int input, int channels, int head, bool bias) {
    return {{"input_size", input}, {"condition_size", 1}, {"channels", channels}, {"head_size", head},
            {"head_bias", bias},    {"kernel_size", 3},    {"activation", "Tanh"},  {"gated", false},
            {"dilations", {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}}};
}

nam::ModelData StandardModel() {
    nam::ModelData d;
    d.version = "0.5.4";
    d.architecture = "WaveNet";
    // The arrays must chain: the second takes the first's 16 channels as input, and its own 8
    // channels match the first's head size of 8.
    d.config = {{"layers", {LayerArray(1, 16, 8, false), LayerArray(16, 8, 1, true)}}, {"head", nullptr},
                {"head_scale", 0.02}};
    // The count must follow the config exactly: 10864 weights for the first array (16 + 10 · 1072
    // + 128), 2937 for the second (128 + 10 · 280 + 9) and one for the head scale. Changing a
    // size, a dilation or a bias above changes it.
    d.weights.resize(13802);
    // The fixed seed gives every call the same weights, so the fused and the general benchmarks
    // run the same network.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    for (float& w : d.weights)
        w = dist(rng);
    d.expected_sample_rate = kRate;
    return d;
}

// A block of a slow sine for the model, and room for its answer.
struct SineBlock {
    // The vectors are sized from the parameter, which hides the member of the same name; that
    // member is declared last and so is not yet set at that point. A cycle takes about 628
    // samples, so even 512 frames hold less than one.
    explicit SineBlock(int frames) : in(frames), out(frames), frames(frames) {
        for (int i = 0; i < frames; ++i)
            in[i] = 0.3 * std::sin(0.01 * i);
    }
    // Replays the same input on each call, while the model's own state runs on from block to
    // block. The model takes arrays of channel pointers, hence the address of each single pointer.
    void Through(nam::DSP& model) {
        double* ip = in.data();
        double* op = out.data();
        model.process(&ip, &op, frames);
    }
    std::vector<double> in, out;
    int frames;
};

void RunModel(benchmark::State& state, nam::DSP& model) {
    const int block = static_cast<int>(state.range(0));
    // Sizing for the block happens ahead of the loop, so its cost stays out of the timing.
    model.reset(kRate, block);
    SineBlock io(block);
    for (auto _ : state) {
        io.Through(model);
        benchmark::DoNotOptimize(io.out.data());
    }
    // Both counters are inverted rates, elapsed time over the value given. For example, 1000
    // iterations of 128 frames are 128000 samples or 2.67 s of audio; 0.267 s of compute then
    // reads as 2.1u per sample and a share of 0.1.
    const double samples = static_cast<double>(state.iterations()) * block;
    // Shown with SI prefixes: "2.3u" is 2.3 microseconds per sample.
    state.counters["time_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Share of real time: seconds of compute per second of audio.
    state.counters["rt_share"] = benchmark::Counter(samples / kRate, benchmark::Counter::kIsRate |
                                                                         benchmark::Counter::kInvert);
}

void BM_FusedWaveNet(benchmark::State& state) {
    // Set before the model is built, so building and running both fall under the same choice;
    // cleared at the end so that later benchmarks don't inherit the scalar kernels.
    tonewell::platform::ForceScalarKernels(state.range(1) != 0);
    auto packed = tonewell::fusedwavenet::BuildPackedModel(StandardModel());
    auto model = tonewell::fusedwavenet::CreateFusedModel(*packed);
    RunModel(state, *model);
    tonewell::platform::ForceScalarKernels(false);
}
BENCHMARK(BM_FusedWaveNet)->ArgsProduct({{32, 64, 128, 256, 512}, {0, 1}})->ArgNames({"block", "scalar"});

void BM_GeneralWaveNet(benchmark::State& state) {
    // Comes before the model is created, so construction already finds the fast tanh in place.
    nam::activations::enable_fast_tanh();
    auto model = nam::create_dsp_default(StandardModel());
    RunModel(state, *model);
}
BENCHMARK(BM_GeneralWaveNet)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->ArgName("block");

// A reset's cost at a block size: restore_warm_state after the model played, or the reset
// that sizes and prewarms (allocating; never the audio thread's road), per model.
void RunReset(benchmark::State& state, nam::DSP& model) {
    const int block = static_cast<int>(state.range(0));
    const bool restore = state.range(1) != 0;
    // Gives the restore path a prepared model to go back to, and the other path a model already at
    // its final size: the timed reset repeats the same rate and block.
    model.reset(kRate, block);
    SineBlock io(block);
    for (auto _ : state) {
        // Playing a block untimed moves the state away from its warm start, so each timed pass has
        // something to undo.
        state.PauseTiming();
        io.Through(model);
        state.ResumeTiming();
        if (restore)
            benchmark::DoNotOptimize(model.restore_warm_state());
        else
            model.reset(kRate, block);
    }
}

void BM_ResetFusedWaveNet(benchmark::State& state) {
    auto packed = tonewell::fusedwavenet::BuildPackedModel(StandardModel());
    auto model = tonewell::fusedwavenet::CreateFusedModel(*packed);
    RunReset(state, *model);
}
BENCHMARK(BM_ResetFusedWaveNet)->ArgsProduct({{128, 512}, {1, 0}})->ArgNames({"block", "restore"});

void BM_ResetGeneralWaveNet(benchmark::State& state) {
    auto model = nam::create_dsp_default(StandardModel());
    RunReset(state, *model);
}
BENCHMARK(BM_ResetGeneralWaveNet)->ArgsProduct({{128, 512}, {1, 0}})->ArgNames({"block", "restore"});

void BM_FusedKernel(benchmark::State& state) {
    const bool vector = state.range(0) != 0;
    // Running the AVX2 form on a processor without it would be an illegal instruction, so the run
    // is skipped first. SkipWithError doesn't leave the function; the return does.
    if (vector && !tonewell::platform::CpuHasAvx2Fma()) {
        state.SkipWithError("no AVX2/FMA");
        return;
    }
    const int out_rows = 16, in_rows = 48, frames = 128;
    std::vector<float> w(out_rows * in_rows, 0.01f), in(in_rows * frames, 0.5f), out(out_rows * frames);
    // The kernel reads its input through one pointer per row; the rows lie end to end, so row 2
    // starts at float 256.
    std::vector<const float*> rows(in_rows);
    for (int j = 0; j < in_rows; ++j)
        rows[j] = in.data() + j * frames;
    for (auto _ : state) {
        if (vector)
            tonewell::fusedwavenet::FusedConv1x1KernelAvx2(w.data(), out_rows, nullptr, rows.data(), in_rows,
                                                           out.data(), frames, frames, false);
        else
            tonewell::fusedwavenet::FusedConv1x1KernelScalar(w.data(), out_rows, nullptr, rows.data(), in_rows,
                                                             out.data(), frames, frames, false);
        benchmark::DoNotOptimize(out.data());
    }
    // A multiply-add counts as two operations: 2 · 16 · 48 · 128 = 196608 per iteration, so a
    // million iterations in one second show about 197.
    state.counters["GFLOPs"] = benchmark::Counter(2.0 * out_rows * in_rows * frames * state.iterations() * 1e-9,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FusedKernel)->Arg(0)->Arg(1)->ArgName("avx2");

std::filesystem::path WriteStandardFile() {
    const nam::ModelData d = StandardModel();
    const json doc = {{"version", d.version}, {"architecture", d.architecture}, {"config", d.config},
                      {"weights", d.weights},  {"sample_rate", kRate}, {"metadata", {{"name", "bench"}}}};
    // Static, so the folder outlives this call and the returned path stays usable. Callers share
    // one file name, and each call writes the file afresh.
    static const tonewell::test::TempFolder folder("tw-bench-neural-models");
    const auto path = folder / "standard.nam";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anyone opens it.
    std::ofstream(path) << doc.dump();
    return path;
}

void BM_CacheHit(benchmark::State& state) {
    const auto path = WriteStandardFile();
    // The first load is left untimed, so the loop only asks for a path that has been loaded
    // before.
    tonewell::NamModelCache::CreateDSP(path);
    for (auto _ : state)
        benchmark::DoNotOptimize(tonewell::NamModelCache::CreateDSP(path));
    std::filesystem::remove(path);
}
BENCHMARK(BM_CacheHit);

void BM_MetadataScan(benchmark::State& state) {
    const auto path = WriteStandardFile();
    // Read while the file still exists, since it is removed before the function ends.
    const auto bytes = std::filesystem::file_size(path);
    for (auto _ : state)
        benchmark::DoNotOptimize(tonewell::ReadNamFileSummary(path));
    // Throughput is counted over the whole file size, however much of it the scan reads.
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    std::filesystem::remove(path);
}
BENCHMARK(BM_MetadataScan);

} // namespace
