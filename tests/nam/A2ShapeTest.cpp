// The common "A2" WaveNet shape (one array of 23 plain layers, LeakyReLU(0.01), a 16-tap
// head) loads as the fixed-shape model: the shape test's every condition, the weight
// stream's order and errors, and the output against the plain double-precision reference
// forward pass and against the general WaveNet built from the same file.

#include "NamTestModels.h"

#include "ReferenceWaveNet.h"
#include "nam/ModelLoader.h"
#include "nam/activations/Activations.h"
#include "nam/wavenet/A2Fast.h"
#include "nam/wavenet/WaveNet.h"
#include "nam/wavenet/WaveNetConfig.h"
#include "platform/CpuFeatures.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <functional>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

// The shape is written out here instead of being read from the model's header, so a changed table
// there makes these configurations stop matching.
constexpr int kLayerCount = 23;
constexpr int kKernelSizes[kLayerCount] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
// One run of 1 to 239 adds up to 409. With 6 taps it looks back 5·409 = 2045 samples, and three
// runs give 6135. The two 15-tap layers in between add 14·1 + 14·13 = 196, which makes 6331.
constexpr int kDilations[kLayerCount] = {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239,
                                         1, 13, 1, 3, 7, 17, 41, 101, 239};
// Samples the output at t depends on before t: the layers' sum of (k - 1) d, and 15 for the head.
constexpr int kLookBack = 6331 + 15;

// The result has exactly one entry in "layers", which is why the edits further down go through
// layers[0]. The head scale of 0.3 is needed for the match but does not set the output level; the
// last weight does.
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

// For 3 channels: 3 + 156·9 + 23·(9 + 9) + 48 + 2 = 1871, where 156 is the sum of the kernel
// sizes.
size_t A2Weights(int N) {
    size_t n = N;
    for (int k : kKernelSizes)
        n += static_cast<size_t>(k) * N * N + N * N + 3 * N;
    return n + 16 * N + 2;
}

// The same shape as the reference forward pass describes it.
ArrayLayout A2Layout(int channels) {
    // This must describe the same network as A2Config. The first model test compares the weight
    // count derived from this layout with A2Weights before it trusts the reference output.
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

// The general WaveNet of the same file, built past the selection (its own parser and model).
std::unique_ptr<nam::DSP> GeneralWaveNet(const json& file) {
    // Skipping create_dsp_from_json matters, since that would return the fixed-shape model for the
    // same file. The weights are read as floats, and at() throws on a missing key.
    nam::wavenet::WaveNetConfig config;
    nam::wavenet::parse_wavenet_config(config, file.at("config"), 48000.0);
    return config.create(file.at("weights").get<std::vector<float>>(), 48000.0);
}

// Not being a WaveNet could also mean some other model class, so the look-back has to fit as well.
// This holds only at a dilation multiplier of 1: at 2 the model reports 12692 and the answer would
// be false.
bool IsFixedShape(nam::DSP& m) {
    return dynamic_cast<nam::wavenet::WaveNet*>(&m) == nullptr && m.prewarm_samples() == kLookBack;
}

// Largest magnitude, or 0 for an empty list. The tests use it to reject a silent signal and to
// scale their tolerances.
double Peak(const std::vector<double>& v) {
    double peak = 0;
    for (double x : v)
        peak = std::max(peak, std::fabs(x));
    return peak;
}

// The parameter is the channel count.
class A2Model : public ::testing::TestWithParam<int> {};

TEST_P(A2Model, LoadsAsTheFixedShapeModelAndMatchesTheReferenceAndTheGeneralWaveNet) {
    const int N = GetParam();
    EXPECT_EQ(A2Weights(N), N == 3 ? 1871u : 12146u);
    // A2Weights is confirmed twice, by the fixed totals and by the reference's own count. If they
    // disagreed, the reference would assign the weights to other places and the comparison would
    // mean nothing.
    ASSERT_EQ(ReferenceWeightCount({A2Layout(N)}, nullptr), A2Weights(N));
    const auto w = RandomWeights(A2Weights(N), 31, N == 3 ? 0.3f : 0.15f);
    const json file = ModelFile("WaveNet", A2Config(N), w);
    const auto x = RandomSignal(3000, 12, 0.5);
    // Computed once outside the loop, because the reference does not depend on which kernels the
    // models use.
    const auto want = ReferenceWaveNet({A2Layout(N)}, w, x);
    const double peak = Peak(want);
    ASSERT_GT(peak, 1e-3);
    for (bool scalar : {false, true}) {
        SCOPED_TRACE(scalar ? "portable kernels" : "vector kernels");
        // Set before the models are created and cleared after both have run, so loading and
        // processing see the same choice.
        tonewell::platform::ForceScalarKernels(scalar);
        auto fast = nam::create_dsp_from_json(file);
        auto general = GeneralWaveNet(file);
        ASSERT_TRUE(IsFixedShape(*fast)) << "the A2 shape takes the fixed-shape road";
        ASSERT_NE(dynamic_cast<nam::wavenet::WaveNet*>(general.get()), nullptr);
        // Sizing clears the prewarmed histories: the reference starts from silence.
        fast->set_max_buffer_size(128);
        general->set_max_buffer_size(128);
        // Mixed block lengths up to the prepared 128, against even blocks for the general model:
        // the output may not depend on how the signal is cut.
        const auto got = RunBlocks(*fast, x, {1, 128, 37, 100, 5});
        const auto same = RunBlocks(*general, x, {128});
        tonewell::platform::ForceScalarKernels(false);
        for (size_t i = 0; i < x.size(); ++i) {
            // The reference works in double precision, so single-precision rounding gets the wider
            // margin. The two models are held 20 times closer to each other. Adding 1 to the peak
            // keeps the limit from shrinking to nothing for quiet outputs.
            ASSERT_NEAR(got[i], want[i], 2e-4 * (1 + peak)) << i;
            ASSERT_NEAR(got[i], same[i], 1e-5 * (1 + peak)) << i;
        }
    }
}

TEST_P(A2Model, VectorAndScalarKernelsAgreeWithinRounding) {
    const int N = GetParam();
    const auto w = RandomWeights(A2Weights(N), 5, 0.15f);
    const auto x = RandomSignal(2000, 3, 0.5);
    // Each call loads a new model, so the second run cannot inherit history from the first. The
    // vector kernels are allowed again before the result is returned.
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
    // Allocated ahead of the guard and long enough for the largest block of 80 frames.
    std::vector<double> in(80, 0.3), out(80);
    double* ip = in.data();
    double* op = out.data();
    {
        // Blocks of 0 to 80 frames, those past the prepared 32 in pieces of it.
        tonewell::test::AllocationGuard guard;
        for (int n = 0; n <= 80; ++n)
            m->process(&ip, &op, n);
    }
    // Cloned after 3240 samples of a constant 0.3 have gone through the source. State that
    // survived into the clone past its reset would break the exact equality below.
    auto c = m->clone();
    auto fresh = nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(N), w));
    c->reset(48000, 32);
    fresh->reset(48000, 32);
    const auto x = RandomSignal(300, 1);
    EXPECT_EQ(RunBlocks(*c, x, {32}), RunBlocks(*fresh, x, {32}));
    // The multipliers are set one after another on the same model. The 0 comes after the 2 and
    // must give the single look-back again, so values below 1 count as 1 and do not keep the
    // previous setting.
    for (const auto& [multiplier, prewarm] : {std::pair{2, 2 * kLookBack}, {0, kLookBack}, {-3, kLookBack}}) {
        m->set_dilation_multiplier(multiplier);
        EXPECT_EQ(m->prewarm_samples(), prewarm) << multiplier;
    }
}

// An impulse at sample s reaches the output from s (the last tap of every layer and of the
// head) to s + 6346 x the dilation multiplier, and no later. Through the residual's skip it
// reaches the last layer's oldest tap, then the head's oldest: s + (5 x 239 + 15) x the
// multiplier changes clearly (the full 6346 runs through every layer's oldest tap, a
// product too small for single precision to show).
TEST_P(A2Model, AnImpulseReachesExactlyTheReceptiveField) {
    const int N = GetParam();
    const auto w = RandomWeights(A2Weights(N), 9, N == 3 ? 0.4f : 0.2f);
    const json file = ModelFile("WaveNet", A2Config(N), w);
    for (int multiplier : {1, 2}) {
        SCOPED_TRACE(multiplier);
        auto m = nam::create_dsp_from_json(file);
        // The multiplier is set before the buffer size because sizing clears the histories; the
        // run then starts from silence with the stretched dilations in place.
        m->set_dilation_multiplier(multiplier);
        m->set_max_buffer_size(256);
        // A second model provides the baseline. Running both signals through one model would start
        // the second run with the first one's history. The baseline is needed at all because the
        // head's bias gives an output even for silence.
        auto quiet = nam::create_dsp_from_json(file);
        quiet->set_dilation_multiplier(multiplier);
        quiet->set_max_buffer_size(256);
        const int s = 300, reach = kLookBack * multiplier;
        // The 400 spare samples leave 399 to check after the last one the impulse may reach: 7046
        // samples in all at multiplier 1, 13392 at 2.
        std::vector<double> x(static_cast<size_t>(s + reach + 400), 0.0);
        const auto base = RunBlocks(*quiet, x, {256, 77});
        x[s] = 0.9;
        const auto hit = RunBlocks(*m, x, {256, 77});
        // Exact equality is possible because both models do the same arithmetic on the same input
        // in the same blocks. A difference here would mean that the output depends on future
        // samples.
        for (int t = 0; t < s; ++t)
            ASSERT_EQ(hit[t], base[t]) << t;
        EXPECT_NE(hit[s], base[s]);
        // 1210 samples at multiplier 1 and 2420 at 2, so the clear change is expected at sample
        // 1510 or 2720.
        const int skip = (5 * 239 + 15) * multiplier;
        EXPECT_GT(std::fabs(hit[s + skip] - base[s + skip]), 1e-4);
        // The first sample past the receptive field must already equal the baseline exactly; a
        // history read one sample too far back would show here.
        for (size_t t = static_cast<size_t>(s + reach + 1); t < x.size(); ++t)
            ASSERT_EQ(hit[t], base[t]) << t;
    }
}

// These are the two channel counts the fixed shape accepts; configurations with 4 and 16 are
// expected to be refused in the tests below.
INSTANTIATE_TEST_SUITE_P(Channels, A2Model, ::testing::Values(3, 8));

// The weight list is the general WaveNet's: its length is checked value by value, and the
// last value is the head scale whatever the configuration says.
TEST(A2Weights, TheStreamTakesExactlyItsLengthAndEndsWithTheHeadScale) {
    struct Case {
        int channels;
        // Counted in floats, while the error messages count bytes: a delta of 3 is reported as 12.
        // The row with -1871 leaves an empty list.
        long delta;
        std::string error;  // empty: loads
    };
    const std::vector<Case> cases = {
        {3, 0, ""},
        {8, 0, ""},
        {3, 1, "A2FastModel: weight stream has 4 trailing bytes"},
        {3, 3, "A2FastModel: weight stream has 12 trailing bytes"},
        {8, 1, "A2FastModel: weight stream has 4 trailing bytes"},
        {3, -1, "A2FastModel: weight stream exhausted"},
        {8, -1, "A2FastModel: weight stream exhausted"},
        {3, -1871, "A2FastModel: weight stream exhausted"},
    };
    for (const Case& c : cases) {
        // The sum is done in signed arithmetic, so a negative delta shortens the list; only the
        // result, which is 0 or more, becomes a size_t.
        const size_t n = static_cast<size_t>(static_cast<long>(A2Weights(c.channels)) + c.delta);
        const json file = ModelFile("WaveNet", A2Config(c.channels), std::vector<float>(n, 0.1f));
        // Either outcome is checked against the row: loading fails the test when an error was
        // expected, and an exception fails it when the expected text is empty.
        try {
            auto m = nam::create_dsp_from_json(file);
            EXPECT_TRUE(c.error.empty()) << c.channels << " " << c.delta << ": loaded";
            EXPECT_TRUE(IsFixedShape(*m));
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.channels << " " << c.delta;
        }
    }
    // The head scale comes from the weights, not from the configuration's "head_scale".
    auto w = RandomWeights(A2Weights(3), 4, 0.3f);
    // The two files differ only in their last weight, and both configurations say 0.3. If the
    // configuration decided the scale, the outputs would be equal instead of one being half the
    // other.
    w.back() = 1.0f;
    auto whole = nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(3), w));
    w.back() = 0.5f;
    auto half = nam::create_dsp_from_json(ModelFile("WaveNet", A2Config(3), w));
    whole->reset(48000, 64);
    half->reset(48000, 64);
    const auto x = RandomSignal(500, 8, 0.5);
    const auto a = RunBlocks(*whole, x, {64}), b = RunBlocks(*half, x, {64});
    ASSERT_GT(Peak(a), 1e-3);
    // The head scale is a plain factor on the output, so halving it halves each sample up to float
    // rounding.
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_FLOAT_EQ(static_cast<float>(b[i]), static_cast<float>(0.5 * a[i])) << i;
}

// The shape test, one feature at a time. Match: the fixed-shape road; no match: the general
// WaveNet (or its own refusal); a type error: the file does not load at all.
enum class Shape { kMatch, kNoMatch, kTypeError };
// One row of the shape table: a name that also serves as test name, a change to a matching
// configuration, and the expected answer.
struct ShapeCase {
    const char* name;
    // The layer is a reference into the same config, so an edit must not replace config["layers"]
    // and then go on using it.
    std::function<void(json& config, json& layer)> edit;
    Shape want;
};
// GoogleTest finds this overload by the argument's type and prints the row's name in its messages.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

std::vector<ShapeCase> ShapeCases() {
    // Repeats one value for each of the 23 layers. The rows capture these helpers by copy because
    // their lambdas outlive this function; a capture by reference would dangle.
    auto activations = [](const json& one) { return json(std::vector<json>(kLayerCount, one)); };
    auto texts = [](const char* text, int n) { return json(std::vector<std::string>(static_cast<size_t>(n), text)); };
    // Null or false switches an optional feature off and still matches, but an empty object as
    // top-level head does not. Absence is accepted for in_channels and refused for bottleneck,
    // input_size and head_scale. The slope limit is not symmetric at its edge: 1e-7 below 0.01
    // matches and 1e-7 above does not, so rewriting that comparison can flip a row.
    return {
        {"AsWritten", [](json&, json&) {}, Shape::kMatch},
        {"SixteenChannels", [](json&, json& l) { l["channels"] = l["bottleneck"] = 16; }, Shape::kNoMatch},
        {"BottleneckBelowChannels", [](json&, json& l) { l["bottleneck"] = 4; }, Shape::kNoMatch},
        {"BottleneckAbsent", [](json&, json& l) { l.erase("bottleneck"); }, Shape::kNoMatch},
        {"LayerFifteenDilationTwelve", [](json&, json& l) { l["dilations"][15] = 12; }, Shape::kNoMatch},
        {"OneKernelSizeChanged", [](json&, json& l) { l["kernel_sizes"][3] = 5; }, Shape::kNoMatch},
        {"KernelSizesAsFloats",
         [](json&, json& l) {
             // The values stay equal and only their JSON type changes from integer to float, which
             // is enough to lose the match.
             for (auto& k : l["kernel_sizes"])
                 k = static_cast<double>(k.get<int>());
         },
         Shape::kNoMatch},
        {"TwentyTwoLayers",
         [](json&, json& l) {
             // The three per-layer lists are shortened together, so their lengths still agree and
             // only the layer count is wrong.
             for (const char* key : {"kernel_sizes", "dilations", "activation"})
                 l[key].erase(l[key].size() - 1);
         },
         Shape::kNoMatch},
        {"SlopeJustBelow",
         [=](json&, json& l) { l["activation"] = activations({{"type", "LeakyReLU"}, {"negative_slope", 0.0099999}}); },
         Shape::kMatch},
        {"SlopeJustAbove",
         [=](json&, json& l) { l["activation"] = activations({{"type", "LeakyReLU"}, {"negative_slope", 0.01000009}}); },
         Shape::kMatch},
        {"SlopeOutside",
         [=](json&, json& l) { l["activation"] = activations({{"type", "LeakyReLU"}, {"negative_slope", 0.0100001}}); },
         Shape::kNoMatch},
        {"SlopeFurtherOutside",
         [=](json&, json& l) { l["activation"] = activations({{"type", "LeakyReLU"}, {"negative_slope", 0.0100002}}); },
         Shape::kNoMatch},
        {"ActivationTexts", [=](json&, json& l) { l["activation"] = texts("LeakyReLU", kLayerCount); }, Shape::kNoMatch},
        {"ActivationWithoutSlope", [=](json&, json& l) { l["activation"] = activations({{"type", "LeakyReLU"}}); },
         Shape::kNoMatch},
        {"OneTanhLayer", [](json&, json& l) { l["activation"][7] = {{"type", "Tanh"}}; }, Shape::kNoMatch},
        {"GatingNoneEverywhere", [=](json&, json& l) { l["gating_mode"] = texts("none", kLayerCount); }, Shape::kMatch},
        {"GatingNull", [](json&, json& l) { l["gating_mode"] = nullptr; }, Shape::kMatch},
        {"GatingNoneOnlyTwentyTwo", [=](json&, json& l) { l["gating_mode"] = texts("none", kLayerCount - 1); },
         Shape::kNoMatch},
        {"GatingEmpty", [](json&, json& l) { l["gating_mode"] = json::array(); }, Shape::kNoMatch},
        {"OneGatedLayer",
         [=](json&, json& l) {
             // Fills the full list first, so that the single gated entry is the only reason for
             // the mismatch.
             l["gating_mode"] = texts("none", kLayerCount);
             l["gating_mode"][4] = "gated";
         },
         Shape::kNoMatch},
        {"SecondaryAllNull", [](json&, json& l) { l["secondary_activation"] = json(std::vector<json>(kLayerCount)); },
         Shape::kMatch},
        {"SecondarySigmoid", [](json&, json& l) { l["secondary_activation"] = "Sigmoid"; }, Shape::kNoMatch},
        {"Head1x1True", [](json&, json& l) { l["head1x1"] = true; }, Shape::kMatch},
        {"Head1x1Off", [](json&, json& l) { l["head1x1"] = {{"active", false}}; }, Shape::kMatch},
        {"Head1x1Empty", [](json&, json& l) { l["head1x1"] = json::object(); }, Shape::kMatch},
        {"Head1x1On", [](json&, json& l) { l["head1x1"] = {{"active", true}, {"out_channels", 3}, {"groups", 1}}; },
         Shape::kNoMatch},
        {"Layer1x1Grouped", [](json&, json& l) { l["layer1x1"]["groups"] = 3; }, Shape::kNoMatch},
        {"Layer1x1Off", [](json&, json& l) { l["layer1x1"]["active"] = false; }, Shape::kNoMatch},
        {"HeadOfEightTaps", [](json&, json& l) { l["head"]["kernel_size"] = 8; }, Shape::kNoMatch},
        {"HeadWithoutBias", [](json&, json& l) { l["head"]["bias"] = false; }, Shape::kNoMatch},
        {"FilmFalse", [](json&, json& l) { l["conv_pre_film"] = false; }, Shape::kMatch},
        {"FilmOff", [](json&, json& l) { l["head1x1_post_film"] = {{"active", false}}; }, Shape::kMatch},
        {"FilmTrue", [](json&, json& l) { l["activation_post_film"] = true; }, Shape::kNoMatch},
        {"FilmOn", [](json&, json& l) { l["input_mixin_pre_film"] = {{"active", true}}; }, Shape::kNoMatch},
        {"GroupedInput", [](json&, json& l) { l["groups_input"] = 3; }, Shape::kNoMatch},
        {"Slimmable", [](json&, json& l) { l["slimmable"] = {{"method", "other"}}; }, Shape::kNoMatch},
        {"TopHeadNull", [](json& c, json&) { c["head"] = nullptr; }, Shape::kMatch},
        {"TopHeadEmptyObject", [](json& c, json&) { c["head"] = json::object(); }, Shape::kNoMatch},
        {"InChannelsAbsent", [](json& c, json&) { c.erase("in_channels"); }, Shape::kMatch},
        {"InChannelsTwo", [](json& c, json&) { c["in_channels"] = 2; }, Shape::kNoMatch},
        {"InputSizeAbsent", [](json&, json& l) { l.erase("input_size"); }, Shape::kNoMatch},
        {"InputSizeText", [](json&, json& l) { l["input_size"] = "1"; }, Shape::kTypeError},
        {"HeadScaleAbsent", [](json& c, json&) { c.erase("head_scale"); }, Shape::kNoMatch},
        {"HeadScaleNull", [](json& c, json&) { c["head_scale"] = nullptr; }, Shape::kNoMatch},
        {"HeadScaleTrue", [](json& c, json&) { c["head_scale"] = true; }, Shape::kNoMatch},
        {"HeadScaleAnyNumber", [](json& c, json&) { c["head_scale"] = -7; }, Shape::kMatch},
    };
}

class A2ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(A2ShapeTest, EachFeatureThatBreaksTheShapeLeavesItToTheGeneralWaveNet) {
    const ShapeCase& c = GetParam();
    for (int N : {3, 8}) {
        SCOPED_TRACE(N);
        // Built anew for each channel count, since the edit changes it in place.
        json config = A2Config(N);
        // A2Config leaves this key out; it is added here so that the row which erases it really
        // removes something.
        config["in_channels"] = 1;
        c.edit(config, config["layers"][0]);
        int channels = -1;
        if (c.want == Shape::kTypeError) {
            // The type error must come out of the shape test itself, and loading the file must
            // fail too. The loader is only held to std::exception, the common base of nlohmann's
            // errors and std::runtime_error.
            EXPECT_THROW(nam::wavenet::a2_fast::matches_a2_shape(config, &channels), nlohmann::json::type_error);
            EXPECT_THROW(nam::create_dsp_from_json(ModelFile("WaveNet", config, std::vector<float>(A2Weights(N), 0.1f))),
                         std::exception);
            // The calls below would throw again for this row.
            continue;
        }
        const bool match = nam::wavenet::a2_fast::matches_a2_shape(config, &channels);
        EXPECT_EQ(match, c.want == Shape::kMatch);
        EXPECT_EQ(channels, match ? N : -1) << "a channel count is stored only on a match";
        // The channel pointer is optional, and leaving it out may not change the answer.
        EXPECT_EQ(nam::wavenet::a2_fast::matches_a2_shape(config, nullptr), match);
        if (match) {
            // The weight list has the length of the unedited shape, which still fits here because
            // a matching edit leaves the number of weights as it was.
            auto m = nam::create_dsp_from_json(ModelFile("WaveNet", config, std::vector<float>(A2Weights(N), 0.1f)));
            EXPECT_TRUE(IsFixedShape(*m));
        } else {
            // Asking for the fast configuration directly must fail as well, so the check does not
            // rest on the caller having tested the shape first.
            EXPECT_THROW(nam::wavenet::a2_fast::create_a2_fast_config(config, 48000.0), std::runtime_error);
        }
    }
}

// A row added to ShapeCases becomes a test of its own. GoogleTest needs the names to be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Features, A2ShapeTest, ::testing::ValuesIn(ShapeCases()),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(A2Shape, OtherConfigurationsAreNoMatchAndTheFastConfigRefusesThem) {
    // Null, an empty array, an empty layer list and two valid layers: these must give a plain
    // false without throwing, although the first two are not even objects.
    for (const json& config : {json(nullptr), json::array(), json{{"layers", json::array()}},
                               json{{"layers", {A2Config(3)["layers"][0], A2Config(3)["layers"][0]}}}}) {
        EXPECT_FALSE(nam::wavenet::a2_fast::matches_a2_shape(config, nullptr)) << config.dump().substr(0, 80);
    }
    json general = A2Config(3);
    // Channels and bottleneck are changed together, so only the unsupported count of 4 stands in
    // the way.
    general["layers"][0]["channels"] = general["layers"][0]["bottleneck"] = 4;
    try {
        nam::wavenet::a2_fast::create_a2_fast_config(general, 48000.0);
        // Records the failure if no exception comes. The try block is used instead of EXPECT_THROW
        // because the exact message is compared too.
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "create_a2_fast_config: config does not match A2 shape");
    }
    // A layer that is not an object is the JSON library's type error, not a mismatch.
    EXPECT_THROW(nam::wavenet::a2_fast::matches_a2_shape(json{{"layers", {7}}, {"head_scale", 1}}, nullptr),
                 nlohmann::json::type_error);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
