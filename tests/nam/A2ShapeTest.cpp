// The common "A2" WaveNet shape (one array of 23 plain layers, LeakyReLU(0.01), a 16-tap
// head) runs on the general WaveNet: the road that is fastest for it when the fused
// engine is off. Pinned against the plain double-precision reference forward pass.

#include "NamTestModels.h"

#include "ReferenceWaveNet.h"
#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"
#include "nam/wavenet/WaveNet.h"
#include "platform/CpuFeatures.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

constexpr int kLayerCount = 23;
constexpr int kKernelSizes[kLayerCount] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
constexpr int kDilations[kLayerCount] = {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239,
                                         1, 13, 1, 3, 7, 17, 41, 101, 239};

json A2Config(int channels) {
    json act = json::array();
    for (int i = 0; i < kLayerCount; ++i)
        act.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
    json layer = {{"input_size", 1},
                  {"condition_size", 1},
                  {"channels", channels},
                  {"bottleneck", channels},
                  {"kernel_sizes", std::vector<int>(std::begin(kKernelSizes), std::end(kKernelSizes))},
                  {"dilations", std::vector<int>(std::begin(kDilations), std::end(kDilations))},
                  {"activation", act},
                  {"layer1x1", {{"active", true}, {"groups", 1}}},
                  {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
    return {{"layers", {layer}}, {"head_scale", 0.3}};
}

size_t A2Weights(int N) {
    size_t n = N;
    for (int k : kKernelSizes)
        n += static_cast<size_t>(k) * N * N + N * N + 3 * N;
    return n + 16 * N + 2;
}

// The same shape as the reference forward pass describes it.
ArrayLayout A2Layout(int channels) {
    ArrayLayout a;
    a.channels = a.bottleneck = channels;
    a.kernel_sizes.assign(std::begin(kKernelSizes), std::end(kKernelSizes));
    a.dilations.assign(std::begin(kDilations), std::end(kDilations));
    a.activations.assign(kLayerCount, "LeakyReLU");
    a.gating.assign(kLayerCount, "none");
    a.secondary.assign(kLayerCount, "Sigmoid");
    a.head_kernel = 16;
    a.head_bias = true;
    return a;
}

class A2Model : public ::testing::TestWithParam<int> {};

TEST_P(A2Model, LoadsAsTheGeneralWaveNetAndMatchesTheReferenceInAnyBlocking) {
    const int N = GetParam();
    EXPECT_EQ(A2Weights(N), N == 3 ? 1871u : 12146u);
    ASSERT_EQ(ReferenceWeightCount({A2Layout(N)}, nullptr), A2Weights(N));
    const auto w = RandomWeights(A2Weights(N), 31, N == 3 ? 0.3f : 0.15f);
    const json file = ModelFile("WaveNet", A2Config(N), w);
    const auto x = RandomSignal(3000, 12, 0.5);
    const auto want = ReferenceWaveNet({A2Layout(N)}, w, x);
    double peak = 0;
    for (double v : want)
        peak = std::max(peak, std::fabs(v));
    ASSERT_GT(peak, 1e-3);
    for (bool scalar : {false, true}) {
        tonewell::platform::ForceScalarKernels(scalar);
        auto general = nam::create_dsp_from_json(file);
        ASSERT_NE(dynamic_cast<nam::wavenet::WaveNet*>(general.get()), nullptr) << "one road for this shape";
        general->set_max_buffer_size(128);  // clears the prewarmed histories: the reference starts from silence
        const auto got = RunBlocks(*general, x, {1, 128, 37, 100, 5});
        tonewell::platform::ForceScalarKernels(false);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 2e-4 * (1 + peak)) << (scalar ? "portable " : "vector ") << i;
    }
}

TEST_P(A2Model, VectorAndScalarKernelsAgreeWithinRounding) {
    const int N = GetParam();
    const auto w = RandomWeights(A2Weights(N), 5, 0.15f);
    const auto x = RandomSignal(2000, 3, 0.5);
    auto run = [&](bool scalar) {
        tonewell::platform::ForceScalarKernels(scalar);
        auto m = nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(N), w));
        m->reset(48000, 64);
        auto y = RunBlocks(*m, x, {64});
        tonewell::platform::ForceScalarKernels(false);
        return y;
    };
    const auto a = run(true), b = run(false);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-5) << i;
}

TEST_P(A2Model, ProcessNeverAllocatesAndCloneRestartsFromSilence) {
    const int N = GetParam();
    const auto w = RandomWeights(A2Weights(N), 2, 0.15f);
    auto m = nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(N), w));
    m->reset(48000, 32);
    std::vector<double> in(80, 0.3), out(80);
    double* ip = in.data();
    double* op = out.data();
    {
        tonewell::test::AllocationGuard guard;
        for (int n = 0; n <= 80; ++n)
            m->process(&ip, &op, n);
    }
    auto c = m->clone();
    auto fresh = nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(N), w));
    c->reset(48000, 32);
    fresh->reset(48000, 32);
    const auto x = RandomSignal(300, 1);
    EXPECT_EQ(RunBlocks(*c, x, {32}), RunBlocks(*fresh, x, {32}));
    m->set_dilation_multiplier(2);
    // One sample plus the receptive field at twice the dilations: the layers span
    // sum (k - 1) d = 6331, the head 15.
    EXPECT_EQ(m->prewarm_samples(), 1 + 2 * (6331 + 15));
}

INSTANTIATE_TEST_SUITE_P(Channels, A2Model, ::testing::Values(3, 8));

TEST(A2Weights, OneWeightTooManyOrTooFewIsRefused) {
    for (size_t n : {1872u, 1870u, 0u})
        EXPECT_THROW(nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(3), std::vector<float>(n, 0.1f))),
                     std::runtime_error)
            << n;
    EXPECT_NO_THROW(nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(3), std::vector<float>(1871, 0.1f))));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
