#pragma once

// A preset as stored: identity, descriptive fields, its scenes (each a whole signal
// graph), the graph of the active scene and the resource files it carries. A plain
// value; copying copies everything. The engine copies it and uses only the graph. Its
// JSON forms live in PresetDocumentJson.h.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/SignalGraph.h"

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
    // Ensures scenes, then copies the graph of the scene with that id (the first scene
    // when none has it or the id is empty) into graph, normalised, and writes the chosen
    // id; false (activeSceneId unchanged) only when there is no scene even then.
    bool ActivateScene(const std::string& sceneId, std::string& activeSceneId);
    // Scene operations of the edit frame (controller/graph/SceneRecords.cpp).
    // The first scene with that id, or null.
    PresetScene* FindScene(const std::string& sceneId);
    const PresetScene* FindScene(const std::string& sceneId) const;
    // The first scene's id, or "scene-1" without scenes.
    std::string FirstSceneIdOrDefault() const;
    // Ensures scenes and copies the (normalised) graph into the scene with that id, or
    // into the first scene when none has it.
    void StoreGraphInScene(const std::string& sceneId);
};

// "scene-" + (index + 1).
std::string MakeSceneId(std::size_t index);
// "scene-" + k for the first k from count + 1 upward that no scene uses.
std::string MakeUniqueSceneId(const std::vector<PresetScene>& scenes);

// The controller-side name of the same record.
using PresetDocument = Preset;

} // namespace tonewell
