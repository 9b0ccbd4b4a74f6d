/*
 * Keeps the library of model blends in step with the store and rebuilds what is playing when a
 * blend or a resource file changes. Presets refer to blends by id, and the library's current
 * definitions are filled into a preset's graph before it is built. A change goes through
 * RefreshPresetsWhere, which asks a predicate about each mixer slot's graph and about the global
 * chain. The preset being edited is rebuilt from the working copy, the others from their recorded
 * texts through ReloadPresetInstance.
 */
#include "controller/PluginController.h"

#include <set>

#include "controller/blends/BlendRequests.h"
#include "controller/presets/PresetDocumentJson.h"
#include "engine/graph/GraphEdits.h"
#include "storage/JsonStore.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Model blends

void PluginController::LoadBlendLibrary() {
    // Starts from an empty list, so loading again replaces the library instead of adding to it.
    // Items that do not parse to a JSON object are left out.
    blends_.library = json::array();
    for (const storage::StoreItem& item : GetJsonStore().List(kBlendStoreType)) {
        std::optional<json> blend = storage::JsonStore::ParseItemJson(item);
        if (blend && blend->is_object()) blends_.library.push_back(std::move(*blend));
    }
    ParseBlendLibrary();
}

void PluginController::ParseBlendLibrary() { MergeBlendLibrary(blends_); }

void PluginController::SaveBlendLibrary() {
    // The shared state is touched only after the store took the blends, so a failed save announces
    // nothing.
    if (GetJsonStore().ReplaceAll(kBlendStoreType, UserBlendStoreItems(blends_)))
        TouchSharedSyncState({"blends"});
    else
        Log("Failed to save the blend library");
}

json PluginController::BlendLibraryJson() const {
    // Callers get an array in any case, an empty one if the library holds something else.
    return blends_.library.is_array() ? blends_.library : json::array();
}

void PluginController::EmbedBlendDefinitionsInPreset(PresetDocument& preset) const {
    ApplyBlendLibraryToPreset(preset, blends_.library);
}

// Gives the name of the first preset found that uses the blend, or nullopt if none does. The
// working copy and the running texts are asked before the stored and factory presets, as they can
// hold uses that were never saved. A running text that no longer parses is passed over.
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

// Builds the new instance first and swaps it in only if that worked. On false the recorded text is
// unchanged.
bool PluginController::ReloadPresetInstance(const PresetDocument& preset, const std::string& presetId,
                                            const std::string& name, const std::string& failureContext) {
    std::vector<PresetProblem> problems;
    std::unique_ptr<PresetInstance> instance = TryBuildPresetInstance(preset, presetId, name, problems, failureContext);
    if (!instance) return false;
    const bool swapped = MakeEngineSwitch(PresetSwitch::Kind::Swap, std::move(instance), presetId);
    if (!swapped) return false;
    mixer_->CompleteInstanceHandOvers();
    // Recorded only after the swap, so the text describes the instance that plays and a later
    // refresh starts from it.
    activePresetDocuments_[presetId] = PresetDocumentToJson(preset);
    ReportPresetProblems(presetId, problems);
    UpdateHostLatency();
    return true;
}

void PluginController::RefreshPresetsUsingBlend(const std::string& blendId) {
    RefreshPresetsWhere([&blendId](const SignalGraph& graph) { return GraphUsesBlend(graph, blendId); }, false);
}

// Returns the reason a picked blend cannot be used, or nullopt if it can or if the node is no
// blend at all. A blend with some captures missing is still accepted.
std::optional<std::string> PluginController::BlendPickRefusal(const GraphNode& picked) const {
    const std::string blendId = GetNodeBlendId(picked);
    if (blendId.empty()) return std::nullopt;
    const json* blend = FindBlendById(blends_.library, blendId);
    if (blend == nullptr) return "No blend of that name is in the library any more";
    std::string name = BlendTextMember(*blend, "name");
    if (name.empty()) name = blendId;
    // The node as the push would fill it in, decided on the files: the pedal keeps playing
    // what it had while this is asked.
    SignalGraph graph;
    graph.nodes.push_back(picked);
    ApplyBlendLibraryToGraph(graph, blends_.library);
    const GraphNode& node = graph.nodes.front();
    // Needs its own check: with no resources the count below would compare 0 < 0 and end in a
    // message that lists nothing.
    if (node.resources.empty()) return "The blend \"" + name + "\" names no capture: edit it and pick its captures";
    std::string missing;
    std::size_t missingCount = 0;
    for (const MissingResource& m : missingResources_.Find(graph))
        if (m.nodeId == node.id) {
            missing += (missing.empty() ? "" : ", ") + ("\"" + m.name + "\"");
            ++missingCount;
        }
    // One capture that can be found is enough. With three captures and two missing, 2 < 3 accepts
    // the pick; with all three missing it is refused and the names are listed.
    if (missingCount < node.resources.size()) return std::nullopt;
    return "None of the captures of \"" + name + "\" could be loaded: missing " + missing;
}

void PluginController::RefreshPresetsUsingResource(const std::string& type, const std::string& id,
                                                   bool keepWorkingCopy) {
    // Half a key names no resource, so nothing is rebuilt for it.
    if (type.empty() || id.empty()) return;
    const std::string key = ResourceKey(type, id);
    RefreshPresetsWhere(
        [this, &key](const SignalGraph& graph) {
            // Blend nodes play the models of their current definition.
            PresetDocument filled;
            // The definitions are filled into a copy, as the graph under test belongs to a preset
            // and must not change by being asked.
            filled.graph = graph;
            EmbedBlendDefinitionsInPreset(filled);
            bool used = false;
            WalkGraphResourceUses(filled.graph, ResourceUse{},
                                  [&](const std::string& k, const ResourceUse&) { used = used || k == key; });
            return used;
        },
        keepWorkingCopy);
}

// keepWorkingCopy leaves the preset being edited alone even if it plays what changed; the other
// slots and the global chain are refreshed either way.
void PluginController::RefreshPresetsWhere(const std::function<bool(const SignalGraph&)>& plays, bool keepWorkingCopy) {
    for (const MultiPresetMixer::SlotState& slot : GetMixerSlotStates()) {
        if (workingCopy_ && slot.presetId == activePresetId_) {
            // Only the working graph counts: a scene that is not playing is rebuilt when chosen.
            if (!keepWorkingCopy && plays(workingCopy_->graph)) {
                // The hosted plug-ins' live states must be in the working copy before the push,
                // since the new instance is built from it.
                FoldHostedPluginLiveStateIntoWorkingCopy();
                PushWorkingCopyToEngine();
                pendingStateBroadcast_ = true;
            }
            // Skips the text path whether or not a push was made: the recorded text must not be
            // used to rebuild the preset under edit.
            continue;
        }
        auto text = activePresetDocuments_.find(slot.presetId);
        if (text == activePresetDocuments_.end()) continue;
        std::optional<Preset> preset = PresetDocumentFromJson(text->second);
        if (!preset || !plays(preset->graph)) continue;
        // The new instance starts its plug-in nodes from the states the running ones have now.
        CaptureHostedPluginStates(*preset, slot.presetId);
        // The result is not needed: one preset that fails to rebuild does not keep the remaining
        // slots from being refreshed.
        ReloadPresetInstance(*preset, slot.presetId, slot.name,
                             "Cannot rebuild preset '" + slot.presetId + "' for a changed blend or resource");
    }
    // The global chain's nodes play files too. Its graphs are unchanged, so the chain
    // would keep the executors it built: both are built anew and swapped in.
    if (plays(globalChain_.preChainGraph) || plays(globalChain_.postChainGraph)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mixer_->globalChain.needsRebuild = true;
        }
        SetGlobalChain(globalChain_);
    }
    RunMixerHousekeeping();
}

// Compares the library as it was with blends_.library, which must already hold the new state. The
// ids of both are joined, so added and removed blends count as well as edited ones: going from a,
// b to an edited b and c refreshes all three.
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
        // Only a blend present on both sides with equal content is skipped; a null on one side
        // means it was added or removed.
        if (before != nullptr && now != nullptr && *before == *now) continue;
        RefreshPresetsUsingBlend(id);
    }
}

} // namespace tonewell
