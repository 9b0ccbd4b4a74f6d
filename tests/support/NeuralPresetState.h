#pragma once

// Host states whose preset runs a neural amp, or a model blend, on small model files the
// tests write themselves: a WaveNet whose dilated layers remember 2047 samples (43 ms at
// 48 kHz) of their input and, beside it in the blend, an LSTM whose cell state carries
// over from sample to sample. A reset that leaves a model's history in place is heard in
// the first 43 ms after it. Shared by the adapter, VST3 and CLAP hosting tests.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/StatefulPresetState.h"

namespace tonewell::test {

enum class NeuralPreset { Amp, Blend };

inline std::vector<float> SeededModelWeights(std::size_t count, std::uint32_t seed, float scale)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> weights(count);
    for (float& w : weights)
        w = dist(rng);
    return weights;
}

// One layer array of four channels, three taps, dilations 1 to 512.
inline nlohmann::json SmallWaveNetModel(std::uint32_t seed)
{
    constexpr int kChannels = 4, kTaps = 3;
    const std::vector<int> dilations{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    // Rechannel, then per layer the biased convolution, the mix-in and the biased 1x1,
    // then the head rechannel and the head scale.
    const std::size_t perLayer = kTaps * kChannels * kChannels + kChannels + kChannels + kChannels * kChannels + kChannels;
    const std::size_t count = kChannels + dilations.size() * perLayer + kChannels + 1;
    std::vector<float> weights = SeededModelWeights(count, seed, 0.5f);
    weights.back() = 0.4f; // head scale
    const nlohmann::json array = {{"input_size", 1},     {"condition_size", 1}, {"channels", kChannels},
                                  {"kernel_size", kTaps}, {"dilations", dilations}, {"activation", "Tanh"},
                                  {"gated", false},      {"head_size", 1},      {"head_bias", false}};
    return {{"version", "0.5.4"},
            {"architecture", "WaveNet"},
            {"config", {{"layers", nlohmann::json::array({array})}, {"head", nullptr}, {"head_scale", 0.4}}},
            {"weights", weights},
            {"sample_rate", 48000.0}};
}

// One layer of six cells, its forget gates biased open so the cell state lasts.
inline nlohmann::json SmallLstmModel(std::uint32_t seed)
{
    constexpr int kHidden = 6;
    // Gate weights (4H x (1 + H)), gate biases (4H), initial hidden and cell states (H
    // each), then the head (H + 1).
    const std::size_t gates = 4 * kHidden * (1 + kHidden);
    std::vector<float> weights = SeededModelWeights(gates + 4 * kHidden + 2 * kHidden + kHidden + 1, seed, 0.6f);
    for (int j = 0; j < kHidden; ++j)
        weights[gates + kHidden + j] = 3.0f; // forget gate bias
    return {{"version", "0.5.4"},
            {"architecture", "LSTM"},
            {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", kHidden}}},
            {"weights", weights},
            {"sample_rate", 48000.0}};
}

// The two model files in a private folder, removed with it.
class NeuralModelFiles {
public:
    NeuralModelFiles()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-models-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        wavenet_ = folder_ / "history.nam";
        lstm_ = folder_ / "cells.nam";
        std::ofstream(wavenet_) << SmallWaveNetModel(11).dump();
        std::ofstream(lstm_) << SmallLstmModel(12).dump();
    }
    ~NeuralModelFiles()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    NeuralModelFiles(const NeuralModelFiles&) = delete;
    NeuralModelFiles& operator=(const NeuralModelFiles&) = delete;

    const std::filesystem::path& WaveNet() const { return wavenet_; }
    const std::filesystem::path& Lstm() const { return lstm_; }

private:
    std::filesystem::path folder_, wavenet_, lstm_;
};

inline nlohmann::json ModelResource(const std::filesystem::path& file)
{
    return {{"resourceType", "nam"}, {"filePath", file.string()}};
}

// One preset ("neural"): a neural amp on the WaveNet, or a blend halfway between the
// WaveNet and the LSTM, then the room reverb of the stateful preset.
inline std::string NeuralPresetState(const std::string& savedState, const NeuralModelFiles& files, NeuralPreset kind,
                                     double masterGain = 0.8)
{
    nlohmann::json amp;
    if (kind == NeuralPreset::Amp) {
        amp = StatefulNode("amp", "amp_nam_optimized", {{"inputGain", 6}, {"mix", 1}});
        amp["resources"] = nlohmann::json::array({ModelResource(files.WaveNet())});
    } else {
        amp = StatefulNode("amp", "amp_nam_blend", {{"blend", 0.5}, {"inputGain", 6}, {"mix", 1}});
        amp["resources"] = nlohmann::json::array({ModelResource(files.WaveNet()), ModelResource(files.Lstm())});
    }
    const nlohmann::json preset = StatefulPreset(
        "neural", "Neural",
        {amp, StatefulNode("room", "reverb_room", {{"decay", 0.5}, {"size", 0.4}, {"damping", 0.4}, {"mix", 0.2}})});
    nlohmann::json state = nlohmann::json::parse(savedState);
    state["presetId"] = "neural";
    state["preset"] = preset;
    state["mixer"] = {{"masterGain", masterGain},
                      {"mixGainDb", -2.0},
                      {"activePresetIds", {"neural"}},
                      {"presets", {{"neural", {{"name", "Neural"}, {"mix", 1.0}, {"pan", 0.0}}}}},
                      {"presetData", nlohmann::json::object()}};
    return state.dump();
}

} // namespace tonewell::test
