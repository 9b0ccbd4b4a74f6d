#pragma once

// The page's scene requests on the edited preset: select, add (a copy of a scene, which
// then plays), rename, move and remove. Each ends with "presetLoaded" (selecting the
// active scene sends nothing); without a working copy they do nothing. Message thread;
// allocates.

#include <functional>
#include <string>

#include "controller/MessageHandlerRegistry.h"
#include "controller/presets/PresetDocument.h"

namespace tonewell {

struct SceneRequestContext {
    // The working copy, null without one.
    std::function<PresetDocument*()> workingCopy;
    // The scene edits use: the stored active scene when the working copy has it, else the
    // first scene's id.
    std::function<std::string()> activeSceneId;
    // The stored active scene id, written by scene activation.
    std::function<std::string&()> storedActiveSceneId;
    std::function<void()> foldHostedPluginState;
    // Activates the scene at that position (when valid and not active), rebuilds the
    // engine and sends "presetLoaded".
    std::function<void(std::size_t index)> selectSceneByIndex;
    std::function<void()> refreshWorkingCopyJson;
    std::function<void()> pushWorkingCopyToEngine;
    std::function<void()> notifyPresetLoaded;
    std::function<void(const std::string& message, const std::string& detail)> postError;
};

// "selectScene", "addScene", "renameScene", "moveScene", "removeScene". False when a type
// was taken already.
bool RegisterSceneRequests(MessageHandlerRegistry& registry, SceneRequestContext& context);

} // namespace tonewell
