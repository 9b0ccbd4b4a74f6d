// Cost of the neural models per sample at 48 kHz, block sizes 32 to 1024. Counters:
// time_per_sample, realtime_factor (audio seconds per CPU second) and macs_per_sample
// (multiply-adds of one sample's forward pass, counted from the shape).

#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>
#include <vector>

namespace {

using nlohmann::json;

// Builds model documents in memory, with small random weights from a fixed seed, and times the
// models that the loader makes of them. Each builder works out how many weights its shape takes,
// and that count has to follow the config beside it. Run creates the model outside the timed loop
// and keeps it alive while RunModel resets it and processes blocks. The multiply-add figures come
// from separate formulas, so a changed shape needs its config, weight count and figure changed
// together.
std::vector<float> Weights(size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.1f, 0.1f);
    std::vector<float> w(n);
    for (auto& v : w)
        v = d(rng);
    return w;
}

// Only an array with a single head output gets a head bias; the head_bias flags passed to
// ArrayWeights have to agree with this.
json Layer(int input, int channels, int head) {
    return {{"input_size", input},   {"condition_size", 1},
            {"channels", channels},  {"head_size", head},
            {"head_bias", head == 1}, {"kernel_size", 3},
            {"dilations", {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}}, {"activation", "Tanh"}};
}

// Weights of one array of the standard shape: rechannel, 10 x (conv + mixin + 1x1), head.
size_t ArrayWeights(int input, int C, int head, bool head_bias) {
    // In the bracket: kernel 3 x C x C and its bias, the mixin, then the 1x1 and its bias. For (1,
    // 16, 8, false): 16 + 10 x 1072 + 128 = 10864.
    return size_t(C) * input + 10 * (3 * C * C + C + C + C * C + C) + size_t(head) * C + (head_bias ? head : 0);
}

// Biases are additions only, so they are left out: (1, 16, 8) gives 16 + 10 x 1040 + 128 = 10544.
double ArrayMacs(int input, int C, int head) { return double(C) * input + 10 * (3.0 * C * C + C + C * C) + head * C; }

json StandardWaveNet() {
    // The second array takes the first one's 16 channels as input. The weights come to 10864 +
    // 2937 + 1 = 13802, the last one standing outside both arrays.
    return {{"version", "0.5.4"},
            {"architecture", "WaveNet"},
            {"sample_rate", 48000},
            {"config", {{"layers", {Layer(1, 16, 8), Layer(16, 8, 1)}}, {"head_scale", 0.02}}},
            {"weights", Weights(ArrayWeights(1, 16, 8, false) + ArrayWeights(16, 8, 1, true) + 1)}};
}

double StandardMacs() { return ArrayMacs(1, 16, 8) + ArrayMacs(16, 8, 1); }

json Lstm(int hidden) {
    // The four gate matrices, then 4 x hidden biases and 2 x hidden starting states, then the head
    // and its bias. Hidden 16 gives 1088 + 96 + 17 = 1201.
    const size_t n = 4 * hidden * (1 + hidden) + 6 * hidden + hidden + 1;
    return {{"version", "0.5.4"},
            {"architecture", "LSTM"},
            {"sample_rate", 48000},
            {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", hidden}}},
            {"weights", Weights(n)}};
}

json ConvNet() {
    const int C = 16;
    const std::vector<int> dil = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1, 2, 4, 8};
    // Kernel size 2 throughout; the first layer reads one channel and the other 13 read C. That is
    // 48 + 13 x 528 + 17 = 6929.
    size_t n = (2 * C * 1 + C) + (dil.size() - 1) * (2 * C * C + C) + C + 1;
    return {{"version", "0.5.4"},
            {"architecture", "ConvNet"},
            {"sample_rate", 48000},
            {"config", {{"channels", C}, {"dilations", dil}, {"batchnorm", false}, {"activation", "Tanh"}}},
            {"weights", Weights(n)}};
}

// The common "A2" shape: one array of 23 plain layers, LeakyReLU(0.01), a 16-tap head.
namespace a2 {
constexpr int kLayerCount = 23;
// Paired by index with kDilations: the two 15-tap kernels run at dilations 1 and 13. Summing
// (kernel - 1) x dilation, the layers look back 6135 + 196 = 6331 samples.
constexpr int kKernelSizes[kLayerCount] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
constexpr int kDilations[kLayerCount] = {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239,
                                         1, 13, 1, 3, 7, 17, 41, 101, 239};
} // namespace a2

json A2(int N) {
    // One activation entry per layer, so its length follows kLayerCount like the two tables.
    json act = json::array();
    for (int i = 0; i < a2::kLayerCount; ++i)
        act.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
    json layer = {{"input_size", 1},
                  {"condition_size", 1},
                  {"channels", N},
                  {"bottleneck", N},
                  {"kernel_sizes", std::vector<int>(std::begin(a2::kKernelSizes), std::end(a2::kKernelSizes))},
                  {"dilations", std::vector<int>(std::begin(a2::kDilations), std::end(a2::kDilations))},
                  {"activation", act},
                  {"layer1x1", {{"active", true}, {"groups", 1}}},
                  {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
    // Starts with the 1-to-N rechannel; 3 x N below covers the convolution bias, the mixin and the
    // 1x1 bias. For N = 8: 8 + 21 x 472 + 2 x 1048 = 12016, then 130 more for the end.
    size_t n = N;
    for (int k : a2::kKernelSizes)
        n += size_t(k) * N * N + N * N + 3 * N;
    return {{"version", "0.5.4"},
            {"architecture", "WaveNet"},
            {"sample_rate", 48000},
            {"config", {{"layers", {layer}}, {"head_scale", 1.0}}},
            {"weights", Weights(n + 16 * N + 2)}};
}

// For N = 8: 8 + 21 x 456 + 2 x 1032 + 128 = 11776.
double A2Macs(int N) {
    double m = N;
    for (int k : a2::kKernelSizes)
        m += double(k) * N * N + N + N * N;
    return m + 16.0 * N;
}

void RunModel(benchmark::State& state, nam::DSP& model, double macs);

void Run(benchmark::State& state, const json& file, double macs) {
    auto model = nam::create_dsp_from_json(file);
    RunModel(state, *model, macs);
}

void RunModel(benchmark::State& state, nam::DSP& model_ref, double macs) {
    const int block = static_cast<int>(state.range(0));
    nam::DSP* model = &model_ref;
    // Has to come before the first process call, as it tells the model the rate and block size.
    model->reset(48000, block);
    std::vector<double> in(block, 0.1), out(block);
    double* ip = in.data();
    double* op = out.data();
    for (auto _ : state) {
        model->process(&ip, &op, block);
        benchmark::DoNotOptimize(out.data());
    }
    const double samples = double(state.iterations()) * block;
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    // Seconds per sample (shown with an n suffix for nanoseconds).
    state.counters["time_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // For example, 480000 samples in 0.5 s of CPU time are 10 s of audio, a factor of 20.
    state.counters["realtime_factor"] = benchmark::Counter(samples / 48000.0, benchmark::Counter::kIsRate);
    state.counters["macs_per_sample"] = macs;
}

void BM_WaveNetStandard(benchmark::State& s) { Run(s, StandardWaveNet(), StandardMacs()); }
// As the neural amp effects run it: the model cache switches to the fast tanh first.
void BM_WaveNetStandardFastTanh(benchmark::State& s) {
    nam::activations::enable_fast_tanh();
    Run(s, StandardWaveNet(), StandardMacs());
    // The switch is global, so it is turned back for the benchmarks that run after this one.
    nam::activations::disable_fast_tanh();
}
void BM_A2Path8(benchmark::State& s) { Run(s, A2(8), A2Macs(8)); }
void BM_A2Path3(benchmark::State& s) { Run(s, A2(3), A2Macs(3)); }
// Matrix products only: 1088 for the gates and 16 for the head, 1104 in all.
void BM_Lstm16(benchmark::State& s) { Run(s, Lstm(16), 4.0 * 16 * 17 + 16); }
void BM_Lstm32(benchmark::State& s) { Run(s, Lstm(32), 4.0 * 32 * 33 + 32); }
// The 13 is the number of dilations less the first layer: 32 + 6656 + 16 = 6704.
void BM_ConvNet(benchmark::State& s) { Run(s, ConvNet(), 2.0 * 16 + 13 * (2.0 * 16 * 16) + 16); }

} // namespace

BENCHMARK(BM_WaveNetStandard)->RangeMultiplier(2)->Range(32, 1024);
BENCHMARK(BM_WaveNetStandardFastTanh)->RangeMultiplier(2)->Range(32, 1024);
BENCHMARK(BM_A2Path8)->RangeMultiplier(2)->Range(32, 1024);
BENCHMARK(BM_A2Path3)->RangeMultiplier(2)->Range(32, 1024);
BENCHMARK(BM_Lstm16)->RangeMultiplier(2)->Range(32, 1024);
BENCHMARK(BM_Lstm32)->RangeMultiplier(2)->Range(32, 1024);
BENCHMARK(BM_ConvNet)->RangeMultiplier(2)->Range(32, 1024);
