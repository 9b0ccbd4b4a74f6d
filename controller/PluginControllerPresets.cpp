#include "controller/PluginController.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "controller/AppSettingsTable.h"
#include "controller/ControllerHelpers.h"
#include "controller/graph/HostedPluginNodeKeys.h"
#include "engine/graph/SignalGraph.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "controller/resources/ResourceRecord.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Presets

void PluginController::SetPresetSource(IPresetSource* source) {
    presetSource_ = source != nullptr ? source : builtInPresetSource_.get();
    InvalidateResourceUsageDiskIndex();
}

std::optional<PresetDocument> PluginController::LoadPresetDocumentById(const std::string& presetId, std::string* why) {
    // Ids name store items and files; one that is not a plain name finds nothing.
    if (!IsPresetFileId(presetId)) return std::nullopt;
    std::string reason;
    try {
        if (std::optional<PresetDocument> document = presetSource_->ReadPresetDocument(presetId, reason))
            return document;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!reason.empty()) {
        Log("Cannot read preset '" + presetId + "': " + reason);
        if (why != nullptr) *why = reason;
    }
    return std::nullopt;
}

std::vector<PresetDocument> PluginController::ListPresetDocuments() {
    try {
        return presetSource_->ListPresetDocuments();
    } catch (const std::exception& e) {
        Log(std::string("Cannot list presets: ") + e.what());
        return {};
    }
}

std::string PluginController::ResolvePresetAlias(const std::string& requestedId) const {
    auto alias = factoryArchives_.aliases.find(requestedId);
    return alias != factoryArchives_.aliases.end() && IsFactoryArchiveLoadingEnabled() ? alias->second : requestedId;
}

std::optional<PresetDocument> PluginController::LoadPresetResolvingAlias(const std::string& requestedId, std::string* why,
                                                                         bool shippedInFileMode) {
    if (requestedId.empty()) return std::nullopt;
    const std::string presetId = ResolvePresetAlias(requestedId);
    if (IsHiddenFactoryArchivePreset(presetId)) return std::nullopt;
    if (std::optional<PresetDocument> document = LoadPresetDocumentById(presetId, why)) return document;
    // An archive session plays its own presets only; the shipped ones wait for its end.
    if ((UsesPresetFiles() && !shippedInFileMode) || !IsPresetFileId(presetId)) return std::nullopt;
    try {
        // Presets shipped as loose files; an id never names a path of its own.
        std::string reason;
        if (std::optional<PresetDocument> file = ReadPresetDocumentFile(
                FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_) / (presetId + ".json"), reason))
            return file;
        if (!reason.empty()) {
            Log("Cannot read factory preset '" + presetId + "': " + reason);
            if (why != nullptr && why->empty()) *why = reason;
        }
    } catch (const std::exception& e) {
        Log("Cannot read factory preset '" + presetId + "': " + e.what());
    }
    // A factory archive preset the store could not keep still loads from memory.
    if (auto factory = factoryArchives_.presets.find(presetId); factory != factoryArchives_.presets.end())
        return factory->second;
    return std::nullopt;
}

std::optional<std::string> PluginController::ListPresets(const std::function<bool(const PresetDocument&)>& accept) {
    for (const PresetDocument& p : ListPresetDocuments())
        if (!IsHiddenFactoryArchivePreset(p.id) && accept(p)) return p.id;
    if (UsesPresetFiles()) return std::nullopt;
    try {
        for (const PresetDocument& p : ScanPresetFolder(FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_)))
            if (accept(p)) return p.id;
    } catch (const std::exception& e) {
        Log(std::string("Cannot list factory presets: ") + e.what());
    }
    if (IsFactoryArchiveLoadingEnabled())
        for (const auto& [id, preset] : factoryArchives_.presets)
            if (accept(preset)) return id;
    return std::nullopt;
}

bool PluginController::IsFactoryArchiveLoadingEnabled() const {
    return ReadBoolSetting(settings_->Document(), "factoryPresets.archiveLoadingEnabled", true);
}

void PluginController::RefreshWorkingCopyJson() {
    if (!workingCopy_) return;
    workingCopyJson_ = PresetDocumentToJson(*workingCopy_);
    auto it = activePresetDocuments_.find(activePresetId_);
    if (it != activePresetDocuments_.end()) it->second = workingCopyJson_;
}

std::string PluginController::GetActiveSceneId() const {
    if (workingCopy_) {
        for (const PresetScene& scene : workingCopy_->scenes)
            if (scene.id == activeSceneId_) return activeSceneId_;
        if (!workingCopy_->scenes.empty()) return workingCopy_->scenes.front().id;
    }
    return "scene-1";
}

std::string PluginController::ActivePresetJson(const std::string& presetId) const {
    auto it = activePresetDocuments_.find(presetId);
    return it == activePresetDocuments_.end() ? std::string() : it->second;
}

void PluginController::NotifyPresetLoaded(bool created) {
    if (!workingCopy_) return;
    json message = {{"type", "presetLoaded"},
                    {"preset", PresetToUiJson(*workingCopy_)},
                    {"activePresetIds", GetActivePresetIds()},
                    {"sceneId", GetActiveSceneId()},
                    {"activePresetDirty", unsavedEdits_.IsDirty()}};
    if (created) message["created"] = true;
    SendToUI(ToCompactJson(message));
}

bool PluginController::LoadPresetById(const std::string& presetId) {
    // No id names nothing: the working copy is not applied again in its place.
    if (presetId.empty()) return false;
    std::string why;
    std::optional<PresetDocument> document = LoadPresetResolvingAlias(presetId, &why);
    if (!document && workingCopy_ && (presetId == workingCopy_->id || presetId == activePresetId_))
        document = *workingCopy_;
    if (!document) {
        PostError("Cannot load preset",
                  why.empty() ? "Preset '" + presetId + "' not found" : "Preset '" + presetId + "' cannot be read: " + why);
        return false;
    }
    std::string sceneId;
    document->EnsureScenes();
    document->ActivateScene(std::string(), sceneId);
    if (!ApplyPreset(*document, presetId, document->name)) {
        PostError("Cannot load preset", "Preset '" + presetId + "' could not be built");
        return false;
    }
    activeSceneId_ = sceneId;
    MarkPresetClean();
    NotifyPresetLoaded();
    RememberLastPresetId();
    return true;
}

bool PluginController::LoadPresetAsWorkingCopy(const std::string& presetId, const std::string& description) {
    std::optional<PresetDocument> document = LoadPresetResolvingAlias(presetId);
    if (document && ApplyPreset(*document, presetId, document->name)) {
        activeSceneId_ = GetActiveSceneId();
        Log("Loaded " + description + ": " + document->name);
        return true;
    }
    Log("The " + description + " could not be loaded: " + presetId);
    return false;
}

std::string TrimTitle(const std::string& title) {
    const char* space = " \t\n\v\f\r";
    const auto first = title.find_first_not_of(space);
    if (first == std::string::npos) return {};
    std::string out = title.substr(first, title.find_last_not_of(space) - first + 1);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {
constexpr const char* kDefaultPresetTitle = "Black Album (Full Rig)";
} // namespace

std::optional<std::string> PluginController::FindPresetIdByTitle(const std::string& title) {
    const std::string wanted = TrimTitle(title);
    if (wanted.empty()) return std::nullopt;
    return ListPresets([&wanted](const PresetDocument& p) { return TrimTitle(p.name) == wanted; });
}

bool PluginController::LoadDefaultPreset() {
    if (std::optional<std::string> id = FindPresetIdByTitle(kDefaultPresetTitle))
        return LoadPresetAsWorkingCopy(*id, "configured default preset");
    Log(std::string("Configured default preset title not found: ") + kDefaultPresetTitle);
    return false;
}

void PluginController::LoadFallbackPreset() {
    // Visiting order: the library (factory archive presets included, by id), then outside
    // archive sessions the loose factory files and archive presets the store could not
    // keep. The shipped set is made so that its first preset has no latency and plays near
    // the level of the guitar.
    if (LoadDefaultPreset()) return;
    if (std::optional<std::string> first = ListPresets([](const PresetDocument&) { return true; }))
        if (LoadPresetAsWorkingCopy(*first, "first available preset")) return;
    // An empty library must still sound: a silent instance looks broken to the player.
    StartNewPreset(false);
    Log("No preset to restore; started a new preset");
}

PresetDocument PluginController::BuildNewPresetDocument(bool empty) {
    struct NodeRow {
        const char* id;
        const char* type;
        const char* label;
        const char* category;
        bool enabled;
        std::map<std::string, double> params;
    };
    const NodeRow rows[] = {
        {kGraphInputNodeId, kGraphInputNodeType, "Input", "utility", true, {}},
        {"gate_0", "e8388de1-d262-4123-a123-8dbc56f657bc", "Noise Gate", "dynamics", false,
         {{"threshold", -40.0}, {"attack", 0.5}, {"hold", 50.0}, {"release", 100.0}}},
        {"fx_0", "c3263344-65e4-4b7e-b102-ea625700e12f", "Neural FX", "amp", false,
         {{"inputGain", 0.0}, {"outputGain", 0.0}, {"useCalibration", 1.0}}},
        {"amp_0", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "Neural Amp", "amp", true,
         {{"inputGain", 0.0}, {"outputGain", 0.0}, {"useCalibration", 1.0}}},
        {"cab_0", "94fa2577-e904-43b8-968b-9c569c511160", "IR Cab", "cab", false,
         {{"mix", 1.0}, {"outputGain", 0.0}, {"quality", 1.0}}},
        {kGraphOutputNodeId, kGraphOutputNodeType, "Output", "utility", true, {}},
    };
    PresetDocument doc;
    doc.id = MakeUserId();
    doc.name = "New Preset";
    doc.category = "User";
    doc.version = 2;
    doc.createdAt = FormatUtcTimestamp();
    doc.modifiedAt = doc.createdAt;
    for (const NodeRow& row : rows) {
        const bool middle = row.id != std::string_view(kGraphInputNodeId) && row.id != std::string_view(kGraphOutputNodeId);
        if (empty && middle) continue;
        GraphNode node;
        node.id = row.id;
        node.type = row.type;
        node.label = row.label;
        node.category = row.category;
        node.enabled = row.enabled;
        node.params = row.params;
        doc.graph.nodes.push_back(std::move(node));
    }
    for (std::size_t i = 1; i < doc.graph.nodes.size(); ++i)
        doc.graph.edges.push_back(GraphEdge{doc.graph.nodes[i - 1].id, doc.graph.nodes[i].id, 0, 0, 1.0});
    return doc;
}

void PluginController::StartNewPreset(bool empty) {
    PresetDocument doc = BuildNewPresetDocument(empty);
    doc.EnsureScenes();
    std::string sceneId;
    doc.ActivateScene(std::string(), sceneId);
    activeSceneId_ = sceneId;
    const std::string id = doc.id;
    const std::string name = doc.name;
    if (!ApplyPreset(doc, id, name)) {
        // The graph could not be built here; the page still edits the new document.
        activePresetId_ = id;
        workingCopy_ = std::move(doc);
        RefreshWorkingCopyJson();
    }
    pendingStateRefresh_ = true;
}

void PluginController::HandleNewPresetRequest(const json& message) {
    std::string configuration = "basic";
    if (auto it = message.find("configuration"); it != message.end()) {
        if (!it->is_string()) {
            PostError("Invalid preset configuration", "Expected \"empty\" or \"basic\"");
            return;
        }
        configuration = it->get<std::string>();
    }
    if (configuration != "empty" && configuration != "basic") {
        PostError("Unknown preset configuration", configuration);
        return;
    }
    // What the plug-ins of the preset being replaced hold now goes with it.
    FoldHostedPluginLiveStateIntoWorkingCopy();
    StartNewPreset(configuration == "empty");
    MarkPresetClean();
    NotifyPresetLoaded(true);
}

namespace {

// A hosted plug-in node that carries only the length of its state: the page's copy of a
// preset, whose plug-in states were left out of the message.
bool IsScrubbedGraph(const SignalGraph& graph) {
    for (const GraphNode& node : graph.nodes) {
        if (!PluginController::IsHostedPluginNodeType(node.type) || !node.config.contains("pluginStateBase64Length"))
            continue;
        auto state = node.config.find("pluginStateBase64");
        if (state == node.config.end() || state->second.empty()) return true;
    }
    return false;
}

bool IsScrubbedPayload(const PresetDocument& preset) {
    if (IsScrubbedGraph(preset.graph)) return true;
    return std::any_of(preset.scenes.begin(), preset.scenes.end(),
                       [](const PresetScene& scene) { return IsScrubbedGraph(scene.graph); });
}

std::string OrNone(const std::string& id) { return id.empty() ? std::string("<none>") : id; }

} // namespace

void PluginController::HandleLoadPresetRequest(const json& message) {
    try {
        LoadPresetFromRequest(message);
    } catch (const std::exception& e) {
        PostError("Failed to load preset", e.what());
    }
}

void PluginController::LoadPresetFromRequest(const json& message) {
    // What the plug-ins of the preset being replaced hold now goes with it.
    FoldHostedPluginLiveStateIntoWorkingCopy();
    std::optional<PresetDocument> payload;
    if (auto preset = message.find("preset"); preset != message.end()) {
        payload = ReadPresetObject(*preset);
    } else if (message.contains("presetId") && !message.contains("graph") && !message.contains("scenes")) {
        const std::string id = StringMember(message, "presetId");
        std::string why;
        payload = LoadPresetResolvingAlias(id, &why);
        if (!payload) {
            // A preset that is kept but does not read says why; only a missing one is "not found".
            if (!why.empty())
                PostError("Failed to load preset", "Preset '" + id + "' cannot be read: " + why);
            else
                PostError("Preset not found", id);
            return;
        }
    } else {
        // A preset sent with its members at the top level.
        payload = ReadPresetObject(message);
    }
    if (!payload) {
        // The player asked for a sound and would otherwise hear the old one without a word.
        PostError("Failed to load preset", "The preset could not be read");
        return;
    }
    PresetDocument& document = *payload;
    const std::string requestedId = StringMember(message, "presetId", document.id);
    const bool scrubbed = IsScrubbedPayload(document);
    Log("Hosted plugin load request presetId=" + OrNone(requestedId) + ", scrubbed=" + (scrubbed ? "true" : "false") +
        ", payload=" + DescribeHostedPluginNodes(document));
    if (!requestedId.empty() && scrubbed) RestoreScrubbedPluginStates(document, requestedId);

    std::string sceneId;
    document.EnsureScenes();
    document.ActivateScene(StringMember(message, "sceneId"), sceneId);
    EmbedBlendDefinitionsInPreset(document);
    const std::string currentId = requestedId.empty() ? document.id : requestedId;
    Log("Hosted plugin load applying presetId=" + currentId + ", final=" + DescribeHostedPluginNodes(document));
    // A document without an id still needs a mixer slot of its own.
    const std::string instanceId = currentId.empty() ? std::string("p1") : currentId;
    // A slot left playing in the mixer keeps its unsaved mark.
    if (instanceId != activePresetId_) KeepEditedSlotBaseline();
    if (!ReloadLoadedPresetSlot(document, instanceId) && !ApplyPreset(document, instanceId, document.name)) {
        PostError("Failed to load preset", instanceId);
        return;
    }
    activeSceneId_ = sceneId;
    // Whatever was loaded is the clean baseline: the page's own copy of a preset too.
    MarkPresetClean();
    NotifyPresetLoaded();
    RememberLastPresetId();
}

void PluginController::RestoreScrubbedPluginStates(PresetDocument& payload, const std::string& requestedId) {
    if (std::optional<std::string> running = MatchWorkingCopyPresetId(requestedId)) {
        // The page's copy of the preset being played: the plug-ins' states are the live ones.
        const SignalGraph reference = workingCopy_->graph;
        CaptureHostedStatesIntoPreset(payload, *running, &reference);
        Log("Hosted plugin load rehydrated presetId=" + requestedId +
            " onto its payload from the working copy: " + DescribeHostedPluginNodes(payload));
        return;
    }
    if (std::optional<PresetDocument> authoritative = RehydrateHostedPluginState(requestedId)) {
        payload = std::move(*authoritative);
        Log("Hosted plugin load rehydrated presetId=" + requestedId +
            " from authoritative source: " + DescribeHostedPluginNodes(payload));
        return;
    }
    Log("Hosted plugin load could not rehydrate presetId=" + requestedId);
}

std::optional<std::string> PluginController::MatchWorkingCopyPresetId(const std::string& presetId) const {
    if (presetId.empty() || !workingCopy_) return std::nullopt;
    const std::string resolved = ResolvePresetAlias(presetId);
    const bool matches = workingCopy_->id == resolved ||
                         (!activePresetId_.empty() && (activePresetId_ == presetId || activePresetId_ == resolved));
    if (!matches) return std::nullopt;
    return activePresetId_.empty() ? resolved : activePresetId_;
}

std::optional<PresetDocument> PluginController::RehydrateHostedPluginState(const std::string& presetId) {
    if (presetId.empty()) return std::nullopt;
    const std::string resolved = ResolvePresetAlias(presetId);
    if (IsHiddenFactoryArchivePreset(resolved)) return std::nullopt;
    if (std::optional<PresetDocument> user = LoadPresetDocumentById(resolved)) {
        Log("Hosted plugin rehydrate source=user-store presetId=" + resolved + ", state=" + DescribeHostedPluginNodes(*user));
        return user;
    }
    // A session's presets are its own: the shipped ones never stand in for them.
    if (UsesPresetFiles() || !IsPresetFileId(resolved)) return std::nullopt;
    const std::filesystem::path file =
        FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_) / (resolved + ".json");
    std::error_code error;
    const bool exists = std::filesystem::exists(file, error);
    if (error) throw std::filesystem::filesystem_error("exists", file, error);
    if (exists) {
        if (std::optional<PresetDocument> factory = LoadPresetDocumentFile(file)) {
            Log("Hosted plugin rehydrate source=factory-file presetId=" + resolved + ", path=" + PathToGenericUtf8(file) +
                ", state=" + DescribeHostedPluginNodes(*factory));
            return factory;
        }
    }
    if (auto archived = factoryArchives_.presets.find(resolved); archived != factoryArchives_.presets.end()) {
        Log("Hosted plugin rehydrate source=factory-archive presetId=" + resolved +
            ", state=" + DescribeHostedPluginNodes(archived->second));
        return archived->second;
    }
    return std::nullopt;
}

bool PluginController::ReloadLoadedPresetSlot(const PresetDocument& document, const std::string& id) {
    // Only a mix of several presets keeps the others playing; a single preset is replaced
    // the ordinary way, with its fade and a fresh balance.
    // The mixer walks its list under its reader guard: no lock the blocks try.
    const std::vector<std::string> active = mixer_->GetActivePresetIds();
    if (active.size() < 2 || std::find(active.begin(), active.end(), id) == active.end()) return false;
    if (!ReloadPresetInstance(document, id, document.name, "Cannot reload preset '" + id + "'")) return false;
    AdoptWorkingCopy(document, id);
    MarkHostStateDirty();
    return true;
}

void PluginController::RememberLastPresetId() {
    // Plug-in instances follow their host's project, and session and preview presets are
    // gone by the next start: none of them may become the preset the program reopens.
    if (!host_.IsStandalone() || archiveSession_.active || activePresetId_.rfind("preview-", 0) == 0) return;
    json& settings = settings_->Document();
    if (!settings.is_object()) settings = json::object();
    settings["lastPresetId"] = activePresetId_;
    SaveAppSettings();
}

} // namespace tonewell
