#pragma once

// A preset as stored: identity, descriptive fields, its scenes (each a whole signal
// graph), the graph of the active scene and the resource files it carries. A plain
// value; copying copies everything. The engine copies it and uses only the graph. Its
// JSON forms live in PresetDocumentJson.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "controller/graph/SignalGraph.h"

namespace tonewell {

struct PresetScene {
    std::string id;
    std::string title;
    SignalGraph graph;

    bool operator==(const PresetScene&) const = default;
};

// A file carried inside the preset; data is kept as read and never interpreted.
struct EmbeddedResource {
    std::string id;
    std::string type;
    std::string name;
    std::string hash;
    std::string data;
    std::filesystem::path originalPath;

    bool operator==(const EmbeddedResource&) const = default;
};

struct Preset {
    std::string id;
    std::string name;
    std::string author;
    std::string category;
    std::string description;
    std::int32_t version = 2; // document format version
    std::string createdAt;    // ISO 8601 text as stored
    std::string modifiedAt;   // ISO 8601 text as stored
    std::vector<std::string> tags;
    std::optional<double> designedPeakInputDbfs; // input peak the preset was set up for

    // Runtime companions, filled when a preset is saved or activated; never in the JSON.
    double globalInputGain = 0.0;  // dB
    double globalOutputGain = 0.0; // dB
    double runtimeScale = 1.0;
    std::int32_t globalTranspose = 0; // semitones
    std::optional<GlobalSignalChain> globalChain;

    SignalGraph graph; // the working graph: that of the active scene
    std::vector<PresetScene> scenes;
    std::vector<EmbeddedResource> embeddedResources;

    // Gives the preset at least one scene and fills empty scene ids and titles; every
    // scene graph is normalised, an empty document graph takes the first scene's graph.
    // Message thread; allocates.
    void EnsureScenes();
    // Copies the graph of the scene with that id (the first scene when none has it or
    // the id is empty) into graph and writes the chosen id; nothing when there are no
    // scenes (activeSceneId then stays as it is).
    void ActivateScene(const std::string& sceneId, std::string& activeSceneId);
};

// The controller-side name of the same record.
using PresetDocument = Preset;

} // namespace tonewell
