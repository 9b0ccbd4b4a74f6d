#include "controller/PluginController.h"

#include <map>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "controller/ControllerHelpers.h"
#include "controller/automation/AutomationDocument.h"
#include "controller/graph/CustomEffectNodes.h"
#include "controller/graph/HostedPluginNodeKeys.h"
#include "engine/graph/SignalGraphJson.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "controller/resources/ResourceLoadRequests.h"
#include "controller/services/DemoClips.h"
#include "effects/catalogue/EffectCatalogJson.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Dirty rule

void PluginController::EditWorkingCopy(const std::function<void(PresetDocument&)>& edit) {
    if (!workingCopy_) return;
    edit(*workingCopy_);
    RefreshWorkingCopyJson();
    MarkHostStateDirty();
}

void PluginController::ResetDirtyBaseline() { unsavedEdits_.ResetBaseline(workingCopy_, activePresetId_); }

void PluginController::MarkPresetClean() {
    const bool sameId = activePresetId_ == unsavedEdits_.BaselinePresetId();
    // What is loaded or saved now is the slot's new baseline: nothing kept for it holds.
    unsavedEdits_.ForgetSlot(activePresetId_);
    ResetDirtyBaseline();
    unsavedEdits_.CheckSoon();
    if (unsavedEdits_.SetDirty(false)) SendToUI(R"({"dirty":false,"type":"presetDirtyChanged"})");
    if (!sameId) RecordPresetRecent(activePresetId_);
}

void PluginController::RefreshPresetDirty() {
    if (!workingCopy_) return;
    if (activePresetId_ != unsavedEdits_.BaselinePresetId()) {
        // Another slot is edited now: the baseline it kept comes back with it; a slot never
        // edited here starts clean, as a preset loaded by another path does.
        if (!unsavedEdits_.TakeKept(activePresetId_)) {
            MarkPresetClean();
            return;
        }
        RecordPresetRecent(activePresetId_);
        unsavedEdits_.CheckSoon();
    }
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (unsavedEdits_.CheckPaced(*workingCopy_, now))
        SendToUI(ToCompactJson(json{{"type", "presetDirtyChanged"}, {"dirty", unsavedEdits_.IsDirty()}}));
}

void PluginController::KeepEditedSlotBaseline() {
    if (!workingCopy_ || activePresetId_.empty() || activePresetId_ != unsavedEdits_.BaselinePresetId()) return;
    if (!ReadMixerList([this] { return mixer_->GetSlotState(activePresetId_).has_value(); })) return;
    unsavedEdits_.KeepEditedSlot(*workingCopy_);
}

bool PluginController::IsMixerSlotDirty(const std::string& presetId) const {
    return unsavedEdits_.IsSlotDirty(presetId, activePresetId_);
}

bool PluginController::SlotHoldsUnsavedEdits(const std::string& presetId) {
    // The edited slot is compared now: a save may come between an edit and the dirty check.
    if (workingCopy_ && presetId == activePresetId_ && activePresetId_ == unsavedEdits_.BaselinePresetId())
        return unsavedEdits_.Differs(*workingCopy_);
    return IsMixerSlotDirty(presetId);
}

void PluginController::RecordPresetRecent(const std::string& presetId) {
    // Session presets vanish with their session: they never become recents.
    if (presetId.empty() || archiveSession_.active || presetId.rfind("preview-", 0) == 0) return;
    if (!uiSettings_.is_object()) uiSettings_ = json::object();
    std::vector<std::string> list;
    if (auto it = uiSettings_.find("presetRecents"); it != uiSettings_.end() && it->is_array())
        for (const json& entry : *it)
            if (entry.is_string() && !entry.get<std::string>().empty() &&
                std::find(list.begin(), list.end(), entry.get<std::string>()) == list.end())
                list.push_back(entry.get<std::string>());
    if (std::find(list.begin(), list.end(), presetId) != list.end()) return;
    list.insert(list.begin(), presetId);
    if (list.size() > 4) list.resize(4);
    uiSettings_["presetRecents"] = list;
    settings_->Document()["uiSettings"] = uiSettings_;
    SaveAppSettings();
    MarkHostStateDirty();
    SendPresetRecents();
}

void PluginController::SendPresetRecents() {
    json ids = json::array();
    if (uiSettings_.is_object())
        if (auto it = uiSettings_.find("presetRecents"); it != uiSettings_.end() && it->is_array()) ids = *it;
    SendToUI(ToCompactJson(json{{"type", "presetRecents"}, {"presetIds", ids}}));
}

void PluginController::UpdateControllerDisplay() {
    const json& s = settings_->Document();
    auto it = s.is_object() ? s.find("midi.controllerDisplay.presetName") : s.end();
    const bool enabled = !(s.is_object() && it != s.end() && it->is_boolean() && !it->get<bool>());
    display_->SendPresetName(workingCopy_ ? workingCopy_->name : std::string(), enabled);
}

// ---------------------------------------------------------------------------------------
// State snapshot

void PluginController::BroadcastFullState(bool full) {
    if (!uiReady_) return;
    json state = {{"type", "state"}};
    if (workingCopy_) {
        // Edits land in the active scene's graph; the page gets the preset with it committed.
        CommitActiveSceneGraph();
        state["preset"] = PresetToUiJson(*workingCopy_);
        state["activePresetId"] = activePresetId_;
        state["activeSceneId"] = GetActiveSceneId();
        state["activePresetDirty"] = unsavedEdits_.IsDirty();
        // A custom effect whose module failed to build or stopped the guest says why on
        // its node: the running node holds the text, the document does not.
        json nodeErrors = json::object();
        std::vector<std::string> customNodes;
        // A plug-in node says why its plug-in did not load the same way.
        for (const GraphNode& node : workingCopy_->graph.nodes)
            if (IsCustomEffectNodeType(node.type) || IsHostedPluginNodeType(node.type)) customNodes.push_back(node.id);
        // The audio thread skips a block while the mutex is held: taken only when there is
        // something to ask, and only to copy the texts; they become JSON after it.
        std::vector<std::pair<std::string, std::string>> errors;
        if (!customNodes.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& id : customNodes) {
                std::string error = mixer_->GetInstanceNodeConfig(activePresetId_, id, "lastError");
                if (!error.empty()) errors.emplace_back(id, std::move(error));
            }
        }
        // The text may quote a file name that is not UTF-8; the state must still go.
        for (const auto& [id, error] : errors)
            nodeErrors[id] = json::parse(json(error).dump(-1, ' ', false, json::error_handler_t::replace));
        state["nodeErrors"] = std::move(nodeErrors);
        // Files the pedals name that are not there: each pedal says so and offers a relink.
        state["missingResources"] = MissingResourcesJson(missingResources_.Of(workingCopy_->graph));
        state["unplayableResources"] = MissingResourcesJson(WorkingCopyUnplayableResources());
    }
    state["outputMuted"] = outputMuted_;
    if (full) {
        json settings = json::object();
        for (auto it = settings_->Document().begin(); it != settings_->Document().end(); ++it)
            if (!AppSettingsStore::IsSensitiveSettingKey(it.key())) settings[it.key()] = it.value();
        state["appSettings"] = std::move(settings);
    }
    state["presetArchiveSession"] = PresetArchiveSessionJson();
    if (full) {
        state["uiSettings"] = uiSettings_;
        state["uiViewState"] = uiViewState_;
    }
    state["globalSignalChain"] = GlobalChainJson();
    json ids = json::array();
    json slots = json::object();
    for (const MultiPresetMixer::SlotState& slot : GetMixerSlotStates()) {
        ids.push_back(slot.presetId);
        slots[slot.presetId] = {{"name", slot.name}, {"mix", slot.mix}, {"pan", slot.pan},
                                {"mute", slot.muted}, {"solo", slot.solo}};
    }
    state["activePresetIds"] = ids;
    // The slots holding unsaved edits, the edited one among them: a load that drops a slot
    // asks about its edits first.
    json unsaved = json::array();
    for (const json& id : ids)
        if (IsMixerSlotDirty(id.get<std::string>())) unsaved.push_back(id);
    // Each slot's kept document as the page gets presets: plug-in states by length only.
    json presetGraphs = json::object();
    for (const json& idValue : ids) {
        const std::string id = idValue.get<std::string>();
        auto kept = activePresetDocuments_.find(id);
        if (kept == activePresetDocuments_.end()) continue;
        try {
            if (std::optional<PresetDocument> document = PresetDocumentFromJson(kept->second))
                presetGraphs[id] = PresetToUiJson(*document);
        } catch (const std::exception&) {
            // An unreadable kept text drops this slot's entry only.
        }
    }
    state["mixer"] = {{"masterGain", mixer_->outputGain.load()},
                      {"mixGainDb", mixer_->mixGainDb},
                      {"limiterEnabled", OutputLimiterEnabled()},
                      {"monoOutputUnity", mixer_->monoOutputUnity.load()},
                      {"activePresetIds", ids},
                      {"presets", slots},
                      {"unsavedPresetIds", std::move(unsaved)},
                      {"presetGraphs", std::move(presetGraphs)}};
    if (full) {
        const bool standalone = host_.IsStandalone();
        json metronome = {{"bpm", MetronomeBpm()}, {"editable", standalone}, {"source", standalone ? "app" : "host"}};
        metronome_->StateJson(metronome);
        state["metronome"] = std::move(metronome);
        state["environment"] = {{"standalone", standalone},
                                {"audioDeviceSettings", host_.HasAudioDeviceBridge()},
                                {"version", kVersion},
                                {"os", kOsName},
                                {"cpu", kCpuName},
                                {"unavailable", UnavailableFeaturesJson()}};
        state["demoClips"] = DemoClipListJson(host_.GetResourceRoot());
        state["blendLibrary"] = BlendLibraryJson();
        state["customEffectLibrary"] = customEffects_.ToJsonArray();
        state["riffLibrary"] = riffLibrary_->Snapshot();
        state["automation"] = AutomationSlotsToJson(*automation_);
    }
    SendResourceLibrary(true);
    SendToUI(ToCompactJson(state));
    if (full) {
        SendCompositeLibrary();
        // The catalogue is the largest message the page gets; it keeps the last one.
        SendEffectCatalog(true);
    }
    UpdateHostLatency();
}

json PluginController::UnavailableFeaturesJson() {
    // What this install cannot do now, with the reason the page shows on the controls that
    // need it (disabled) instead of an error after a click.
    json unavailable = json::object();
    const bool audioRunning = host_.GetSampleRate() > 0.0;
    sentAudioRunning_ = audioRunning;
    if (!audioRunning)
        unavailable["audio"] = "No audio is running: the audio device is off or the host has not started the plug-in";
    return unavailable;
}

void PluginController::SendResourceLibrary(bool onlyIfChanged) {
    if (!uiReady_) return;
    const std::uint64_t revision = resourceLibrary_.Revision();
    if (onlyIfChanged && lastSentResourceRevision_ && *lastSentResourceRevision_ == revision) return;
    json message = {{"type", "resourceLibrary"},
                    {"revision", revision},
                    {"resourceLibrary", resourceService_ ? resourceService_->LibraryJson() : json{{"totalCount", 0}}},
                    {"favorites", ResourceFavorites(settings_->Document())}};
    SendToUI(message.dump(-1, ' ', false, json::error_handler_t::replace));
    lastSentResourceRevision_ = revision;
}

json PluginController::GlobalChainJson() const {
    json chain = GlobalSignalChainToJson(globalChain_);
    chain["limiterEnabled"] = OutputLimiterEnabled();
    return chain;
}

void PluginController::SendGlobalChain() {
    SendToUI(ToCompactJson(json{{"type", "globalChain"}, {"config", GlobalChainJson()}}));
}

void PluginController::SendEffectCatalog(bool onlyIfChanged) {
    const std::vector<EffectTypeDescriptor> descriptors = EffectRegistry::Instance().ListDescriptors();
    json catalog = EffectCatalogToJson(descriptors);
    std::map<std::string, const std::vector<std::string>*> idsByType;
    for (const EffectTypeDescriptor& d : descriptors) idsByType[d.uuid] = &d.typeIds;
    // A composite type shows the resource slots of its definition; the registry record
    // made from the definition carries none of its own.
    const std::string prefix = kCompositeTypePrefix;
    for (json& entry : catalog) {
        const std::string& type = entry["type"].get_ref<const std::string&>();
        // The page finds a node's entry by whichever id the node names its type with.
        if (const auto ids = idsByType.find(type); ids != idsByType.end() && !ids->second->empty())
            entry["typeIds"] = *ids->second;
        if (entry.contains("exposedResources")) continue;
        if (type.rfind(prefix, 0) != 0 || !composites_) continue;
        const CompositeEffectDefinition* definition = composites_->Find(type.substr(prefix.size()));
        if (!definition) continue;
        json resources = json::array();
        for (const CompositeExposedResource& r : definition->exposedResources) {
            ExposedResource slot;
            slot.resourceId = r.resourceId;
            slot.displayName = r.displayName;
            slot.nodeId = r.nodeId;
            slot.resourceType = r.resourceType;
            slot.resourceIndex = r.resourceIndex;
            slot.allowBrowseFile = r.allowBrowseFile;
            slot.parameterId = r.parameterId;
            slot.parameterValue = r.parameterValue;
            resources.push_back(ExposedResourceToCatalogJson(slot));
        }
        entry["exposedResources"] = std::move(resources);
    }
    std::string text = ToCompactJson(json{{"type", "effectCatalog"}, {"catalog", std::move(catalog)}});
    if (onlyIfChanged && lastSentEffectCatalog_ && *lastSentEffectCatalog_ == text) return;
    SendToUI(text);
    lastSentEffectCatalog_ = std::move(text);
}

void PluginController::AppendFolderPresetEntries(const std::filesystem::path& folder, const std::string& label,
                                                 json& presets) {
    // A folder that cannot be listed (missing, a file, no permission) adds nothing, so the
    // user's own presets still reach the page.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        std::optional<PresetDocument> p;
        try {
            p = LoadPresetDocumentFile(it->path());
        } catch (const std::exception&) {
            continue;
        }
        if (!p || IsHiddenFactoryArchivePreset(p->id)) continue;
        const std::string source = factoryArchives_.activePresetIds.count(p->id) ? "factory" : label;
        presets.push_back(json{{"id", p->id}, {"name", p->name}, {"category", p->category}, {"source", source}});
    }
}

void PluginController::SendPresetList() {
    const bool archivesOn = IsFactoryArchiveLoadingEnabled();
    const bool session = archiveSession_.active;
    json presets = json::array();
    auto entry = [](const PresetDocument& p, const char* source) {
        return json{{"id", p.id}, {"name", p.name}, {"category", p.category}, {"source", source}};
    };
    // A session shows its archive alone: nothing shipped is mixed in.
    if (!session) AppendFolderPresetEntries(FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_), "factory", presets);
    for (const PresetDocument& p : ListPresetDocuments()) {
        if (IsHiddenFactoryArchivePreset(p.id)) continue;
        presets.push_back(entry(p, factoryArchives_.activePresetIds.count(p.id) ? "factory" : "user"));
    }
    if (!session && archivesOn) {
        // Archive presets the store could not keep still play from memory.
        std::unordered_set<std::string> listed;
        for (const json& e : presets)
            if (e.is_object())
                if (auto id = e.find("id"); id != e.end() && id->is_string()) listed.insert(id->get<std::string>());
        for (const auto& [id, p] : factoryArchives_.presets)
            if (!listed.count(id)) presets.push_back(entry(p, "factory"));
    }
    if (session)
        for (json& e : presets) e["source"] = "session";
    SendToUI(ToCompactJson(json{{"type", "presetList"}, {"presets", std::move(presets)}}));
}

void PluginController::SendCustomEffectLibrary() {
    SendToUI(ToCompactJson(json{{"type", "customEffectLibrary"}, {"entries", customEffects_.ToJsonArray()}}));
}

void PluginController::SendInputModeChanged() {
    bool monoMode = false;
    bool dualMono = false;
    bool hostControlled = false;
    int inputChannel = 0;
    int mode = 1;
    int shared = 0;
    std::pair<int, int> channels;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        monoMode = mixer_->monoMode;
        dualMono = mixer_->dualMono;
        inputChannel = mixer_->inputChannel;
        hostControlled = !host_.IsStandalone();
        channels = channelCounts_;
        mode = mixer_->inputRouting;
        shared = dualMono ? mixer_->CountNodesMissingRightChannel() : 0;
    }
    std::string modeText;
    if (monoMode)
        modeText = inputChannel == 1 ? "mono2" : inputChannel == 2 ? "monoSum" : "mono1";
    else
        modeText = dualMono ? "dualMono" : "stereo";
    const char* effective = mode == 0 ? "mono" : mode == 2 ? "dualMono" : "stereo";
    SendToUI(ToCompactJson(json{{"type", "inputModeChanged"},
                                {"monoMode", monoMode},
                                {"inputChannel", inputChannel},
                                {"dualMono", dualMono},
                                {"mode", modeText},
                                {"effectiveMode", effective},
                                {"hostControlled", hostControlled},
                                {"dualMonoShared", static_cast<unsigned>(std::max(0, shared))},
                                {"inputChannels", channels.first},
                                {"outputChannels", channels.second}}));
}

} // namespace tonewell
