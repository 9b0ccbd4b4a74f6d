// Fills the scene requests' ports: the working copy and its active scene, selecting a
// scene, and the steps that bring a scene change to the engine and the page.

#include "controller/PluginController.h"

#include "controller/graph/SceneRequests.h"

namespace tonewell {

void PluginController::FillScenePorts(SceneRequestContext& c) {
    c.workingCopy = [this]() -> PresetDocument* { return workingCopy_ ? &*workingCopy_ : nullptr; };
    c.activeSceneId = [this] { return GetActiveSceneId(); };
    c.storedActiveSceneId = [this]() -> std::string& { return activeSceneId_; };
    c.foldHostedPluginState = [this] { FoldHostedPluginLiveStateIntoWorkingCopy(); };
    c.selectSceneByIndex = [this](std::size_t index) { SelectSceneByIndex(index); };
    c.refreshWorkingCopyJson = [this] { RefreshWorkingCopyJson(); };
    c.pushWorkingCopyToEngine = [this] { PushWorkingCopyToEngine(); };
    c.notifyPresetLoaded = [this] { NotifyPresetLoaded(); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
}

} // namespace tonewell
