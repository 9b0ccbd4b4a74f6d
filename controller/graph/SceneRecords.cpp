// Scene lookups of the preset record that the edit frame and the scene requests use.
// Message thread; allocates.

#include <algorithm>

#include "engine/graph/GraphNormalization.h"
#include "controller/presets/PresetDocument.h"

namespace tonewell {

PresetScene* Preset::FindScene(const std::string& sceneId) {
    for (PresetScene& scene : scenes)
        if (scene.id == sceneId) return &scene;
    return nullptr;
}

const PresetScene* Preset::FindScene(const std::string& sceneId) const {
    for (const PresetScene& scene : scenes)
        if (scene.id == sceneId) return &scene;
    return nullptr;
}

std::string Preset::FirstSceneIdOrDefault() const { return scenes.empty() ? MakeSceneId(0) : scenes.front().id; }

void Preset::StoreGraphInScene(const std::string& sceneId) {
    EnsureScenes();
    PresetScene* scene = FindScene(sceneId);
    if (scene == nullptr && !scenes.empty()) scene = &scenes.front();
    if (scene == nullptr) return;
    NormalizeSignalGraph(graph);
    scene->graph = graph;
    NormalizeSignalGraph(scene->graph);
}

std::string MakeSceneId(std::size_t index) { return "scene-" + std::to_string(index + 1); }

std::string MakeUniqueSceneId(const std::vector<PresetScene>& scenes) {
    for (std::size_t k = scenes.size() + 1;; ++k) {
        std::string id = "scene-" + std::to_string(k);
        if (std::none_of(scenes.begin(), scenes.end(), [&](const PresetScene& s) { return s.id == id; })) return id;
    }
}

} // namespace tonewell
