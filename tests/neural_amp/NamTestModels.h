#pragma once
// Model files the neural amp tests write into a folder of their own: any document, and
// small FIR ("Linear") models whose output is easy to compute independently.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "tests/support/ModelFiles.h"
#include "tests/support/TempFolder.h"

namespace tonewell::test {

inline std::filesystem::path TestModelFolder() {
    // One folder per process: CTest runs the cases of this binary side by side. It goes
    // when the process ends, so runs do not pile up model files in the temporary folder.
    static const TempFolder folder("tonewell-neural-amp-tests");
    return folder.path();
}

inline std::filesystem::path WriteModelText(const std::string& name, const std::string& text) {
    const auto path = TestModelFolder() / name;
    WriteText(path, text);
    return path;
}

// The document as "<name>.nam".
inline std::filesystem::path WriteTestModel(const std::string& name, const nlohmann::json& doc) {
    const auto path = TestModelFolder() / (name + ".nam");
    WriteModelFile(path, doc);
    return path;
}

// A Linear (FIR) model with the given weights.
inline std::filesystem::path WriteLinearModel(const std::string& name, const std::vector<float>& taps,
                                              double sampleRate = 48000.0,
                                              std::optional<double> inputLevel = std::nullopt,
                                              std::optional<double> outputLevel = std::nullopt) {
    nlohmann::json j;
    j["version"] = "0.5.0";
    j["architecture"] = "Linear";
    j["config"] = {{"receptive_field", static_cast<int>(taps.size())}, {"bias", false}};
    j["weights"] = taps;
    j["sample_rate"] = sampleRate;
    nlohmann::json meta = nlohmann::json::object();
    if (inputLevel) meta["input_level_dbu"] = *inputLevel;
    if (outputLevel) meta["output_level_dbu"] = *outputLevel;
    if (!meta.empty()) j["metadata"] = meta;
    return WriteTestModel(name, j);
}

// A WaveNet within the file limits whose dilated histories reach about 80 MiB at 2x and
// 1.3 GiB at 32x.
inline std::filesystem::path WriteLongReachWaveNet() {
    ArrayShape a;
    a.channels = 10;
    a.kernel_size = 2;
    a.dilations = std::vector<int>(8, 65536);
    return WriteTestModel("long-reach-wavenet", WaveNetDocument({a}, 5));
}

} // namespace tonewell::test
