/*
 * Supplies shared test inputs: repeatable random signals, a block-wise runner for mono models, and
 * a layer array description that turns itself into JSON. ArrayLayout goes into a model file
 * through ToJson, while RandomSignal gives the samples that RunBlocks feeds to a loaded model. The
 * same ArrayLayout fields also drive the computation in ReferenceWaveNet.h, so a new field has to
 * be handled in both places.
 */
#pragma once

// Model files for the tests, written by the tests, and small signal helpers.

#include "nam/DSP.h"
#include "tests/support/ModelFiles.h"

#include <nlohmann/json.hpp>

#include <random>
#include <vector>

namespace namtest {

using nlohmann::json;

using tonewell::test::ModelFile;
using tonewell::test::RandomWeights;

// The generator starts from the seed on each call, so equal arguments give equal signals within
// one build. Values lie in [-scale, scale).
inline std::vector<double> RandomSignal(size_t n, unsigned seed, double scale = 0.8) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-scale, scale);
    std::vector<double> x(n);
    for (auto& v : x)
        v = d(rng);
    return x;
}

// Runs a mono model over x in blocks of the given sizes (cycled).
inline std::vector<double> RunBlocks(nam::DSP& model, const std::vector<double>& x, const std::vector<int>& blocks) {
    std::vector<double> y(x.size(), 0.0);
    size_t pos = 0, b = 0;
    while (pos < x.size()) {
        // The last block shrinks to what is left: 100 samples in blocks of {32} run as 32, 32, 32
        // and 4. blocks must not be empty, and it needs a positive size for pos to advance.
        const int n = static_cast<int>(std::min<size_t>(blocks[b++ % blocks.size()], x.size() - pos));
        // process takes non-const channel pointers, so the const is cast away; the model must
        // leave its input unchanged.
        double* in = const_cast<double*>(x.data()) + pos;
        double* out = y.data() + pos;
        model.process(&in, &out, n);
        pos += n;
    }
    return y;
}

// One WaveNet layer array description used by several tests.
struct ArrayLayout {
    int input_size = 1, condition_size = 1, channels = 2, bottleneck = 2, head_size = 1, head_kernel = 1;
    // The five lists from here to secondary hold one entry per layer. The reference code takes the
    // layer count from dilations and indexes the others with it, so they must grow together.
    std::vector<int> kernel_sizes{3, 3};
    std::vector<int> dilations{1, 2};
    std::vector<std::string> activations{"Tanh", "Tanh"};
    std::vector<std::string> gating{"none", "none"};
    std::vector<std::string> secondary{"Sigmoid", "Sigmoid"};
    bool head_bias = false;
    int groups_input = 1, groups_mixin = 1;
    bool layer1x1 = true;
    int layer1x1_groups = 1;
    bool head1x1 = false;
    int head1x1_out = 2, head1x1_groups = 1;
    // FiLM name -> {shift, groups}; absent means inactive.
    std::vector<std::tuple<std::string, bool, int>> films;

    json ToJson() const {
        json j = {{"input_size", input_size},
                  {"condition_size", condition_size},
                  {"channels", channels},
                  {"bottleneck", bottleneck},
                  {"head", {{"out_channels", head_size}, {"kernel_size", head_kernel}, {"bias", head_bias}}},
                  {"kernel_sizes", kernel_sizes},
                  {"dilations", dilations},
                  {"activation", activations},
                  {"gating_mode", gating},
                  {"secondary_activation", secondary},
                  {"groups_input", groups_input},
                  {"groups_input_mixin", groups_mixin},
                  {"layer1x1", {{"active", layer1x1}, {"groups", layer1x1_groups}}},
                  {"head1x1", {{"active", head1x1}, {"out_channels", head1x1_out}, {"groups", head1x1_groups}}}};
        // Each name becomes a key of the layer object itself, beside channels and the rest.
        for (const auto& [name, shift, groups] : films)
            j[name] = {{"active", true}, {"shift", shift}, {"groups", groups}};
        return j;
    }
};

} // namespace namtest
