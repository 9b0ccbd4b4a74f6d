// PluginController: the slot edits a resource preview makes in the preset it belongs to
// (the edited preset, or its mixer slot once the page edits another one). The preview
// and library export families' ports are filled in controller/resources/.

#include "controller/PluginController.h"

#include <chrono>
#include <exception>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/resources/LibraryArchive.h"
#include "controller/resources/ResourcePreview.h"

namespace tonewell {

using nlohmann::json;

namespace {

// The node's slot in every scene that holds what the top-level graph holds, so the scene
// that is playing keeps the change when it is selected again.
void SetSlotInCachedPreset(Preset& preset, const std::string& nodeId, int index, const ResourceRef& ref) {
    const std::optional<ResourceRef> before = GraphNodeSlot(preset.graph, nodeId, index);
    for (PresetScene& scene : preset.scenes) {
        const std::optional<ResourceRef> slot = GraphNodeSlot(scene.graph, nodeId, index);
        if (slot.has_value() == before.has_value() && (!slot || *slot == *before))
            SetGraphNodeSlot(scene.graph, nodeId, index, ref);
    }
    SetGraphNodeSlot(preset.graph, nodeId, index, ref);
}

} // namespace

std::optional<ResourceRef> PluginController::ReadPreviewSlot(const std::string& presetId, const std::string& nodeId,
                                                             int index) {
    if (workingCopy_ && presetId == DefaultEditPresetId()) {
        workingCopy_->EnsureScenes();
        const PresetScene* scene = workingCopy_->FindScene(GetActiveSceneId());
        return GraphNodeSlot(scene != nullptr ? scene->graph : workingCopy_->graph, nodeId, index);
    }
    auto cached = activePresetDocuments_.find(presetId);
    if (cached == activePresetDocuments_.end()) return std::nullopt;
    std::optional<Preset> preset = PresetDocumentFromJson(cached->second);
    return preset ? GraphNodeSlot(preset->graph, nodeId, index) : std::nullopt;
}

bool PluginController::WritePreviewSlot(const std::string& presetId, const std::string& nodeId, int index,
                                        const ResourceRef& ref) {
    if (workingCopy_ && presetId == DefaultEditPresetId()) {
        workingCopy_->EnsureScenes();
        PresetScene* scene = workingCopy_->FindScene(GetActiveSceneId());
        if (!SetGraphNodeSlot(scene != nullptr ? scene->graph : workingCopy_->graph, nodeId, index, ref)) return false;
        CommitActiveSceneGraph();
        PushWorkingCopyToEngine();
        pendingStateRefresh_ = true;
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!mixer_->GetSlotState(presetId)) return false;
    }
    auto cached = activePresetDocuments_.find(presetId);
    if (cached == activePresetDocuments_.end()) return false;
    std::optional<Preset> preset = PresetDocumentFromJson(cached->second);
    if (!preset) return false;
    bool hasNode = false;
    for (const GraphNode& node : preset->graph.nodes) hasNode = hasNode || node.id == nodeId;
    if (!hasNode) return false;
    SetSlotInCachedPreset(*preset, nodeId, index, ref);
    std::vector<PresetProblem> problems;
    std::unique_ptr<PresetInstance> instance = TryBuildPresetInstance(
        *preset, presetId, preset->name, problems, "Cannot rebuild preset '" + presetId + "' for a preview");
    if (!instance) return false;
    // The slot keeps its balance; the new instance crossfades in place of the old one.
    const bool swapped = MakeEngineSwitch(PresetSwitch::Kind::Swap, std::move(instance), presetId);
    if (!swapped) return false;
    mixer_->CompleteInstanceHandOvers();
    activePresetDocuments_[presetId] = PresetDocumentToJson(*preset);
    ReportPresetProblems(presetId, problems);
    UpdateHostLatency();
    MarkHostStateDirty();
    return true;
}

} // namespace tonewell
