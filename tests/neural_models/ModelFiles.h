/*
 * Builds WaveNet model documents in memory and writes them to disk for tests to load. Control runs
 * from a list of array shapes through the weight count and the per-array config into one JSON
 * document, whose weights come from a seeded generator. The count and the config must describe the
 * same layout, so a new option in a shape has to reach both.
 */
#pragma once

// Hand-made model documents for the neural model tests: WaveNet shapes with seeded
// random weights, written as JSON text files into a scratch folder.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tonewell::test {

// The defaults alone make a valid one-array model of 161 weights: 4 for the input, 76 for each of
// two layers, 4 for the head and 1 for the head scale.
struct ArrayShape {
    int input_size = 1;
    int channels = 4;
    int head_size = 1;
    int kernel_size = 3;
    std::vector<int> dilations{1, 2};
    bool head_bias = false;
    int head_kernel_size = 1;  // > 1 uses the "head" object form
    nlohmann::json activation = "Tanh";
};

// Number of weights the shape takes (head scale included), from the weight order.
inline std::size_t WeightCount(const std::vector<ArrayShape>& arrays) {
    std::size_t n = 0;
    for (const ArrayShape& a : arrays) {
        const std::size_t C = a.channels;
        n += a.input_size * C;
        // A layer takes the dilated convolution and its bias, the condition mix-in (one condition
        // input, so C values), then the 1x1 convolution and its bias. For C = 16 and kernel 3 that
        // is 768 + 16 + 16 + 256 + 16 = 1072.
        for (std::size_t l = 0; l < a.dilations.size(); ++l)
            n += a.kernel_size * C * C + C + C + C * C + C;
        n += a.head_kernel_size * C * a.head_size + (a.head_bias ? a.head_size : 0);
    }
    return n + 1;
}

inline nlohmann::json ArrayConfig(const ArrayShape& a) {
    nlohmann::json j = {{"input_size", a.input_size},   {"condition_size", 1},    {"channels", a.channels},
                        {"kernel_size", a.kernel_size}, {"dilations", a.dilations}, {"activation", a.activation},
                        {"gated", false}};
    if (a.head_kernel_size > 1)
        j["head"] = {{"out_channels", a.head_size}, {"kernel_size", a.head_kernel_size}, {"bias", a.head_bias}};
    else {
        j["head_size"] = a.head_size;
        j["head_bias"] = a.head_bias;
    }
    return j;
}

inline std::vector<float> RandomWeights(std::size_t count, std::uint32_t seed, float scale = 0.4f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> w(count);
    for (float& v : w)
        v = dist(rng);
    return w;
}

inline nlohmann::json WaveNetDocument(const std::vector<ArrayShape>& arrays, std::uint32_t seed = 1,
                                      double sample_rate = 48000.0, int extra_weights = 0) {
    nlohmann::json layers = nlohmann::json::array();
    for (const ArrayShape& a : arrays)
        layers.push_back(ArrayConfig(a));
    // The sum is signed so that a negative extra_weights can make a document with too few weights;
    // the clamp below stops it at an empty list.
    const long count = static_cast<long>(WeightCount(arrays)) + extra_weights;
    nlohmann::json doc = {{"version", "0.5.4"},
                          {"architecture", "WaveNet"},
                          {"config", {{"layers", layers}, {"head", nullptr}, {"head_scale", 0.02}}},
                          {"weights", RandomWeights(static_cast<std::size_t>(std::max(0L, count)), seed)}};
    // A rate of zero or less leaves the key out, which gives a document without a stated rate.
    if (sample_rate > 0)
        doc["sample_rate"] = sample_rate;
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

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh folder under the system temporary folder, removed with the object.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& tag) {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("tw-neural-models-" + tag + "-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace tonewell::test
