#pragma once

// Archives for the archive request tests: gain presets (whose level the engine output
// shows), an impulse response they name, and the page's request texts.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocumentJson.h"
#include "storage/FileUtilities.h"
#include "tests/controller/GraphBuilders.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/controller/ZipFixtures.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {

constexpr double kCentrePan = 0.70710678118654752; // a centred slot, each side

// Input, one gain node of that gain naming the impulse response irId (when given), output.
inline Preset ArchiveGainPreset(const std::string& id, const std::string& name, double gain,
                                const std::string& irId = {}) {
    Preset p;
    p.id = id;
    p.name = name;
    GraphNode g = MakeNode("g", kMixerGainType);
    g.params["gain"] = gain;
    if (!irId.empty()) {
        ResourceRef ref;
        ref.resourceType = "ir";
        ref.resourceId = irId;
        g.resources.push_back(ref);
    }
    p.graph.nodes = {MakeNode(kGraphInputNodeId, kGraphInputNodeType), g, MakeNode(kGraphOutputNodeId, kGraphOutputNodeType)};
    p.graph.edges = {MakeEdge(kGraphInputNodeId, "g"), MakeEdge("g", kGraphOutputNodeId)};
    return p;
}

inline std::string GainOf(const Preset& preset) {
    for (const GraphNode& node : preset.graph.nodes)
        if (node.id == "g") return std::to_string(node.params.at("gain"));
    return "";
}

inline const std::string& CabWav() {
    static const std::string wav = DecayWav(0.05, 0.05);
    return wav;
}

// A collection archive ("presets.json") of the presets, with one resource per entry of
// resources: {id, fileName, bytes, type}. Entry names are stored as given.
struct FixtureResource {
    std::string id;
    std::string fileName;
    std::string bytes;
    std::string type = "ir";
};

inline std::string ArchiveBase64(const std::vector<Preset>& presets, const std::vector<FixtureResource>& resources = {},
                                 const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json document = extra;
    nlohmann::json list = nlohmann::json::array();
    for (const Preset& p : presets) list.push_back(PresetDocumentToJsonObject(p));
    document["presets"] = list;
    nlohmann::json listed = nlohmann::json::array();
    std::vector<ZipFixtureEntry> entries;
    for (const FixtureResource& r : resources) {
        listed.push_back({{"id", r.id}, {"name", r.id}, {"type", r.type}, {"fileName", r.fileName}, {"category", "cab"}});
        entries.push_back({"resources/" + r.fileName, r.bytes});
    }
    document["resources"] = listed;
    entries.insert(entries.begin(), ZipFixtureEntry{"presets.json", document.dump()});
    const ByteBuffer zip = BuildZip(entries);
    return Base64Encode(zip);
}

// Every regular file under the folder.
inline std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out.push_back(entry.path());
    return out;
}

} // namespace tonewell::test
