#include "controller/graph/SceneRequests.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "controller/graph/GraphRequestFields.h"

namespace tonewell {

using nlohmann::json;

namespace {

std::optional<std::size_t> ScenePosition(const PresetDocument& preset, const std::string& sceneId) {
    for (std::size_t i = 0; i < preset.scenes.size(); ++i)
        if (preset.scenes[i].id == sceneId) return i;
    return std::nullopt;
}

std::string TrimSceneTitle(const std::string& title) {
    const char* space = " \t\r\n";
    const auto first = title.find_first_not_of(space);
    if (first == std::string::npos) return "Scene";
    return title.substr(first, title.find_last_not_of(space) - first + 1);
}

void HandleSelect(SceneRequestContext& c, const json& m) {
    PresetDocument* preset = c.workingCopy();
    if (preset == nullptr) return;
    preset->EnsureScenes();
    const std::string sceneId = RequestText(m, "sceneId");
    const std::optional<std::size_t> position = ScenePosition(*preset, sceneId);
    if (!position) return c.postError("Scene not found", sceneId);
    c.selectSceneByIndex(*position);
}

void HandleAdd(SceneRequestContext& c, const json& m) {
    if (c.workingCopy() == nullptr) return;
    c.foldHostedPluginState();
    PresetDocument& preset = *c.workingCopy();
    preset.EnsureScenes();
    const std::string fromSceneId = m.contains("fromSceneId") ? RequestText(m, "fromSceneId") : c.activeSceneId();
    std::string title = RequestText(m, "title");
    const PresetScene* source = preset.FindScene(fromSceneId);
    PresetScene scene;
    scene.id = MakeUniqueSceneId(preset.scenes);
    scene.title = title.empty() ? "Scene " + std::to_string(preset.scenes.size() + 1) : std::move(title);
    scene.graph = source != nullptr ? source->graph : preset.graph;
    const std::string id = scene.id;
    preset.scenes.push_back(std::move(scene));
    preset.ActivateScene(id, c.storedActiveSceneId());
    // The new scene is the one that plays from now on.
    c.pushWorkingCopyToEngine();
    c.notifyPresetLoaded();
}

void HandleSceneRename(SceneRequestContext& c, const json& m) {
    PresetDocument* preset = c.workingCopy();
    if (preset == nullptr) return;
    preset->EnsureScenes();
    PresetScene* scene = preset->FindScene(RequestText(m, "sceneId"));
    if (scene == nullptr) return;
    scene->title = TrimSceneTitle(RequestText(m, "title"));
    c.refreshWorkingCopyJson();
    c.notifyPresetLoaded();
}

void HandleMove(SceneRequestContext& c, const json& m) {
    PresetDocument* preset = c.workingCopy();
    if (preset == nullptr) return;
    preset->EnsureScenes();
    const std::optional<std::size_t> from = ScenePosition(*preset, RequestText(m, "sceneId"));
    if (!from) return;
    auto index = m.find("toIndex");
    if (index == m.end() || !index->is_number_integer()) return;
    const auto last = static_cast<std::int64_t>(preset->scenes.size() - 1);
    std::int64_t target = 0;
    if (index->is_number_unsigned())
        target = index->get<std::uint64_t>() > static_cast<std::uint64_t>(last) ? last
                                                                              : static_cast<std::int64_t>(index->get<std::uint64_t>());
    else
        target = std::clamp<std::int64_t>(index->get<std::int64_t>(), 0, last);
    const auto to = static_cast<std::size_t>(target);
    if (to != *from) {
        PresetScene moving = std::move(preset->scenes[*from]);
        preset->scenes.erase(preset->scenes.begin() + static_cast<std::ptrdiff_t>(*from));
        preset->scenes.insert(preset->scenes.begin() + static_cast<std::ptrdiff_t>(to), std::move(moving));
        c.refreshWorkingCopyJson();
    }
    c.notifyPresetLoaded();
}

void HandleRemove(SceneRequestContext& c, const json& m) {
    if (c.workingCopy() == nullptr) return;
    c.foldHostedPluginState();
    PresetDocument& preset = *c.workingCopy();
    preset.EnsureScenes();
    if (preset.scenes.size() <= 1)
        return c.postError("Cannot remove scene", "A preset must keep at least one scene");
    const std::string sceneId = RequestText(m, "sceneId");
    const std::optional<std::size_t> position = ScenePosition(preset, sceneId);
    if (!position) return;
    const bool wasActive = sceneId == c.activeSceneId();
    preset.scenes.erase(preset.scenes.begin() + static_cast<std::ptrdiff_t>(*position));
    const std::string next = wasActive ? preset.scenes[std::min(*position, preset.scenes.size() - 1)].id
                                       : c.activeSceneId();
    preset.ActivateScene(next, c.storedActiveSceneId());
    if (wasActive)
        c.pushWorkingCopyToEngine();
    else
        c.refreshWorkingCopyJson();
    c.notifyPresetLoaded();
}

} // namespace

bool RegisterSceneRequests(MessageHandlerRegistry& registry, SceneRequestContext& context) {
    SceneRequestContext& c = context;
    return registry.RegisterAll({
        {"selectScene", [&c](const json& m) { HandleSelect(c, m); }},
        {"addScene", [&c](const json& m) { HandleAdd(c, m); }},
        {"renameScene", [&c](const json& m) { HandleSceneRename(c, m); }},
        {"moveScene", [&c](const json& m) { HandleMove(c, m); }},
        {"removeScene", [&c](const json& m) { HandleRemove(c, m); }},
    });
}

} // namespace tonewell
