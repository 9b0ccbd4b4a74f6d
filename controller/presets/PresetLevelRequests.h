#pragma once

// "measurePresetLevel": the controller's side of the level measurement. The job builder
// finds the preset (sent whole, stored, or the unsaved working copy), activates the asked
// scene on a copy prepared as for playing, refuses what cannot be measured offline (a
// third-party plug-in, missing resource files, an unknown demo clip, a graph that cannot
// be built, a node that must be prepared serially),
// and builds and prepares an executor of its own for the render. The meter queues the job
// and answers the page. Building a job, or refusing one, changes neither the working copy
// nor the mixer. Message thread; allocates.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"
#include "controller/presets/PresetDocument.h"
#include "controller/presets/PresetLevelMeter.h"

namespace tonewell {

inline constexpr const char* kDefaultDemoClipId = "di-riff-03";

struct PresetLevelRequestContext {
    // A stored preset by id, aliases followed; none when not stored.
    std::function<std::optional<PresetDocument>(const std::string& presetId)> loadStoredPreset;
    // The working copy (null without one) and the current preset id.
    std::function<const PresetDocument*()> workingCopy;
    std::function<std::string()> currentPresetId;
    // The file a resource slot loads: the library's, else the slot's own path; none when neither.
    std::function<std::optional<std::filesystem::path>(const ResourceRef&)> resolveResourcePath;
    // The library record's name for (type, id); empty when the library has none.
    std::function<std::string(const std::string& type, const std::string& id)> resourceName;
    // An empty executor set up as the mixer sets up its instances' (resources, type defaults).
    std::function<std::unique_ptr<SignalGraphExecutor>()> makeExecutor;
    // The activation preparation of a played preset, with the given scene (the first when
    // empty) and a blank global chain; the id of the scene taken.
    std::function<std::string(PresetDocument&, const std::string& sceneId)> prepareForActivation;
    std::function<std::filesystem::path()> resourceRoot;
    std::function<double()> hostSampleRate;
    // The tempo the player hears: the metronome's effective tempo.
    std::function<double()> tempo;
    std::function<void(const std::string&)> log;
    PresetLevelMeter* meter = nullptr;
};

std::optional<PresetLevelJob> BuildPresetLevelJob(PresetLevelRequestContext& context, const nlohmann::json& request,
                                                  nlohmann::json& reply);

bool RegisterPresetLevelRequests(MessageHandlerRegistry& registry, PresetLevelRequestContext& context);

} // namespace tonewell
