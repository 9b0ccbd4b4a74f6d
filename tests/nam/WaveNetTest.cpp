/*
 * Loads small WaveNet models from generated JSON and weight lists, then checks their output, their
 * weight accounting and their behaviour while processing audio. In the main comparison a layout
 * list gives both the config and the number of weights, and the same seeded random weights go to
 * the loader and to the scalar reference. Models keep sample history between calls, so two runs
 * are compared on two separate models, each sized before its first block. The weight order is
 * shared knowledge between the loader and the test helpers, so a change to it must be made on both
 * sides.
 */
#include "NamTestModels.h"
#include "ReferenceWaveNet.h"

#include "nam/ModelLoader.h"
#include "nam/wavenet/WaveNet.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

// The 0.5 head scale in the file does not affect the output, because the loader takes the scale
// from the last weight. A layout or weight list that the loader refuses leaves here as an
// exception, which the refusal test relies on.
std::unique_ptr<nam::DSP> Build(const std::vector<ArrayLayout>& arrays, const std::vector<float>& weights,
                                const json* post_head = nullptr) {
    return nam::create_dsp_from_json(ModelFile("WaveNet", WaveNetConfigJson(arrays, 0.5f, post_head), weights));
}

// A failed ASSERT returns from this helper but not from the calling test, which carries on. The
// size check has to come first because the loop indexes b by the length of a.
void ExpectNear(const std::vector<double>& a, const std::vector<double>& b, double tol) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], tol) << "sample " << i;
}

// The smallest WaveNet: rechannel 1, conv (2 taps + bias), mixin 1, layer1x1 (w + b),
// head rechannel 1, head scale 1 = 9 values. Output computed by hand.
TEST(WaveNetModel, NineWeightModelMatchesHandComputedImpulseResponse) {
    ArrayLayout a;
    a.channels = a.bottleneck = 1;
    a.kernel_sizes = {2};
    a.dilations = {1};
    a.activations = {"Tanh"};
    a.gating = {"none"};
    a.secondary = {"Sigmoid"};
    //                       rech  tap0  tap1  bias  mix  l1w  l1b  headw  scale
    std::vector<float> w = {1.0f, 0.5f, 2.0f, 0.1f, 0.0f, 3.0f, 4.0f, 1.0f, 2.0f};
    json cfg = WaveNetConfigJson({a}, 99.0f);  // head_scale in the file is replaced by the last weight
    auto model = nam::create_dsp_from_json(ModelFile("WaveNet", cfg, w));
    model->reset(48000, 8);
    std::vector<double> x = {1, 0, 0, 0};
    auto y = RunBlocks(*model, x, {4});
    // Tap1 meets the newest sample and tap0 the one before it. Sample 0 gives 2.0 * 1 + 0.1 = 2.1,
    // sample 1 gives 0.5 * 1 + 0.1 = 0.6, and after that the bias of 0.1 remains. The last weight
    // doubles each tanh. The layer1x1 values 3 and 4 leave no trace, since they feed a following
    // layer and there is none.
    EXPECT_NEAR(y[0], 2.0 * std::tanh(2.1), 1e-6);
    EXPECT_NEAR(y[1], 2.0 * std::tanh(0.6), 1e-6);
    EXPECT_NEAR(y[2], 2.0 * std::tanh(0.1), 1e-6);
    EXPECT_NEAR(y[3], 2.0 * std::tanh(0.1), 1e-6);
}

struct WaveNetCase {
    const char* name;
    std::vector<ArrayLayout> arrays;
    int multiplier = 1;
    bool post_head = false;
    // Googletest prints parameters through this operator, so a failure shows the case name instead
    // of raw bytes.
    friend std::ostream& operator<<(std::ostream& os, const WaveNetCase& c) { return os << c.name; }
};

class WaveNetMatchesReference : public ::testing::TestWithParam<WaveNetCase> {};

TEST_P(WaveNetMatchesReference, RandomModelMatchesScalarForwardPassInUnevenBlocks) {
    const auto& c = GetParam();
    json head = {{"channels", 3}, {"out_channels", 1}, {"kernel_sizes", {3, 1}}, {"activation", "Tanh"}};
    const json* ph = c.post_head ? &head : nullptr;
    // The post-stack head has weights of its own, so it must be part of the count. A count that is
    // off by one makes the loader throw before a sample is compared.
    const size_t count = ReferenceWeightCount(c.arrays, ph);
    const auto w = RandomWeights(count, 7);
    const auto x = RandomSignal(700, 3);
    const auto expected = ReferenceWaveNet(c.arrays, w, x, c.multiplier, ph);

    // Prewarming leaves bias-driven values in the histories; sizing clears them, so the
    // model then starts from the reference's all-zero past.
    auto fresh = Build(c.arrays, w, ph);
    fresh->set_dilation_multiplier(c.multiplier);
    fresh->set_max_buffer_size(64);
    const auto one_block = RunBlocks(*fresh, x, {64});
    ExpectNear(one_block, expected, 2e-4);

    auto uneven = Build(c.arrays, w, ph);
    uneven->set_dilation_multiplier(c.multiplier);
    uneven->set_max_buffer_size(64);
    // The block edges fall at irregular places, after 1, 18, 82 and 85 samples and so on, without
    // passing the maximum of 64. History carried wrongly over an edge would show here even if
    // steady blocks agreed. The tolerance is 200 times tighter than against the reference because
    // both sides come from the same model code.
    ExpectNear(RunBlocks(*uneven, x, {1, 17, 64, 3, 40, 2}), one_block, 1e-6);
}

// Each layout changes a few fields of an earlier one, so the name of a failing case points at the
// feature. Per-layer lists such as gating have two entries because the base has two layers, with
// dilations 1 and 2.
std::vector<WaveNetCase> Cases() {
    std::vector<WaveNetCase> v;
    ArrayLayout base;
    v.push_back({"PlainTanh", {base}});
    ArrayLayout gated = base;
    gated.gating = {"gated", "gated"};
    v.push_back({"Gated", {gated}});
    ArrayLayout blended = base;
    blended.gating = {"blended", "none"};
    blended.activations = {"ReLU", "Softsign"};
    v.push_back({"BlendedThenPlain", {blended}});
    ArrayLayout no1x1 = base;
    no1x1.layer1x1 = false;
    v.push_back({"WithoutLayer1x1ResidualIsInputPlusActivation", {no1x1}});
    ArrayLayout head1x1 = gated;
    head1x1.head1x1 = true;
    head1x1.head1x1_out = 3;
    v.push_back({"Head1x1", {head1x1}});
    ArrayLayout grouped = base;
    // Both group counts of 2 must divide the channel counts. With 4 channels each group still
    // mixes 2 of them, so a wrong split changes the output.
    grouped.channels = 4;
    grouped.bottleneck = 4;
    grouped.groups_input = 2;
    grouped.layer1x1_groups = 2;
    v.push_back({"GroupedConvolutions", {grouped}});
    ArrayLayout film = gated;
    film.films = {{"conv_pre_film", true, 1},       {"conv_post_film", false, 1},
                  {"input_mixin_pre_film", true, 1}, {"input_mixin_post_film", true, 1},
                  {"activation_pre_film", false, 1}, {"activation_post_film", true, 1},
                  {"layer1x1_post_film", true, 1}};
    v.push_back({"AllFilms", {film}});
    ArrayLayout headkernel = base;
    headkernel.head_kernel = 2;
    headkernel.head_bias = true;
    v.push_back({"HeadKernelTwoWithBias", {headkernel}});
    // Dilations 1 and 2 become 3 and 6, together with a head kernel that also looks back in time.
    v.push_back({"DilationMultiplierThree", {headkernel}, 3});
    // The common two-array shape in miniature: channels 4 then 2, head sizes 2 then 1.
    ArrayLayout a0 = base, a1 = base;
    a0.channels = a0.bottleneck = 4;
    a0.head_size = 2;
    // The second array takes the 4 channels of the first as input, and its own 2 channels equal
    // the first one's head size.
    a1.input_size = 4;
    a1.channels = a1.bottleneck = 2;
    a1.head_size = 1;
    v.push_back({"TwoArraysChained", {a0, a1}});
    v.push_back({"PostStackHead", {a0, a1}, 1, true});
    return v;
}

// Googletest makes test names from these strings, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Shapes, WaveNetMatchesReference, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each array after the first must be as wide as the preceding array's head output, even when
// its bottleneck (or head 1x1) alone would line the head up.
TEST(WaveNetModel, ArrayWhoseChannelsDifferFromPrecedingHeadSizeIsRefused) {
    ArrayLayout a0;
    a0.channels = a0.bottleneck = 4;
    a0.head_size = 2;
    ArrayLayout narrow_bottleneck;
    narrow_bottleneck.input_size = 4;
    narrow_bottleneck.channels = 3;
    narrow_bottleneck.bottleneck = 2;
    ArrayLayout head1x1 = narrow_bottleneck;
    head1x1.bottleneck = 3;
    head1x1.head1x1 = true;
    head1x1.head1x1_out = 2;
    // With 2 channels this array passes the check against a0, so the refusal has to come from the
    // third array. Layers are counted from zero, hence "layer 2" in the message.
    ArrayLayout middle = narrow_bottleneck;
    middle.channels = 2;
    middle.head_size = 2;
    ArrayLayout last = narrow_bottleneck;
    last.input_size = 2;
    last.channels = 5;
    const std::vector<std::pair<std::vector<ArrayLayout>, std::string>> cases = {
        {{a0, narrow_bottleneck}, "channels of layer 1 (3) doesn't match head_size of preceding layer (2!\n"},
        {{a0, head1x1}, "channels of layer 1 (3) doesn't match head_size of preceding layer (2!\n"},
        {{a0, middle, last}, "channels of layer 2 (5) doesn't match head_size of preceding layer (2!\n"},
    };
    for (const auto& [arrays, text] : cases) {
        try {
            Build(arrays, RandomWeights(ReferenceWeightCount(arrays), 1));
            // This records the failure without leaving the loop, so one accepted layout does not
            // hide the remaining cases.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST(WaveNetModel, ProcessNeverAllocatesForAnyBlockUpToTheMaximumOrBeyond) {
    ArrayLayout a;
    a.gating = {"gated", "blended"};
    a.films = {{"activation_post_film", true, 1}};
    const auto w = RandomWeights(ReferenceWeightCount({a}), 5);
    auto model = Build({a}, w);
    model->reset(48000, 32);
    std::vector<double> in(100, 0.25), out(100);
    double* ip = in.data();
    double* op = out.data();
    // Locals are destroyed in reverse order, so the guard starts after the model and buffers are
    // allocated and ends before they are freed. Nothing but the processing calls lies in its
    // scope.
    tonewell::test::AllocationGuard guard;
    // Sizes 33 to 100 exceed the 32 given to reset and must still run in memory that is already
    // held.
    for (int n = 1; n <= 100; ++n)
        model->process(&ip, &op, n);
    model->process_strided(in.data(), 1, out.data(), 1, 77);
}

TEST(WaveNetModel, StridedProcessReadsEveryStrideSampleLikeProcess) {
    ArrayLayout a;
    const auto w = RandomWeights(ReferenceWeightCount({a}), 11);
    auto m1 = Build({a}, w);
    auto m2 = Build({a}, w);
    m1->reset(48000, 32);
    m2->reset(48000, 32);
    const auto x = RandomSignal(64, 2);
    // Signal goes into the even slots and the odd ones stay zero, so code that ignored the stride
    // would read x0, 0, x1, 0 and give a different output.
    std::vector<double> interleaved(128), y2(128, 0.0);
    for (size_t i = 0; i < 64; ++i)
        interleaved[2 * i] = x[i];
    const auto y1 = RunBlocks(*m1, x, {32});
    m2->process_strided(interleaved.data(), 2, y2.data(), 2, 32);
    // 32 samples at stride 2 span 64 doubles, hence the offset. This call continues from the
    // history the first one left in m2.
    m2->process_strided(interleaved.data() + 64, 2, y2.data() + 64, 2, 32);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_DOUBLE_EQ(y2[2 * i], y1[i]);
}

TEST(WaveNetModel, PrewarmSamplesFollowReceptiveFieldAndMultiplier) {
    ArrayLayout a;  // kernel 3, dilations 1 and 2, head kernel 1
    auto model = Build({a}, RandomWeights(ReferenceWeightCount({a}), 1));
    // Each layer looks back (kernel - 1) * dilation samples: 2 * 1 + 2 * 2 = 6, plus the current
    // sample makes 7. Multiplier 2 doubles the look-back to 12, giving 13, and multiplier 0 counts
    // as 1.
    EXPECT_EQ(model->prewarm_samples(), 7);
    model->set_dilation_multiplier(2);
    EXPECT_EQ(model->prewarm_samples(), 13);
    model->set_dilation_multiplier(0);
    EXPECT_EQ(model->prewarm_samples(), 7);
}

TEST(WaveNetModel, CloneGivesIndependentModelWithSameOutput) {
    ArrayLayout a;
    a.gating = {"gated", "none"};
    const auto w = RandomWeights(ReferenceWeightCount({a}), 9);
    auto model = Build({a}, w);
    // Set before cloning, so that the copy has to carry the multiplier over as well as the
    // weights.
    model->set_dilation_multiplier(2);
    auto copy = model->clone();
    ASSERT_NE(copy, nullptr);
    model->reset(48000, 16);
    copy->reset(48000, 16);
    const auto x = RandomSignal(50, 4);
    // A tolerance of zero demands identical samples. Both models are live and run the same signal,
    // so shared history would disturb one of the runs.
    ExpectNear(RunBlocks(*copy, x, {16}), RunBlocks(*model, x, {16}), 0.0);
    EXPECT_EQ(copy->prewarm_samples(), model->prewarm_samples());
}

struct WeightCountCase {
    const char* name;
    ArrayLayout setting;
    size_t expected;
    friend std::ostream& operator<<(std::ostream& os, const WeightCountCase& c) { return os << c.name; }
};

class WaveNetWeightCount : public ::testing::TestWithParam<WeightCountCase> {};

TEST_P(WaveNetWeightCount, LoadsWithExactCountAndRefusesOneMoreOrLess) {
    const auto& c = GetParam();
    json cfg = WaveNetConfigJson({c.setting});
    EXPECT_NO_THROW(nam::create_dsp_from_json(ModelFile("WaveNet", cfg, RandomWeights(c.expected, 1))));
    try {
        nam::create_dsp_from_json(ModelFile("WaveNet", cfg, RandomWeights(c.expected + 1, 1)));
        FAIL() << "one extra weight accepted";
    } catch (const std::runtime_error& e) {
        // The two refusals have different wording: a surplus names both counts, for example 49
        // assigned and 50 provided, while a shortage names just the number provided.
        EXPECT_EQ(std::string(e.what()), "Weight mismatch: assigned " + std::to_string(c.expected) + " weights, but " +
                                             std::to_string(c.expected + 1) + " were provided.");
    }
    try {
        nam::create_dsp_from_json(ModelFile("WaveNet", cfg, RandomWeights(c.expected - 1, 1)));
        FAIL() << "one weight short accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Weight mismatch: provided " + std::to_string(c.expected - 1) +
                                             " weights, but the model expects more.");
    }
}

std::vector<WeightCountCase> CountCases() {
    ArrayLayout plain;  // channels 2, kernel 3, dilations 1 and 2, layer1x1
    ArrayLayout gated = plain;
    gated.gating = {"gated", "gated"};
    ArrayLayout film = gated;
    film.films = {{"activation_post_film", true, 1}};
    // Plain: 2 for the rechannel, 22 for each of two layers (conv 12 + 2, mixin 2, layer1x1 4 +
    // 2), 2 for the head and 1 for the scale, which is 49. Gating doubles the conv and mixin
    // outputs, adding 16 a layer for 81. The film adds 8 a layer, for 97.
    return {{"Plain", plain, 49}, {"Gated", gated, 81}, {"GatedWithActivationPostFilm", film, 97}};
}

INSTANTIATE_TEST_SUITE_P(Counts, WaveNetWeightCount, ::testing::ValuesIn(CountCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
