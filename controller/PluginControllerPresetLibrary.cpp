#include "controller/PluginController.h"

#include <exception>

#include "controller/ControllerHelpers.h"
#include "controller/graph/HostedPluginNodeKeys.h"
#include "engine/graph/GraphNormalization.h"
#include "engine/graph/SignalGraphJson.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Saving, deleting and fetching presets of the library

bool PluginController::PresetDocumentExists(const std::string& presetId) {
    if (!IsPresetFileId(presetId)) return false;
    try {
        return presetSource_->PresetDocumentExists(presetId);
    } catch (const std::exception& e) {
        Log("Cannot look for preset '" + presetId + "': " + e.what());
        return false;
    }
}

bool PluginController::SavePresetDocument(const PresetDocument& preset) {
    if (!IsPresetFileId(preset.id)) return false;
    // Even a failed save may have written part of the document.
    InvalidateResourceUsageDiskIndex();
    return presetSource_->SavePresetDocument(preset);
}

bool PluginController::RemovePresetDocument(const std::string& presetId) {
    if (!IsPresetFileId(presetId)) return false;
    InvalidateResourceUsageDiskIndex();
    return presetSource_->RemovePresetDocument(presetId);
}

void PluginController::LoadFactoryPresetArchives() {
    try {
        factoryArchives_ = tonewell::LoadFactoryPresetArchives(
            GetJsonStore(), FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_),
            IsFactoryArchiveLoadingEnabled(), [this](const std::string& line) { Log(line); });
    } catch (const std::exception& e) {
        Log(std::string("Factory preset archives not loaded: ") + e.what());
    }
    InvalidateResourceUsageDiskIndex();
    // Model blends: the archives' blends join the library (a user blend of the same id wins).
    blends_.factoryBlends = factoryArchives_.blends;
    ParseBlendLibrary();
}

bool PluginController::IsHiddenFactoryArchivePreset(const std::string& presetId) const {
    return factoryArchives_.presetIds.count(presetId) != 0 && !IsFactoryArchiveLoadingEnabled();
}

namespace {

constexpr const char* kCannotSave = "Cannot save preset";
constexpr const char* kFailedToSave = "Failed to save preset";
constexpr const char* kWriteFailed = "Could not write the preset to the library";

void EnsurePseudoNodes(SignalGraph& graph) {
    if (!graph.nodes.empty()) return;
    GraphNode input;
    input.id = kGraphInputNodeId;
    input.type = kGraphInputNodeType;
    GraphNode output;
    output.id = kGraphOutputNodeId;
    output.type = kGraphOutputNodeType;
    graph.nodes = {input, output};
    graph.edges = {GraphEdge{kGraphInputNodeId, kGraphOutputNodeId, 0, 0, 1.0}};
}

} // namespace

void PluginController::HandleSavePresetRequest(const json& message) {
    // Members first: one of the wrong type ends the request before anything changes.
    const std::string name = StringMember(message, "name");
    const std::string category = StringMember(message, "category", "User");
    const std::string description = StringMember(message, "description");
    const std::string requestedId = StringMember(message, "presetId");
    const std::string saveMode = StringMember(message, "saveMode");
    const std::string sourceMember = StringMember(message, "sourcePresetId");
    const bool requireNewId = Member<bool>(message, "requireNewPresetId", saveMode == "save-as");
    const bool hasChain = message.contains("globalSignalChain");
    const bool includeChain = Member<bool>(message, "includeGlobalSignalChain", hasChain);
    const std::string sceneMember = StringMember(message, "sceneId", activeSceneId_);

    std::optional<PresetDocument> payload;
    if (auto it = message.find("preset"); it != message.end() && it->is_object()) {
        payload = ReadPresetObject(*it);
        if (!payload) {
            PostError(kCannotSave, "The preset could not be read");
            return;
        }
    }
    if (name.empty()) {
        PostError(kCannotSave, "Preset name is required");
        return;
    }
    const bool import = saveMode == "import";
    if (import && !payload) {
        PostError(kCannotSave, "An import must carry the preset to store");
        return;
    }
    if (!payload) {
        if (!workingCopy_) {
            PostError(kCannotSave, "No active preset to save");
            return;
        }
        EnsurePseudoNodes(workingCopy_->graph);
        // The plug-ins' live states go into what is stored.
        FoldHostedPluginLiveStateIntoWorkingCopy();
    }
    try {
        PresetDocument document = payload ? std::move(*payload) : *workingCopy_;
        EnsurePseudoNodes(document.graph);
        document.EnsureScenes();
        const std::string sourceId = sourceMember.empty() ? activePresetId_ : sourceMember;
        std::string targetId = requestedId.empty() ? MakeUserId() : requestedId;
        if (requireNewId && !sourceId.empty() && targetId == sourceId) targetId = MakeUserId();
        document.id = targetId;
        document.name = name;
        document.category = category;
        document.description = description;
        document.version = 2;
        document.globalInputGain = globalChain_.inputGain;
        document.globalOutputGain = globalChain_.outputGain;
        document.globalTranspose = GetGlobalTransposeSemitones(globalChain_.preChainGraph);
        if (includeChain) {
            GlobalSignalChain chain = globalChain_;
            if (auto it = message.find("globalSignalChain"); it != message.end() && it->is_object())
                chain = GlobalSignalChainFromJson(*it);
            else if (document.globalChain)
                chain = *document.globalChain;
            // The gains the player hears are the controller's, whatever the page sent.
            chain.inputGain = globalChain_.inputGain;
            chain.outputGain = globalChain_.outputGain;
            document.globalChain = std::move(chain);
        } else {
            document.globalChain.reset();
        }

        if (import) {
            if (!SavePresetDocument(document)) {
                PostError(kFailedToSave, kWriteFailed);
                return;
            }
            TouchSharedSyncState({"presetLibrary"});
            SendToUI(ToCompactJson(json{{"type", "presetImported"}, {"preset", PresetToUiJson(document)}}));
            return;
        }

        std::string sceneId;
        document.ActivateScene(sceneMember, sceneId);
        activeSceneId_ = sceneId;
        Log("Hosted plugin preset save begin presetId=" + targetId + ", sourcePresetId=" +
            (sourceId.empty() ? "<none>" : sourceId) + ", beforeCapture=" + DescribeHostedPluginNodes(document));
        // The running plug-ins of the preset saved from hold the state the player hears.
        CaptureHostedStatesIntoPreset(document, sourceId);
        Log("Hosted plugin preset save captured presetId=" + targetId +
            ", afterCapture=" + DescribeHostedPluginNodes(document));
        if (!SavePresetDocument(document)) {
            PostError(kFailedToSave, kWriteFailed);
            return;
        }
        Log("Hosted plugin preset save wrote presetId=" + targetId + ", state=" + DescribeHostedPluginNodes(document));
        const std::string oldId = activePresetId_;
        if (!oldId.empty() && oldId != targetId) {
            bool renamed = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                renamed = mixer_->RenameInstance(oldId, targetId, document.name);
                // The nodes report under the new id from now on.
                if (renamed)
                    if (PresetInstance* live = mixer_->instanceList.FindLive(targetId)) AttachRuntimeConfigCallbacks(targetId, *live);
            }
            if (renamed) {
                activePresetDocuments_.erase(oldId);
                activePresetDocuments_[targetId] = std::string();
                Log("Mixer slot re-keyed after save from " + oldId + " to " + targetId);
            } else {
                Log("Mixer slot re-key skipped after save from " + oldId + " to " + targetId +
                    " (slot not active or id already in use)");
            }
        }
        workingCopy_ = document;
        activePresetId_ = targetId;
        RefreshWorkingCopyJson();
        pendingStateBroadcast_ = true;
        // The saved preset is the current one: the next start reopens it, as after a load.
        RememberLastPresetId();
        // The store keeps the app settings beside the presets (a session's files do not).
        if (!UsesPresetFiles()) SaveAppSettings();
        TouchSharedSyncState({"presetLibrary"});
        MarkPresetClean();
        SendToUI(ToCompactJson(json{{"type", "presetSaved"}, {"preset", PresetToUiJson(*workingCopy_)}, {"sceneId", activeSceneId_}}));
    } catch (const std::exception& e) {
        PostError(kFailedToSave, e.what());
    }
}

void PluginController::HandleDeletePresetRequest(const json& message) {
    const std::string presetId = StringMember(message, "presetId");
    if (presetId.empty()) return;
    if (!PresetDocumentExists(presetId)) {
        PostError("Preset not found", presetId);
        return;
    }
    bool removed = false;
    try {
        removed = RemovePresetDocument(presetId);
    } catch (const std::exception& e) {
        Log("Cannot delete preset '" + presetId + "': " + e.what());
    }
    if (!removed) {
        PostError("Failed to delete preset", presetId);
        return;
    }
    // The running preset keeps playing; only the library forgets it and its own slots.
    RemovePresetAutomationSlots(presetId);
    TouchSharedSyncState({"presetLibrary"});
    SendPresetList();
}

void PluginController::HandleGetPresetByIdRequest(const json& message) {
    const std::string presetId = StringMember(message, "presetId");
    const std::string requestId = StringMember(message, "requestId");
    if (presetId.empty()) return;
    json reply;
    auto alias = factoryArchives_.aliases.find(presetId);
    if (IsHiddenFactoryArchivePreset(alias != factoryArchives_.aliases.end() ? alias->second : presetId))
        reply = {{"type", "error"},
                 {"message", "Preset unavailable"},
                 {"detail", "Factory preset archive loading is disabled in Advanced settings"},
                 {"presetId", presetId}};
    // The shipped presets answer during an archive session too: the page asks for what it lists.
    else if (std::optional<PresetDocument> document = LoadPresetResolvingAlias(presetId, nullptr, true))
        reply = {{"type", "presetData"}, {"preset", PresetObject(*document)}, {"requestedPresetId", presetId}};
    else
        reply = {{"type", "error"}, {"message", "Preset not found"}, {"detail", presetId}, {"presetId", presetId}};
    if (!requestId.empty()) reply["requestId"] = requestId;
    SendToUI(ToCompactJson(reply));
}

} // namespace tonewell
