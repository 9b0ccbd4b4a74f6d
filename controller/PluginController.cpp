#include "controller/PluginController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string_view>

#include "controller/AppSettingsTable.h"
#include "controller/graph/DefaultChains.h"
#include "controller/graph/SignalGraphJson.h"
#include "controller/DspLevels.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "effects/neural/models/NamModelCache.h"
#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectCatalogJson.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/AppDataPaths.h"
#include "storage/FileUtilities.h"
#include "storage/SessionLog.h"

namespace tonewell {

using nlohmann::json;

// Counts the events the automation router would receive until that router is wired in.
class PluginController::BuiltInMidiSink final : public ControllerMidiSink {
public:
    explicit BuiltInMidiSink(std::atomic<std::uint64_t>& count) : count_(count) {}
    void HandleMidiMessage(const MidiEvent&) noexcept override { count_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t>& count_;
};

namespace {

std::string StringMember(const json& message, const char* key, const std::string& fallback = {}) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    return it->get<std::string>(); // wrong type: the dispatcher logs the drop
}

template <typename T>
T Member(const json& message, const char* key, T fallback) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    return it->get<T>();
}

// Chain gains in dB that come from outside (host state, stored settings) stay within the
// mixer's gain range; a non-finite value counts as 0 dB.
double ClampChainGainDb(double db) { return std::isfinite(db) ? std::clamp(db, -60.0, 24.0) : 0.0; }

bool IsSettingKeyText(const std::string& key) {
    if (key.empty() || key.size() > 256) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// Identifier settings end up in file names (presets are looked up by id); separators,
// parent references and control bytes could point outside the data folder.
bool IsIdentifierSettingKey(const std::string& key) {
    return key.size() >= 2 && (key.compare(key.size() - 2, 2, "Id") == 0 ||
                               (key.size() >= 3 && key.compare(key.size() - 3, 3, "Ids") == 0));
}

bool IsSafeIdentifierText(const std::string& text) {
    if (text.find("..") != std::string::npos) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20;
    });
}

bool IsSafeIdentifierValue(const json& value) {
    if (value.is_string()) return IsSafeIdentifierText(value.get<std::string>());
    if (value.is_array())
        return std::all_of(value.begin(), value.end(), [](const json& v) { return IsSafeIdentifierValue(v); });
    return value.is_null() || value.is_number() || value.is_boolean();
}

// A preset object sent by the page or carried in a host state.
std::optional<PresetDocument> ReadPresetObject(const json& object) {
    if (!object.is_object()) return std::nullopt;
    try {
        return PresetDocumentFromJson(PluginController::ToCompactJson(object));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Store form parsed back into an object, as the host state and the page carry it.
json PresetObject(const PresetDocument& preset) { return json::parse(PresetDocumentToJson(preset)); }

} // namespace

PluginController::PluginController(IPluginHost& host)
    : liveness_(std::make_shared<const bool>(true)), host_(host), mixer_(std::make_unique<MultiPresetMixer>()) {
    globalChain_ = MakeDefaultGlobalSignalChain();
    RegisterAllEffects();
    mixer_->SetGlobalChain(globalChain_);
    auto sendToUi = [this](const std::string& text) { SendToUI(text); };
    midiLog_ = std::make_unique<MidiEventLog>(sendToUi);
    display_ = std::make_unique<ControllerDisplay>();
    shortMidiOutbox_ = std::make_unique<ShortMidiOutbox>();
    // The services that register message handlers (folder scanner, level meter, tuner,
    // gate learning, practice tool) join here, in that order, once they exist.
    relay_ = std::make_unique<HostStateRelay>(host_, 1000, 1000);
    builtInMidiSink_ = std::make_unique<BuiltInMidiSink>(builtInMidiSinkCount_);
    builtInPresetSource_ =
        std::make_unique<StorePresetSource>([this]() -> storage::JsonStore& { return GetJsonStore(); });
    presetSource_ = builtInPresetSource_.get();
    midiSink_.store(builtInMidiSink_.get());

    AppSettingsStore::Environment settingsEnv;
    settingsEnv.store = [this]() -> storage::JsonStore& { return GetJsonStore(); };
    settingsEnv.standalone = host_.IsStandalone();
    settingsEnv.log = [this](const std::string& line) { Log(line); };
    settingsEnv.touchSharedSyncState = [this](const std::vector<std::string>& d) { TouchSharedSyncState(d); };
    settings_ = std::make_unique<AppSettingsStore>(std::move(settingsEnv));

    SharedSyncState::Environment syncEnv;
    syncEnv.store = [this]() -> storage::JsonStore& { return GetJsonStore(); };
    syncEnv.log = [this](const std::string& line) { Log(line); };
    syncEnv.sendToUi = sendToUi;
    syncEnv.instanceId = [this]() -> std::string {
        const json& s = settings_->Document();
        auto it = s.is_object() ? s.find("app.instanceId") : s.end();
        return s.is_object() && it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    sharedSync_ = std::make_unique<SharedSyncState>(std::move(syncEnv));
}

PluginController::~PluginController() {
    liveness_.reset();
    relay_->Shutdown();
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->ServiceMessageThread();
    } catch (...) {
    }
    if (documents_) documents_->Close();
}

storage::JsonStore& PluginController::GetJsonStore() {
    if (!documents_) throw std::runtime_error("The document store is not open yet");
    return documents_->GetJsonStore();
}

void PluginController::Log(const std::string& line) const { SessionLog::Append(dataRoot_, line); }

void PluginController::SendToUI(const std::string& text) { host_.SendMessageToUI(text); }

std::string PluginController::ToCompactJson(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

void PluginController::PostError(const std::string& message, const std::string& detail) {
    json error = {{"type", "error"}, {"message", message}};
    if (!detail.empty()) error["detail"] = detail;
    SendToUI(ToCompactJson(error));
}

// ---------------------------------------------------------------------------------------
// Start-up

void PluginController::Initialize() {
    userDataFolder_ = host_.GetUserDataFolder();
    userPresetsFolder_ = GetPresetsDirectory() / "user";
    dataRoot_ = GetDataRoot();
    Log("Initializing. Resource root: " + userDataFolder_.string());
    for (const std::filesystem::path& folder : {userDataFolder_, dataRoot_, userPresetsFolder_, dataRoot_ / "resources"}) {
        if (!EnsureDirectory(folder)) Log("Could not create the folder " + folder.string());
    }
    if (auto reason = ProbeFolderWritable(dataRoot_))
        Log("The data folder " + dataRoot_.string() + " is not writable: " + *reason +
            ". Presets, settings and imports will not be saved until its permissions are fixed.");

    ControllerDocumentStore::Environment env;
    env.dataRoot = dataRoot_;
    env.presetsFolder = GetPresetsDirectory();
    env.userDataFolder = userDataFolder_;
    env.log = [this](std::string_view line) { Log(std::string(line)); };
    env.touchSharedSyncState = [this](const std::vector<std::string>& domains) {
        TouchSharedSyncState(domains);
        return true;
    };
    env.automationSaved = [this](const json& doc) { automationDocument_ = doc; };
    documents_ = std::make_unique<ControllerDocumentStore>(std::move(env));
    documents_->GetJsonStore();

    // Secrets stay beside the data root, never in the shared database.
    {
        AppSettingsStore::Environment settingsEnv;
        settingsEnv.store = [this]() -> storage::JsonStore& { return GetJsonStore(); };
        settingsEnv.standalone = host_.IsStandalone();
        settingsEnv.log = [this](const std::string& line) { Log(line); };
        settingsEnv.touchSharedSyncState = [this](const std::vector<std::string>& d) { TouchSharedSyncState(d); };
        settingsEnv.secretsFolder = dataRoot_ / "private";
        settings_ = std::make_unique<AppSettingsStore>(std::move(settingsEnv));
    }

    sharedSync_->lastAppliedVersion = LoadSharedSyncState();
    LoadAppSettings();
    if (ApplyAllAppSettings(0)) SaveAppSettings();
    LoadEffectLayoutLibrary();
    RestoreLastSession();
    ResetDirtyBaseline();

    const json automation = documents_->LoadUIStorageDocument("automation.json", json());
    const bool emptyContainer = (automation.is_object() || automation.is_array()) && automation.empty();
    if (!automation.is_null() && !emptyContainer) automationDocument_ = automation;

    const json setlists = documents_->LoadUIStorageDocument("setlists.json", json::object());
    setlistCursor_.store(setlists.is_object() ? setlists.value("cursorIndex", 0) : 0);
    PublishHostPrograms(setlists);
    startedAt_ = std::chrono::steady_clock::now();
    RefreshHostStateCache();
}

void PluginController::LoadEffectLayoutLibrary() {
    // The layout library is empty until custom layouts are wired in.
    SendToUI(ToCompactJson(json{{"type", "layoutLibraryLoaded"}, {"layoutLibrary", json::array()}}));
}

void PluginController::RestoreLastSession() {
    const json& settings = settings_->Document();
    auto it = settings.is_object() ? settings.find("lastPresetId") : settings.end();
    std::string lastId = settings.is_object() && it != settings.end() && it->is_string() ? it->get<std::string>()
                                                                                          : std::string();
    constexpr std::string_view kSessionPrefix = "preset-archive-session__";
    if (lastId.size() >= kSessionPrefix.size() && lastId.compare(0, kSessionPrefix.size(), kSessionPrefix) == 0)
        lastId.clear();
    // The id names a store item or a file; one with separators or parent references
    // could reach outside the preset folders.
    if (!lastId.empty() && !IsSafeIdentifierText(lastId)) {
        Log("Ignored the last preset id because it is not a plain id");
        lastId.clear();
    }
    if (!lastId.empty()) {
        Log("Restoring last preset: " + lastId);
        try {
            std::optional<PresetDocument> document = LoadPresetResolvingAlias(lastId);
            if (!document) {
                Log("Last preset not found on disk: " + lastId);
            } else if (ApplyPreset(*document, lastId, document->name)) {
                activeSceneId_ = GetActiveSceneId();
                Log("Restored preset: " + document->name);
            }
        } catch (const std::exception& e) {
            Log(std::string("Failed to restore last preset: ") + e.what());
        }
    }
    if (!workingCopy_) LoadFallbackPreset();
    pendingStateBroadcast_ = true;
    Log("Last session state restored");
}

// ---------------------------------------------------------------------------------------
// Audio road

void PluginController::SetMidiSink(ControllerMidiSink* sink) {
    midiSink_.store(sink != nullptr ? sink : builtInMidiSink_.get(), std::memory_order_release);
}

void PluginController::PrepareToPlay(double sampleRate, int maxBlockSize) {
    bool layoutChanged = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto before = channelCounts_;
        const auto counts = host_.GetChannelCounts();
        // Counts below 2 mean one channel.
        channelCounts_ = {counts.first < 2 ? 1 : 2, counts.second < 2 ? 1 : 2};
        layoutChanged = channelCounts_ != before;
        mixer_->SetHostChannelCounts(channelCounts_.first, channelCounts_.second);
        mixer_->Prepare(sampleRate, maxBlockSize);
        display_->ForceResend();
    }
    UpdateHostLatency();
    // A changed layout can change what the graphs need and what the page shows.
    if (layoutChanged) {
        RunPendingGraphRebuilds();
        SendInputModeChanged();
    }
}

void PluginController::ReleaseResources() {
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->Reset();
}

void PluginController::UpdateHostLatency() {
    if (host_.IsMessageThread() && (hostCallHeld_ || hostChangeRunning_)) {
        latencyReportPending_ = true;
        return;
    }
    int latency = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latency = mixer_->GetLatencySamples();
        if (latency == lastReportedLatency_) return;
        lastReportedLatency_ = latency;
    }
    host_.SetLatencySamples(latency);
}

bool PluginController::ProcessBlock(const StereoBlock& input, const StereoBlock& output, int numSamples) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (!nonRealtime_.load(std::memory_order_acquire)) return false;
        lock.lock();
    }
    if (midiLog_->HasQueuedEvents()) DrainQueuedMidiLocked();
    mixer_->SetTempo(host_.GetHostBpm());
    const ChannelPair in{input.left, input.right};
    const OutputChannelPair out{output.left, output.right};
    mixer_->Process(&in, &out, numSamples);
    return true;
}

// ---------------------------------------------------------------------------------------
// Mixer

bool PluginController::AddActivePreset(const PresetDocument& preset, const std::string& presetId,
                                       const std::string& name) {
    std::unique_ptr<PresetInstance> instance;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mixer_->GetSlotState(presetId)) return false;
    }
    try {
        // Built outside the mutex so blocks keep running while the graph is prepared.
        instance = mixer_->CreateInstance(preset, presetId, name);
    } catch (const std::exception& e) {
        Log("Cannot add preset '" + presetId + "' to the mixer: " + e.what());
        return false;
    }
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!mixer_->GetSlotState(presetId)) {
            mixer_->instanceList.Append(std::move(instance));
            added = mixer_->GetSlotState(presetId).has_value();
        }
    }
    // A refused instance is handed to the retire queue rather than freed here.
    if (instance) mixer_->retireQueue.EnqueueInstance(std::move(instance));
    if (added) activePresetDocuments_[presetId] = PresetDocumentToJson(preset);
    UpdateHostLatency();
    return added;
}

bool PluginController::ApplyPreset(const PresetDocument& preset, const std::string& presetId,
                                   const std::string& name) {
    std::unique_ptr<PresetInstance> instance;
    try {
        instance = mixer_->CreateInstance(preset, presetId, name);
    } catch (const std::exception& e) {
        Log("Cannot load preset '" + presetId + "': " + e.what());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->instanceList.SetStaged(std::move(instance));
        mixer_->CommitStagedInstance();
    }
    activePresetId_ = presetId;
    PresetDocument working = preset;
    working.EnsureScenes();
    workingCopy_ = std::move(working);
    RefreshWorkingCopyJson();
    activePresetDocuments_[presetId] = workingCopyJson_;
    UpdateHostLatency();
    MarkHostStateDirty();
    return true;
}

bool PluginController::AddActivePresetById(const std::string& presetId) {
    std::optional<PresetDocument> document = LoadPresetResolvingAlias(presetId);
    if (!document) {
        Log("Preset '" + presetId + "' not found");
        return false;
    }
    return AddActivePreset(*document, presetId, document->name);
}

// ---------------------------------------------------------------------------------------
// Presets

void PluginController::SetPresetSource(IPresetSource* source) {
    presetSource_ = source != nullptr ? source : builtInPresetSource_.get();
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

std::optional<PresetDocument> PluginController::LoadPresetResolvingAlias(const std::string& presetId) {
    if (std::optional<PresetDocument> document = LoadPresetDocumentById(presetId)) return document;
    if (!IsPresetFileId(presetId)) return std::nullopt;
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
    const std::vector<PresetDocument> presets = ListPresets();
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
    if (!ApplyPreset(document, id, document.name)) {
        PostError("Failed to load preset", id);
        return;
    }
    activeSceneId_ = sceneId;
    MarkPresetClean();
    NotifyPresetLoaded();
}

void PluginController::RemoveActivePreset(const std::string& presetId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!mixer_->GetSlotState(presetId)) {
            Log("Cannot remove preset '" + presetId + "': it is not in the mixer");
            return;
        }
        mixer_->RemoveInstance(presetId);
    }
    activePresetDocuments_.erase(presetId);
    if (activePresetId_ == presetId) activePresetId_.clear();
    UpdateHostLatency();
}

bool PluginController::FocusMixerPreset(const std::string& presetId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!mixer_->GetSlotState(presetId)) {
            Log("Cannot focus preset '" + presetId + "': it is not in the mixer");
            return false;
        }
    }
    activePresetId_ = presetId;
    pendingStateBroadcast_ = true;
    return true;
}

void PluginController::SetPresetMix(const std::string& presetId, double mix) {
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->SetInstanceMix(presetId, mix);
}

void PluginController::SetPresetPan(const std::string& presetId, double pan) {
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->SetInstancePan(presetId, pan);
}

void PluginController::SetPresetMute(const std::string& presetId, bool muted) {
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->SetInstanceMute(presetId, muted);
}

void PluginController::SetPresetSolo(const std::string& presetId, bool solo) {
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->SetInstanceSolo(presetId, solo);
}

void PluginController::SetMasterGain(double gain) {
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->SetMasterGain(gain);
}

void PluginController::SetMixGain(double db) {
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->SetMixGainDb(db);
}

void PluginController::SetGlobalChain(const GlobalSignalChain& chain) {
    globalChain_ = chain;
    if (!mixer_->StageGlobalChain(chain)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->CommitGlobalChain();
    }
    UpdateHostLatency();
}

std::vector<MultiPresetMixer::SlotState> PluginController::GetMixerSlotStates() {
    std::vector<MultiPresetMixer::SlotState> slots;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& id : mixer_->GetActivePresetIds()) {
        if (auto slot = mixer_->GetSlotState(id)) slots.push_back(std::move(*slot));
    }
    return slots;
}

std::vector<std::string> PluginController::GetActivePresetIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mixer_->GetActivePresetIds();
}

void PluginController::RunMixerHousekeeping() {
    // Hand-overs and serial retire items run without the mutex: the mixer guards its
    // instance list itself and blocks must keep running meanwhile.
    mixer_->ServiceMessageThread();
}

void PluginController::RunPendingGraphRebuilds() {
    MultiPresetMixer::RebuildBatch batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->CollectGraphRebuilds(batch);
    }
    if (batch.empty()) return;
    for (auto& entry : batch) {
        try {
            if (entry.second) entry.second->Run();
        } catch (const std::exception& e) {
            Log(std::string("Graph rebuild failed: ") + e.what());
            entry.second.reset();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->CommitGraphRebuilds(batch);
    }
    UpdateHostLatency();
}

void PluginController::DrainQueuedMidiLocked() noexcept {
    ControllerMidiSink* sink = midiSink_.load(std::memory_order_acquire);
    midiLog_->DrainEvents([sink](const MidiEvent& event) { sink->HandleMidiMessage(event); });
}

void PluginController::QueueIncomingMidi(const MidiEvent& event) noexcept { midiLog_->Push(event); }

std::size_t PluginController::TakePendingSysEx(std::uint8_t* buffer, std::size_t capacity) noexcept {
    return display_->TakePendingMessage(buffer, capacity);
}

std::size_t PluginController::TakePendingMidiOut(ShortMidiMessage* messages, std::size_t capacity) noexcept {
    return shortMidiOutbox_->Take(messages, capacity);
}

void PluginController::SetMidiLogEnabled(bool enabled) { midiLog_->SetEnabled(enabled); }

// ---------------------------------------------------------------------------------------
// UI messages

void PluginController::HandleUIMessage(const std::string& text) {
    try {
        const json message = json::parse(text, nullptr, true, false);
        if (message.is_object()) {
            auto type = message.find("type");
            if (type != message.end() && type->is_string() && type->get<std::string>() == "uiBootstrapError") {
                const std::string source = message.value("source", std::string("unknown"));
                std::string details = message.value("details", std::string("(no details)"));
                // Page text goes into a line-oriented log: keep it on one line.
                for (char& c : details)
                    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
                Log("UI bootstrap error (" + source + "): " + details);
                return;
            }
        }
    } catch (const std::exception&) {
    }
    DispatchUIMessage(text);
}

void PluginController::DispatchUIMessage(const std::string& text) {
    json message;
    try {
        message = json::parse(text, nullptr, true, false);
    } catch (const std::exception&) {
        return;
    }
    std::string type;
    try {
        type = message.value("type", std::string());
        if (type.empty()) return;
        if (registry_.TryDispatch(type, message)) return;
        if (HandleCoreMessages(message, type)) return;
        if (HandleSettingsMessages(message, type)) return;
        if (HandleParameterMessages(message, type)) return;
        if (HandlePresetMessages(message, type)) return;
        if (HandleSignalPathMessages(message, type)) return;
        if (HandleMixerAndAudioMessages(message, type)) return;
        if (HandleLibraryMessages(message, type)) return;
        if (HandleAutomationMessages(message, type)) return;
        HandleSceneAndPresetStateMessages(message, type);
    } catch (const std::exception& e) {
        Log("Dropped UI message type=" + (type.empty() ? std::string("(unknown)") : type) + ": " + e.what());
    }
}

namespace {

bool IsOneOf(const std::string& type, std::initializer_list<const char*> types) {
    return std::any_of(types.begin(), types.end(), [&](const char* t) { return type == t; });
}

} // namespace

bool PluginController::HandleCoreMessages(const json& message, const std::string& type) {
    if (type == "requestState") {
        pendingStateBroadcast_ = true;
        return true;
    }
    if (type == "uiReady") {
        HandleUiReady();
        pendingStateBroadcast_ = true;
        return true;
    }
    if (type == "requestResourceLibrary") {
        SendResourceLibrary(false);
        return true;
    }
    if (type == "getAppInfo") {
        SendToUI(ToCompactJson(json{{"type", "appInfo"}, {"version", kVersion}, {"os", kOsName}, {"cpu", kCpuName}}));
        return true;
    }
    if (type == "getSharedSyncState") {
        HandleGetSharedSyncState();
        return true;
    }
    if (type == "getGlobalChain") {
        SendGlobalChain();
        return true;
    }
    if (type == "getEffectCatalog") {
        SendEffectCatalog();
        return true;
    }
    if (type == "getPresetList") {
        SendPresetList();
        return true;
    }
    if (type == "getTheme") {
        const json& s = settings_->Document();
        auto it = s.find("theme");
        const std::string theme = it != s.end() && it->is_string() ? it->get<std::string>() : std::string("dark");
        SendToUI(ToCompactJson(json{{"type", "theme"}, {"theme", theme}}));
        return true;
    }
    if (type == "setTheme") {
        settings_->Document()["theme"] = StringMember(message, "theme", "dark");
        SaveAppSettings();
        return true;
    }
    // Served by the preset, diagnostics, analysis and riff features once they are wired in.
    return IsOneOf(type, {"captureDebugSnapshot", "debugReportUiState", "getPresetById", "getPresetFolders",
                          "setPresetFolders", "getPresetFavorites", "setPresetFavorites", "getPresetRatings",
                          "setPresetRatings", "getSetlists", "setSetlists", "setSetlistCursor", "getEffectPresets",
                          "saveEffectPreset", "applyEffectPreset", "deleteEffectPreset", "getEffectResponse",
                          "exportEffectAsIr", "matchSimpleCabToIr", "analyzeIrAlignment", "getSignalDiagnostics",
                          "getPerformanceStats", "getRiffLibrary", "setRiffLibraryPath"});
}

bool PluginController::HandleSettingsMessages(const json& message, const std::string& type) {
    if (type == "setSetting") {
        HandleSetSetting(message);
        return true;
    }
    if (type == "getSecretSetting") {
        HandleGetSecretSetting(message);
        return true;
    }
    if (type == "setUserInputCalibrationTrainingActive") {
        userInputCalibrationTraining_ = Member<bool>(message, "active", false);
        // Training measures the raw input: the calibration gain is 0 dB meanwhile.
        ApplyUserInputCalibration();
        return true;
    }
    if (type == "uiSettingsChanged") {
        HandleUiSettingsChanged(message);
        return true;
    }
    if (type == "uiViewStateChanged") {
        HandleUiViewStateChanged(message);
        return true;
    }
    if (type == "uiVisibility") {
        bool visible = true;
        auto it = message.find("visible");
        if (it != message.end() && it->is_boolean()) visible = it->get<bool>();
        uiVisible_ = visible;
        return true;
    }
    return false;
}

bool PluginController::HandleParameterMessages(const json&, const std::string& type) {
    return IsOneOf(type, {"setParameter", "setGlobalChainParam"});
}

bool PluginController::HandlePresetMessages(const json& message, const std::string& type) {
    if (type == "loadPreset") {
        HandleLoadPresetRequest(message);
        return true;
    }
    return IsOneOf(type, {"savePreset", "deletePreset", "installPresetArchives",
                          "deleteInstalledPresetArchive", "previewPreset", "startPresetArchiveSession",
                          "endPresetArchiveSession", "loadModel", "loadIR", "browseModel", "browseIR",
                          "requestResourceData", "browseResourceFolder"});
}

bool PluginController::HandleSignalPathMessages(const json&, const std::string& type) {
    return IsOneOf(type, {"updateSignalPathNodeParam", "updateSignalPathNodeBypass", "setSignalPathNodeChannelMode",
                          "renameSignalPathNode", "updateSignalPathNodeConfig", "updateNodeResource",
                          "browseNodeResource", "addSignalPathNode", "splitSignalPathEdge", "collapseSignalPathSplit",
                          "setSplitBranchCount", "replaceSignalPathNode", "reorderSignalPathNode",
                          "deleteSignalPathNode"});
}

bool PluginController::HandleMixerAndAudioMessages(const json& message, const std::string& type) {
    if (type == "addActivePreset") {
        try {
            const json preset = message.contains("preset") ? message["preset"] : json();
            if (preset.is_object()) {
                if (auto document = ReadPresetObject(preset)) {
                    const std::string id = StringMember(message, "presetId", document->id);
                    const std::string name = StringMember(message, "name", document->name);
                    AddActivePreset(*document, id, name);
                }
            } else {
                const std::string id = StringMember(message, "presetId");
                if (!id.empty()) AddActivePresetById(id);
            }
        } catch (const std::exception&) {
        }
        BroadcastFullState(false);
        return true;
    }
    if (type == "removeActivePreset") {
        const std::string id = StringMember(message, "presetId");
        if (!id.empty()) RemoveActivePreset(id);
        BroadcastFullState(false);
        return true;
    }
    if (type == "focusMixerPreset") {
        const std::string id = StringMember(message, "presetId");
        if (!id.empty()) FocusMixerPreset(id);
        return true;
    }
    if (type == "setPresetMix" || type == "setPresetPan") {
        const bool mix = type == "setPresetMix";
        const std::string id = StringMember(message, "presetId", "p1");
        // "value" wins whenever present and must then be a number.
        const double value = message.contains("value") ? message["value"].get<double>()
                                                       : Member<double>(message, mix ? "mix" : "pan", mix ? 1.0 : 0.0);
        if (mix) SetPresetMix(id, value);
        else SetPresetPan(id, value);
        return true;
    }
    if (type == "setPresetMute" || type == "setPresetSolo") {
        const bool mute = type == "setPresetMute";
        const std::string id = StringMember(message, "presetId", "p1");
        const bool value = message.contains("value") ? message["value"].get<bool>()
                                                     : Member<bool>(message, mute ? "mute" : "solo", false);
        if (mute) SetPresetMute(id, value);
        else SetPresetSolo(id, value);
        return true;
    }
    if (type == "setMasterGain") {
        const double gain = message.contains("gain") ? message["gain"].get<double>() : Member<double>(message, "value", 1.0);
        SetMasterGain(gain);
        return true;
    }
    if (type == "setMixGain") {
        SetMixGain(Member<double>(message, "gainDb", 0.0));
        return true;
    }
    return IsOneOf(type, {"setSignalDiagnosticsEnabled", "setSpectrumWatch", "setLoudnessWatch", "runSignalPathTest",
                          "setInputMode", "setAmpCabState", "setMetronome", "previewDemoAudio", "renderDemoAudio",
                          "stopDemoAudio", "armRiffCapture", "startRiffCapture", "stopRiffCapture", "importRiffWav",
                          "trimCapturedRiff", "previewRiffTake", "previewCapturedRiff", "setRiffPreviewRegion"});
}

bool PluginController::HandleLibraryMessages(const json& message, const std::string& type) {
    if (type == "requestCustomEffectLibrary") {
        SendCustomEffectLibrary();
        return true;
    }
    if (type == "requestCompositeLibrary") {
        SendCompositeLibrary();
        return true;
    }
    if (type == "audioDevice") {
        host_.HandleAudioDeviceRequest(ToCompactJson(message));
        return true;
    }
    return IsOneOf(type, {"importRemoteResource", "saveLocalLibraryResource", "deleteLibraryResource",
                          "queryResourceUsage", "updateLibraryResource", "browseLibraryResourcePath",
                          "deleteImportedToneSharingPack", "previewRemoteResource", "cancelPreviewResource",
                          "saveBlendDefinition", "deleteBlendDefinition", "saveCustomEffectEntry",
                          "saveCurrentCustomEffect", "importGeneratedCustomEffect", "exportGeneratedCustomEffectBundle",
                          "deleteCustomEffectEntry", "saveBlendArchive", "savePresetArchive", "saveLibraryArchive",
                          "saveEffectLayout", "deleteLayout", "exportEffectLayout", "browseLayoutImage",
                          "saveLayoutImage", "requestLayoutImages", "cleanupResourceLibrary",
                          "saveCompositeDefinition", "deleteCompositeDefinition", "enterCompositeEditMode",
                          "exitCompositeEditMode", "saveRiffTake", "loadRiffTakeForEdit", "deleteRiff",
                          "setRiffFavorite", "markRiffUsed", "saveCompositePreset", "loadCompositePreset",
                          "getCompositePresetList", "removeCompositePreset"});
}

bool PluginController::HandleAutomationMessages(const json& message, const std::string& type) {
    if (type == "setMidiLogEnabled") {
        SetMidiLogEnabled(Member<bool>(message, "enabled", false));
        return true;
    }
    return IsOneOf(type, {"getAutomation", "setAutomationSlot", "removeAutomationSlot", "setAutomationValue",
                          "armMidiLearn", "cancelMidiLearn"});
}

bool PluginController::HandleSceneAndPresetStateMessages(const json& message, const std::string& type) {
    if (type == "getPresetRecents") {
        SendPresetRecents();
        return true;
    }
    if (type == "newPreset") {
        HandleNewPresetRequest(message);
        return true;
    }
    return IsOneOf(type, {"selectScene", "addScene", "renameScene", "moveScene", "removeScene",
                          "setPresetFavorite", "setPresetRating", "selectSetlist",
                          "setResourceFavorite", "setOutputMuted"});
}

void PluginController::HandleUiReady() {
    uiReady_ = true;
    lastSentResourceRevision_.reset();
    RefreshSharedDomainsIfChanged();
    pendingStateBroadcast_ = true;
    LoadEffectLayoutLibrary();
}

void PluginController::HandleSetSetting(const json& message) {
    const std::string key = StringMember(message, "key");
    if (key.empty() || !message.contains("value")) return;
    const json& value = message["value"];
    if (!IsSettingKeyText(key)) {
        Log("Refused setting with an unusable key");
        return;
    }
    if (AppSettingsStore::IsSensitiveSettingKey(key)) {
        if (!settings_->SetSecret(key, value)) Log("Could not store the private setting " + key);
        return;
    }
    if (IsIdentifierSettingKey(key) && !IsSafeIdentifierValue(value)) {
        Log("Refused setting " + key + ": the value is not a plain id");
        return;
    }
    json& settings = settings_->Document();
    if (!settings.is_object()) settings = json::object();
    if (value.is_null())
        settings.erase(key);
    else
        settings[key] = value;
    if (IsOneOf(key, {"audio.userInputCalibration.profiles", "audio.userInputCalibration.activeProfileId",
                      "audio.interfaceCalibration.enabled", "audio.interfaceCalibration.referenceDbu"})) {
        ApplyUserInputCalibration();
    } else if (IsOneOf(key, {"audio.dsp.nominalOperatingLevelDbfs", "audio.dsp.outputProtectionCeilingDbfs",
                             "audio.dsp.outputLimiterEnabled"})) {
        ApplyOutputLevelSettings();
        pendingStateBroadcast_ = true;
    } else if (key == "audio.presetSwitch.tailBars") {
        ApplyPresetSwitchTailSetting();
    } else if (IsOneOf(key, {"audio.processing.multiCore.standalone", "audio.processing.multiCore.plugin"})) {
        ApplyMultiCoreSetting();
    } else if (key == "audio.nam.fusedEngine") {
        ApplyFusedEngineSetting();
    } else if (IsOneOf(key, {"features.customEffects.enabled", "ui.advancedOptionsEnabled"})) {
        ApplyFeatureFlags();
    } else if (key == "audio.dsp.monoOutputUnity") {
        ApplyMonoOutputUnitySetting();
        pendingStateBroadcast_ = true;
    } else if (AppSettingsStore::IsNamQualitySettingKey(key)) {
        ApplyNamQualitySettings();
    } else if (IsOneOf(key, {"audio.nam.interfaceCalibrationLevelDbu", "audio.nam.autoInputCalibration"})) {
        ApplyNamCalibrationSettings();
    } else if (FindAppSettingRange(key) != nullptr) {
        CleanAppSettings(settings);
    }
    SaveAppSettings();
}

void PluginController::HandleGetSecretSetting(const json& message) {
    const std::string key = StringMember(message, "key");
    const std::string requestId = StringMember(message, "requestId");
    json reply = {{"type", "secretSetting"}, {"key", key}, {"requestId", requestId}};
    reply["value"] = AppSettingsStore::IsSensitiveSettingKey(key) ? settings_->GetSecret(key) : std::string();
    SendToUI(ToCompactJson(reply));
}

void PluginController::JsonMergePatch(json& target, const json& patch) {
    if (!patch.is_object()) {
        target = patch;
        return;
    }
    if (!target.is_object()) target = json::object();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.value().is_null())
            target.erase(it.key());
        else
            JsonMergePatch(target[it.key()], it.value());
    }
}

namespace {

void ReplaceKeepingNative(json& document, const json& replacement) {
    std::optional<json> native;
    if (document.is_object() && document.contains("native")) native = document["native"];
    document = replacement;
    if (native && !document.contains("native")) document["native"] = *native;
}

} // namespace

void PluginController::HandleUiSettingsChanged(const json& message) {
    json& settings = settings_->Document();
    if (!settings.is_object()) settings = json::object();
    auto patch = message.find("patch");
    auto whole = message.find("settings");
    if (patch != message.end() && patch->is_object()) {
        if (!uiSettings_.is_object()) uiSettings_ = json::object();
        JsonMergePatch(uiSettings_, *patch);
        settings["uiSettings"] = uiSettings_;
    } else if (whole != message.end() && whole->is_object()) {
        ReplaceKeepingNative(uiSettings_, *whole);
        settings["uiSettings"] = uiSettings_;
        if (uiSettings_.contains("zoom")) settings["uiZoom"] = uiSettings_["zoom"];
        if (uiSettings_.contains("bounds")) settings["uiBounds"] = uiSettings_["bounds"];
    } else {
        if (message.contains("zoom")) settings["uiZoom"] = message["zoom"];
        if (message.contains("theme")) settings["theme"] = message["theme"];
    }
    SaveAppSettings();
    MarkHostStateDirty();
}

void PluginController::HandleUiViewStateChanged(const json& message) {
    auto patch = message.find("patch");
    auto whole = message.find("viewState");
    if (patch != message.end() && patch->is_object()) {
        if (!uiViewState_.is_object()) uiViewState_ = json::object();
        JsonMergePatch(uiViewState_, *patch);
    } else if (whole != message.end() && whole->is_object()) {
        ReplaceKeepingNative(uiViewState_, *whole);
    } else {
        return;
    }
    MarkHostStateDirty();
}

// ---------------------------------------------------------------------------------------
// Settings

void PluginController::LoadAppSettings() { settings_->Load(); }

void PluginController::SaveAppSettings() {
    settings_->restoringHostState = restoringHostState_;
    settings_->Save();
}

bool PluginController::ReloadAppSettings() { return settings_->Reload(); }

namespace {

// Stores value into the process-wide level; true when it moved.
bool ExchangeLevel(std::atomic<double>& level, double value) {
    return level.exchange(value, std::memory_order_acq_rel) != value;
}

// The neural amp types that take the quality settings, in the order they get them.
constexpr const char* kNamQualityTypes[] = {"2eb53b40-6139-4696-8820-387ac56ffa91", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a",
                                            "8a22c0f8-413b-42c1-b9ba-d543cf011d9e", "c3263344-65e4-4b7e-b102-ea625700e12f"};

} // namespace

bool PluginController::ApplyOutputLevelSettings() {
    json& s = settings_->Document();
    const bool changed = CleanAppSettings(s);
    const double nominal = ReadCleanNumberSetting(s, "audio.dsp.nominalOperatingLevelDbfs");
    const double ceiling = ReadCleanNumberSetting(s, "audio.dsp.outputProtectionCeilingDbfs");
    if (ExchangeLevel(DspLevels::NominalOperatingLevelDbfs(), nominal)) DspLevels::Generation().fetch_add(1);
    if (ExchangeLevel(DspLevels::OutputProtectionCeilingDbfs(), ceiling)) DspLevels::Generation().fetch_add(1);
    const bool limiter = ReadBoolSetting(s, "audio.dsp.outputLimiterEnabled", false);
    mixer_->outputProtection.store(limiter);
    globalChain_.limiterEnabled = limiter;
    if (!monoUnityTaken_.load()) mixer_->monoOutputUnity.store(ReadBoolSetting(s, "audio.dsp.monoOutputUnity", false));
    return changed;
}

bool PluginController::ApplyPresetSwitchTailSetting() {
    json& s = settings_->Document();
    const bool changed = CleanAppSettings(s);
    ComputePresetSwitchTail();
    return changed;
}

double PluginController::ComputePresetSwitchTail() {
    const double bars = ReadCleanNumberSetting(settings_->Document(), "audio.presetSwitch.tailBars");
    // Four beats to the bar until the metronome reports its own time signature.
    const double bpm = host_.GetHostBpm();
    const double barSeconds = std::isfinite(bpm) && bpm > 0.0 ? 240.0 / bpm : 2.0;
    const double tail = bars * barSeconds;
    mixer_->SetSwitchTailSeconds(tail);
    return tail;
}

void PluginController::ApplyMultiCoreSetting() {
    const bool standalone = host_.IsStandalone();
    const bool on = ReadBoolSetting(settings_->Document(),
                                    standalone ? "audio.processing.multiCore.standalone"
                                               : "audio.processing.multiCore.plugin",
                                    standalone);
    mixer_->SetMultiCoreEnabled(on);
}

void PluginController::ApplyFusedEngineSetting() {
    NamModelCache::SetFusedEngineSetting(ReadBoolSetting(settings_->Document(), "audio.nam.fusedEngine", true));
    const bool effective = NamModelCache::IsFusedEngineEnabled();
    if (effective == fusedEngineEffective_) return;
    fusedEngineEffective_ = effective;
    RebuildActivePresets();
}

void PluginController::ApplyFeatureFlags() {
    const json& s = settings_->Document();
    bool enabled = false;
    auto custom = s.find("features.customEffects.enabled");
    auto advanced = s.find("ui.advancedOptionsEnabled");
    if (custom != s.end() && custom->is_boolean()) enabled = custom->get<bool>();
    else if (advanced != s.end() && advanced->is_boolean()) enabled = advanced->get<bool>();
    // The custom-effect library takes the switch here once it exists.
    if (enabled == customEffectsEnabled_) return;
    customEffectsEnabled_ = enabled;
    RebuildActivePresets();
}

void PluginController::ApplyMonoOutputUnitySetting() {
    const bool standalone = host_.IsStandalone();
    if (!standalone && monoUnityTaken_.load()) return;
    mixer_->monoOutputUnity.store(ReadBoolSetting(settings_->Document(), "audio.dsp.monoOutputUnity", false));
    if (!standalone) monoUnityTaken_.store(true);
}

void PluginController::ApplyInputChannelSettings() {
    if (!host_.IsStandalone()) return;
    const json& s = settings_->Document();
    const bool monoMode = ReadBoolSetting(s, "inputChannel.monoMode", true);
    const int channel = static_cast<int>(ReadCleanNumberSetting(s, "inputChannel.mono"));
    const bool dualMono = ReadBoolSetting(s, "inputChannel.dualMono", false);
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->SetMonoMode(monoMode);
    mixer_->SetInputChannel(channel);
    mixer_->SetDualMono(dualMono);
}

void PluginController::StoreInputChannelSettings() {
    if (!host_.IsStandalone()) return;
    json& s = settings_->Document();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s["inputChannel.monoMode"] = mixer_->monoMode;
        s["inputChannel.mono"] = mixer_->inputChannel;
        s["inputChannel.dualMono"] = mixer_->dualMono;
    }
    SaveAppSettings();
}

void PluginController::ApplyGlobalFxSettings() {
    if (!host_.IsStandalone()) return;
    const json& s = settings_->Document();
    auto fx = s.find("globalFx.settings");
    if (fx == s.end() || !fx->is_object()) return;
    try {
        GlobalSignalChain chain;
        ReadGlobalChainJson(*fx, chain);
        chain.inputGain = ClampChainGainDb(chain.inputGain);
        chain.outputGain = ClampChainGainDb(chain.outputGain);
        chain.limiterEnabled = mixer_->outputProtection.load();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chain.monoMode = mixer_->monoMode;
            chain.inputChannel = mixer_->inputChannel;
            chain.dualMono = mixer_->dualMono;
        }
        SetGlobalChain(chain);
    } catch (const std::exception& e) {
        Log(std::string("Failed to apply global FX settings: ") + e.what());
    }
}

void PluginController::StoreGlobalFxSettings() {
    MarkHostStateDirty();
    if (!host_.IsStandalone()) return;
    settings_->Document()["globalFx.settings"] = GlobalChainSettingsToJson(globalChain_);
    SaveAppSettings();
}

bool PluginController::ApplyNamQualitySettings() {
    json& s = settings_->Document();
    const bool changed = CleanAppSettings(s);
    ReadNamQualitySettings();
    ApplySettingsToNamEffects();
    UpdateHostLatency();
    if (!host_.IsStandalone()) MarkHostStateDirty();
    return changed;
}

void PluginController::ReadNamQualitySettings() {
    json& s = settings_->Document();
    namSlimmableSize_ = ReadCleanNumberSetting(s, "audio.nam.slimmableSize");
    namOversampling_ = static_cast<int>(ReadCleanNumberSetting(s, "audio.nam.oversampling"));
    namAntiAliasPhase_ = static_cast<int>(ReadCleanNumberSetting(s, "audio.nam.antiAliasPhase"));
    // The document holds the values in force, so a saved host state restores to itself.
    auto store = [&](const char* key, const json& value) {
        auto it = s.find(key);
        if (it == s.end() || !it->is_number() || it->get<double>() != value.get<double>()) s[key] = value;
    };
    store("audio.nam.slimmableSize", namSlimmableSize_);
    store("audio.nam.oversampling", namOversampling_);
    store("audio.nam.antiAliasPhase", namAntiAliasPhase_);
}

void PluginController::ApplySettingsToNamEffects() {
    char size[64];
    std::snprintf(size, sizeof size, "%f", namSlimmableSize_);
    const std::string oversampling = std::to_string(namOversampling_);
    const std::string phase = std::to_string(namAntiAliasPhase_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const char* type : kNamQualityTypes) {
        mixer_->SetTypeConfig(type, "slimmableSize", size);
        mixer_->SetTypeConfig(type, "oversampling", oversampling);
        mixer_->SetTypeConfig(type, "antiAliasPhase", phase);
    }
}

void PluginController::StoreInstanceNamSettings() {
    if (host_.IsStandalone()) return;
    json& s = settings_->Document();
    s["audio.nam.slimmableSize"] = namSlimmableSize_;
    s["audio.nam.oversampling"] = namOversampling_;
    s["audio.nam.antiAliasPhase"] = namAntiAliasPhase_;
    ApplySettingsToNamEffects();
    UpdateHostLatency();
    s["uiSettings"] = uiSettings_;
}

void PluginController::ApplyNamCalibrationSettings() {
    const json& s = settings_->Document();
    if (ReadBoolSetting(s, "audio.nam.autoInputCalibration", true))
        namCalibrationLevelDbu_ = ReadCleanNumberSetting(s, "audio.nam.interfaceCalibrationLevelDbu");
    else
        namCalibrationLevelDbu_.reset();
    // The level reaches the neural amp nodes of every slot once the resource library
    // pushes calibration into presets.
}

bool PluginController::ApplyUserInputCalibration() {
    json& s = settings_->Document();
    bool changed = false;
    for (const char* obsolete : {"audio.interfaceCalibration.enabled", "audio.interfaceCalibration.referenceDbu"})
        if (s.erase(obsolete) > 0) changed = true;
    std::string activeId;
    if (auto it = s.find("audio.userInputCalibration.activeProfileId"); it != s.end()) {
        if (it->is_string()) {
            activeId = it->get<std::string>();
        } else if (!it->is_null()) {
            *it = nullptr;
            changed = true;
        }
    }
    const json* profile = nullptr;
    if (auto it = s.find("audio.userInputCalibration.profiles"); it != s.end()) {
        if (it->is_array()) {
            for (const json& p : *it) {
                auto id = p.is_object() ? p.find("id") : p.end();
                if (p.is_object() && id != p.end() && id->is_string() && !activeId.empty() &&
                    id->get<std::string>() == activeId) {
                    profile = &p;
                    break;
                }
            }
        } else if (!it->is_null()) {
            *it = json::array();
            changed = true;
        }
    }
    double gain = 0.0;
    if (profile != nullptr) {
        auto number = [&](const char* key) -> std::optional<double> {
            auto it = profile->find(key);
            return it != profile->end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
        };
        if (auto g = number("gainDb")) gain = *g;
        else if (auto target = number("targetPeakDbfs"), captured = number("capturedPeakDbfs"); target && captured)
            gain = *target - *captured;
    } else if (!activeId.empty()) {
        s["audio.userInputCalibration.activeProfileId"] = nullptr;
        changed = true;
    }
    mixer_->SetInputCalibrationDb(userInputCalibrationTraining_ ? 0.0 : gain);
    return changed;
}

void PluginController::ApplyUiWindowSettings() {
    const json& s = settings_->Document();
    json rebuilt = json::object();
    auto ui = s.find("uiSettings");
    if (ui != s.end() && ui->is_object()) {
        rebuilt = *ui;
    } else {
        if (auto zoom = s.find("uiZoom"); zoom != s.end()) rebuilt["zoom"] = *zoom;
        if (auto bounds = s.find("uiBounds"); bounds != s.end()) rebuilt["bounds"] = *bounds;
    }
    uiSettings_ = std::move(rebuilt);
}

void PluginController::RebuildActivePresets() {
    ++presetRebuildCount_;
    for (const MultiPresetMixer::SlotState& slot : GetMixerSlotStates()) {
        std::optional<PresetDocument> document;
        const bool working = workingCopy_ && slot.presetId == activePresetId_;
        if (working) document = *workingCopy_;
        else document = PresetDocumentFromJson(ActivePresetJson(slot.presetId));
        if (!document) continue;
        std::unique_ptr<PresetInstance> instance;
        try {
            // Built outside the mutex; only the swap holds it.
            instance = mixer_->CreateInstance(*document, slot.presetId, slot.name);
        } catch (const std::exception& e) {
            Log("Cannot rebuild preset '" + slot.presetId + "': " + e.what());
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mixer_->instanceList.SetStaged(std::move(instance));
            mixer_->SwapStagedInstance(slot.presetId);
        }
        if (working) pendingStateBroadcast_ = true;
    }
    RunMixerHousekeeping();
    SetGlobalChain(globalChain_);
}

void PluginController::ClearMixerInstances() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& id : mixer_->GetActivePresetIds()) mixer_->RemoveInstance(id);
    }
    activePresetDocuments_.clear();
}

bool PluginController::ApplyAllAppSettings(int mode) {
    json& s = settings_->Document();
    if (!s.is_object()) s = json::object();
    const bool instanceMode = mode == 2 && !host_.IsStandalone();
    bool changed = CleanAppSettings(s);
    changed = ApplyOutputLevelSettings() || changed;
    changed = ApplyPresetSwitchTailSetting() || changed;
    ApplyMultiCoreSetting();
    ApplyFusedEngineSetting();
    ApplyFeatureFlags();
    ApplyMonoOutputUnitySetting();
    ApplyInputChannelSettings();
    ApplyGlobalFxSettings();
    if (instanceMode) {
        StoreInstanceNamSettings();
        ApplyNamCalibrationSettings();
        changed = ApplyUserInputCalibration() || changed;
        return changed;
    }
    ReadNamQualitySettings();
    ApplySettingsToNamEffects();
    UpdateHostLatency();
    if (!host_.IsStandalone()) MarkHostStateDirty();
    ApplyNamCalibrationSettings();
    changed = ApplyUserInputCalibration() || changed;
    ApplyUiWindowSettings();
    return changed;
}

// ---------------------------------------------------------------------------------------
// Shared sync

void PluginController::TouchSharedSyncState(const std::vector<std::string>& domains) { sharedSync_->Touch(domains); }

std::uint64_t PluginController::LoadSharedSyncState() { return sharedSync_->Load(); }

void PluginController::ReloadSharedDomains() {
    const std::uint64_t version = LoadSharedSyncState();
    sharedSync_->lastAppliedVersion = version;
    if (!sharedSync_->polled || version > sharedSync_->lastPolledVersion) {
        sharedSync_->lastPolledVersion = version;
        sharedSync_->polled = true;
    }
    if (ReloadAppSettings() && ApplyAllAppSettings(2)) SaveAppSettings();
    const json automation = documents_->LoadUIStorageDocument("automation.json", json::object());
    if (automation != automationDocument_) automationDocument_ = automation;
    const json setlists = documents_->LoadUIStorageDocument("setlists.json", json::object());
    setlistCursor_.store(setlists.is_object() ? setlists.value("cursorIndex", 0) : 0);
    PublishHostPrograms(setlists);
}

void PluginController::PublishHostPrograms(const json& setlists) {
    std::vector<std::string> names;
    const json* active = nullptr;
    if (setlists.is_object()) {
        auto list = setlists.find("setlists");
        auto activeId = setlists.find("activeSetlistId");
        const std::string wanted =
            activeId != setlists.end() && activeId->is_string() ? activeId->get<std::string>() : std::string();
        if (list != setlists.end() && list->is_array()) {
            for (const json& setlist : *list) {
                if (!setlist.is_object()) continue;
                auto id = setlist.find("id");
                const std::string own = id != setlist.end() && id->is_string() ? id->get<std::string>() : std::string();
                if (wanted.empty() || own == wanted) {
                    active = &setlist;
                    break;
                }
            }
        }
    }
    if (active != nullptr) {
        auto slots = active->find("slots");
        if (slots != active->end() && slots->is_array())
            for (const json& slot : *slots) {
                auto presetId = slot.is_object() ? slot.find("presetId") : slot.end();
                names.push_back(slot.is_object() && presetId != slot.end() && presetId->is_string()
                                    ? presetId->get<std::string>()
                                    : std::string());
            }
    }
    hostPrograms_.Publish(names, setlistCursor_.load());
}

std::string PluginController::GetSetlistProgramName(int index) const {
    char name[HostProgramSnapshot::kMaxNameBytes + 1];
    const std::size_t length = hostPrograms_.CopyProgramName(index, name, sizeof name);
    return std::string(name, length);
}

void PluginController::RefreshSharedDomainsIfChanged() {
    if (sharedSync_->lastAppliedVersion != LoadSharedSyncState()) ReloadSharedDomains();
}

void PluginController::HandleGetSharedSyncState() {
    const std::uint64_t version = LoadSharedSyncState();
    if (version != 0 && version == sharedSync_->lastServedVersion) return;
    sharedSync_->lastServedVersion = version;
    if (sharedSync_->lastAppliedVersion != LoadSharedSyncState()) ReloadSharedDomains();
    json reply = {{"type", "sharedSyncState"},
                  {"appSettings", settings_->Document()},
                  {"uiSettings", uiSettings_},
                  {"blendLibrary", json::object()},
                  {"presetArchiveSession", {{"active", false}}},
                  {"customEffectLibrary", json::array()}};
    SendResourceLibrary(true);
    SendToUI(ToCompactJson(reply));
    json theme = {{"type", "theme"}};
    const json& s = settings_->Document();
    auto it = s.find("theme");
    theme["theme"] = it != s.end() && it->is_string() ? it->get<std::string>() : std::string("dark");
    SendToUI(ToCompactJson(theme));
    SendPresetList();
    SendCompositeLibrary();
}

// ---------------------------------------------------------------------------------------
// Ticks

template <typename Fn>
void PluginController::RunTickStep(const char* name, Fn&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        Log(std::string("Tick step ") + name + " failed: " + e.what());
    } catch (...) {
        Log(std::string("Tick step ") + name + " failed");
    }
}

void PluginController::RunMidiActions() {
    if (!midiLog_->ActionsPending()) return;
    const MidiActionBatch batch = midiLog_->DrainActions();
    for (std::uint64_t i = 0; i < batch.count && i < batch.entries.size(); ++i) {
        const MidiAction& action = batch.entries[i];
        // Setlists and scenes join with their library; until then kind 0 moves the cursor.
        if (action.kind == 0) setlistCursor_.store(std::max(0, action.value));
    }
}

void PluginController::RunHostTickReports() {
    RunTickStep("automationReport", [&] {
        if (automationSlots_ != nullptr && automationSlots_->IsReportPending()) {
            relay_->Pump();
            automationSlots_->ReportNodeChanges();
        } else if (midiLog_->ActionsPending()) {
            relay_->Pump();
        }
    });
    RunTickStep("midiActions", [&] { RunMidiActions(); });
}

void PluginController::OnHostTick() {
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    RunHostTickReports();
    RunTickStep("housekeeping", [&] { RunMixerHousekeeping(); });
}

void PluginController::OnEditorTick() {
    RunTickStep("relay", [&] { relay_->Pump(); });
    RunTickStep("housekeeping", [&] { RunMixerHousekeeping(); });
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    RunTickStep("sharedSync", [&] { sharedSync_->Poll(uiReady_, SharedSyncState::Clock::now()); });
    RunTickStep("editorSize", [&] {
        if (!editorSizePending_) return;
        if (editorSizeSettle_) {
            editorSizeSettle_ = false;
            return;
        }
        editorSize_ = pendingEditorSize_;
        editorSizePending_ = false;
        if (!host_.IsStandalone()) MarkHostStateDirty();
    });
    RunTickStep("automationPresetId", [&] {
        if (automationSlots_ != nullptr) automationSlots_->SyncActivePresetId(activePresetId_);
    });
    RunTickStep("controllerDisplay", [&] { UpdateControllerDisplay(); });
    RunTickStep("presetDirty", [&] {
        if (uiReady_) RefreshPresetDirty();
    });
    RunTickStep("midiLearn", [&] {
        if (automationSlots_ == nullptr || !automationSlots_->IsMidiLearnArmed()) return;
        std::optional<MidiLearnCapture> capture;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            capture = automationSlots_->TakeMidiLearnCapture();
        }
        if (!capture) return;
        automationDocument_ = automationSlots_->SerializeDocument();
        documents_->SaveUIStorageDocument("automation.json", automationDocument_);
        SendToUI(ToCompactJson(json{{"type", "midiLearnCapture"},
                                    {"slotId", capture->slotId},
                                    {"eventType", capture->eventType},
                                    {"channel", capture->channel},
                                    {"controller", capture->controller}}));
        SendToUI(ToCompactJson(json{{"type", "automation"}, {"automation", automationDocument_}}));
    });
    RunTickStep("state", [&] {
        if (pendingStateBroadcast_) {
            pendingStateBroadcast_ = false;
            pendingStateRefresh_ = false;
            relay_->MarkCacheStale();
            BroadcastFullState(true);
        } else if (pendingStateRefresh_) {
            pendingStateRefresh_ = false;
            relay_->MarkCacheStale();
            BroadcastFullState(false);
        }
    });
    RunTickStep("hostStateCache", [&] {
        if (relay_->TakeRefreshDue(std::chrono::steady_clock::now())) RefreshHostStateCache();
    });
    RunTickStep("automationBindings", [&] {
        if (automationSlots_ != nullptr) automationSlots_->RefreshBindings();
    });
    RunTickStep("automationNodeChanges", [&] {
        if (automationSlots_ != nullptr) automationSlots_->ReportNodeChanges();
    });
    RunTickStep("midiLog", [&] { midiLog_->BuildMidiLogMessage(); });
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    RunHostTickReports();
}

// ---------------------------------------------------------------------------------------
// Dirty rule

std::string PluginController::CanonicalPresetText(const PresetDocument& preset) {
    PresetDocument copy = preset;
    if (!copy.scenes.empty()) copy.graph = SignalGraph{};
    auto strip = [](SignalGraph& graph) {
        for (GraphNode& node : graph.nodes) {
            node.config.erase("pluginStateBase64");
            node.config.erase("pluginStateBase64Length");
        }
    };
    strip(copy.graph);
    for (PresetScene& scene : copy.scenes) strip(scene.graph);
    copy.modifiedAt.clear();
    return PresetDocumentToJson(copy);
}

void PluginController::EditWorkingCopy(const std::function<void(PresetDocument&)>& edit) {
    if (!workingCopy_) return;
    edit(*workingCopy_);
    RefreshWorkingCopyJson();
    MarkHostStateDirty();
}

void PluginController::ResetDirtyBaseline() {
    savedCopy_ = workingCopy_;
    baselineText_ = workingCopy_ ? CanonicalPresetText(*workingCopy_) : std::string();
    baselineStale_ = false;
    baselinePresetId_ = activePresetId_;
}

void PluginController::MarkPresetClean() {
    const bool sameId = activePresetId_ == baselinePresetId_;
    ResetDirtyBaseline();
    nextDirtyCheck_ = 0.0;
    if (presetDirty_) {
        presetDirty_ = false;
        SendToUI(R"({"dirty":false,"type":"presetDirtyChanged"})");
    }
    if (!sameId) RecordPresetRecent(activePresetId_);
}

void PluginController::RefreshPresetDirty() {
    if (!workingCopy_) return;
    if (activePresetId_ != baselinePresetId_) {
        MarkPresetClean();
        return;
    }
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now < nextDirtyCheck_) return;
    nextDirtyCheck_ = now + 0.4;
    if (baselineStale_ && savedCopy_) {
        baselineText_ = CanonicalPresetText(*savedCopy_);
        baselineStale_ = false;
    }
    const bool dirty = CanonicalPresetText(*workingCopy_) != baselineText_;
    if (dirty == presetDirty_) return;
    presetDirty_ = dirty;
    SendToUI(ToCompactJson(json{{"type", "presetDirtyChanged"}, {"dirty", dirty}}));
}

void PluginController::RecordPresetRecent(const std::string& presetId) {
    if (presetId.empty() || presetId.rfind("preview-", 0) == 0) return;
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
        state["preset"] = PresetObject(*workingCopy_);
        state["activePresetId"] = activePresetId_;
        state["activeSceneId"] = GetActiveSceneId();
        state["activePresetDirty"] = presetDirty_;
    }
    state["outputMuted"] = false;
    if (full) {
        json settings = json::object();
        for (auto it = settings_->Document().begin(); it != settings_->Document().end(); ++it)
            if (!AppSettingsStore::IsSensitiveSettingKey(it.key())) settings[it.key()] = it.value();
        state["appSettings"] = std::move(settings);
    }
    state["presetArchiveSession"] = {{"active", false}};
    if (full) {
        state["uiSettings"] = uiSettings_;
        state["uiViewState"] = uiViewState_;
    }
    state["globalSignalChain"] = GlobalSignalChainToJson(globalChain_);
    json ids = json::array();
    json slots = json::object();
    for (const MultiPresetMixer::SlotState& slot : GetMixerSlotStates()) {
        ids.push_back(slot.presetId);
        slots[slot.presetId] = {{"name", slot.name}, {"mix", slot.mix}, {"pan", slot.pan},
                                {"mute", slot.muted}, {"solo", slot.solo}};
    }
    state["activePresetIds"] = ids;
    state["mixer"] = {{"masterGain", mixer_->outputGain.load()},
                      {"mixGainDb", mixer_->mixGainDb},
                      {"limiterEnabled", mixer_->outputProtection.load()},
                      {"monoOutputUnity", mixer_->monoOutputUnity.load()},
                      {"activePresetIds", ids},
                      {"presets", slots},
                      {"presetGraphs", json::object()}};
    if (full) {
        const bool standalone = host_.IsStandalone();
        state["metronome"] = {{"bpm", 120.0}, {"editable", standalone}, {"source", standalone ? "app" : "host"}};
        state["environment"] = {{"standalone", standalone},
                                {"audioDeviceSettings", host_.HasAudioDeviceBridge()},
                                {"version", kVersion},
                                {"os", kOsName},
                                {"cpu", kCpuName}};
        state["demoClips"] = json::array();
        state["blendLibrary"] = json::object();
        state["customEffectLibrary"] = json::array();
        state["riffLibrary"] = json::object();
        state["automation"] = automationDocument_;
    }
    SendResourceLibrary(true);
    SendToUI(ToCompactJson(state));
    if (full) {
        SendCompositeLibrary();
        SendEffectCatalog();
    }
    UpdateHostLatency();
}

void PluginController::SendResourceLibrary(bool onlyIfChanged) {
    if (!uiReady_) return;
    if (onlyIfChanged && lastSentResourceRevision_ && *lastSentResourceRevision_ == resourceRevision_) return;
    json message = {{"type", "resourceLibrary"},
                    {"revision", resourceRevision_},
                    {"resourceLibrary", {{"totalCount", 0}}}};
    SendToUI(ToCompactJson(message));
    lastSentResourceRevision_ = resourceRevision_;
}

void PluginController::SendGlobalChain() {
    SendToUI(ToCompactJson(json{{"type", "globalChain"}, {"config", GlobalSignalChainToJson(globalChain_)}}));
}

void PluginController::SendEffectCatalog() {
    SendToUI(ToCompactJson(
        json{{"type", "effectCatalog"}, {"catalog", EffectCatalogToJson(EffectRegistry::Instance().ListDescriptors())}}));
}

void PluginController::SendPresetList() {
    json presets = json::array();
    auto entry = [](const PresetDocument& p, const char* source) {
        return json{{"id", p.id}, {"name", p.name}, {"category", p.category}, {"source", source}};
    };
    // Factory archives, their ids and archive sessions join with the preset library.
    const std::filesystem::path factory = FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_);
    for (const PresetDocument& p : ScanPresetFolder(factory)) presets.push_back(entry(p, "factory"));
    for (const PresetDocument& p : ListPresetDocuments()) presets.push_back(entry(p, "user"));
    SendToUI(ToCompactJson(json{{"type", "presetList"}, {"presets", std::move(presets)}}));
}

void PluginController::SendCompositeLibrary() {
    SendToUI(ToCompactJson(json{{"type", "compositeLibrary"}, {"definitions", json::array()}}));
}

void PluginController::SendCustomEffectLibrary() {
    SendToUI(ToCompactJson(json{{"type", "customEffectLibrary"}, {"entries", json::array()}}));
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

// ---------------------------------------------------------------------------------------
// Host state

std::string PluginController::SerializeState() {
    if (host_.IsMessageThread()) {
        relay_->Pump();
        std::string text = BuildHostStateJson(false);
        relay_->SetCachedState(text);
        return text;
    }
    return relay_->BuildOnMessageThread([this] { return SerializeState(); });
}

bool PluginController::DeserializeState(const std::string& text) {
    if (!host_.IsMessageThread()) {
        std::optional<std::string> fallback;
        if (!host_.IsStandalone()) {
            const json parsed = json::parse(text, nullptr, false, false);
            if (parsed.is_object()) fallback = text;
        }
        return RunHostChangeOnMessageThread([this, text] { ApplyHostStateJson(text); }, true, std::move(fallback));
    }
    HoldHostCallsUntilHostReturns();
    relay_->Pump();
    ApplyHostStateJson(text);
    return true;
}

bool PluginController::RunHostChangeOnMessageThread(std::function<void()> change, bool notifyWhenLate,
                                                    std::optional<std::string> fallbackState) {
    std::weak_ptr<const bool> alive = liveness_;
    return relay_->ApplyOnMessageThread(
        [this, change = std::move(change)] {
            hostChangeRunning_ = true;
            change();
        },
        [this, alive, notifyWhenLate](bool inTime) {
            if (alive.expired()) return;
            ReleaseHeldHostCalls();
            if (notifyWhenLate && !inTime) host_.NotifyHostProgramChanged();
        },
        std::move(fallbackState));
}

void PluginController::HoldHostCallsUntilHostReturns() {
    if (hostCallHeld_) return;
    hostCallHeld_ = true;
    std::weak_ptr<const bool> alive = liveness_;
    host_.PostToMessageThread([this, alive] {
        if (alive.expired()) return;
        hostCallHeld_ = false;
        if (!hostChangeRunning_) ReleaseHeldHostCalls();
    });
}

void PluginController::ReleaseHeldHostCalls() {
    hostChangeRunning_ = false;
    if (hostCallHeld_) return;
    if (latencyReportPending_) {
        latencyReportPending_ = false;
        UpdateHostLatency();
    }
    if (stateChangedPending_) {
        stateChangedPending_ = false;
        MarkHostStateDirty();
    }
}

void PluginController::MarkHostStateDirty() {
    relay_->MarkCacheStale();
    if (restoringHostState_) return;
    if (host_.IsMessageThread() && (hostChangeRunning_ || hostCallHeld_)) {
        stateChangedPending_ = true;
        return;
    }
    host_.NotifyHostStateChanged();
}

void PluginController::RememberEditorSize(int width, int height) {
    auto inRange = [](int v) { return v >= 200 && v <= 16384; };
    if (!inRange(width) || !inRange(height)) return;
    const std::pair<int, int> size{width, height};
    if (size == editorSize_) {
        editorSizePending_ = false;
        return;
    }
    if (editorSizePending_ && pendingEditorSize_ == size) return;
    pendingEditorSize_ = size;
    editorSizePending_ = true;
    editorSizeSettle_ = true;
}

void PluginController::RefreshHostStateCache() {
    try {
        relay_->SetCachedState(BuildHostStateJson(true));
    } catch (const std::exception&) {
    }
}

std::string PluginController::BuildHostStateJson(bool forCache) const {
    // Hosted plug-in node states are captured into the documents (unless forCache) once
    // hosted nodes exist.
    (void)forCache;
    json doc = json::object();
    doc["version"] = 1;
    if (workingCopy_) doc["preset"] = PresetObject(*workingCopy_);
    doc["presetId"] = activePresetId_;
    doc["activeSceneId"] = GetActiveSceneId();
    json settings = json::object();
    const json& live = settings_->Document();
    if (live.is_object())
        for (auto it = live.begin(); it != live.end(); ++it)
            if (!AppSettingsStore::IsHostStateExcludedSettingKey(it.key())) settings[it.key()] = it.value();
    doc["appSettings"] = std::move(settings);
    doc["uiSettings"] = uiSettings_;
    doc["uiViewState"] = uiViewState_;
    doc["globalSignalChain"] = GlobalSignalChainToJson(globalChain_);
    if (editorSize_.first > 0 && editorSize_.second > 0)
        doc["editorWindow"] = {{"width", editorSize_.first}, {"height", editorSize_.second}};
    doc["namQuality"] = {{"slimmableSize", namSlimmableSize_},
                         {"oversampling", namOversampling_},
                         {"antiAliasPhase", namAntiAliasPhase_}};
    json ids = json::array();
    json presets = json::object();
    json data = json::object();
    std::vector<MultiPresetMixer::SlotState> slots;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& id : mixer_->GetActivePresetIds())
            if (auto slot = mixer_->GetSlotState(id)) slots.push_back(std::move(*slot));
    }
    for (const MultiPresetMixer::SlotState& slot : slots) {
        ids.push_back(slot.presetId);
        presets[slot.presetId] = {{"name", slot.name}, {"mix", slot.mix}, {"pan", slot.pan},
                                  {"mute", slot.muted}, {"solo", slot.solo}};
        if (workingCopy_ && slot.presetId == activePresetId_) continue;
        auto text = activePresetDocuments_.find(slot.presetId);
        if (text == activePresetDocuments_.end()) continue;
        try {
            if (std::optional<PresetDocument> document = PresetDocumentFromJson(text->second))
                data[slot.presetId] = PresetObject(*document);
        } catch (const std::exception&) {
            // This entry only is dropped.
        }
    }
    doc["mixer"] = {{"masterGain", mixer_->outputGain.load()},
                    {"mixGainDb", mixer_->mixGainDb},
                    {"limiterEnabled", mixer_->outputProtection.load()},
                    {"monoOutputUnity", mixer_->monoOutputUnity.load()},
                    {"activePresetIds", std::move(ids)},
                    {"presets", std::move(presets)},
                    {"presetData", std::move(data)}};
    doc["automation"] = automationDocument_.is_object() ? automationDocument_ : json::object();
    doc["automationValues"] = automationValues_;
    return ToCompactJson(doc);
}

namespace {

// Finite number or nothing.
std::optional<double> FiniteNumber(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

int RoundClampInt(const json& object, const char* key, int low, int high) {
    const double v = FiniteNumber(object, key).value_or(0.0);
    return static_cast<int>(std::clamp(std::nearbyint(v), static_cast<double>(low), static_cast<double>(high)));
}

} // namespace

void PluginController::ApplyHostStateJson(const std::string& text) {
    if (host_.IsStandalone()) return; // only hosted plug-in node states are taken there
    restoringHostState_ = true;
    try {
        const json doc = json::parse(text, nullptr, true, false);
        const json empty = json::object();
        const json& root = doc.is_object() ? doc : empty;
        auto member = [&](const char* key) -> const json* {
            auto it = root.find(key);
            return it == root.end() ? nullptr : &*it;
        };

        const json* incoming = member("appSettings");
        if (incoming == nullptr || !incoming->is_object()) incoming = member("settings");
        if (incoming != nullptr && incoming->is_object()) {
            json& settings = settings_->Document();
            if (!settings.is_object()) settings = json::object();
            for (auto it = incoming->begin(); it != incoming->end(); ++it) {
                const std::string& key = it.key();
                if (AppSettingsStore::IsHostStateExcludedSettingKey(key) || key == "features.customEffects.enabled" ||
                    key == "ui.advancedOptionsEnabled")
                    continue;
                settings[key] = it.value();
            }
            ApplyAllAppSettings(1);
        }

        if (const json* nam = member("namQuality"); nam != nullptr && nam->is_object()) {
            const double slim = std::clamp(FiniteNumber(*nam, "slimmableSize").value_or(1.0), 0.0, 1.0);
            json& settings = settings_->Document();
            settings["audio.nam.slimmableSize"] = slim;
            settings["audio.nam.oversampling"] = RoundClampInt(*nam, "oversampling", 0, 5);
            settings["audio.nam.antiAliasPhase"] = RoundClampInt(*nam, "antiAliasPhase", 0, 2);
            ApplyNamQualitySettings();
        }

        if (const json* ui = member("uiSettings"); ui != nullptr && ui->is_object())
            uiSettings_ = *ui;
        else
            ApplyUiWindowSettings();
        if (const json* view = member("uiViewState"); view != nullptr && view->is_object()) uiViewState_ = *view;

        if (const json* window = member("editorWindow"); window != nullptr && window->is_object()) {
            const int width = static_cast<int>(std::clamp(FiniteNumber(*window, "width").value_or(0.0), -1.0, 1e6));
            const int height = static_cast<int>(std::clamp(FiniteNumber(*window, "height").value_or(0.0), -1.0, 1e6));
            if (width >= 200 && width <= 16384 && height >= 200 && height <= 16384) {
                editorSize_ = {width, height};
                editorSizePending_ = false;
            }
        }

        if (const json* chain = member("globalSignalChain"); chain != nullptr && chain->is_object()) {
            GlobalSignalChain next = globalChain_;
            ReadGlobalChainJson(*chain, next);
            // Chain gains from outside stay within the mixer's gain range.
            next.inputGain = ClampChainGainDb(next.inputGain);
            next.outputGain = ClampChainGainDb(next.outputGain);
            SetGlobalChain(next);
        }

        if (const json* preset = member("preset"); preset != nullptr) {
            if (std::optional<PresetDocument> document = ReadPresetObject(*preset)) {
                const json* id = member("presetId");
                const std::string presetId = id != nullptr ? id->get<std::string>() : document->id;
                const json* scene = member("activeSceneId");
                activeSceneId_ = scene != nullptr && scene->is_string() ? scene->get<std::string>() : std::string();
                std::string chosen;
                document->ActivateScene(activeSceneId_, chosen);
                ApplyPreset(*document, presetId, document->name);
                // The working copy is the restored document even when its graph cannot
                // be built here (an effect type this machine lacks).
                activePresetId_ = presetId;
                workingCopy_ = std::move(*document);
                RefreshWorkingCopyJson();
            }
        }

        const json* mixerState = member("mixer");
        bool monoUnity = false;
        if (mixerState != nullptr && mixerState->is_object()) {
            auto it = mixerState->find("monoOutputUnity");
            if (it != mixerState->end() && it->is_boolean()) monoUnity = it->get<bool>();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mixer_->monoOutputUnity.store(monoUnity);
        }
        monoUnityTaken_.store(true);

        if (mixerState != nullptr && mixerState->is_object()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Gains from outside must be finite and within the mixer's range; the mixer
            // refuses anything else and keeps its value.
            if (auto gain = FiniteNumber(*mixerState, "masterGain")) mixer_->SetMasterGain(*gain);
            auto limiter = mixerState->find("limiterEnabled");
            if (limiter != mixerState->end() && limiter->is_boolean()) mixer_->outputProtection.store(limiter->get<bool>());
            if (auto db = FiniteNumber(*mixerState, "mixGainDb")) mixer_->SetMixGainDb(*db);
        }

        if (mixerState != nullptr && mixerState->is_object()) RestoreMixerSlots(*mixerState);

        const json* values = member("automationValues");
        if (const json* automation = member("automation"); automation != nullptr && automation->is_object()) {
            automationDocument_ = *automation;
            if (values != nullptr && values->is_object()) automationValues_ = *values;
        } else if (values != nullptr && values->is_object()) {
            automationValues_ = *values;
        }
    } catch (const std::exception& e) {
        Log(std::string("Host state not fully applied: ") + e.what());
    }
    pendingStateBroadcast_ = true;
    RefreshHostStateCache();
    restoringHostState_ = false;
    settings_->restoringHostState = false;
    settings_->RebuildPersistedSnapshot();
}

void PluginController::RestoreMixerSlots(const json& mixerState) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& id : mixer_->GetActivePresetIds()) mixer_->RemoveInstance(id);
    }
    activePresetDocuments_.clear();
    std::vector<std::string> ids;
    if (auto list = mixerState.find("activePresetIds"); list != mixerState.end() && list->is_array())
        for (const json& id : *list)
            if (id.is_string()) ids.push_back(id.get<std::string>());
    const json empty = json::object();
    auto presetsIt = mixerState.find("presets");
    const json& presets = presetsIt != mixerState.end() ? *presetsIt : empty;
    auto dataIt = mixerState.find("presetData");
    const json& data = dataIt != mixerState.end() && dataIt->is_object() ? *dataIt : empty;
    if (ids.empty() && presets.is_object())
        for (auto it = presets.begin(); it != presets.end(); ++it) ids.push_back(it.key());
    // A state that lists no slot (one saved by an instance that played nothing) would
    // otherwise leave the working preset unloaded and the instance silent.
    if (ids.empty() && workingCopy_) {
        const std::string id = activePresetId_.empty() ? std::string("p1") : activePresetId_;
        if (!AddActivePreset(*workingCopy_, id, workingCopy_->name))
            Log("Cannot keep the working preset in the mixer: " + id);
        return;
    }

    for (const std::string& id : ids) {
        const json& entry = presets.is_object() && presets.contains(id) ? presets[id] : empty;
        if (!entry.is_object()) throw json::type_error::create(302, "mixer slot " + id + " is not an object", &entry);
        const std::string name = entry.contains("name") ? entry["name"].get<std::string>() : id;
        bool added = false;
        if (workingCopy_ && (id == "p1" || id == activePresetId_)) added = AddActivePreset(*workingCopy_, id, name);
        if (!added && data.contains(id)) {
            if (std::optional<PresetDocument> document = ReadPresetObject(data[id])) {
                added = AddActivePreset(*document, id, name);
                if (added) Log("Mixer slot restored from host state id=" + id + ", state=(no hosted plug-ins)");
            }
        }
        if (!added) {
            added = AddActivePresetById(id);
            if (!added && workingCopy_) AddActivePreset(*workingCopy_, id, name);
        }
        // Mix and pan are clamped by the mixer ([0, 1], [-1, 1]); non-finite values are refused.
        if (auto mix = FiniteNumber(entry, "mix")) SetPresetMix(id, *mix);
        if (auto pan = FiniteNumber(entry, "pan")) SetPresetPan(id, *pan);
        if (auto mute = entry.find("mute"); mute != entry.end() && mute->is_boolean()) SetPresetMute(id, mute->get<bool>());
        if (auto solo = entry.find("solo"); solo != entry.end() && solo->is_boolean()) SetPresetSolo(id, solo->get<bool>());
    }
}

} // namespace tonewell
