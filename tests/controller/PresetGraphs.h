#pragma once

// Preset objects as the page sends them ("loadPreset", "addActivePreset"): input, a chain
// of nodes, output.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/blends/BlendLibrary.h"

namespace tonewell::test {

// "__input__" -> nodes in order -> "__output__".
inline nlohmann::json ChainPresetObject(const std::string& id, const std::vector<nlohmann::json>& nodes) {
    using nlohmann::json;
    json all = json::array({{{"id", "__input__"}, {"type", "input"}}});
    json edges = json::array();
    std::string previous = "__input__";
    for (const json& node : nodes) {
        all.push_back(node);
        edges.push_back({{"from", previous}, {"to", node["id"]}});
        previous = node["id"].get<std::string>();
    }
    all.push_back({{"id", "__output__"}, {"type", "output"}});
    edges.push_back({{"from", previous}, {"to", "__output__"}});
    return json{{"id", id}, {"name", id}, {"graph", {{"nodes", all}, {"edges", edges}}}};
}

// A model-blend amp node at a blend position, playing the blend `blendId` (none when empty).
inline nlohmann::json BlendNode(const std::string& blendId, double position) {
    nlohmann::json node = {{"id", "blend"}, {"type", kBlendAmpTypeId}, {"params", {{"blend", position}}}};
    if (!blendId.empty()) node["config"] = {{"blendId", blendId}};
    return node;
}

// The text of a one-tap ("Linear") model: its output is the input times tap. With an input
// level the file says at which interface level (dBu) it was captured.
inline std::string OneTapModelText(float tap, std::optional<double> inputLevelDbu = std::nullopt) {
    nlohmann::json j = {{"version", "0.5.0"},
                        {"architecture", "Linear"},
                        {"config", {{"receptive_field", 1}, {"bias", false}}},
                        {"weights", {tap}},
                        {"sample_rate", 48000.0}};
    if (inputLevelDbu) j["metadata"] = {{"input_level_dbu", *inputLevelDbu}};
    return j.dump();
}

// That model as a file in folder.
inline std::filesystem::path WriteOneTapModel(const std::filesystem::path& folder, const std::string& name, float tap,
                                              std::optional<double> inputLevelDbu = std::nullopt) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / (name + ".nam");
    std::ofstream(path) << OneTapModelText(tap, inputLevelDbu);
    return path;
}

// A neural amp node loading the model file, typed by its UUID as the page stores it.
inline nlohmann::json AmpNode(const std::string& id, const std::string& modelFile) {
    return {{"id", id},
            {"type", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a"},
            {"params", {{"useCalibration", 1.0}}},
            {"resources", nlohmann::json::array({{{"resourceType", "nam"}, {"filePath", modelFile}}})}};
}

} // namespace tonewell::test
