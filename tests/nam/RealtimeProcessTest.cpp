/*
 * Loads a set of small models, one per test case, and runs each under an allocation guard with
 * block lengths from zero to three times the prepared maximum. Cases builds the model files with
 * random weights; the parameterised test turns each into a DSP, resets it and only then starts the
 * guard. Each weight list is sized for its config, so the two change together.
 */
#include "NamTestModels.h"

#include "nam/ModelLoader.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

using namespace namtest;

namespace {
namespace TONEWELL_UNITY_ID {

struct ArchCase {
    const char* name;
    json file;
    nam::DSPLoadOptions options;
    // gtest prints a parameter through this operator, which gives the case name instead of the
    // bytes of the struct.
    friend std::ostream& operator<<(std::ostream& os, const ArchCase& c) { return os << c.name; }
};

json WaveNetLayer(int channels) {
    return {{"input_size", 1},   {"condition_size", 1}, {"channels", channels}, {"head_size", 1},
            {"head_bias", true}, {"kernel_size", 3},    {"dilations", {1, 4}},  {"activation", "Tanh"},
            {"gating_mode", "gated"}};
}

// Counts the rechannel, two gated layers, the head rechannel with its bias, and the head scale.
// Gating doubles the conv and mixin outputs, hence the 2 * C terms. For C = 3: 3 + 2 * (54 + 6 + 6
// + 9 + 3) + 3 + 1 + 1 = 164.
size_t WaveNetWeights(int C) { return C + 2 * (3 * 2 * C * C + 2 * C + 2 * C + C * C + C) + C + 1 + 1; }

std::vector<ArchCase> Cases() {
    std::vector<ArchCase> v;
    v.push_back({"Linear", ModelFile("Linear", {{"receptive_field", 5}, {"bias", true}}, RandomWeights(6, 1)), {}});
    v.push_back({"LSTM",
                 ModelFile("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 3}},
                           RandomWeights(4 * 3 * 4 + 18 + 4, 2), 48000),
                 {}});
    v.push_back({"ConvNet",
                 ModelFile("ConvNet", {{"channels", 2}, {"dilations", {1, 2}}, {"batchnorm", false}, {"activation", "ReLU"}},
                           RandomWeights(19, 3)),
                 {}});
    v.push_back({"WaveNet", ModelFile("WaveNet", {{"layers", {WaveNetLayer(3)}}, {"head_scale", 1}},
                                      RandomWeights(WaveNetWeights(3), 4)),
                 {}});
    json slim = WaveNetLayer(3);
    slim["slimmable"] = {{"method", "slice_channels_uniform"}};
    v.push_back({"SlimmableWaveNet",
                 ModelFile("WaveNet", {{"layers", {slim}}, {"head_scale", 1}}, RandomWeights(WaveNetWeights(3), 5)),
                 {}});
    // Two taps without bias take exactly these two weights. The container around it has an empty
    // weight list of its own.
    json sub = ModelFile("Linear", {{"receptive_field", 2}, {"bias", false}}, {0.5f, 0.25f});
    json container =
        ModelFile("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", sub}}}}}, {});
    v.push_back({"Container", container, {}});
    v.push_back({"PolyphaseTwoThreads", ModelFile("WaveNet", {{"layers", {WaveNetLayer(2)}}, {"head_scale", 1}},
                                                  RandomWeights(WaveNetWeights(2), 6)),
                 {3, 0, 2}});
    return v;
}

class EveryArchitecture : public ::testing::TestWithParam<ArchCase> {};

TEST_P(EveryArchitecture, ProcessNeverAllocatesForBlocksOfOneToBeyondTheMaximum) {
    auto model = nam::create_dsp_from_json(GetParam().file, GetParam().options);
    const int max = 48;
    // Preparation comes before the guard, since reset may allocate while process may not.
    model->reset(48000, max);
    std::vector<double> in = RandomSignal(3 * max, 8), out(3 * max, 0.0);
    double* ip = in.data();
    double* op = out.data();
    {
        // The guard lives only for this block, which keeps loading, the buffers and the gtest
        // assertions outside it.
        tonewell::test::AllocationGuard guard(tonewell::test::AllocationGuard::Scope::AllThreads);
        for (int n = 1; n <= max; ++n)
            model->process(&ip, &op, n);
        model->process(&ip, &op, 3 * max);  // longer than prepared: runs in chunks
        model->process(&ip, &op, 0);
    }
    // Each call writes from the start of out, so the values checked here are those of the
    // 144-sample call.
    for (double v : out)
        ASSERT_TRUE(std::isfinite(v));
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Models, EveryArchitecture, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
