/*
 * Feeds malformed model descriptions to the loader and checks that each is refused with a text
 * that points at the problem. Small builders make a layer, a file or a chain of containers, and a
 * case changes the few fields it is about. The table cases go in as JSON values through
 * create_dsp_from_json; deep nesting and truncation of raw text go through a file on disk. One
 * test loads a shallow chain, so that the nesting limit can't creep down unnoticed.
 */
#include "NamTestModels.h"

#include "nam/ModelLoader.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

json WaveNetLayer(json overrides) {
    json l = {{"input_size", 1},  {"condition_size", 1}, {"channels", 2},       {"head_size", 1},
              {"head_bias", false}, {"kernel_size", 3},  {"dilations", {1, 2}}, {"activation", "Tanh"}};
    // Overrides replace a default or add a key that has none, such as bottleneck or slimmable. An
    // empty argument leaves the defaults alone.
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        l[it.key()] = it.value();
    return l;
}

// The weight count doesn't follow the layers: a case that enlarges a layer still brings 49 weights
// unless it passes its own number. With the default layer 48 are already too few, see
// WaveNetTooFewWeights.
json WaveNetFile(json layers, size_t weights = 49) {
    return ModelFile("WaveNet", {{"layers", layers}, {"head_scale", 1.0}}, std::vector<float>(weights, 0.1f));
}

// Wraps a one-tap Linear in depth containers, from the inside out; 0 gives the bare Linear. Each
// level is a valid container by itself (one submodel, limit 1.0), so a refusal can come from the
// depth alone.
json Nested(int depth) {
    json model = ModelFile("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f});
    for (int i = 0; i < depth; ++i)
        model = ModelFile("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", model}}}}}, {});
    return model;
}

struct BadCase {
    const char* name;
    json model;
    // A part of the message is enough, which lets a case stop before a closing bracket or leave
    // out the library's own wording.
    std::string expected;
    friend std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.name; }
};

class BadModelFiles : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadModelFiles, AreRefusedWithAClearMessageBeforeAllocating) {
    const auto& c = GetParam();
    try {
        nam::create_dsp_from_json(c.model);
        FAIL() << "loaded";
    } catch (const std::bad_alloc&) {
        FAIL() << "allocated from an absurd size";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
}

std::vector<BadCase> BadCases() {
    std::vector<BadCase> v;
    v.push_back({"UnknownArchitecture", ModelFile("Transformer", json::object(), {}),
                 "No config parser registered for architecture: Transformer"});
    v.push_back({"HugeChannels", WaveNetFile({WaveNetLayer({{"channels", 1 << 20}})}),
                 "Model dimension out of range: channels = 1048576"});
    v.push_back({"NegativeChannels", WaveNetFile({WaveNetLayer({{"channels", -4}})}), "Model dimension out of range"});
    // The first dilation is fine and the second is 1073741824, so a check of the first entry alone
    // would let this through.
    v.push_back({"HugeDilation", WaveNetFile({WaveNetLayer({{"dilations", {1, 1 << 30}}})}),
                 "Model dimension out of range: dilation"});
    v.push_back({"HugeKernel", WaveNetFile({WaveNetLayer({{"kernel_size", 100000}})}),
                 "Model dimension out of range: kernel_size"});
    // 4096 channels pass the range check by themselves, as WaveNetBigButNoWeights shows. Combined
    // with this kernel, one full convolution would need 4096 * 4096 * 1024 = 17179869184 weights,
    // more than a 32-bit int can count.
    v.push_back({"ManyBigLayers",
                 WaveNetFile({WaveNetLayer({{"channels", 4096}, {"kernel_size", 1024}, {"dilations", {60000, 60000}}})}),
                 "Model dimension out of range"});
    v.push_back({"WaveNetTooFewWeights", WaveNetFile({WaveNetLayer({})}, 48),
                 "Weight mismatch: provided 48 weights, but the model expects more."});
    // The weight shortage has to be noticed before storage is made for the layers: one full
    // convolution with kernel 3 would hold 4096 * 4096 * 3 = 50331648 weights.
    v.push_back({"WaveNetBigButNoWeights", WaveNetFile({WaveNetLayer({{"channels", 4096}})}, 3),
                 "Weight mismatch: provided 3 weights"});
    // The head sizes agree (2 and 2), so the input size of 3 against the 2 channels before it is
    // the mismatch that gets reported.
    v.push_back({"SecondArrayInputSizeWrong",
                 WaveNetFile({WaveNetLayer({{"head_size", 2}}), WaveNetLayer({{"input_size", 3}, {"channels", 2}})}),
                 "input_size of layer 1 (3) doesn't match channels of preceding layer (2"});
    // Here the channels (3) would fit the head size before them (3). The bottleneck of 2 is what
    // counts as head input, and that is what fails.
    v.push_back({"SecondArrayHeadInputWrong",
                 WaveNetFile({WaveNetLayer({{"head_size", 3}}),
                              WaveNetLayer({{"input_size", 2}, {"channels", 3}, {"bottleneck", 2}})}),
                 "head input channels of layer 1 (2) doesn't match head_size of preceding layer (3"});
    v.push_back({"FirstArrayInputWrong", WaveNetFile({WaveNetLayer({{"input_size", 2}})}),
                 "input_size of layer 0 (2) doesn't match input channels of WaveNet (1)"});
    v.push_back({"ConditionSizeWrong", WaveNetFile({WaveNetLayer({{"condition_size", 2}})}),
                 "condition_size of layer 0 (2) doesn't match condition channels (1)"});
    v.push_back({"LstmHugeHidden",
                 ModelFile("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1 << 28}}, {1.0f}),
                 "Model dimension out of range: hidden_size"});
    v.push_back({"LstmNegativeLayers",
                 ModelFile("LSTM", {{"num_layers", -1}, {"input_size", 1}, {"hidden_size", 2}}, {1.0f}),
                 "Model dimension out of range: num_layers"});
    v.push_back({"LstmMissingKey", ModelFile("LSTM", {{"num_layers", 1}, {"input_size", 1}}, {1.0f}), "hidden_size"});
    v.push_back({"ConvNetHugeChannels",
                 ModelFile("ConvNet",
                           {{"channels", 1 << 24}, {"dilations", {1}}, {"batchnorm", false}, {"activation", "Tanh"}},
                           {1.0f}),
                 "Model dimension out of range: channels"});
    v.push_back({"ConvNetNoDilations",
                 ModelFile("ConvNet", {{"channels", 2}, {"dilations", json::array()}, {"batchnorm", false},
                                       {"activation", "Tanh"}},
                           {1.0f}),
                 "ConvNet requires at least one dilation"});
    // Still fits a 32-bit int, so the refusal comes from the range check and not from an overflow
    // while reading.
    v.push_back({"LinearHugeField", ModelFile("Linear", {{"receptive_field", 2000000000}, {"bias", false}}, {1.0f}),
                 "Model dimension out of range: receptive_field"});
    v.push_back({"LinearNegativeField", ModelFile("Linear", {{"receptive_field", -5}, {"bias", false}}, {}),
                 "Model dimension out of range: receptive_field"});
    v.push_back({"ContainerNestingBomb", Nested(40), "Model file nests"});
    v.push_back({"WaveNetUnsupportedSlimming",
                 WaveNetFile({WaveNetLayer({{"slimmable", {{"method", "prune"}}}})}),
                 "SlimmableWavenet: unsupported slimmable method 'prune'"});
    v.push_back({"NotAnObject", json::array({1, 2, 3}), "cannot use at() with array"});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, BadModelFiles, ::testing::ValuesIn(BadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BadModelFiles, JsonNestingBombFileIsRefusedWhileParsing) {
    const tonewell::test::TempFolder dir("nam-bomb");
    const auto path = dir / "bomb.nam";
    {
        // The inner scope closes the stream, so the whole text is on disk before the loader opens
        // the file.
        std::ofstream f(path);
        f << "{\"version\":\"0.5.0\",\"config\":";
        for (int i = 0; i < 200000; ++i)
            f << '[';
        for (int i = 0; i < 200000; ++i)
            f << ']';
        f << "}";
    }
    try {
        nam::create_dsp_from_file(path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model file nests JSON values too deeply");
    }
}

TEST(BadModelFiles, TruncatedFilesFailWithTheParseErrorAtEveryCut) {
    // The closing brace is the last character, so each shorter prefix is incomplete JSON. The
    // first cut is 0, an empty file, which must fail in the same way.
    const std::string text = WaveNetFile({WaveNetLayer({})}).dump();
    const tonewell::test::TempFolder dir("nam-cut");
    const auto path = dir / "cut.nam";
    for (size_t cut = 0; cut < text.size(); cut += 37) {
        // The temporary stream closes at the end of this statement, before the load below.
        std::ofstream(path) << text.substr(0, cut);
        EXPECT_THROW(nam::create_dsp_from_file(path), nlohmann::json::parse_error) << cut;
    }
}

// Together with the case of 40 levels this brackets the limit: three containers around a Linear
// must load.
TEST(BadModelFiles, ShallowNestingWithinTheLimitStillLoads) {
    EXPECT_NO_THROW(nam::create_dsp_from_json(Nested(3)));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
