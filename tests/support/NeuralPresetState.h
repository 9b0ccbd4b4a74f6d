#pragma once

// Host states whose preset runs a neural amp, or a model blend, on small model files the
// tests write themselves: a WaveNet whose dilated layers remember 2047 samples (43 ms at
// 48 kHz) of their input and, beside it in the blend, an LSTM whose cell state carries
// over from sample to sample. A reset that leaves a model's history in place is heard in
// the first 43 ms after it. Shared by the adapter, VST3 and CLAP hosting tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ModelFiles.h"
#include "tests/support/StatefulPresetState.h"
#include "tests/support/TempFolder.h"

namespace tonewell::test {

enum class NeuralPreset { Amp, Blend };

// One layer array of four channels, three taps, dilations 1 to 512.
inline nlohmann::json SmallWaveNetModel(std::uint32_t seed)
{
    ArrayShape array;
    array.dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    nlohmann::json doc = WaveNetDocument({array}, seed);
    std::vector<float> weights = RandomWeights(WeightCount({array}), seed, 0.5f);
    weights.back() = 0.4f; // head scale
    doc["weights"] = weights;
    doc["config"]["head_scale"] = 0.4;
    return doc;
}

// One layer of six cells, its forget gates biased open so the cell state lasts.
inline nlohmann::json SmallLstmModel(std::uint32_t seed)
{
    return LstmDocument(1, 6, LstmWeights(1, 6, seed, 0.6f, 3.0f));
}

// The two model files in a private folder, removed with it.
class NeuralModelFiles {
public:
    NeuralModelFiles() : folder_("qv-models"), wavenet_(folder_ / "history.nam"), lstm_(folder_ / "cells.nam")
    {
        WriteModelFile(wavenet_, SmallWaveNetModel(11));
        WriteModelFile(lstm_, SmallLstmModel(12));
    }
    NeuralModelFiles(const NeuralModelFiles&) = delete;
    NeuralModelFiles& operator=(const NeuralModelFiles&) = delete;

    const std::filesystem::path& WaveNet() const { return wavenet_; }
    const std::filesystem::path& Lstm() const { return lstm_; }

private:
    TempFolder folder_;
    std::filesystem::path wavenet_, lstm_;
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
