#pragma once

// The model files the tests write themselves: the document around a model's config and
// weights, seeded random weights, WaveNet shapes, LSTM and ConvNet layouts, and the writer
// that puts a document in a ".nam" file.

#include "nam/ModelLoader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TextFiles.h"
#include "tests/support/TempFolder.h"

namespace tonewell::test {

inline std::vector<float> RandomWeights(std::size_t count, std::uint32_t seed, float scale = 0.4f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> w(count);
    for (float& v : w)
        v = dist(rng);
    return w;
}

// A model document; the sample rate is left out when it is not positive.
inline nlohmann::json ModelFile(const std::string& architecture, nlohmann::json config, std::vector<float> weights,
                                double sample_rate = 48000.0) {
    nlohmann::json doc = {{"version", "0.5.4"},
                          {"architecture", architecture},
                          {"config", std::move(config)},
                          {"weights", std::move(weights)}};
    if (sample_rate > 0)
        doc["sample_rate"] = sample_rate;
    return doc;
}

// The document as the whole content of the file, its folder made first.
inline void WriteModelFile(const std::filesystem::path& path, const nlohmann::json& doc) {
    WriteText(path, doc.dump());
}

// A model document as the loader hands it on, for building a model without a file.
inline nam::ModelData ToModelData(const nlohmann::json& doc) {
    nam::ModelData d;
    d.version = doc.at("version").get<std::string>();
    d.architecture = doc.at("architecture").get<std::string>();
    d.config = doc.at("config");
    d.metadata = doc.contains("metadata") ? doc.at("metadata") : nlohmann::json();
    d.weights = doc.at("weights").get<std::vector<float>>();
    d.expected_sample_rate = doc.value("sample_rate", -1.0);
    return d;
}

struct ArrayShape {
    int input_size = 1;
    int channels = 4;
    int head_size = 1;
    int kernel_size = 3;
    std::vector<int> dilations{1, 2};
    bool head_bias = false;
    int head_kernel_size = 1;  // > 1 uses the "head" object form
    nlohmann::json activation = "Tanh";
    bool gated = false;  // every layer: activation(value) * sigmoid(gate)
    int bottleneck = 0;  // width of each layer's activation; 0: channels
    int head1x1 = 0;     // active head 1x1 with this many outputs; 0: inactive
    bool layer1x1 = true;
    bool blended = false;  // every layer: g * activation(value) + (1 - g) * value, g = sigmoid(gate)
    int conv_groups = 1;   // "groups_input"
    int layer1x1_groups = 1;
    int head1x1_groups = 1;
    // FiLMs by position, bit f for the f-th of FilmKeys(); each with a shift or without.
    int films = 0;
    bool film_shift = true;
    int film_groups = 1;  // groups of each FiLM's 1x1 (they must divide the condition rows)
    int mixin_groups = 1; // "groups_input_mixin": they must divide the condition rows, so only
                          // with WithConditionRows
    nlohmann::json gate_function = nullptr;  // "secondary_activation" of a gated or blended array

    bool HasGate() const { return gated || blended; }
    int B() const { return bottleneck > 0 ? bottleneck : channels; }
    int HeadInput() const { return head1x1 > 0 ? head1x1 : B(); }
};

inline const std::vector<std::string>& FilmKeys() {
    static const std::vector<std::string> keys{"conv_pre_film",       "conv_post_film",       "input_mixin_pre_film",
                                               "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                               "layer1x1_post_film",  "head1x1_post_film"};
    return keys;
}

// Rows the FiLM at position f scales: the layer's input, the sums, the condition, the
// mix-in, the sums again, the activation, the layer 1x1's and the head 1x1's outputs.
inline int FilmRows(const ArrayShape& a, int f) {
    const int Z = a.HasGate() ? 2 * a.B() : a.B();
    const int rows[] = {a.channels, Z, 1, Z, Z, a.B(), a.channels, a.head1x1};
    return rows[f];
}

// Number of weights the shape takes (head scale included), from the weight order.
inline std::size_t WeightCount(const std::vector<ArrayShape>& arrays) {
    std::size_t n = 0;
    for (const ArrayShape& a : arrays) {
        const std::size_t C = a.channels, B = a.B(), O = a.head1x1, Z = a.HasGate() ? 2 * B : B;
        n += a.input_size * C;
        for (std::size_t l = 0; l < a.dilations.size(); ++l)
            n += a.kernel_size * C * Z / a.conv_groups + Z + Z + (a.layer1x1 ? B * C / a.layer1x1_groups + C : 0) +
                 (O > 0 ? B * O / a.head1x1_groups + O : 0);
        for (std::size_t l = 0; l < a.dilations.size(); ++l)
            for (int f = 0; f < 8; ++f)
                if (a.films & (1 << f))
                    n += 2 * (a.film_shift ? 2 : 1) * FilmRows(a, f);
        n += a.head_kernel_size * a.HeadInput() * a.head_size + (a.head_bias ? a.head_size : 0);
    }
    return n + 1;
}

inline nlohmann::json ArrayConfig(const ArrayShape& a) {
    nlohmann::json j = {{"input_size", a.input_size},   {"condition_size", 1},    {"channels", a.channels},
                        {"kernel_size", a.kernel_size}, {"dilations", a.dilations}, {"activation", a.activation},
                        {"gated", a.gated}};
    if (a.bottleneck > 0)
        j["bottleneck"] = a.bottleneck;
    if (a.head1x1 > 0)
        j["head1x1"] = {{"active", true}, {"out_channels", a.head1x1}, {"groups", a.head1x1_groups}};
    if (!a.layer1x1 || a.layer1x1_groups != 1)
        j["layer1x1"] = {{"active", a.layer1x1}, {"groups", a.layer1x1_groups}};
    if (a.conv_groups != 1)
        j["groups_input"] = a.conv_groups;
    for (int f = 0; f < 8; ++f)
        if (a.films & (1 << f))
            j[FilmKeys()[f]] = {{"active", true}, {"shift", a.film_shift}, {"groups", a.film_groups}};
    if (a.blended)
        j["gating_mode"] = "blended";
    if (!a.gate_function.is_null()) {
        j["gating_mode"] = a.blended ? "blended" : "gated";
        j["secondary_activation"] = a.gate_function;
    }
    if (a.head_kernel_size > 1)
        j["head"] = {{"out_channels", a.head_size}, {"kernel_size", a.head_kernel_size}, {"bias", a.head_bias}};
    else {
        j["head_size"] = a.head_size;
        j["head_bias"] = a.head_bias;
    }
    return j;
}

// The head after the layer arrays: convolutions of dilation 1, each after the activation of
// its input, from the last array's head size through `channels` to one output.
struct PostHeadShape {
    int channels = 2;
    std::vector<int> kernel_sizes{1};
    nlohmann::json activation = "Tanh";
};

// Each convolution's (in, out) in order, the first reading `in` rows.
inline std::vector<std::pair<int, int>> PostHeadSizes(const PostHeadShape& h, int in) {
    std::vector<std::pair<int, int>> sizes;
    for (std::size_t i = 0; i < h.kernel_sizes.size(); ++i)
        sizes.emplace_back(i == 0 ? in : h.channels, i + 1 == h.kernel_sizes.size() ? 1 : h.channels);
    return sizes;
}

inline std::size_t PostHeadWeightCount(const PostHeadShape& h, int in) {
    std::size_t n = 0;
    const auto sizes = PostHeadSizes(h, in);
    for (std::size_t i = 0; i < sizes.size(); ++i)
        n += static_cast<std::size_t>(h.kernel_sizes[i]) * sizes[i].first * sizes[i].second + sizes[i].second;
    return n;
}

inline nlohmann::json WaveNetDocument(const std::vector<ArrayShape>& arrays, std::uint32_t seed = 1,
                                      double sample_rate = 48000.0, int extra_weights = 0,
                                      const std::optional<PostHeadShape>& head = std::nullopt) {
    nlohmann::json layers = nlohmann::json::array();
    for (const ArrayShape& a : arrays)
        layers.push_back(ArrayConfig(a));
    long count = static_cast<long>(WeightCount(arrays)) + extra_weights;
    nlohmann::json head_config = nullptr;
    if (head) {
        count += static_cast<long>(PostHeadWeightCount(*head, arrays.back().head_size));
        head_config = {{"channels", head->channels},
                       {"out_channels", 1},
                       {"kernel_sizes", head->kernel_sizes},
                       {"activation", head->activation}};
    }
    return ModelFile("WaveNet", {{"layers", layers}, {"head", head_config}, {"head_scale", 0.02}},
                     RandomWeights(static_cast<std::size_t>(std::max(0L, count)), seed), sample_rate);
}

// A condition model a WaveNet's config names under "condition_dsp": a short FIR (Linear), or a
// one-array WaveNet when wavenet is set; one row in, rows out (a WaveNet only for more than one).
inline nlohmann::json ConditionModel(bool wavenet, double sample_rate = 48000.0, std::uint32_t seed = 41,
                                     int rows = 1) {
    if (wavenet)
        return WaveNetDocument({{1, 2, rows, 2, {1, 2}, true, 1, "Tanh"}}, seed, sample_rate);
    return ModelFile("Linear", {{"receptive_field", 5}, {"bias", true}}, RandomWeights(6, seed, 0.6f), sample_rate);
}

// The document with every layer reading rows condition rows (a mix-in of rows x Z weights
// each, every FiLM's 1x1 reading the rows too, in its groups, the mix-in's pre FiLM
// scaling all of them), the extra weights drawn at the end of the list.
inline nlohmann::json WithConditionRows(nlohmann::json doc, const std::vector<ArrayShape>& arrays, int rows,
                                        std::uint32_t seed) {
    std::size_t extra = 0;
    for (std::size_t a = 0; a < arrays.size(); ++a) {
        const ArrayShape& shape = arrays[a];
        doc["config"]["layers"][a]["condition_size"] = rows;
        if (shape.mixin_groups != 1)
            doc["config"]["layers"][a]["groups_input_mixin"] = shape.mixin_groups;
        const int z = shape.HasGate() ? 2 * shape.B() : shape.B();
        std::size_t per_layer = static_cast<std::size_t>(rows) * z / shape.mixin_groups - z;
        for (int f = 0; f < 8; ++f) {
            if (!(shape.films & (1 << f)))
                continue;
            const int s = shape.film_shift ? 2 : 1, one_row = FilmRows(shape, f), now = f == 2 ? rows : one_row;
            per_layer += static_cast<std::size_t>((rows / shape.film_groups + 1) * s * now - 2 * s * one_row);
        }
        extra += per_layer * shape.dilations.size();
    }
    for (float w : RandomWeights(extra, seed))
        doc["weights"].push_back(w);
    return doc;
}

// The standard two-array shape: 10 layers each, dilations 1..512, kernel 3, channels
// 16 then 8, head sizes 8 then 1.
inline std::vector<ArrayShape> StandardShape() {
    std::vector<int> d{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    ArrayShape a{1, 16, 8, 3, d, false, 1, "Tanh"};
    ArrayShape b{16, 8, 1, 3, d, true, 1, "Tanh"};
    return {a, b};
}

// One array with every optional part of a layer: gated layers of eight channels, their
// activation four wide, a head 1x1 of two outputs, a head convolution of three taps, and
// the FiLMs in films (bit f for FilmKeys()[f]); dilations 1, 4, 16 and 64.
inline ArrayShape RichArray(int films) {
    ArrayShape a;
    a.channels = 8;
    a.dilations = {1, 4, 16, 64};
    a.gated = true;
    a.bottleneck = 4;
    a.head1x1 = 2;
    a.films = films;
    a.head_kernel_size = 3;
    return a;
}

// An LSTM of one input: per layer the gate weights (4H x (inputs + H)), the gate biases
// (input, forget, cell and output gates, H each) and the initial hidden and cell states
// (H each); then the head (H + 1).
inline std::size_t LstmWeightCount(int layers, int hidden) {
    const std::size_t H = static_cast<std::size_t>(hidden);
    std::size_t n = 0;
    for (int l = 0; l < layers; ++l)
        n += 4 * H * ((l == 0 ? 1 : H) + H) + 4 * H + 2 * H;
    return n + H + 1;
}

// Seeded weights for that layout; with forget_bias, every layer's forget gates biased by
// it (open, so that the cell states last).
inline std::vector<float> LstmWeights(int layers, int hidden, std::uint32_t seed, float scale,
                                      std::optional<float> forget_bias = std::nullopt) {
    std::vector<float> w = RandomWeights(LstmWeightCount(layers, hidden), seed, scale);
    if (!forget_bias)
        return w;
    const std::size_t H = static_cast<std::size_t>(hidden);
    std::size_t layer_start = 0;
    for (int l = 0; l < layers; ++l) {
        const std::size_t gates = 4 * H * ((l == 0 ? 1 : H) + H);
        for (std::size_t j = 0; j < H; ++j)
            w[layer_start + gates + H + j] = *forget_bias;
        layer_start += gates + 4 * H + 2 * H;
    }
    return w;
}

inline nlohmann::json LstmDocument(int layers, int hidden, std::vector<float> weights,
                                   double sample_rate = 48000.0) {
    return ModelFile("LSTM", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}}, std::move(weights),
                     sample_rate);
}

// A ConvNet of kernel 2 without batch norm: the first block 2 x 1 x C + C weights, each
// later one 2 x C x C + C, the head C + 1.
inline std::size_t ConvNetWeightCount(int channels, std::size_t blocks) {
    const std::size_t C = static_cast<std::size_t>(channels);
    return 3 * C + (blocks - 1) * (2 * C * C + C) + C + 1;
}

inline nlohmann::json ConvNetDocument(int channels, const std::vector<int>& dilations, std::vector<float> weights,
                                      double sample_rate = 48000.0) {
    return ModelFile("ConvNet",
                     {{"channels", channels}, {"dilations", dilations}, {"batchnorm", false}, {"activation", "Tanh"}},
                     std::move(weights), sample_rate);
}

// A fresh folder under the system temporary folder, removed with the object.
class ScratchFolder : public TempFolder {
public:
    explicit ScratchFolder(const std::string& tag) : TempFolder("tw-neural-models-" + tag) {}
    const std::filesystem::path& Path() const { return path(); }
};

} // namespace tonewell::test
