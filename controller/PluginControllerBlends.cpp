#include "controller/PluginController.h"

#include <set>

#include "controller/blends/BlendRequests.h"
#include "controller/presets/PresetDocumentJson.h"
#include "storage/JsonStore.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Model blends

void PluginController::LoadBlendLibrary() {
    blends_.library = json::array();
    for (const storage::StoreItem& item : GetJsonStore().List(kBlendStoreType)) {
        std::optional<json> blend = storage::JsonStore::ParseItemJson(item);
        if (blend && blend->is_object()) blends_.library.push_back(std::move(*blend));
    }
    ParseBlendLibrary();
}

void PluginController::ParseBlendLibrary() { MergeBlendLibrary(blends_); }

void PluginController::SaveBlendLibrary() {
    if (GetJsonStore().ReplaceAll(kBlendStoreType, UserBlendStoreItems(blends_)))
        TouchSharedSyncState({"blends"});
    else
        Log("Failed to save the blend library");
}

json PluginController::BlendLibraryJson() const {
    return blends_.library.is_array() ? blends_.library : json::array();
}

void PluginController::EmbedBlendDefinitionsInPreset(PresetDocument& preset) const {
    ApplyBlendLibraryToPreset(preset, blends_.library);
}

std::optional<std::string> PluginController::FindPresetUsingBlend(const std::string& blendId) {
    if (workingCopy_ && PresetUsesBlend(*workingCopy_, blendId)) return PresetDisplayName(*workingCopy_);
    for (const auto& [id, text] : activePresetDocuments_) {
        std::optional<Preset> preset = PresetDocumentFromJson(text);
        if (preset && PresetUsesBlend(*preset, blendId)) return PresetDisplayName(*preset);
    }
    for (const PresetDocument& stored : ListPresetDocuments())
        if (PresetUsesBlend(stored, blendId)) return PresetDisplayName(stored);
    for (const auto& [id, preset] : factoryArchives_.presets)
        if (PresetUsesBlend(preset, blendId)) return PresetDisplayName(preset);
    return std::nullopt;
}

bool PluginController::ReloadPresetInstance(const PresetDocument& preset, const std::string& presetId,
                                            const std::string& name, const std::string& failureContext) {
    std::vector<std::string> problems;
    std::unique_ptr<PresetInstance> instance = TryBuildPresetInstance(preset, presetId, name, problems, failureContext);
    if (!instance) return false;
    bool swapped = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->instanceList.SetStaged(std::move(instance));
        swapped = mixer_->SwapStagedInstance(presetId);
    }
    if (!swapped) return false;
    mixer_->CompleteInstanceHandOvers();
    activePresetDocuments_[presetId] = PresetDocumentToJson(preset);
    ReportPresetProblems(presetId, problems);
    UpdateHostLatency();
    return true;
}

void PluginController::RefreshPresetsUsingBlend(const std::string& blendId) {
    for (const MultiPresetMixer::SlotState& slot : GetMixerSlotStates()) {
        if (workingCopy_ && slot.presetId == activePresetId_) {
            // Only the working graph counts: a scene that is not playing is rebuilt when chosen.
            if (GraphUsesBlend(workingCopy_->graph, blendId)) {
                FoldHostedPluginLiveStateIntoWorkingCopy();
                PushWorkingCopyToEngine();
                pendingStateBroadcast_ = true;
            }
            continue;
        }
        auto text = activePresetDocuments_.find(slot.presetId);
        if (text == activePresetDocuments_.end()) continue;
        std::optional<Preset> preset = PresetDocumentFromJson(text->second);
        if (!preset || !GraphUsesBlend(preset->graph, blendId)) continue;
        // The new instance starts its plug-in nodes from the states the running ones have now.
        CaptureHostedPluginStates(*preset, slot.presetId);
        ReloadPresetInstance(*preset, slot.presetId, slot.name,
                             "Cannot rebuild preset '" + slot.presetId + "' for a changed blend");
    }
    RunMixerHousekeeping();
}

void PluginController::RefreshChangedBlends(const json& previousLibrary) {
    std::set<std::string> ids;
    const json& current = blends_.library;
    for (const json* library : {&previousLibrary, &current}) {
        if (!library->is_array()) continue;
        for (const json& element : *library)
            if (element.is_object()) ids.insert(BlendTextMember(element, "id"));
    }
    for (const std::string& id : ids) {
        if (id.empty()) continue;
        const json* before = FindBlendById(previousLibrary, id);
        const json* now = FindBlendById(blends_.library, id);
        if (before != nullptr && now != nullptr && *before == *now) continue;
        RefreshPresetsUsingBlend(id);
    }
}

} // namespace tonewell
