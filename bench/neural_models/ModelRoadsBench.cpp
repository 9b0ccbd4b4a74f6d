// Every road a neural model can take, side by side at 48 kHz: per shape the fused road,
// the general road (through the model cache and through the library's own loader) and
// the scalar fallbacks; the amp node with its oversampling; presets with a neural amp
// in the mixer with 0 to 4 workers, and two amp branches in one preset; one preset per
// thread side by side, for what the machine allows at all.
//
// Counters: ns_per_sample, core_percent (percent of one core that real time takes),
// macs_per_sample (multiply-adds of one forward pass, counted from the model's config)
// and floor_ratio (time against the multiply-adds at the core's measured FMA peak in its
// widest vectors, printed by BM_FmaPeak). Run pinned to one core with repetitions, e.g.
//   taskset -c 3 bench_model_roads --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "bench/support/HostRhythm.h"
#include "bench/support/RealtimeCallerScope.h"
#include "controller/presets/PresetDocument.h"
#include "effects/neural/amp/NamEffectRegistration.h"
#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "effects/neural/models/FusedKernel.h"
#include "effects/neural/models/FusedWaveNet.h"
#include "effects/neural/models/PackedModel.h"
#include "effects/neural/models/NamModelCache.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/workers/ThreadSetup.h"
#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"
#include "nam/wavenet/WaveNet.h"
#include "nam/wavenet/WaveNetConfig.h"
#include "platform/CpuFeatures.h"
#include "tests/support/ModelFiles.h"
#include "tests/support/TempFolder.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <immintrin.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using tonewell::bench::RealtimeCallerScope;

namespace {

using nlohmann::json;
using tonewell::test::ArrayShape;

constexpr double kRate = 48000.0;

// The input blocks, computed before the timed loop: a host hands the plug-in a filled
// buffer, so generating the signal is not the plug-in's time. One second of the sine,
// played block after block from the start again.
class InputSignal {
public:
    explicit InputSignal(int block) : block_(block), table_(48000 + static_cast<std::size_t>(block)) {
        for (std::size_t i = 0; i < table_.size(); ++i) table_[i] = 0.2f * std::sin(0.013f * float(i));
    }
    void Fill(float* to) {
        if (position_ + block_ > 48000) position_ = 0;
        std::memcpy(to, table_.data() + position_, sizeof(float) * static_cast<std::size_t>(block_));
        position_ += block_;
    }

private:
    int block_;
    int position_ = 0;
    std::vector<float> table_;
};

// ---- Model shapes ------------------------------------------------------------------------

std::vector<float> Weights(size_t n, unsigned seed) { return tonewell::test::RandomWeights(n, seed, 0.1f); }

json A2Document(int N) {
    static const int kKernels[23] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
    static const int kDilations[23] = {1,  3, 7,  17, 41, 101, 239, 1,  3,  7,   17, 41,
                                       101, 239, 1, 13, 1,  3,  7,   17, 41, 101, 239};
    json act = json::array();
    for (int i = 0; i < 23; ++i)
        act.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
    json layer = {{"input_size", 1},
                  {"condition_size", 1},
                  {"channels", N},
                  {"bottleneck", N},
                  {"kernel_sizes", std::vector<int>(std::begin(kKernels), std::end(kKernels))},
                  {"dilations", std::vector<int>(std::begin(kDilations), std::end(kDilations))},
                  {"activation", act},
                  {"layer1x1", {{"active", true}, {"groups", 1}}},
                  {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
    size_t n = N;
    for (int k : kKernels)
        n += size_t(k) * N * N + N * N + 3 * N;
    return {{"version", "0.5.4"},
            {"architecture", "WaveNet"},
            {"sample_rate", kRate},
            {"config", {{"layers", {layer}}, {"head_scale", 1.0}}},
            {"weights", Weights(n + 16 * N + 2, 3)}};
}

json LstmDocument(int layers, int hidden) {
    size_t n = 0;
    for (int l = 0; l < layers; ++l) {
        const int I = l == 0 ? 1 : hidden;
        n += size_t(4) * hidden * (I + hidden) + 6 * hidden;
    }
    n += hidden + 1;
    return {{"version", "0.5.4"},
            {"architecture", "LSTM"},
            {"sample_rate", kRate},
            {"config", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}}},
            {"weights", Weights(n, 4)}};
}

std::vector<ArrayShape> MidShape() {
    const std::vector<int> d{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    return {ArrayShape{1, 12, 6, 3, d, false, 1, "Tanh"}, ArrayShape{12, 6, 1, 3, d, true, 1, "Tanh"}};
}

// The mid shape with every layer gated, or blended.
json GatedDocument(bool blended = false) {
    std::vector<ArrayShape> arrays = MidShape();
    for (ArrayShape& a : arrays)
        (blended ? a.blended : a.gated) = true;
    return tonewell::test::WaveNetDocument(arrays, 5);
}

// Multiply-adds of one sample's forward pass, from the config.
double CountMacs(const json& doc) {
    const json& c = doc.at("config");
    if (doc.at("architecture") == "LSTM") {
        const int L = c.at("num_layers"), H = c.at("hidden_size"), I = c.at("input_size");
        double m = 0;
        for (int l = 0; l < L; ++l)
            m += 4.0 * H * ((l == 0 ? I : H) + H);
        return m + H;
    }
    double m = 0;
    for (const json& a : c.at("layers")) {
        const int C = a.at("channels"), In = a.at("input_size"), cond = a.value("condition_size", 1);
        const int B = a.value("bottleneck", C);
        const bool gated = a.value("gated", false) || a.value("gating_mode", "none") != "none";
        const int Z = gated ? 2 * B : B;
        std::vector<int> kernels;
        if (a.contains("kernel_sizes"))
            kernels = a.at("kernel_sizes").get<std::vector<int>>();
        else
            kernels.assign(a.at("dilations").size(), a.at("kernel_size").get<int>());
        m += double(In) * C;
        const bool l1x1 = !a.contains("layer1x1") || a.at("layer1x1").value("active", true);
        const int O = a.contains("head1x1") && a.at("head1x1").value("active", false)
                          ? a.at("head1x1").at("out_channels").get<int>()
                          : 0;
        const int G = a.value("groups_input", 1);
        const int G1 = a.contains("layer1x1") ? a.at("layer1x1").value("groups", 1) : 1;
        const int Gh = O > 0 ? a.at("head1x1").value("groups", 1) : 1;
        // A FiLM: its 1x1 from the condition to the scales (and shifts), then the scaling.
        const int film_rows[] = {C, Z, cond, Z, Z, B, C, O};
        double films = 0;
        for (int f = 0; f < 8; ++f) {
            const std::string& key = tonewell::test::FilmKeys()[f];
            if (a.contains(key) && a.at(key).is_object() && a.at(key).value("active", true))
                films += film_rows[f] * (a.at(key).value("shift", true) ? 2.0 * cond + 1 : cond + 1.0);
        }
        for (int k : kernels)
            m += double(k) * C * Z / G + double(cond) * Z + (l1x1 ? double(B) * C / G1 : 0.0) + double(B) * O / Gh +
                 films;
        int H = 1, Kh = 1;
        if (a.contains("head") && a.at("head").is_object()) {
            H = a.at("head").at("out_channels");
            Kh = a.at("head").value("kernel_size", 1);
        } else {
            H = a.at("head_size");
        }
        m += double(Kh) * (O > 0 ? O : B) * H;
    }
    return m;
}

// The standard shape with each layer's activation half as wide as its channels and a head
// 1x1 of that width.
std::vector<ArrayShape> BottleneckShape() {
    std::vector<ArrayShape> arrays = tonewell::test::StandardShape();
    arrays[0].bottleneck = arrays[0].head1x1 = 8;
    arrays[1].bottleneck = 4;
    arrays[1].head1x1 = arrays[0].head_size;
    return arrays;
}

// The standard shape with its convolutions and layer 1x1s in groups (depthwise: one group per
// channel).
std::vector<ArrayShape> GroupedShape(bool depthwise) {
    std::vector<ArrayShape> arrays = tonewell::test::StandardShape();
    for (ArrayShape& a : arrays) {
        a.conv_groups = depthwise ? a.channels : 2;
        a.layer1x1_groups = depthwise ? 1 : 2;
    }
    return arrays;
}

// The standard shape with a FiLM on each layer's sums and on its activation.
std::vector<ArrayShape> FilmShape() {
    std::vector<ArrayShape> arrays = tonewell::test::StandardShape();
    for (ArrayShape& a : arrays)
        a.films = 0x22;
    return arrays;
}

// The standard shape with both arrays slimmable, run at full size.
json SlimmableDocument() {
    json doc = tonewell::test::WaveNetDocument(tonewell::test::StandardShape(), 7);
    for (json& layer : doc["config"]["layers"])
        layer["slimmable"] = {{"method", "slice_channels_uniform"}};
    return doc;
}

// The standard shape with a short FIR as its condition model.
json ConditionedDocument() {
    json doc = tonewell::test::WaveNetDocument(tonewell::test::StandardShape(), 7);
    doc["config"]["condition_dsp"] = tonewell::test::ConditionModel(false);
    return doc;
}

// The film shape with a two-row condition model (a small WaveNet) that its FiLMs and mix-ins read.
json ConditionRowsFilmDocument() {
    const std::vector<ArrayShape> arrays = FilmShape();
    json doc = tonewell::test::WithConditionRows(tonewell::test::WaveNetDocument(arrays, 12), arrays, 2, 13);
    doc["config"]["condition_dsp"] = tonewell::test::ConditionModel(true, kRate, 41, 2);
    return doc;
}

struct Shape {
    const char* name;
    json doc;
};

const std::vector<Shape>& Shapes() {
    static const std::vector<Shape> shapes = {
        {"standard", tonewell::test::WaveNetDocument(tonewell::test::StandardShape(), 7)},
        {"mid", tonewell::test::WaveNetDocument(MidShape(), 8)},
        {"a2_8", A2Document(8)},
        {"a2_3", A2Document(3)},
        {"gated", GatedDocument()},
        {"lstm_1x16", LstmDocument(1, 16)},
        {"lstm_2x8", LstmDocument(2, 8)},
        {"bottleneck", tonewell::test::WaveNetDocument(BottleneckShape(), 9)},
        {"blended", GatedDocument(true)},
        {"grouped", tonewell::test::WaveNetDocument(GroupedShape(false), 10)},
        {"depthwise", tonewell::test::WaveNetDocument(GroupedShape(true), 11)},
        {"film", tonewell::test::WaveNetDocument(FilmShape(), 12)},
        {"slimmable", SlimmableDocument()},
        {"condition", ConditionedDocument()},
        {"condition_rows_film", ConditionRowsFilmDocument()},
    };
    return shapes;
}

// The run's model files, in a folder of its own that goes when the run ends.
const tonewell::test::TempFolder& BenchFolder() {
    static const tonewell::test::TempFolder folder("tw-bench-roads");
    return folder;
}

std::filesystem::path ModelFile(int shape) {
    static std::map<int, std::filesystem::path> files;
    auto it = files.find(shape);
    if (it != files.end())
        return it->second;
    auto path = BenchFolder() / (std::string(Shapes()[shape].name) + ".nam");
    std::ofstream(path) << Shapes()[shape].doc.dump();
    files[shape] = path;
    return path;
}

// ---- The core's multiply-add peak ----------------------------------------------------------

// Twelve independent chains, written out so they stay in registers at any optimisation level.
__attribute__((target("avx2,fma"), noinline)) double FmaBurst(long iterations) {
    __m256 a0 = _mm256_set1_ps(0.0f), a1 = _mm256_set1_ps(0.1f), a2 = _mm256_set1_ps(0.2f), a3 = _mm256_set1_ps(0.3f),
           a4 = _mm256_set1_ps(0.4f), a5 = _mm256_set1_ps(0.5f), a6 = _mm256_set1_ps(0.6f), a7 = _mm256_set1_ps(0.7f),
           a8 = _mm256_set1_ps(0.8f), a9 = _mm256_set1_ps(0.9f), a10 = _mm256_set1_ps(1.0f), a11 = _mm256_set1_ps(1.1f);
    const __m256 m = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(0.0001f);
    for (long k = 0; k < iterations; ++k) {
        a0 = _mm256_fmadd_ps(a0, m, b);
        a1 = _mm256_fmadd_ps(a1, m, b);
        a2 = _mm256_fmadd_ps(a2, m, b);
        a3 = _mm256_fmadd_ps(a3, m, b);
        a4 = _mm256_fmadd_ps(a4, m, b);
        a5 = _mm256_fmadd_ps(a5, m, b);
        a6 = _mm256_fmadd_ps(a6, m, b);
        a7 = _mm256_fmadd_ps(a7, m, b);
        a8 = _mm256_fmadd_ps(a8, m, b);
        a9 = _mm256_fmadd_ps(a9, m, b);
        a10 = _mm256_fmadd_ps(a10, m, b);
        a11 = _mm256_fmadd_ps(a11, m, b);
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                   _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)),
                                                 _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11))));
    float out[8];
    _mm256_storeu_ps(out, s);
    return out[0];
}

// The same in sixteen-lane chains, for processors with AVX-512.
__attribute__((target("avx512f,avx2,fma"), noinline)) double FmaBurst512(long iterations) {
    __m512 a[12];
    for (int i = 0; i < 12; ++i)
        a[i] = _mm512_set1_ps(0.1f * static_cast<float>(i));
    const __m512 m = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(0.0001f);
    for (long k = 0; k < iterations; ++k) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            a[i] = _mm512_fmadd_ps(a[i], m, b);
    }
    __m512 s = a[0];
    for (int i = 1; i < 12; ++i)
        s = _mm512_add_ps(s, a[i]);
    float out[16];
    _mm512_storeu_ps(out, s);
    return out[0];
}

// Multiply-adds per second one core reaches with independent FMA chains (eight lanes, or
// sixteen when wide), measured again for every benchmark so the ratio follows the clock of
// the moment.
double MeasureFmaPeak(bool wide) {
    if (!tonewell::platform::CpuHasAvx2Fma())
        return 8e9;
    double best = 0;
    const long iterations = 400'000;
    for (int r = 0; r < 12; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(wide ? FmaBurst512(iterations) : FmaBurst(iterations));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, (wide ? 192.0 : 96.0) * iterations / s);
    }
    return best;
}

// The peak of the widest vectors this core has: the floor every ratio is taken to, whichever
// kernels a road runs.
double MeasureFmaPeak() { return MeasureFmaPeak(tonewell::platform::CpuHasAvx512()); }

double g_peak = 0;
double FmaPeak() { return g_peak > 0 ? g_peak : (g_peak = MeasureFmaPeak()); }

void BM_FmaPeak(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(FmaBurst(100000));
    state.counters["peak_gmacs"] = MeasureFmaPeak(false) * 1e-9;
    if (tonewell::platform::CpuHasAvx512())
        state.counters["peak_gmacs_512"] = MeasureFmaPeak(true) * 1e-9;
}
BENCHMARK(BM_FmaPeak);

// ---- The fused road's kernels, one layer's call each ---------------------------------------

// One call as a standard WaveNet layer makes it, on rows spaced as its history ring spaces
// them, all in the first-level cache: kind 0 the dilated convolution (3 taps) with the tanh
// store, 1 the same sums plainly stored, 2 the 1x1 with the residual; wide 1 the 512-bit forms.
// peak_share is the multiply-adds (the activation's work not counted) against the core's
// measured FMA peak in the kernels' own width.
void BM_FusedLayerKernel(benchmark::State& state) {
    const bool wide = state.range(3) != 0;
    if (!tonewell::platform::CpuHasAvx2Fma() || (wide && !tonewell::platform::CpuHasAvx512())) {
        state.SkipWithError(wide ? "no AVX-512" : "no AVX2/FMA");
        return;
    }
    namespace fw = tonewell::fusedwavenet;
    const int kind = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const int frames = static_cast<int>(state.range(2));
    const auto conv_activate = wide ? &fw::FusedConvActivateAvx512 : &fw::FusedConvActivateAvx2;
    const auto conv = wide ? &fw::FusedConv1x1KernelAvx512 : &fw::FusedConv1x1KernelAvx2;
    const auto residual = wide ? &fw::FusedConv1x1ResidualAvx512 : &fw::FusedConv1x1ResidualAvx2;
    const int in_rows = kind == 2 ? channels : 3 * channels;
    const int stride = 1024 + 64;
    std::vector<float> w = Weights(static_cast<size_t>(channels) * in_rows, 3);
    std::vector<float> bias = Weights(channels, 4), mixin = Weights(channels, 5);
    std::vector<float> history = Weights(static_cast<size_t>(in_rows) * stride, 6);
    std::vector<float> input = Weights(frames, 7), out(static_cast<size_t>(channels) * stride);
    std::vector<float> skip(static_cast<size_t>(channels) * stride), source = Weights(out.size(), 8);
    std::vector<const float*> rows(in_rows);
    for (int j = 0; j < in_rows; ++j)
        rows[j] = history.data() + static_cast<long>(j) * stride + (j / channels) * 256;
    for (auto _ : state) {
        if (kind == 0)
            conv_activate(w.data(), channels, bias.data(), rows.data(), in_rows, out.data(), stride, frames,
                          mixin.data(), input.data(), skip.data(), 0, 0.0f);
        else if (kind == 1)
            conv(w.data(), channels, bias.data(), rows.data(), in_rows, out.data(), stride, frames, false);
        else
            residual(w.data(), channels, bias.data(), rows.data(), in_rows, out.data(), stride, source.data(), stride,
                     frames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double macs = double(channels) * in_rows * frames * double(state.iterations());
    state.counters["ns_per_call"] =
        benchmark::Counter(double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    static const double peak = MeasureFmaPeak(false);
    static const double peak512 = tonewell::platform::CpuHasAvx512() ? MeasureFmaPeak(true) : 0.0;
    state.counters["peak_share"] = benchmark::Counter(macs / (wide ? peak512 : peak), benchmark::Counter::kIsRate);
    state.SetLabel(kind == 0 ? "conv+tanh" : kind == 1 ? "conv" : "1x1+residual");
}
BENCHMARK(BM_FusedLayerKernel)
    ->ArgNames({"kind", "channels", "frames", "wide"})
    ->ArgsProduct({{0, 1, 2}, {16, 8}, {64}, {0, 1}});

// ---- Running one model ---------------------------------------------------------------------

void Counters(benchmark::State& state, double samples, double macs) {
    state.counters["ns_per_sample"] =
        benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core_percent"] =
        benchmark::Counter(samples / kRate / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (macs > 0) {
        state.counters["macs_per_sample"] = macs;
        state.counters["floor_ratio"] = benchmark::Counter(samples * macs / FmaPeak(),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
}

void RunModel(benchmark::State& state, nam::DSP& model, int block, double macs) {
    g_peak = MeasureFmaPeak();
    model.reset(kRate, block);
    // A guitar-like test tone, made up front so its cost stays out of the figures.
    std::vector<double> tone(8192 + block), out(block);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3 * std::sin(0.013 * double(i)) * (0.6 + 0.4 * std::sin(0.0007 * double(i)));
    double* op = out.data();
    size_t phase = 0;
    for (auto _ : state) {
        double* ip = tone.data() + phase;
        phase = (phase + block) & 8191;
        model.process(&ip, &op, block);
        benchmark::DoNotOptimize(out.data());
    }
    Counters(state, double(state.iterations()) * block, macs);
}

// Roads: 0 model cache (fused where it takes the shape), 1 model cache with the fused
// engine off, 2 the library's own loader, 3 the fused engine whatever the kernels (the
// cache leaves it aside without AVX2/FMA; this shows the cost it would have). Scalar 1
// forces the portable kernels, 2 keeps the fused road's matrix kernels to AVX2 where the
// processor has AVX-512.
void BM_Road(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const int road = static_cast<int>(state.range(1));
    const bool scalar = state.range(2) == 1;
    const bool avx2 = state.range(2) == 2;
    const int block = static_cast<int>(state.range(3));
    if (avx2 && !tonewell::platform::CpuHasAvx512()) {
        state.SkipWithError("no AVX-512: the AVX2 kernels are the widest");
        return;
    }
    tonewell::platform::ForceScalarKernels(scalar);
    tonewell::platform::LimitKernelsToAvx2(avx2);
    std::unique_ptr<nam::DSP> model;
    if (road == 2) {
        nam::activations::enable_fast_tanh();  // as the cache runs every model
        model = nam::create_dsp_from_file(ModelFile(shape));
    } else if (road == 3) {
        nam::ModelData data;
        nam::activations::enable_fast_tanh();
        nam::create_dsp_from_file(ModelFile(shape), data);
        if (const auto packed = tonewell::fusedwavenet::BuildPackedModel(data))
            model = tonewell::fusedwavenet::CreateFusedModel(*packed);
    } else {
        tonewell::NamModelCache::ForceFusedEngine(road == 0);
        model = tonewell::NamModelCache::CreateDSP(ModelFile(shape));
    }
    if (!model) {
        state.SkipWithError("model did not load");
        tonewell::platform::ForceScalarKernels(false);
        tonewell::platform::LimitKernelsToAvx2(false);
        return;
    }
    state.SetLabel(std::string(Shapes()[shape].name) +
                   (road == 0 ? "/cache" : road == 1 ? "/general" : road == 2 ? "/loader" : "/fused") +
                   (scalar ? "/scalar" : avx2 ? "/avx2" : ""));
    RunModel(state, *model, block, CountMacs(Shapes()[shape].doc));
    tonewell::platform::ForceScalarKernels(false);
    tonewell::platform::LimitKernelsToAvx2(false);
    tonewell::NamModelCache::ForceFusedEngine(true);
}
BENCHMARK(BM_Road)
    ->ArgNames({"shape", "road", "scalar", "block"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {0, 1, 2, 3}, {0, 1, 2}, {64}});
BENCHMARK(BM_Road)->ArgNames({"shape", "road", "scalar", "block"})->ArgsProduct({{0}, {0, 1}, {0}, {32, 128, 256}});

// An A2-shaped file (N = 8 or 3) on the library's roads: 0 the fixed-shape model the
// loader picks for it, 1 the general WaveNet built from the same file past that choice (the
// road such a file took before). Scalar 1 forces the portable kernels: the road the model
// cache serves without AVX2/FMA. macs_per_sample and floor_ratio as in BM_Road.
void BM_A2Roads(benchmark::State& state) {
    const int N = static_cast<int>(state.range(0));
    const bool general = state.range(1) == 1;
    const bool scalar = state.range(2) == 1;
    const int block = static_cast<int>(state.range(3));
    const int shape = N == 8 ? 2 : 3;
    tonewell::platform::ForceScalarKernels(scalar);
    nam::activations::enable_fast_tanh();  // as the cache runs every model
    nam::ModelData data;
    std::unique_ptr<nam::DSP> model = nam::create_dsp_from_file(ModelFile(shape), data);
    if (general) {
        nam::wavenet::WaveNetConfig config;
        nam::wavenet::parse_wavenet_config(config, data.config, data.expected_sample_rate);
        model = config.create(data.weights, data.expected_sample_rate);
    }
    const bool isGeneral = dynamic_cast<nam::wavenet::WaveNet*>(model.get()) != nullptr;
    if (isGeneral != general) {
        state.SkipWithError("the loader did not pick the fixed-shape model");
        tonewell::platform::ForceScalarKernels(false);
        return;
    }
    state.SetLabel(std::string(Shapes()[shape].name) + (general ? "/general" : "/fixed") + (scalar ? "/scalar" : ""));
    RunModel(state, *model, block, CountMacs(Shapes()[shape].doc));
    tonewell::platform::ForceScalarKernels(false);
}
BENCHMARK(BM_A2Roads)
    ->ArgNames({"N", "general", "scalar", "block"})
    ->ArgsProduct({{3, 8}, {0, 1}, {0, 1}, {64, 256}});

// The fused road at an oversampled rate: the standard shape with its dilations times the
// factor and the factor's frames per 64-frame host block, as the oversampling amp runs it.
// Per sample it should cost what the plain model does (multiplier 1).
void BM_FusedDilated(benchmark::State& state) {
    const int multiplier = static_cast<int>(state.range(0));
    tonewell::NamModelCache::ForceFusedEngine(true);
    std::unique_ptr<nam::DSP> model = tonewell::NamModelCache::CreateDSP(ModelFile(0));
    if (!model) {
        state.SkipWithError("model did not load");
        return;
    }
    model->set_dilation_multiplier(multiplier);
    state.SetLabel("standard/x" + std::to_string(multiplier));
    RunModel(state, *model, 64 * multiplier, CountMacs(Shapes()[0].doc));
}
BENCHMARK(BM_FusedDilated)->ArgName("multiplier")->Arg(1)->Arg(2)->Arg(4);

// ---- The amp node with oversampling -------------------------------------------------------

// Args: shape (-1 a one-channel one-layer model, so the node and its filters alone), oversampling exponent.
void BM_AmpNode(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const int exponent = static_cast<int>(state.range(1));
    const int block = 64;
    std::filesystem::path path;
    double macs = 0;
    if (shape < 0) {
        static const auto tiny = [] {
            auto p = BenchFolder() / "tiny.nam";
            std::ofstream(p) << tonewell::test::WaveNetDocument({ArrayShape{1, 1, 1, 1, {1}, true, 1, "Tanh"}}, 2)
                                    .dump();
            return p;
        }();
        path = tiny;
    } else {
        path = ModelFile(shape);
        macs = CountMacs(Shapes()[shape].doc) * double(1 << exponent);
    }
    tonewell::NamModelCache::ForceFusedEngine(true);
    tonewell::OptimizedNAMAmpEffect fx;
    fx.SetStereoInput(false);
    if (!fx.LoadModel(path)) {
        state.SkipWithError("model did not load");
        return;
    }
    fx.SetConfig("oversampling", std::to_string(exponent));
    fx.Prepare(kRate, block);
    g_peak = MeasureFmaPeak();
    std::vector<float> in(block), out(block);
    InputSignal signal(block);
    for (auto _ : state) {
        signal.Fill(in.data());
        fx.ProcessMono(in.data(), out.data(), block);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel((shape < 0 ? std::string("tiny") : std::string(Shapes()[shape].name)) + "/os" +
                   std::to_string(1 << exponent));
    Counters(state, double(state.iterations()) * block, macs);
}
BENCHMARK(BM_AmpNode)->ArgNames({"shape", "os"})->ArgsProduct({{-1, 0}, {0, 1, 2}});

// ---- Presets with a neural amp in the mixer -------------------------------------------------

constexpr const char* kAmpType = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";

tonewell::GraphNode AmpNode(const std::string& id) {
    tonewell::GraphNode node;
    node.id = id;
    node.type = kAmpType;
    tonewell::ResourceRef r;
    r.resourceType = "nam";
    r.filePath = ModelFile(0);
    node.resources.push_back(r);
    return node;
}

// branches amp nodes side by side between input and output.
tonewell::PresetDocument AmpPreset(int branches) {
    tonewell::PresetDocument preset;
    tonewell::SignalGraph& g = preset.graph;
    const auto pseudo = [](const char* id, const char* type) {
        tonewell::GraphNode node;
        node.id = id;
        node.type = type;
        return node;
    };
    g.nodes.push_back(pseudo(tonewell::kGraphInputNodeId, tonewell::kGraphInputNodeType));
    g.nodes.push_back(pseudo(tonewell::kGraphOutputNodeId, tonewell::kGraphOutputNodeType));
    for (int b = 0; b < branches; ++b) {
        const std::string id = "amp" + std::to_string(b);
        g.nodes.push_back(AmpNode(id));
        g.edges.push_back({tonewell::kGraphInputNodeId, id, 0, 0, 1.0});
        g.edges.push_back({id, tonewell::kGraphOutputNodeId, 0, 0, 1.0 / branches});
    }
    return preset;
}

// Args: presets, amp branches per preset, workers (0 = serial), block. Paced: each block
// waits for its callback time (block / 48 kHz after the last), as a host calls it, and the
// reported time is the block's wall time.
void MixerAmps(benchmark::State& state, bool paced, double* loopSeconds = nullptr) {
    static const bool registered = [] {
        tonewell::RegisterOptimizedNAMAmpEffect();
        return true;
    }();
    (void)registered;
    tonewell::NamModelCache::ForceFusedEngine(true);
    const int presets = static_cast<int>(state.range(0));
    const int branches = static_cast<int>(state.range(1));
    const int workers = static_cast<int>(state.range(2));
    const int block = static_cast<int>(state.range(3));
    const RealtimeCallerScope realtime;
    tonewell::MultiPresetMixer mixer;
    mixer.Prepare(kRate, block);
    const tonewell::PresetDocument preset = AmpPreset(branches);
    for (int i = 0; i < presets; ++i)
        mixer.AddInstance(preset, "p" + std::to_string(i), "P");
    mixer.Prepare(kRate, block);
    mixer.SetMultiCoreEnabled(workers > 0);
    if (workers > 0)
        mixer.workerPool.Configure(workers, false);
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    const tonewell::ChannelPair in{inL.data(), inR.data()};
    const tonewell::OutputChannelPair out{outL.data(), outR.data()};
    tonewell::bench::HostRhythm rhythm(1e6 * block / kRate);
    InputSignal signal(block);
    double energy = 0;
    const std::uint64_t splitBefore = mixer.presetSplitBlocks.load();
    const auto loopStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        signal.Fill(inL.data());
        std::memcpy(inR.data(), inL.data(), sizeof(float) * static_cast<std::size_t>(block));
        if (paced) rhythm.WaitForCallback();
        mixer.Process(&in, &out, block);
        if (paced) rhythm.BlockDone(state);
        energy += std::fabs(outL[block - 1]);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    if (loopSeconds != nullptr)
        *loopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loopStart).count();
    if (energy == 0)
        state.SkipWithError("the amps made no sound");
    state.counters["workers"] = mixer.workerPool.WorkerCount();
    double batches = 0;
    for (const auto& instance : mixer.instanceList.instances)
        batches += double(instance->executor.parallelBatches.load());
    state.counters["split_block_share"] =
        double(mixer.presetSplitBlocks.load() - splitBefore) / double(std::max<long>(1, state.iterations()));
    state.counters["level_batches_per_block"] = batches / double(std::max<long>(1, state.iterations()));
    // One preset's own measured block time, averaged over the presets: against the
    // serial run it shows what running on another thread each block costs a preset.
    double costSum = 0;
    for (const auto& instance : mixer.instanceList.instances) costSum += double(instance->executor.measuredCostUs);
    state.counters["preset_cost_us"] = costSum / double(std::max<std::size_t>(1, mixer.instanceList.instances.size()));
    // Presets split over the workers in the last block (their graphs then run serial).
    state.counters["presets_split"] = !mixer.instanceList.instances.empty() &&
                                              !mixer.instanceList.instances.front()->executor.parallelLevelsAllowed
                                          ? 1
                                          : 0;
    Counters(state, double(state.iterations()) * block, 0);
    if (paced) {
        rhythm.Report(state);
        const auto& pool = mixer.workerPool;
        const double blocks = double(std::max<long>(1, state.iterations()));
        state.counters["held_batches_per_block"] = double(pool.HeldBatches()) / blocks;
    }
}

void BM_MixerAmps(benchmark::State& state) { MixerAmps(state, false); }
void BM_MixerAmpsPaced(benchmark::State& state) { MixerAmps(state, true); }
BENCHMARK(BM_MixerAmps)
    ->ArgNames({"presets", "branches", "workers", "block"})
    ->ArgsProduct({{1, 2, 4}, {1}, {0, 1, 2, 3, 4}, {64}})
    ->UseRealTime();
BENCHMARK(BM_MixerAmps)
    ->ArgNames({"presets", "branches", "workers", "block"})
    ->ArgsProduct({{2}, {1}, {0, 1}, {32, 128, 256}})
    ->UseRealTime();
BENCHMARK(BM_MixerAmps)
    ->ArgNames({"presets", "branches", "workers", "block"})
    ->ArgsProduct({{1}, {2}, {0, 1}, {64}})
    ->UseRealTime();
// One mixer with one amp preset per thread, 1, 2 or 4 threads side by side sharing
// nothing but the process and the machine: block_us is a thread's mean block time. A
// split of four presets over four threads comes no closer to 4x than this lets it.
void BM_MixerSideBySide(benchmark::State& state) {
    double seconds = 0;
    MixerAmps(state, false, &seconds);
    state.counters.clear();
    state.counters["block_us"] = benchmark::Counter(1e6 * seconds / double(std::max<long>(1, state.iterations())),
                                                    benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_MixerSideBySide)
    ->ArgNames({"presets", "branches", "workers", "block"})
    ->Args({1, 1, 0, 64})
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_MixerAmpsPaced)
    ->ArgNames({"presets", "branches", "workers", "block"})
    ->ArgsProduct({{1, 2, 4}, {1}, {0, 1, 2, 3, 4}, {64}})
    ->UseManualTime();
// The split as a host calls it at a larger block too: a worker's wake-up is then a smaller
// share of the block.
BENCHMARK(BM_MixerAmpsPaced)
    ->ArgNames({"presets", "branches", "workers", "block"})
    ->ArgsProduct({{4}, {1}, {0, 4}, {128}})
    ->UseManualTime();

} // namespace
