// Fills the preset level requests' ports. The job is built here on a copy of the preset
// (stored or the working copy), with its resources resolved through the library, an
// executor like the mixer's, the host's rate and the metronome's tempo; the meter's worker
// renders it.

#include "controller/PluginController.h"

#include "controller/presets/PresetLevelMeter.h"
#include "controller/presets/PresetLevelRequests.h"
#include "engine/SignalGraphExecutor.h"

namespace tonewell {

void PluginController::FillPresetLevelPorts(PresetLevelRequestContext& c, PresetLevelMeter& meter) {
    c.loadStoredPreset = [this](const std::string& id) { return LoadPresetResolvingAlias(id); };
    c.workingCopy = [this]() -> const PresetDocument* { return workingCopy_ ? &*workingCopy_ : nullptr; };
    c.currentPresetId = [this] { return activePresetId_; };
    c.resolveResourcePath = [this](const ResourceRef& slot) -> std::optional<std::filesystem::path> {
        if (auto file = resourceLibrary_.ResolveFilePath(slot)) return file;
        if (!slot.filePath.empty()) return slot.filePath;
        return std::nullopt;
    };
    c.resourceName = [this](const std::string& type, const std::string& id) {
        auto record = resourceLibrary_.Find(type, id);
        return record ? record->name : std::string();
    };
    c.makeExecutor = [this] {
        auto executor = std::make_unique<SignalGraphExecutor>();
        executor->context = mixer_->executorContext;
        executor->typeConfig = mixer_->typeConfigDefaults;
        return executor;
    };
    c.resourceRoot = [this] { return host_.GetResourceRoot(); };
    c.hostSampleRate = [this] { return host_.GetSampleRate(); };
    c.prepareForActivation = [this](PresetDocument& preset, const std::string& sceneId) {
        return PreparePresetForActivation(preset, sceneId, GlobalSignalChain{});
    };
    // Tempo-synced effects run at the tempo the player hears: the metronome's effective one
    // (the host's in a plug-in that has one, the metronome's own in the standalone program).
    c.tempo = [this] { return MetronomeBpm(); };
    c.log = [this](const std::string& line) { Log(line); };
    c.meter = &meter;
}

} // namespace tonewell
