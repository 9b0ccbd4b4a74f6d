// Every road a neural model can take, side by side at 48 kHz: per shape the fused road,
// the general road (through the model cache and through the library's own loader) and
// the scalar fallbacks; the amp node with its oversampling; presets with a neural amp
// in the mixer with 0 to 4 workers, and two amp branches in one preset.
//
// Counters: ns_per_sample, core_percent (percent of one core that real time takes),
// macs_per_sample (multiply-adds of one forward pass, counted from the model's config)
// and floor_ratio (time against the multiply-adds at the core's measured FMA peak,
// printed by BM_FmaPeak). Run pinned to one core with repetitions, e.g.
//   taskset -c 3 bench_model_roads --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "controller/presets/PresetDocument.h"
#include "effects/neural/amp/NamEffectRegistration.h"
#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "effects/neural/models/NamModelCache.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"
#include "platform/CpuFeatures.h"
#include "tests/neural_models/ModelFiles.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using tonewell::test::ArrayShape;

constexpr double kRate = 48000.0;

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

// Gated layers: a shape the fused road does not take.
json GatedDocument() {
    json doc = tonewell::test::WaveNetDocument(MidShape(), 5);
    for (auto& layer : doc["config"]["layers"])
        layer["gated"] = true;
    size_t n = 0;
    for (const ArrayShape& a : MidShape()) {
        const size_t C = a.channels;
        n += a.input_size * C + a.dilations.size() * (3 * C * 2 * C + 2 * C + 2 * C + C * C + C) + C * a.head_size +
             (a.head_bias ? a.head_size : 0);
    }
    doc["weights"] = Weights(n + 1, 5);
    return doc;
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
        const bool gated = a.value("gated", false);
        const int Z = gated ? 2 * B : B;
        std::vector<int> kernels;
        if (a.contains("kernel_sizes"))
            kernels = a.at("kernel_sizes").get<std::vector<int>>();
        else
            kernels.assign(a.at("dilations").size(), a.at("kernel_size").get<int>());
        m += double(In) * C;
        const bool l1x1 = !a.contains("layer1x1") || a.at("layer1x1").value("active", true);
        for (int k : kernels)
            m += double(k) * C * Z + double(cond) * Z + (l1x1 ? double(B) * C : 0.0);
        int H = 1, Kh = 1;
        if (a.contains("head") && a.at("head").is_object()) {
            H = a.at("head").at("out_channels");
            Kh = a.at("head").value("kernel_size", 1);
        } else {
            H = a.at("head_size");
        }
        m += double(Kh) * B * H;
    }
    return m;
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
    };
    return shapes;
}

std::filesystem::path ModelFile(int shape) {
    static std::map<int, std::filesystem::path> files;
    auto it = files.find(shape);
    if (it != files.end())
        return it->second;
    auto path = std::filesystem::temp_directory_path() /
                ("tw-bench-roads-" + std::string(Shapes()[shape].name) + ".nam");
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

// Multiply-adds per second one core reaches with independent eight-lane FMA chains,
// measured again for every benchmark so the ratio follows the clock of the moment.
double MeasureFmaPeak() {
    if (!tonewell::platform::CpuHasAvx2Fma())
        return 8e9;
    double best = 0;
    const long iterations = 400'000;
    for (int r = 0; r < 12; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(FmaBurst(iterations));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, 96.0 * iterations / s);
    }
    return best;
}

double g_peak = 0;
double FmaPeak() { return g_peak > 0 ? g_peak : (g_peak = MeasureFmaPeak()); }

void BM_FmaPeak(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(FmaBurst(100000));
    state.counters["peak_gmacs"] = MeasureFmaPeak() * 1e-9;
}
BENCHMARK(BM_FmaPeak);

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
// engine off, 2 the library's own loader; scalar forces the portable kernels.
void BM_Road(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const int road = static_cast<int>(state.range(1));
    const bool scalar = state.range(2) != 0;
    const int block = static_cast<int>(state.range(3));
    tonewell::platform::ForceScalarKernels(scalar);
    std::unique_ptr<nam::DSP> model;
    if (road == 2) {
        nam::activations::enable_fast_tanh();  // as the cache runs every model
        model = nam::create_dsp_from_file(ModelFile(shape));
    } else {
        tonewell::NamModelCache::ForceFusedEngine(road == 0);
        model = tonewell::NamModelCache::CreateDSP(ModelFile(shape));
    }
    if (!model) {
        state.SkipWithError("model did not load");
        tonewell::platform::ForceScalarKernels(false);
        return;
    }
    state.SetLabel(std::string(Shapes()[shape].name) + (road == 0 ? "/cache" : road == 1 ? "/general" : "/loader") +
                   (scalar ? "/scalar" : ""));
    RunModel(state, *model, block, CountMacs(Shapes()[shape].doc));
    tonewell::platform::ForceScalarKernels(false);
    tonewell::NamModelCache::ForceFusedEngine(true);
}
BENCHMARK(BM_Road)
    ->ArgNames({"shape", "road", "scalar", "block"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}, {0, 1}, {64}});
BENCHMARK(BM_Road)->ArgNames({"shape", "road", "scalar", "block"})->ArgsProduct({{0}, {0, 1}, {0}, {32, 128, 256}});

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
            auto p = std::filesystem::temp_directory_path() / "tw-bench-roads-tiny.nam";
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
    long phase = 0;
    for (auto _ : state) {
        for (int i = 0; i < block; ++i)
            in[i] = 0.2f * std::sin(0.013f * float(phase + i));
        phase += block;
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

// Args: presets, amp branches per preset, workers (0 = serial), block.
void BM_MixerAmps(benchmark::State& state) {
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
    long phase = 0;
    double energy = 0;
    for (auto _ : state) {
        for (int i = 0; i < block; ++i)
            inL[i] = inR[i] = 0.2f * std::sin(0.013f * float(phase + i));
        phase += block;
        mixer.Process(&in, &out, block);
        energy += std::fabs(outL[block - 1]);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    if (energy == 0)
        state.SkipWithError("the amps made no sound");
    state.counters["workers"] = mixer.workerPool.WorkerCount();
    double batches = 0;
    for (const auto& instance : mixer.instanceList.instances)
        batches += double(instance->executor.parallelBatches.load());
    state.counters["level_batches_per_block"] = batches / double(std::max<long>(1, state.iterations()));
    // Presets split over the workers in the last block (their graphs then run serial).
    state.counters["presets_split"] = !mixer.instanceList.instances.empty() &&
                                              !mixer.instanceList.instances.front()->executor.parallelLevelsAllowed
                                          ? 1
                                          : 0;
    Counters(state, double(state.iterations()) * block, 0);
}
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

} // namespace
