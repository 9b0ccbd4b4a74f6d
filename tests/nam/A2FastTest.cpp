/*
 * Checks the fixed-shape WaveNet model against the general one and pins down which configurations
 * select it. The helpers build a matching configuration, count its weights and create the general
 * model directly, so both models can run the same weights over the same signal. The parameterised
 * model tests cover 3 and 8 channels: agreement between models and between kernel sets, processing
 * without allocation, and cloning. The remaining tests feed weight lists of the wrong length and
 * edit one configuration feature at a time. Models are reset with a sample rate and a block size
 * before they run.
 */
#include "NamTestModels.h"

#include "nam/ModelLoader.h"
#include "nam/wavenet/WaveNet.h"
#include "nam/wavenet/WaveNetConfig.h"
#include "nam/wavenet/a2_fast/A2Fast.h"
#include "platform/CpuFeatures.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using namespace namtest;
namespace a2 = nam::wavenet::a2_fast;

namespace {

// Builds a configuration that matches the shape when channels is 3 or 8. The layer tables come
// from the model's own header, so this configuration follows them if they change; the literal
// counts and look-back checked below do not.
json A2Config(int channels) {
    json act = json::array();
    for (int i = 0; i < a2::kLayerCount; ++i)
        act.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
    json layer = {{"input_size", 1},
                  {"condition_size", 1},
                  {"channels", channels},
                  {"bottleneck", channels},
                  {"kernel_sizes", std::vector<int>(std::begin(a2::kKernelSizes), std::end(a2::kKernelSizes))},
                  {"dilations", std::vector<int>(std::begin(a2::kDilations), std::end(a2::kDilations))},
                  {"activation", act},
                  {"layer1x1", {{"active", true}, {"groups", 1}}},
                  {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
    return {{"layers", {layer}}, {"head_scale", 0.3}};
}

// Only the k·N² term depends on the kernel size. The sizes add up to 156, so 8 channels give 8 +
// 156·64 + 23·(64 + 24) + 16·8 + 2 = 12146. The last 2 are the head's bias and the head scale.
size_t A2Weights(int N) {
    size_t n = N;
    for (int k : a2::kKernelSizes)
        n += static_cast<size_t>(k) * N * N + N * N + 3 * N;
    return n + 16 * N + 2;
}

// Calls the general parser directly, because create_dsp_from_json would pick the fixed-shape model
// for this configuration and the comparison would test that model against itself.
std::unique_ptr<nam::DSP> General(const json& config, const std::vector<float>& w) {
    nam::wavenet::WaveNetConfig c;
    nam::wavenet::parse_wavenet_config(c, config, 48000);
    return c.create(w, 48000);
}

} // namespace

class A2FastModel : public ::testing::TestWithParam<int> {};

TEST_P(A2FastModel, GivesTheGeneralWaveNetOutputForTheSameFileInAnyBlocking) {
    const int N = GetParam();
    EXPECT_EQ(A2Weights(N), N == 3 ? 1871u : 12146u);
    const json cfg = A2Config(N);
    const auto w = RandomWeights(A2Weights(N), 31, N == 3 ? 0.3f : 0.15f);
    auto fast = nam::create_dsp_from_json(ModelFile("WaveNet", cfg, w));
    // A null cast shows that the loader chose something other than the general class; without this
    // check the outputs would agree trivially.
    EXPECT_EQ(dynamic_cast<nam::wavenet::WaveNet*>(fast.get()), nullptr) << "general model chosen";
    auto general = General(cfg, w);
    fast->reset(48000, 128);
    general->reset(48000, 128);
    const auto x = RandomSignal(9000, 12, 0.5);
    const auto yg = RunBlocks(*general, x, {128});
    // The uneven blocks stay within the 128 frames given to reset. The general model runs in plain
    // blocks of 128, so a history error at a block edge shows up as a difference.
    const auto yf = RunBlocks(*fast, x, {1, 128, 37, 100, 5});
    double peak = 0;
    for (double v : yg)
        peak = std::max(peak, std::fabs(v));
    // Two silent outputs would agree perfectly, so the reference has to carry a real signal first.
    ASSERT_GT(peak, 1e-3);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(yf[i], yg[i], 2e-5 * (1 + peak)) << i;
}

TEST_P(A2FastModel, VectorAndScalarKernelsAgreeWithinRounding) {
    const int N = GetParam();
    const auto w = RandomWeights(A2Weights(N), 5, 0.15f);
    const auto x = RandomSignal(2000, 3, 0.5);
    auto run = [&](bool scalar) {
        // The switch stays set through loading, reset and processing, so the model meets one
        // setting throughout. It is put back before the lambda returns, or the later tests would
        // run on the scalar kernels too.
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

TEST_P(A2FastModel, ProcessNeverAllocatesAndCloneRestartsFromSilence) {
    const int N = GetParam();
    const auto w = RandomWeights(A2Weights(N), 2, 0.15f);
    auto m = nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(N), w));
    m->reset(48000, 32);
    // Both buffers hold the longest block, 80 frames, and are allocated before the guard starts
    // watching.
    std::vector<double> in(80, 0.3), out(80);
    double* ip = in.data();
    double* op = out.data();
    {
        tonewell::test::AllocationGuard guard;
        // The lengths run from an empty block past the 32 frames prepared by reset, so oversized
        // calls must also manage without allocating.
        for (int n = 0; n <= 80; ++n)
            m->process(&ip, &op, n);
    }
    auto c = m->clone();
    auto fresh = nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(N), w));
    c->reset(48000, 32);
    fresh->reset(48000, 32);
    const auto x = RandomSignal(300, 1);
    // The source model has already processed 3240 samples, yet after the same reset its clone must
    // equal a newly loaded model exactly, with no tolerance.
    EXPECT_EQ(RunBlocks(*c, x, {32}), RunBlocks(*fresh, x, {32}));
    m->set_dilation_multiplier(2);
    // Twice the single look-back of 6346 samples: the multiplier stretches the head's 15 samples
    // as well as the layers' 6331.
    EXPECT_EQ(m->prewarm_samples(), 12692);
}

INSTANTIATE_TEST_SUITE_P(Channels, A2FastModel, ::testing::Values(3, 8));

TEST(A2FastWeights, LengthErrorsNameTheShortfallOrTrailingBytes) {
    try {
        // One float more than the 1871 that 3 channels need; the message counts it in bytes, hence
        // 4.
        nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(3), std::vector<float>(1872, 0.1f)));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "A2FastModel: weight stream has 4 trailing bytes");
    }
    // One value short and no values at all must end in the same message.
    for (size_t n : {1870u, 0u}) {
        try {
            nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(3), std::vector<float>(n, 0.1f)));
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "A2FastModel: weight stream exhausted");
        }
    }
}

struct ShapeCase {
    const char* name;
    std::function<void(json&)> change;
    bool matches;
    // Lets GoogleTest print the row's name when a case fails; the std::function member has no
    // readable form.
    friend std::ostream& operator<<(std::ostream& os, const ShapeCase& c) { return os << c.name; }
};

class A2ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(A2ShapeTest, AcceptsExactlyTheA2Shape) {
    json cfg = A2Config(8);
    GetParam().change(cfg);
    // The -1 shows whether the function wrote to the pointer: a mismatch must leave it untouched.
    int channels = -1;
    EXPECT_EQ(a2::matches_a2_shape(cfg, &channels), GetParam().matches);
    EXPECT_EQ(channels, GetParam().matches ? 8 : -1);
}

// Each row changes one feature of the 8-channel configuration. Equal numbers are not enough: a
// kernel size of 6.0 is refused where the integer 6 is accepted. A slope 1e-7 below 0.01 still
// matches, and one 2e-7 above does not.
INSTANTIATE_TEST_SUITE_P(
    Table, A2ShapeTest,
    ::testing::Values(
        ShapeCase{"Unchanged", [](json&) {}, true},
        ShapeCase{"SixteenChannels", [](json& c) { c["layers"][0]["channels"] = 16; c["layers"][0]["bottleneck"] = 16; }, false},
        ShapeCase{"BottleneckDiffers", [](json& c) { c["layers"][0]["bottleneck"] = 4; }, false},
        ShapeCase{"OneDilationChanged", [](json& c) { c["layers"][0]["dilations"][15] = 12; }, false},
        ShapeCase{"FloatKernelSize", [](json& c) { c["layers"][0]["kernel_sizes"][0] = 6.0; }, false},
        ShapeCase{"SlopeWithinTolerance", [](json& c) { c["layers"][0]["activation"][3]["negative_slope"] = 0.0099999; }, true},
        ShapeCase{"SlopeOutside", [](json& c) { c["layers"][0]["activation"][3]["negative_slope"] = 0.0100002; }, false},
        ShapeCase{"ActivationTexts", [](json& c) { c["layers"][0]["activation"] = std::vector<std::string>(23, "LeakyReLU"); }, false},
        ShapeCase{"GatingNoneTexts", [](json& c) { c["layers"][0]["gating_mode"] = std::vector<std::string>(23, "none"); }, true},
        ShapeCase{"GatingTooShort", [](json& c) { c["layers"][0]["gating_mode"] = std::vector<std::string>(22, "none"); }, false},
        ShapeCase{"Head1x1True", [](json& c) { c["layers"][0]["head1x1"] = true; }, true},
        ShapeCase{"Head1x1Active", [](json& c) { c["layers"][0]["head1x1"] = {{"active", true}}; }, false},
        ShapeCase{"FilmFalse", [](json& c) { c["layers"][0]["conv_pre_film"] = false; }, true},
        ShapeCase{"FilmActive", [](json& c) { c["layers"][0]["conv_pre_film"] = {{"active", true}}; }, false},
        ShapeCase{"TopHeadNull", [](json& c) { c["head"] = nullptr; }, true},
        ShapeCase{"TopHeadEmpty", [](json& c) { c["head"] = json::object(); }, false},
        ShapeCase{"HeadScaleBoolean", [](json& c) { c["head_scale"] = true; }, false},
        ShapeCase{"NoInputSize", [](json& c) { c["layers"][0].erase("input_size"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(A2ShapeTest, WronglyTypedValueIsAnErrorNotAMismatch) {
    json cfg = A2Config(3);
    cfg["layers"][0]["input_size"] = "1";
    // nlohmann's type_error does not derive from std::runtime_error, so callers that catch only
    // the latter will not see this one.
    EXPECT_THROW(a2::matches_a2_shape(cfg, nullptr), nlohmann::json::type_error);
    json general = {{"layers", json::array()}, {"head_scale", 1}};
    EXPECT_THROW(a2::create_a2_fast_config(general, 48000), std::runtime_error);
}
