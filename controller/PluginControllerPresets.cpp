#include "controller/PluginController.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "controller/AppSettingsTable.h"
#include "controller/ControllerHelpers.h"
#include "controller/graph/SignalGraph.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Presets

void PluginController::SetPresetSource(IPresetSource* source) {
    presetSource_ = source != nullptr ? source : builtInPresetSource_.get();
    InvalidateResourceUsageDiskIndex();
}

std::optional<PresetDocument> PluginController::LoadPresetDocumentById(const std::string& presetId) {
    // Ids name store items and files; one that is not a plain name finds nothing.
    if (!IsPresetFileId(presetId)) return std::nullopt;
    try {
        return presetSource_->LoadPresetDocument(presetId);
    } catch (const std::exception& e) {
        Log("Cannot read preset '" + presetId + "': " + e.what());
        return std::nullopt;
    }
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

std::optional<PresetDocument> PluginController::LoadPresetResolvingAlias(const std::string& requestedId) {
    const std::string presetId = ResolvePresetAlias(requestedId);
    if (IsHiddenFactoryArchivePreset(presetId)) return std::nullopt;
    if (std::optional<PresetDocument> document = LoadPresetDocumentById(presetId)) return document;
    if (!IsPresetFileId(presetId)) return std::nullopt;
    if (auto factory = factoryArchives_.presets.find(presetId); factory != factoryArchives_.presets.end()) {
        // A factory archive preset the store could not keep still loads from memory.
        if (!std::filesystem::exists(FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_) / (presetId + ".json")))
            return factory->second;
    }
    // Presets shipped as loose files; an id never names a path of its own.
    try {
        return LoadPresetDocumentFile(FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_) /
                                      (presetId + ".json"));
    } catch (const std::exception& e) {
        Log("Cannot read factory preset '" + presetId + "': " + e.what());
        return std::nullopt;
    }
}

std::vector<PresetDocument> PluginController::ListPresets() {
    std::vector<PresetDocument> presets = ListPresetDocuments();
    std::erase_if(presets, [this](const PresetDocument& p) { return IsHiddenFactoryArchivePreset(p.id); });
    try {
        for (PresetDocument& p : ScanPresetFolder(FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_)))
            presets.push_back(std::move(p));
    } catch (const std::exception& e) {
        Log(std::string("Cannot list factory presets: ") + e.what());
    }
    return presets;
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
                    {"preset", PresetObject(*workingCopy_)},
                    {"activePresetIds", GetActivePresetIds()},
                    {"sceneId", GetActiveSceneId()},
                    {"activePresetDirty", presetDirty_}};
    if (created) message["created"] = true;
    SendToUI(ToCompactJson(message));
}

bool PluginController::LoadPresetById(const std::string& presetId) {
    std::optional<PresetDocument> document = LoadPresetResolvingAlias(presetId);
    if (!document && workingCopy_ && (presetId == workingCopy_->id || presetId == activePresetId_))
        document = *workingCopy_;
    if (!document) {
        PostError("Cannot load preset", "Preset '" + presetId + "' not found");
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

namespace {

// Leading and trailing white space off, ASCII capitals to small letters.
std::string TrimTitle(const std::string& title) {
    const char* space = " \t\n\v\f\r";
    const auto first = title.find_first_not_of(space);
    if (first == std::string::npos) return {};
    std::string out = title.substr(first, title.find_last_not_of(space) - first + 1);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr const char* kDefaultPresetTitle = "Black Album (Full Rig)";

} // namespace

void PluginController::LoadFallbackPreset() {
    // Visiting order: the library (factory archive presets included, by id), the loose
    // factory files, then archive presets the store could not keep. The shipped set is made
    // so that its first preset has no latency and plays near the level of the guitar.
    std::vector<PresetDocument> presets = ListPresets();
    if (IsFactoryArchiveLoadingEnabled())
        for (const auto& [id, preset] : factoryArchives_.presets) presets.push_back(preset);
    const std::string wanted = TrimTitle(kDefaultPresetTitle);
    bool loaded = false;
    auto byTitle = std::find_if(presets.begin(), presets.end(),
                                [&](const PresetDocument& p) { return TrimTitle(p.name) == wanted; });
    if (byTitle != presets.end())
        loaded = LoadPresetAsWorkingCopy(byTitle->id, "configured default preset");
    else
        Log(std::string("Configured default preset title not found: ") + kDefaultPresetTitle);
    if (!loaded && !presets.empty()) loaded = LoadPresetAsWorkingCopy(presets.front().id, "first available preset");
    if (loaded) return;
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

void PluginController::HandleLoadPresetRequest(const json& message) {
    auto preset = message.find("preset");
    if (preset != message.end() && preset->is_object()) {
        std::optional<PresetDocument> document = ReadPresetObject(*preset);
        if (!document) {
            PostError("Failed to load preset", "The preset could not be read");
            return;
        }
        const std::string id = document->id.empty() ? std::string("p1") : document->id;
        ActivateAndApplyLoadedPreset(*document, id, StringMember(message, "sceneId"));
        return;
    }
    const std::string id = StringMember(message, "presetId");
    std::optional<PresetDocument> document = LoadPresetResolvingAlias(id);
    if (!document) {
        PostError("Preset not found", id);
        return;
    }
    ActivateAndApplyLoadedPreset(*document, id, StringMember(message, "sceneId"));
}

void PluginController::ActivateAndApplyLoadedPreset(PresetDocument& document, const std::string& id,
                                                    const std::string& requestedSceneId) {
    std::string sceneId;
    document.ActivateScene(requestedSceneId, sceneId);
    if (!ReloadLoadedPresetSlot(document, id) && !ApplyPreset(document, id, document.name)) {
        PostError("Failed to load preset", id);
        return;
    }
    activeSceneId_ = sceneId;
    MarkPresetClean();
    NotifyPresetLoaded();
    RememberLastPresetId();
}

bool PluginController::ReloadLoadedPresetSlot(const PresetDocument& document, const std::string& id) {
    // Only a mix of several presets keeps the others playing; a single preset is replaced
    // the ordinary way, with its fade and a fresh balance.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::vector<std::string> active = mixer_->GetActivePresetIds();
        if (active.size() < 2 || std::find(active.begin(), active.end(), id) == active.end()) return false;
    }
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
