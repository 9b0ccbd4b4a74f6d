/*
 * Pins how WaveNet settings are parsed and which error text each bad setting gives. One table
 * starts from a config that is valid, changes it per case and loads it through the model loader;
 * two further tests call the parser and the WaveNet constructor directly, which reaches checks on
 * arguments that a config does not express. The messages are compared as whole strings, so
 * rewording one in the library means changing it here as well.
 */
#include "NamTestModels.h"

#include "nam/ModelLoader.h"
#include "nam/wavenet/WaveNet.h"
#include "nam/wavenet/WaveNetConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

// The baseline uses the legacy head_size and head_bias pair and a single kernel_size, so cases can
// remove one of these or add the newer form beside it.
json Layer() {
    return {{"input_size", 1},   {"condition_size", 1}, {"channels", 2},       {"head_size", 1},
            {"head_bias", false}, {"kernel_size", 3},   {"dilations", {1, 2}}, {"activation", "Tanh"}};
}

// With two layers of two channels this config takes 2 + 2 * (12 + 2 + 2 + 4 + 2) + 2 + 1 = 49
// weights, the length used in the tests below.
json Config() { return {{"layers", {Layer()}}, {"head_scale", 1.0}}; }

// One row of the error table. The change is kept small so that the expected message can be traced
// to a single setting, or to a pair of settings that contradict each other.
struct ConfigErrorCase {
    const char* name;
    // Edits a config made afresh for each case, so changes cannot leak from one row into the next.
    std::function<void(json&)> change;
    std::string expected;  // whole what() text
    // Lets gtest show the case name when it prints the parameter.
    friend std::ostream& operator<<(std::ostream& os, const ConfigErrorCase& c) { return os << c.name; }
};

// Parameterised by the table below; it needs no set-up, as each test builds its own config.
class WaveNetConfigErrors : public ::testing::TestWithParam<ConfigErrorCase> {};

// Loading must throw. The handler takes std::exception because the JSON library's own errors do
// not derive from std::runtime_error, and one row expects such a type error.
TEST_P(WaveNetConfigErrors, RefusedWithExactText) {
    json cfg = Config();
    GetParam().change(cfg);
    try {
        // The list fits the unchanged config, so a case whose change is wrongly accepted without
        // altering the layout loads and reaches FAIL.
        nam::create_dsp_from_json(ModelFile("WaveNet", cfg, std::vector<float>(49, 0.1f)));
        FAIL() << "loaded";
    } catch (const std::exception& e) {
        // Compares the entire text, including punctuation and a trailing newline where the
        // expected string has one.
        EXPECT_EQ(std::string(e.what()), GetParam().expected);
    }
}

// Shorthand for the first layer array. It works only where a json named c is in scope, which is
// why the lambdas in the table name their parameter so.
#define L0 c["layers"][0]
// Some rows differ only in when a check fires. With gating {none, gated} and one secondary
// activation, layer 1 asks for a second entry and fails at once; with {gated, none} the one entry
// serves layer 0, and the total length is refused afterwards. A film given as an empty object
// counts as active, so it clashes with a missing 1x1 conv. In EmptySlimmingMethod the empty
// slimmable object of the first array is passed over, and the message names the method of the
// second.
INSTANTIATE_TEST_SUITE_P(
    Table, WaveNetConfigErrors,
    ::testing::Values(
        ConfigErrorCase{"HeadNotObject", [](json& c) { L0["head"] = 3; }, "Layer array 0: 'head' must be a JSON object"},
        ConfigErrorCase{"HeadKernelZero",
                        [](json& c) { L0["head"] = {{"out_channels", 1}, {"kernel_size", 0}, {"bias", true}}; },
                        "Layer array 0: head.kernel_size must be >= 1"},
        ConfigErrorCase{"NoHeadNoLegacy", [](json& c) { L0.erase("head_size"); },
                        "Layer array 0: expected 'head' object with out_channels, kernel_size, and bias, or legacy "
                        "'head_size' and 'head_bias'"},
        ConfigErrorCase{"BothKernelForms", [](json& c) { L0["kernel_sizes"] = {3, 3}; },
                        "Layer array 0: only one of kernel_size (int) or kernel_sizes (array) may be provided"},
        ConfigErrorCase{"NoKernelForm", [](json& c) { L0.erase("kernel_size"); },
                        "Layer array 0: either kernel_size (int) or kernel_sizes (array) must be provided"},
        ConfigErrorCase{"KernelSizesNotArray", [](json& c) { L0.erase("kernel_size"); L0["kernel_sizes"] = 3; },
                        "Layer array 0: kernel_sizes must be an array"},
        ConfigErrorCase{"KernelSizesLength", [](json& c) { L0.erase("kernel_size"); L0["kernel_sizes"] = {3}; },
                        "Layer array 0: kernel_sizes array size (1) must match dilations size (2)"},
        ConfigErrorCase{"ActivationArrayLength", [](json& c) { L0["activation"] = {"Tanh"}; },
                        "Layer array 0: activation array size (1) must match dilations size (2)"},
        ConfigErrorCase{"SecondaryTooShortInLoop",
                        [](json& c) { L0["gating_mode"] = {"none", "gated"}; L0["secondary_activation"] = {"Sigmoid"}; },
                        "Layer array 0: secondary_activation array size must be at least 2"},
        ConfigErrorCase{"SecondaryLengthAfterLoop",
                        [](json& c) { L0["gating_mode"] = {"gated", "none"}; L0["secondary_activation"] = {"Sigmoid"}; },
                        "Layer array 0: secondary_activation array size (1) must match dilations size (2)"},
        ConfigErrorCase{"GatingArrayLength", [](json& c) { L0["gating_mode"] = {"none"}; },
                        "Layer array 0: gating_mode array size (1) must match dilations size (2)"},
        ConfigErrorCase{"GatingCapital", [](json& c) { L0["gating_mode"] = "Gated"; }, "Invalid gating_mode: Gated"},
        ConfigErrorCase{"Layer1x1FilmWithoutLayer1x1",
                        [](json& c) { L0["layer1x1"] = {{"active", false}, {"groups", 1}}; L0["layer1x1_post_film"] = json::object(); },
                        "Layer array 0: layer1x1_post_film cannot be active when layer1x1.active is false"},
        ConfigErrorCase{"EmptyLayers", [](json& c) { c["layers"] = json::array(); },
                        "WaveNet config requires at least one layer array"},
        ConfigErrorCase{"NullLayers", [](json& c) { c["layers"] = nullptr; },
                        "WaveNet config requires at least one layer array"},
        ConfigErrorCase{"EmptyDilations", [](json& c) { L0["dilations"] = json::array(); },
                        "LayerArrayParams: kernel_sizes must not be empty"},
        ConfigErrorCase{"HeadInChannels",
                        [](json& c) { c["head"] = {{"in_channels", 2}, {"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "Tanh"}}; },
                        "WaveNet config: head.in_channels (2) must equal last layer's head_size (1)"},
        ConfigErrorCase{"HeadKernelSizesEmpty",
                        [](json& c) { c["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", json::array()}, {"activation", "Tanh"}}; },
                        "WaveNet config: head.kernel_sizes must be non-empty"},
        ConfigErrorCase{"EmptySlimmingMethod", [](json& c) { L0["slimmable"] = json::object(); c["layers"].push_back(Layer()); c["layers"][1]["slimmable"] = {{"method", "x"}}; },
                        "SlimmableWavenet: unsupported slimmable method 'x'"},
        ConfigErrorCase{"NoLayer1x1NeedsEqualBottleneck",
                        [](json& c) { L0["layer1x1"] = {{"active", false}, {"groups", 1}}; L0["bottleneck"] = 1; },
                        "When layer1x1.active is false, bottleneck (1) must equal channels (2)"},
        ConfigErrorCase{"HeadFilmWithoutHead1x1", [](json& c) { L0["head1x1_post_film"] = json::object(); },
                        "Do not use post-head 1x1 FiLM if there is no head 1x1"},
        ConfigErrorCase{"FilmTrueIsTypeError", [](json& c) { L0["conv_pre_film"] = true; },
                        "[json.exception.type_error.306] cannot use value() with boolean"},
        ConfigErrorCase{"ConditionRateMismatch",
                        [](json& c) { c["condition_dsp"] = ModelFile("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f}, 44100); },
                        "Condition DSP expected sample rate (44100) doesn't match WaveNet expected sample rate (48000!\n"},
        ConfigErrorCase{"ConditionUnsupportedVersion",
                        [](json& c) { json m = ModelFile("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f}); m["version"] = "0.9.0"; c["condition_dsp"] = m; },
                        "Model config is an unsupported version 0.9.0."}),
    [](const auto& info) { return std::string(info.param.name); });
#undef L0

TEST(WaveNetConfig, GatingAndKernelFormsParseAsDocumented) {
    json cfg = Config();
    cfg["layers"][0]["gating_mode"] = "gated";
    nam::wavenet::WaveNetConfig c;
    // Called directly, so the parsed parameters can be inspected without building a model or
    // supplying weights.
    nam::wavenet::parse_wavenet_config(c, cfg, 48000);
    const auto& p = c.layer_arrays[0];
    // A single kernel_size of 3 is repeated for each of the two dilations.
    EXPECT_EQ(p.kernel_sizes, (std::vector<int>{3, 3}));
    // The string form of gating_mode applies to every layer, so the second layer is gated as well.
    EXPECT_EQ(p.gating_modes[1], nam::wavenet::GatingMode::GATED);
    // The config names no secondary activation, so a gated layer gets Sigmoid by default.
    EXPECT_EQ(p.secondary_activation_configs[1].type, nam::activations::ActivationType::Sigmoid);
    EXPECT_FLOAT_EQ(c.head_scale, 1.0f);

    json legacy = Config();
    // The older boolean must lead to the same mode as the string "gated".
    legacy["layers"][0]["gated"] = true;
    // A null head counts as absent: the parser falls back to head_size and head_bias, which carry
    // no kernel size, and the result is 1.
    legacy["layers"][0]["head"] = nullptr;
    nam::wavenet::WaveNetConfig g;
    nam::wavenet::parse_wavenet_config(g, legacy, 48000);
    EXPECT_EQ(g.layer_arrays[0].gating_modes[0], nam::wavenet::GatingMode::GATED);
    EXPECT_EQ(g.layer_arrays[0].head_kernel_size, 1);

    // Presence of the key is not enough to switch a film on when active is false.
    const auto off = nam::wavenet::parse_film_params({{"f", {{"active", false}}}}, "f");
    EXPECT_FALSE(off.active);
    // An empty object takes the defaults: active, with shift, in one group.
    const auto on = nam::wavenet::parse_film_params({{"f", json::object()}}, "f");
    EXPECT_TRUE(on.active && on.shift && on.groups == 1);
}

TEST(WaveNetConfig, ConstructorRefusesInconsistentHeadAndConditionSettings) {
    nam::wavenet::WaveNetConfig c;
    // Gives the constructor valid layer arrays, so that each refusal below comes from the
    // arguments changed for it. The parsed arrays are passed to all the calls.
    nam::wavenet::parse_wavenet_config(c, Config(), 48000);
    const auto w = std::vector<float>(49, 0.1f);
    nam::wavenet::HeadParams head;
    // Matches the last head_size of 1, so the first call can fail only because the flag and the
    // head disagree.
    head.in_channels = 1;
    head.channels = 2;
    head.out_channels = 1;
    head.kernel_sizes = {1};
    // Runs f and requires a runtime_error with exactly this text. No exception is a failure, and
    // an exception of another type escapes and fails the test too.
    auto expect = [&](std::function<void()> f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    // The flag and the optional head carry the same information twice, so both ways of disagreeing
    // are tested: a head without the flag, and then the flag without a head.
    expect([&] { nam::wavenet::WaveNet(1, c.layer_arrays, 1.0f, false, head, w, nullptr, 48000); },
           "WaveNet: head configuration provided but with_head is false");
    expect([&] { nam::wavenet::WaveNet(1, c.layer_arrays, 1.0f, true, std::nullopt, w, nullptr, 48000); },
           "WaveNet: with_head is true but head configuration is missing");
    // From here the head is present and flagged, but it expects three channels from a layer array
    // that delivers one.
    head.in_channels = 3;
    expect([&] { nam::wavenet::WaveNet(1, c.layer_arrays, 1.0f, true, head, w, nullptr, 48000); },
           "WaveNet head in_channels (3) must match last layer array head_size (1)");
    // Takes two inputs while the WaveNet has one. The condition model is fed the same input, so
    // the counts must agree.
    auto stereo_condition = std::make_unique<nam::DSP>(2, 1, 48000);
    // The condition model is handed over by move and is gone after this call, which is why the
    // next case makes its own.
    expect([&] { nam::wavenet::WaveNet(1, c.layer_arrays, 1.0f, false, std::nullopt, w, std::move(stereo_condition), 48000); },
           "input channels of WaveNet (1) don't match input channels of condition DSP (2!\n");
    // Here the inputs agree, but two output channels meet layers whose condition_size is 1.
    auto wide_condition = std::make_unique<nam::DSP>(1, 2, 48000);
    expect([&] { nam::wavenet::WaveNet(1, c.layer_arrays, 1.0f, false, std::nullopt, w, std::move(wide_condition), 48000); },
           "condition_size of layer 0 (1) doesn't match output channels of condition DSP (2!\n");
    // The same arguments without head or condition model must construct, which shows that the base
    // set-up is valid. clone returns null for a WaveNet built this way, so callers have to handle
    // that result.
    EXPECT_EQ(nam::wavenet::WaveNet(1, c.layer_arrays, 1.0f, false, std::nullopt, w, nullptr, 48000).clone(), nullptr);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
