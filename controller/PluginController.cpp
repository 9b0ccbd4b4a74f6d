#include "controller/PluginController.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "controller/AppSettingsTable.h"
#include "controller/graph/DefaultChains.h"
#include "controller/graph/SignalGraphJson.h"
#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectCatalogJson.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/AppDataPaths.h"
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

// The engine-facing fields of a preset object: id, name and graph (nodes and edges in
// their preset-file form). Nothing when the object is not a preset; the full document
// reader arrives with the preset library.
std::optional<PresetDocument> ReadPresetObject(const json& object) {
    if (!object.is_object()) return std::nullopt;
    try {
        PresetDocument document;
        document.id = object.value("id", std::string());
        document.name = object.value("name", std::string());
        auto graph = object.find("graph");
        if (graph == object.end() || !graph->is_object()) return std::nullopt;
        auto nodes = graph->find("nodes");
        auto edges = graph->find("edges");
        if (nodes == graph->end() || !nodes->is_array()) return std::nullopt;
        for (const json& node : *nodes) document.graph.nodes.push_back(GraphNodeFromJson(node));
        if (edges != graph->end()) {
            if (!edges->is_array()) return std::nullopt;
            for (const json& edge : *edges) document.graph.edges.push_back(GraphEdgeFromJson(edge));
        }
        return document;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::string PresetObjectText(const PresetDocument& preset) {
    json nodes = json::array();
    json edges = json::array();
    for (const GraphNode& node : preset.graph.nodes) nodes.push_back(GraphNodeToPresetJson(node));
    for (const GraphEdge& edge : preset.graph.edges) edges.push_back(GraphEdgeToPresetJson(edge));
    return PluginController::ToCompactJson(
        json{{"id", preset.id}, {"name", preset.name}, {"graph", {{"nodes", nodes}, {"edges", edges}}}});
}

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
    auto it = settings.find("lastPresetId");
    if (it == settings.end() || !it->is_string()) return;
    const std::string id = it->get<std::string>();
    if (id.empty()) return;
    if (!IsSafeIdentifierText(id)) {
        Log("Ignored the last preset id because it is not a plain id");
        return;
    }
    // Preset lookup by id joins with the preset library.
    pendingStateBroadcast_ = true;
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
    // A changed layout can change what the graphs need; the page learns its input mode
    // once input routing is wired in.
    if (layoutChanged) RunPendingGraphRebuilds();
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
    if (added) activePresetDocuments_[presetId] = PresetObjectText(preset);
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
    activePresetDocuments_[presetId] = PresetObjectText(preset);
    UpdateHostLatency();
    return true;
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
        SendToUI(ToCompactJson(json{{"type", "appInfo"}, {"version", kVersion}, {"os", "Windows"}, {"cpu", "x64"}}));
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

bool PluginController::HandlePresetMessages(const json&, const std::string& type) {
    return IsOneOf(type, {"loadPreset", "savePreset", "deletePreset", "installPresetArchives",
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
                // Loading by id joins with the preset library; until then nothing is found.
                if (!id.empty()) Log("Preset '" + id + "' not found");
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

bool PluginController::HandleSceneAndPresetStateMessages(const json&, const std::string& type) {
    return IsOneOf(type, {"selectScene", "addScene", "renameScene", "moveScene", "removeScene", "newPreset",
                          "setPresetFavorite", "setPresetRating", "getPresetRecents", "selectSetlist",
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
    if (IsOneOf(key, {"audio.dsp.nominalOperatingLevelDbfs", "audio.dsp.outputProtectionCeilingDbfs",
                      "audio.dsp.outputLimiterEnabled", "audio.dsp.monoOutputUnity"})) {
        ApplyOutputLevelSettings();
        pendingStateBroadcast_ = true;
    } else if (AppSettingsStore::IsNamQualitySettingKey(key)) {
        ApplyNamQualitySettings();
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

void PluginController::ApplyOutputLevelSettings() {
    const json& s = settings_->Document();
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->outputProtection.store(ReadBoolSetting(s, "audio.dsp.outputLimiterEnabled", false));
    if (!monoUnityTaken_.load()) mixer_->monoOutputUnity.store(ReadBoolSetting(s, "audio.dsp.monoOutputUnity", false));
}

void PluginController::ApplyNamQualitySettings() {
    json& s = settings_->Document();
    CleanAppSettings(s);
    namSlimmableSize_ = ReadCleanNumberSetting(s, "audio.nam.slimmableSize");
    namOversampling_ = static_cast<int>(ReadCleanNumberSetting(s, "audio.nam.oversampling"));
    namAntiAliasPhase_ = static_cast<int>(ReadCleanNumberSetting(s, "audio.nam.antiAliasPhase"));
}

void PluginController::ApplyUiWindowSettings() {
    const json& s = settings_->Document();
    auto ui = s.find("uiSettings");
    if (ui != s.end() && ui->is_object()) {
        uiSettings_ = *ui;
        return;
    }
    json rebuilt = json::object();
    if (auto zoom = s.find("uiZoom"); zoom != s.end()) rebuilt["zoom"] = *zoom;
    if (auto bounds = s.find("uiBounds"); bounds != s.end()) rebuilt["bounds"] = *bounds;
    uiSettings_ = std::move(rebuilt);
}

bool PluginController::ApplyAllAppSettings(int mode) {
    (void)mode;
    json& s = settings_->Document();
    const bool changed = CleanAppSettings(s);
    ApplyOutputLevelSettings();
    ApplyNamQualitySettings();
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

void PluginController::OnHostTick() {
    RunTickStep("relay", [&] {
        if (!midiLog_->ActionsPending()) return;
        relay_->Pump();
    });
    RunTickStep("midiActions", [&] { RunMidiActions(); });
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    RunTickStep("housekeeping", [&] { RunMixerHousekeeping(); });
}

void PluginController::OnEditorTick() {
    RunTickStep("relay", [&] { relay_->Pump(); });
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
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
    RunTickStep("midiLog", [&] { midiLog_->BuildMidiLogMessage(); });
    RunTickStep("relay", [&] {
        if (!midiLog_->ActionsPending()) return;
        relay_->Pump();
    });
    RunTickStep("midiActions", [&] { RunMidiActions(); });
}

// ---------------------------------------------------------------------------------------
// State snapshot

void PluginController::BroadcastFullState(bool full) {
    if (!uiReady_) return;
    json state = {{"type", "state"}};
    if (workingCopy_) {
        state["preset"] = *workingCopy_;
        state["activePresetId"] = activePresetId_;
        state["activeSceneId"] = activeSceneId_.empty() ? std::string("scene-1") : activeSceneId_;
        state["activePresetDirty"] = false;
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
                                {"os", "Windows"},
                                {"cpu", "x64"}};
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
    SendToUI(ToCompactJson(json{{"type", "presetList"}, {"presets", json::array()}}));
}

void PluginController::SendCompositeLibrary() {
    SendToUI(ToCompactJson(json{{"type", "compositeLibrary"}, {"definitions", json::array()}}));
}

void PluginController::SendCustomEffectLibrary() {
    SendToUI(ToCompactJson(json{{"type", "customEffectLibrary"}, {"entries", json::array()}}));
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
    (void)forCache; // hosted plug-in states are captured once hosted nodes exist
    json doc = json::object();
    doc["version"] = 1;
    if (workingCopy_) doc["preset"] = *workingCopy_;
    doc["presetId"] = activePresetId_;
    doc["activeSceneId"] = activeSceneId_.empty() ? std::string("scene-1") : activeSceneId_;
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
    doc["mixer"] = {{"masterGain", mixer_->outputGain.load()},
                    {"mixGainDb", mixer_->mixGainDb},
                    {"limiterEnabled", mixer_->outputProtection.load()},
                    {"monoOutputUnity", mixer_->monoOutputUnity.load()},
                    {"activePresetIds", json::array()},
                    {"presets", json::object()},
                    {"presetData", json::object()}};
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
            std::lock_guard<std::mutex> lock(mutex_);
            globalChain_ = std::move(next);
        }

        if (const json* preset = member("preset"); preset != nullptr && preset->is_object()) {
            const json* id = member("presetId");
            activePresetId_ = id != nullptr ? id->get<std::string>() : preset->value("id", std::string());
            const json* scene = member("activeSceneId");
            activeSceneId_ = scene != nullptr && scene->is_string() ? scene->get<std::string>() : std::string();
            workingCopy_ = *preset;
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

} // namespace tonewell
