/*
 * Builds the services of the controller, wires them to each other and to the host, and carries
 * audio blocks, page messages and host calls through them. The constructor creates the services
 * and registers the message handlers; Initialize then opens the document store and loads what
 * depends on it, and until that point GetJsonStore throws. ProcessBlock runs the mixer and the
 * sound-making tools under mutex_, which message-thread code shares with it. Page text goes from
 * HandleUIMessage through the parser to registry_, whose handlers work on the contexts that
 * RegisterUiRequests fills.
 */
#include "controller/PluginController.h"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "controller/ControllerHelpers.h"
#include "controller/PlannedUiMessages.h"
#include "controller/riffs/RiffCaptureRequests.h"
#include "controller/riffs/RiffLibraryRequests.h"
#include "controller/services/DemoPreviewRequests.h"
#include "controller/services/DemoRenderRequests.h"
#include "controller/services/EffectResponseRequests.h"
#include "controller/services/IrAlignmentRequests.h"
#include "controller/services/MetronomeRequests.h"
#include "controller/services/SimpleCabFitWorker.h"
#include "controller/services/SimpleCabMatchRequests.h"
#include "controller/UiMessageParse.h"
#include "controller/automation/AutomationDocument.h"
#include "controller/automation/AutomationRequests.h"
#include "controller/automation/SetlistDocument.h"
#include "controller/automation/SetlistRequests.h"
#include "controller/blends/BlendRequests.h"
#include "controller/customeffects/CustomEffectRequests.h"
#include "custom/wasm/WasmEffect.h"
#include "controller/composites/CompositeDefinitionRequests.h"
#include "controller/layouts/LayoutRequests.h"
#include "controller/core/CoreRequests.h"
#include "controller/parameters/ParameterRequests.h"
#include "controller/diagnostics/DiagnosticsRequests.h"
#include "controller/mixer/MixerRequests.h"
#include "controller/presets/CompositePresetRequests.h"
#include "controller/presets/EffectPresetRequests.h"
#include "controller/presets/EffectPresets.h"
#include "controller/presets/PresetLevelRequests.h"
#include "controller/presets/PresetRequests.h"
#include "controller/resources/LibraryArchive.h"
#include "controller/resources/ResourceLoadRequests.h"
#include "controller/resources/ResourcePreview.h"
#include "controller/resources/ResourceRequests.h"
#include "controller/settings/SettingsRequests.h"
#include "engine/graph/DefaultChains.h"
#include "controller/presets/PresetSources.h"
#include "effects/RegisterAllEffects.h"
#include "storage/AppDataPaths.h"
#include "storage/FileUtilities.h"
#include "storage/SessionLog.h"

namespace tonewell {

using nlohmann::json;

// The MIDI router: every incoming short message drives the automation slot table (MIDI
// learn, mapped slots, setlist and scene actions). Counted for tests and diagnostics.
class PluginController::BuiltInMidiSink final : public ControllerMidiSink {
public:
    BuiltInMidiSink(AutomationSlotTable& table, std::atomic<std::uint64_t>& count) : table_(table), count_(count) {}
    void HandleMidiMessage(const MidiEvent& event) noexcept override {
        count_.fetch_add(1, std::memory_order_relaxed);
        table_.HandleMidiMessage(event.status, event.data1, event.data2);
    }

private:
    AutomationSlotTable& table_;
    std::atomic<std::uint64_t>& count_;
};

// The order of construction matters. Services that take *mixer_ or mutex_ directly need them to
// exist already, while those given lambdas over this look members up at call time and so may name
// a service that is made later or replaced by Initialize. RegisterUiRequests comes last because it
// dereferences tuner_, gateLearn_ and practiceTool_ to register their handlers.
PluginController::PluginController(IPluginHost& host)
    : liveness_(std::make_shared<const bool>(true)), host_(host), mixer_(std::make_unique<MultiPresetMixer>()) {
    globalChain_ = MakeDefaultGlobalSignalChain();
    seenGuestStops_ = WasmGuestStopCount(); // guests stopped before this controller are not its news
    RegisterAllEffects();
    RegisterWasmEffect(); // the custom effect library sits above the effects
    mixer_->SetGlobalChain(globalChain_);
    mixer_->executorContext = &resourceResolver_;
    // The worker posts work that may still be waiting when the controller is destroyed. The weak
    // pointer is tested when the work runs, and the destructor resets liveness_, so late work does
    // nothing instead of using a dead this.
    folderScanner_ = std::make_unique<ResourceFolderScanner>([this, alive = std::weak_ptr<const bool>(liveness_)](
                                                                 const std::string& text) {
        // The scanner's worker: the page is reached from the message thread only.
        host_.PostToMessageThread([this, alive, text] {
            if (alive.lock()) SendToUI(text);
        });
    });
    auto sendToUi = [this](const std::string& text) { SendToUI(text); };
    midiLog_ = std::make_unique<MidiEventLog>(sendToUi);
    display_ = std::make_unique<ControllerDisplay>();
    shortMidiOutbox_ = std::make_unique<ShortMidiOutbox>();
    setlistPick_ = std::make_unique<SetlistPickBuffer>();
    automation_ = std::make_unique<AutomationSlotTable>();
    InitializeAutomationTargets();
    // The services that register message handlers (folder scanner, level meter, tuner,
    // gate learning, practice tool) join the request families below.
    relay_ = std::make_unique<HostStateRelay>(host_, 1000, 1000);
    composites_ = std::make_unique<CompositeEffectLibrary>();
    AnalysisTelemetry::Environment telemetryEnv;
    telemetryEnv.mixer = mixer_.get();
    telemetryEnv.sendToUi = sendToUi;
    telemetryEnv.hostFormat = [this] { return std::pair<double, int>{host_.GetSampleRate(), host_.GetBlockSize()}; };
    telemetryEnv.blocksGivenUp = [this] { return BlocksGivenUp(); };
    telemetry_ = std::make_unique<AnalysisTelemetry>(std::move(telemetryEnv));
    builtInMidiSink_ = std::make_unique<BuiltInMidiSink>(*automation_, builtInMidiSinkCount_);
    builtInPresetSource_ =
        std::make_unique<StorePresetSource>([this]() -> storage::JsonStore& { return GetJsonStore(); });
    presetSource_ = builtInPresetSource_.get();
    // Set here because the drain in ProcessBlock calls through this pointer without a null test.
    midiSink_.store(builtInMidiSink_.get());

    AppSettingsStore::Environment settingsEnv;
    settingsEnv.store = [this]() -> storage::JsonStore& { return GetJsonStore(); };
    settingsEnv.standalone = host_.IsStandalone();
    settingsEnv.log = [this](const std::string& line) { Log(line); };
    settingsEnv.touchSharedSyncState = [this](const std::vector<std::string>& d) { TouchSharedSyncState(d); };
    // A first store without a secrets folder, because the data root is not known yet; Initialize
    // replaces it. Code that needs settings has to go through settings_ each time and not keep the
    // pointer or a reference to its document.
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
    signalPathTest_ = std::make_unique<SignalPathTest>(sendToUi);
    tuner_ = std::make_unique<TunerService>(sendToUi, *mixer_, mutex_);
    // Readings reach the service through a mailbox the callback shares, so one handed over
    // while the controller goes never meets a destroyed service.
    mixer_->SetTunerCallback(tuner_->MakeCallback());
    GateLearnService::Environment gateEnv;
    gateEnv.sendToPage = sendToUi;
    gateEnv.mixer = mixer_.get();
    gateEnv.engineLock = &mutex_;
    gateEnv.currentPresetId = [this] { return DefaultEditPresetId(); };
    gateLearn_ = std::make_unique<GateLearnService>(std::move(gateEnv));
    MetronomeEngine::Environment metronomeEnv;
    metronomeEnv.host = &host_;
    // Fetched anew at each call, because the document belongs to a settings store that Initialize
    // swaps out.
    metronomeEnv.settings = [this]() -> json& { return settings_->Document(); };
    metronomeEnv.sendToUi = sendToUi;
    metronomeEnv.engineLock = &mutex_;
    metronome_ = std::make_unique<MetronomeEngine>(std::move(metronomeEnv));
    DemoPreviewService::Environment previewEnv;
    previewEnv.host = &host_;
    previewEnv.engineLock = &mutex_;
    previewEnv.signalPathTestRunning = [this] { return signalPathTest_->IsRunning(); };
    previewEnv.postError = [this](const std::string& title, const std::string& detail) { PostError(title, detail); };
    previewEnv.sendToUi = sendToUi;
    demoPreview_ = std::make_unique<DemoPreviewService>(std::move(previewEnv));
    practiceTool_ = std::make_unique<PracticeToolService>(
        host_, mutex_, [this](const std::string& message, const std::string& detail) { PostError(message, detail); },
        sendToUi);
    CreateRiffServices();
    RegisterUiRequests();
}

// Tears down in dependency order: first the scanner's worker, which calls through this; then the
// liveness token, which silences work already posted; then the relay, so no queued host change
// starts any more. The document store closes after these, and is still null if Initialize never
// ran.
PluginController::~PluginController() {
    folderScanner_->CancelAndWait();
    liveness_.reset();
    relay_->Shutdown();
    // An exception leaving a destructor would end the process, so a failure in this last service
    // call is swallowed.
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->ServiceMessageThread();
    } catch (...) {
    }
    if (documents_) documents_->Close();
    // Before any member goes: the level meter's worker may still render with the mixer's
    // resource lookup, and ending the request contexts joins it. Nothing posted runs now.
    requestContexts_.reset();
}

// Throws before Initialize has opened the documents. The services built in the constructor take
// this call wrapped in a lambda for that reason, and must not run it until then.
storage::JsonStore& PluginController::GetJsonStore() {
    if (!documents_) throw std::runtime_error("The document store is not open yet");
    return documents_->GetJsonStore();
}

void PluginController::Log(const std::string& line) const { SessionLog::Append(dataRoot_, line); }

void PluginController::SendToUI(const std::string& text) { host_.SendMessageToUI(text); }

std::string PluginController::ToCompactJson(const json& value) {
    return CompactJson(value);
}

void PluginController::PostError(const std::string& message, const std::string& detail) {
    json error = {{"type", "error"}, {"message", message}};
    if (!detail.empty()) error["detail"] = detail;
    SendToUI(ToCompactJson(error));
}

// ---------------------------------------------------------------------------------------
// Start-up

void PluginController::Initialize() {
    // Library code (model cache, amp nodes, stores, graph builds) reports through the
    // process-wide log hook; its lines belong in the session log beside the controller's.
    SessionLog::InstallAsLogSink();
    userDataFolder_ = host_.GetUserDataFolder();
    userPresetsFolder_ = GetPresetsDirectory() / "user";
    dataRoot_ = GetDataRoot();
    Log("Initializing. Resource root: " + userDataFolder_.string());
    // Neither a folder that cannot be made nor a data root that cannot be written stops start-up:
    // the trouble goes to the log and the controller continues.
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
    // If the page is not ready yet, the notice is held by SendToUiWhenReady and delivered by
    // HandleUiReady.
    ReportDamagedStore(documents_->OpenReport());
    // In a plug-in the host owns the channel layout: no mono input mode there.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->SetForceStereoInput(!host_.IsStandalone());
    }

    DiagnosticsRequestHandler::Dependencies diagnostics;
    diagnostics.dataRoot = dataRoot_;
    diagnostics.sendToUi = [this](const std::string& text) { SendToUI(text); };
    // Runs when a request asks for it, so the snapshot shows the session as it is then and not as
    // it was during start-up.
    diagnostics.sessionState = [this] {
        DebugSessionState state;
        state.activePresetId = activePresetId_;
        state.activeSceneId = GetActiveSceneId();
        state.uiReady = uiReady_;
        state.pendingStateBroadcast = pendingStateBroadcast_;
        state.activePresetIds = GetActivePresetIds();
        state.presetLoaded = workingCopy_.has_value();
        // Hosted plug-in nodes are not built, so no preset holds one.
        state.hostedPluginSummary = "no hosted plugin nodes";
        return state;
    };
    diagnostics.serializeState = [this] { return SerializeState(); };
    diagnostics.telemetry = telemetry_.get();
    diagnostics.setAnalyzerTaps = [this](bool on) { mixer_->SetDiagnosticsEnabled(on); };
    diagnostics_ = std::make_unique<DiagnosticsRequestHandler>(std::move(diagnostics));

    // Secrets stay beside the data root, never in the shared database.
    {
        AppSettingsStore::Environment settingsEnv;
        settingsEnv.store = [this]() -> storage::JsonStore& { return GetJsonStore(); };
        settingsEnv.standalone = host_.IsStandalone();
        settingsEnv.log = [this](const std::string& line) { Log(line); };
        settingsEnv.touchSharedSyncState = [this](const std::vector<std::string>& d) { TouchSharedSyncState(d); };
        settingsEnv.secretsFolder = dataRoot_ / "private";
        // Replaces the constructor's store before the settings are loaded, so values read from
        // here on live in the instance that knows the secrets folder.
        settings_ = std::make_unique<AppSettingsStore>(std::move(settingsEnv));
    }

    sharedSync_->lastAppliedVersion = LoadSharedSyncState();
    LoadAppSettings();
    // First of the areas: the metronome's tempo reaches the preset-switch tail.
    metronome_->LoadSettings();
    if (ApplyAllAppSettings(0)) SaveAppSettings();
    RemoveLeftoverArchiveSessions();
    InitializeResourceLibrary();
    if (!archiveSession_.active) LoadBlendLibrary();
    LoadCustomEffectLibrary();
    ReloadRiffLibrary();
    LoadFactoryPresetArchives();
    LoadCompositeLibrary();
    LoadEffectLayoutLibrary();
    // The libraries above are loaded first so that a preset naming their entries can be resolved.
    RestoreLastSession();
    ResetDirtyBaseline();

    const json automation = documents_->LoadUIStorageDocument("automation.json", json::object());
    automationDocument_ = automation;
    LoadAutomationDocument(automation, nullptr);

    const json setlists = LoadSetlistsDocument();
    setlistCursor_.store(StoredSetlistCursor(setlists));
    PublishHostPrograms(setlists);
    startedAt_ = std::chrono::steady_clock::now();
    // Comes last so that the state is taken after everything above is loaded. Until some state is
    // cached, the relay answers a build request that times out with an empty string.
    RefreshHostStateCache();
}

// Takes the stored id through a row of checks, each of which clears it when it does not qualify,
// and tries to load what remains. A missing or non-text setting starts out empty as well. Whatever
// the reason for having no preset, the end of the method catches it by looking at workingCopy_ and
// not at the id.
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
    if (!lastId.empty() && IsHiddenFactoryArchivePreset(lastId)) {
        Log("Skipping last factory archive preset restore because archive loading is disabled");
        lastId.clear();
    }
    if (!lastId.empty()) {
        Log("Restoring last preset: " + lastId);
        try {
            std::optional<PresetDocument> document = LoadPresetResolvingAlias(lastId);
            if (!document) {
                Log("Last preset not found on disk: " + lastId);
            } else if (ApplyPreset(*document, ResolvePresetAlias(lastId), document->name)) {
                activeSceneId_ = GetActiveSceneId();
                Log("Restored preset: " + document->name);
            }
        } catch (const std::exception& e) {
            Log(std::string("Failed to restore last preset: ") + e.what());
        }
    }
    // Covers an empty id, a preset not found, a refused apply and an exception alike, provided
    // none of them left a working copy behind.
    if (!workingCopy_) LoadFallbackPreset();
    pendingStateBroadcast_ = true;
    Log("Last session state restored");
}

// ---------------------------------------------------------------------------------------
// Audio road

void PluginController::SetMidiSink(ControllerMidiSink* sink) {
    // Null brings back the built-in sink, so the audio thread does not load a null pointer. The
    // release store pairs with the acquire load in DrainQueuedMidiLocked, which makes a new sink's
    // contents visible there before its first event. The caller keeps ownership of a sink it
    // passes and has to keep it alive while it is set.
    midiSink_.store(sink != nullptr ? sink : builtInMidiSink_.get(), std::memory_order_release);
}

// Settles the channel layout and prepares the mixer and practice tool in one stretch under the
// mutex, so no block runs on a half-prepared engine. The latency report and the graph rebuilds
// follow after the lock is released.
void PluginController::PrepareToPlay(double sampleRate, int maxBlockSize) {
    bool layoutChanged = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto before = channelCounts_;
        const auto counts = host_.GetChannelCounts();
        // Counts below 2 mean one channel.
        channelCounts_ = {counts.first < 2 ? 1 : 2, counts.second < 2 ? 1 : 2};
        // The counts are folded to 1 or 2 before the comparison: a host going from 2 to 6 outputs
        // is no layout change here, one going from 2 to 1 is.
        layoutChanged = channelCounts_ != before;
        mixer_->SetHostChannelCounts(channelCounts_.first, channelCounts_.second);
        // Preparing leaves every graph as a reset would.
        resetPending_.store(false, std::memory_order_relaxed);
        mixer_->Prepare(sampleRate, maxBlockSize);
        practiceTool_->Prepare(sampleRate, maxBlockSize);
        display_->ForceResend();
    }
    UpdateHostLatency();
    if (host_.IsStandalone()) {
        metronome_->ResetPlayback();
        metronome_->ApplyClickType(sampleRate);
    }
    // A changed layout can change what the graphs need and what the page shows.
    if (layoutChanged) {
        RunPendingGraphRebuilds();
        SendInputModeChanged();
    }
}

void PluginController::ReleaseResources() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The Reset below does what a pending request would ask for, so the request is dropped instead
    // of resetting again at the next block.
    resetPending_.store(false, std::memory_order_relaxed);
    mixer_->Reset();
    metronome_->RequestRestart();
}

// Tells the host the mixer's latency, but only when it differs from the last value sent. On the
// message thread the report is put off while hostCallHeld_ or hostChangeRunning_ is set;
// latencyReportPending_ remembers that one is owed.
void PluginController::UpdateHostLatency() {
    if (host_.IsMessageThread() && (hostCallHeld_ || hostChangeRunning_)) {
        latencyReportPending_ = true;
        return;
    }
    // The chains change on the message thread only: there no lock the blocks try is taken,
    // so a switch's report keeps no block waiting.
    const int latency = ReadMixerList([this] { return mixer_->GetLatencySamples(); });
    // The exchange stores and compares in one step, so two threads that read the same new value
    // make one host call. After 64 was reported, another 64 ends here and 96 goes on to the host.
    if (lastReportedLatency_.exchange(latency) == latency) return;
    host_.SetLatencySamples(latency);
}

bool PluginController::ProcessBlock(const StereoBlock& input, const StereoBlock& output, int numSamples) {
    return ProcessBlock(input, output, numSamples, HostTransport{});
}

// Renders one block in a fixed order: input sources, mixer, then the sounds laid over the output.
// False means the block was given up because the mutex was busy; the output buffers have not been
// written then, and the caller has to fill them.
bool PluginController::ProcessBlock(const StereoBlock& input, const StereoBlock& output, int numSamples,
                                    const HostTransport& transport) {
    // The audio thread must not wait for the message thread, so a busy mutex costs the block. With
    // nonRealtime_ set there is no deadline to miss, and waiting is better than a hole in the
    // result.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (!nonRealtime_.load(std::memory_order_acquire)) {
            blocksGivenUp_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        lock.lock();
    }
    // The plain load comes first so that the usual block avoids an atomic write; the exchange then
    // takes the request, so it is served once.
    if (resetPending_.load(std::memory_order_acquire) && resetPending_.exchange(false, std::memory_order_acq_rel))
        mixer_->Reset();
    // Drained before the mixer runs, so what the events change can take effect in this block.
    if (midiLog_->HasQueuedEvents()) DrainQueuedMidiLocked();
    // Riff capture reads the input here, before the preview is added to it.
    if (riffCapture_->WantsInput()) riffCapture_->ProcessRiffCapture(input.left, input.right, numSamples);
    // Added ahead of the mixer, so the preview passes through the same processing as a live input.
    demoPreview_->MixIntoInput(input.left, input.right, numSamples);
    metronome_->ObservePreviewPlaying(demoPreview_->IsPlaying());
    mixer_->SetTempo(MetronomeBpm());
    // Standalone has no host timeline, so whatever transport the caller passed is replaced by the
    // default one.
    mixer_->SetTransport(host_.IsStandalone() ? HostTransport{} : transport);
    signalPathTest_->GenerateInput(input.left, input.right, numSamples);
    const ChannelPair in{input.left, input.right};
    const OutputChannelPair out{output.left, output.right};
    mixer_->Process(&in, &out, numSamples);
    float* const outputs[2] = {output.left, output.right};
    // Clicks and practice audio are added after the mixer, so its processing does not touch them,
    // and MeasureOutput comes last to see the finished output.
    metronome_->RenderClicks(outputs, 2, numSamples);
    practiceTool_->MixIntoOutput(output.left, channelCounts_.second < 2 ? nullptr : output.right, numSamples);
    signalPathTest_->MeasureOutput(output.left, output.right, numSamples);
    return true;
}

// The caller holds mutex_. The sink is loaded once per drain, so the events of one drain go to the
// same sink even if SetMidiSink is called in between.
void PluginController::DrainQueuedMidiLocked() noexcept {
    ControllerMidiSink* sink = midiSink_.load(std::memory_order_acquire);
    midiLog_->DrainEvents([sink](const MidiEvent& event) { sink->HandleMidiMessage(event); });
}

// Takes no lock: the event waits in the log's queue until a block that gets the mutex drains it,
// so events are not tied to a block that is given up.
void PluginController::QueueIncomingMidi(const MidiEvent& event) noexcept { midiLog_->Push(event); }

std::size_t PluginController::TakePendingSysEx(std::uint8_t* buffer, std::size_t capacity) noexcept {
    return display_->TakePendingMessage(buffer, capacity);
}

std::size_t PluginController::TakePendingMidiOut(ShortMidiMessage* messages, std::size_t capacity) noexcept {
    // A setlist pick goes out whole, at the start of the block, before anything else.
    SetlistPickBuffer::Word words[SetlistPickBuffer::kCapacity];
    const std::size_t picked = setlistPick_->Take(words, std::min(capacity, SetlistPickBuffer::kCapacity));
    if (picked > 0 && messages != nullptr) {
        // Each word packs four bytes, lowest first: 0x00000AC0 unpacks to C0, 0A, 00, 00.
        for (std::size_t i = 0; i < picked; ++i)
            for (std::size_t b = 0; b < 4; ++b)
                messages[i].bytes[b] = static_cast<std::uint8_t>((words[i] >> (8 * b)) & 0xFF);
        // Returns without asking shortMidiOutbox_, even with room left; its messages wait for a
        // later call.
        return picked;
    }
    return shortMidiOutbox_->Take(messages, capacity);
}

void PluginController::SetMidiLogEnabled(bool enabled) { midiLog_->SetEnabled(enabled); }

// ---------------------------------------------------------------------------------------
// UI messages

struct PluginController::UiRequestContexts {
    // The contexts live from RegisterUiRequests to the controller's destructor in one heap object
    // of fixed address, since the level meter's job builder keeps a reference to it.
    CoreRequestContext core;
    DiagnosticsRequestContext diagnostics;
    SettingsRequestContext settings;
    MixerRequestContext mixer;
    PresetRequestContext presets;
    EffectPresetRequestContext effectPresets;
    PresetLevelRequestContext presetLevel;
    MetronomeRequestContext metronome;
    DemoPreviewRequestContext demoPreview;
    DemoRenderRequestContext demoRender;
    RiffLibraryRequestContext riffLibrary;
    RiffCaptureRequestContext riffCapture;
    EffectResponseRequestContext effectResponse;
    IrAlignmentRequestContext irAlignment;
    SimpleCabMatchRequestContext simpleCabMatch;
    std::unique_ptr<SimpleCabFitWorker> cabFit;
    // Declared after presetLevel, which its job builder refers to. Members are destroyed in
    // reverse order, so the meter goes while that context still exists; moving it above
    // presetLevel would turn this round.
    std::unique_ptr<PresetLevelMeter> levelMeter;
    // Held by pointer because this context is built around the automation table and the mutex, and
    // so cannot be made empty together with the struct; the one for parameters is built the same
    // way around the mixer.
    std::unique_ptr<AutomationRequestContext> automation;
    std::unique_ptr<SetlistRequestContext> setlists;
    std::unique_ptr<ParameterRequestContext> parameters;
    ResourceRequestContext resources;
    ResourcePreviewRequestContext previews;
    LibraryArchiveRequestContext libraryExport;
    ResourceLoadRequestContext resourceLoads;
    PresetArchiveRequestContext presetArchives;
    CompositePresetRequestContext compositePresets;
    BlendRequestContext blends;
    CustomEffectRequestContext customEffects;
    CompositeDefinitionRequestContext compositeDefinitions;
    LayoutRequestContext layouts;
};

SimpleCabFitWorker& PluginController::CabFitWorker() { return *requestContexts_->cabFit; }

void PluginController::SendCompositePresets() { SendCompositePresetList(requestContexts_->compositePresets); }

// Works in three stages that must keep their order: make the contexts and workers, fill their
// ports, register the handlers. Ports that lean on another context are filled after it, and
// registration sees finished contexts.
void PluginController::RegisterUiRequests() {
    requestContexts_ = std::make_unique<UiRequestContexts>();
    UiRequestContexts& r = *requestContexts_;
    r.automation = std::make_unique<AutomationRequestContext>(AutomationRequestContext{*automation_, mutex_, {}, {}, {}, {}});
    r.setlists = std::make_unique<SetlistRequestContext>();
    r.parameters = std::make_unique<ParameterRequestContext>(ParameterRequestContext{*mixer_, mutex_, {}, {}, {}, {}, {}, {}, {}, {}});
    graphContexts_ = std::make_unique<GraphRequestContexts>();
    GraphRequestContexts& g = *graphContexts_;
    // The workers two families drive: the level meter renders a job built from the level
    // context's ports; the cabinet fit runs off the message thread and answers on it.
    auto sendToUi = [this](const std::string& text) { SendToUI(text); };
    r.levelMeter = std::make_unique<PresetLevelMeter>(
        host_, [&r](const json& request, json& reply) { return BuildPresetLevelJob(r.presetLevel, request, reply); },
        sendToUi);
    r.cabFit = std::make_unique<SimpleCabFitWorker>(
        [this](std::function<void()> work) { host_.PostToMessageThread(std::move(work)); }, sendToUi);

    // Each family's ports, filled beside the family (controller/<area>/<Family>Ports.cpp).
    FillCorePorts(r.core);
    FillSettingsPorts(r.settings);
    FillDiagnosticsPorts(r.diagnostics);
    FillMixerPorts(r.mixer);
    FillPresetPorts(r.presets);
    FillAutomationPorts(*r.automation);
    FillSetlistPorts(*r.setlists);
    FillParameterPorts(*r.parameters);
    FillScenePorts(g.scenes);
    FillNodeEditPorts(g.nodes);
    FillNodeResourcePorts(g.nodeResources);
    FillGraphStructurePorts(g.structure);
    FillSplitPorts(g.splits);
    FillSignalPathTestPorts(g.signalPathTest);
    FillNotificationPorts(g.notifications);
    FillResourcePorts(r.resources);
    FillResourcePreviewPorts(r.previews);
    FillLibraryArchivePorts(r.libraryExport);
    FillResourceLoadPorts(r.resourceLoads);
    FillPresetArchivePorts(r.presetArchives);
    FillBlendPorts(r.blends);
    FillCustomEffectPorts(r.customEffects);
    FillCompositeDefinitionPorts(r.compositeDefinitions);
    FillLayoutPorts(r.layouts);
    FillEffectPresetPorts(r.effectPresets);
    FillPresetLevelPorts(r.presetLevel, *r.levelMeter);
    FillMetronomePorts(r.metronome);
    FillEffectResponsePorts(r.effectResponse, r.resources);
    // After the level ports: both take their resource path resolver.
    FillIrAlignmentPorts(r.irAlignment, r.presetLevel);
    FillSimpleCabMatchPorts(r.simpleCabMatch, r.presetLevel, *r.cabFit);
    FillDemoPreviewPorts(r.demoPreview);
    FillDemoRenderPorts(r.demoRender);
    FillRiffLibraryPorts(r.riffLibrary);
    FillRiffCapturePorts(r.riffCapture);
    FillCompositePresetPorts(r.compositePresets);

    // One ordered block; a type taken twice is a start-up fault the tests look for.
    const std::pair<const char*, bool> families[] = {
        {"core", RegisterCoreRequests(registry_, r.core)},
        {"diagnostics", RegisterDiagnosticsRequests(registry_, r.diagnostics)},
        {"settings", RegisterSettingsRequests(registry_, r.settings)},
        {"presets", RegisterPresetRequests(registry_, r.presets)},
        {"effect presets", RegisterEffectPresetRequests(registry_, r.effectPresets)},
        {"preset level", RegisterPresetLevelRequests(registry_, r.presetLevel)},
        {"mixer", RegisterMixerRequests(registry_, r.mixer)},
        {"multi-rigs", RegisterCompositePresetRequests(registry_, r.compositePresets)},
        {"automation", RegisterAutomationRequests(registry_, *r.automation)},
        {"setlists", RegisterSetlistRequests(registry_, *r.setlists)},
        {"parameters", RegisterParameterRequests(registry_, *r.parameters)},
        {"signal path test", RegisterSignalPathTestRequests(registry_, g.signalPathTest)},
        {"tuner", tuner_->RegisterMessageHandlers(registry_)},
        {"gate learning", gateLearn_->RegisterMessageHandlers(registry_)},
        {"practice tool", practiceTool_->RegisterMessageHandlers(registry_)},
        {"metronome", RegisterMetronomeRequests(registry_, r.metronome)},
        {"demo preview", RegisterDemoPreviewRequests(registry_, r.demoPreview)},
        {"demo render", RegisterDemoRenderRequests(registry_, r.demoRender)},
        {"riff library", RegisterRiffLibraryRequests(registry_, r.riffLibrary)},
        {"riff capture", RegisterRiffCaptureRequests(registry_, r.riffCapture)},
        {"effect response", RegisterEffectResponseRequests(registry_, r.effectResponse)},
        {"IR alignment", RegisterIrAlignmentRequests(registry_, r.irAlignment)},
        {"simple cabinet match", RegisterSimpleCabMatchRequests(registry_, r.simpleCabMatch)},
        {"node edits", RegisterNodeEditRequests(registry_, g.nodes)},
        {"graph structure", RegisterGraphStructureRequests(registry_, g.structure)},
        {"splits", RegisterSplitRequests(registry_, g.splits)},
        {"scenes", RegisterSceneRequests(registry_, g.scenes)},
        {"notifications", RegisterNotificationRequests(registry_, g.notifications)},
        {"resources", RegisterResourceRequests(registry_, r.resources)},
        {"resource previews", RegisterResourcePreviewRequests(registry_, r.previews)},
        {"library export", RegisterLibraryArchiveRequests(registry_, r.libraryExport)},
        {"resource loads", RegisterResourceLoadRequests(registry_, r.resourceLoads)},
        {"node resources", RegisterNodeResourceRequests(registry_, g.nodeResources)},
        {"preset archives", RegisterPresetArchiveRequests(registry_, r.presetArchives)},
        {"preset archive installs", RegisterPresetArchiveInstallRequests(registry_, r.presetArchives)},
        {"blends", RegisterBlendRequests(registry_, r.blends)},
        {"custom effect entries", RegisterCustomEffectEntryRequests(registry_, r.customEffects)},
        {"custom effect nodes", RegisterCustomEffectNodeRequests(registry_, r.customEffects)},
        {"composite definitions", RegisterCompositeDefinitionRequests(registry_, r.compositeDefinitions)},
        {"effect layouts", RegisterLayoutRequests(registry_, r.layouts)},
    };
    // The braced list above is evaluated from top to bottom, and registry_ keeps the first claim
    // on a type. The family named here is thus the later claimant, not the one that holds the
    // type.
    for (const auto& [family, ok] : families) {
        if (ok) continue;
        ++uiRegistrationFaults_;
        Log(std::string("[PluginController] a UI message type of the ") + family + " requests was registered twice");
    }
}

namespace {

// Page text in a log line: one line, bounded.
std::string LoggableType(const std::string& type) {
    // A name of 100 characters becomes its first 80 and three dots, so a log line stays short
    // however much the page sends.
    std::string out = type.size() > 80 ? type.substr(0, 80) + "..." : type;
    // The cast matters where char is signed: bytes of UTF-8 characters would be negative, count as
    // below 0x20 and be blanked.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return out;
}

// Distinct types remembered for the once-per-session lines; a page that sends endless
// new names must not grow the set without bound.
constexpr std::size_t kMaxRememberedUiTypes = 512;
constexpr int kMaxMalformedUiLines = 50;

} // namespace

void PluginController::HandleUIMessage(const std::string& text) {
    CheckMessageThread("HandleUIMessage");
    ParsedUiMessage parsed = ParseUiMessage(text);
    if (!parsed.ok()) {
        LogMalformedUiMessage(parsed.error);
        return;
    }
    DispatchUiMessage(parsed.message);
}

void PluginController::LogMalformedUiMessage(const std::string& why) {
    if (malformedUiLines_ > kMaxMalformedUiLines) return;
    // The first 50 messages are logged with their reason, number 51 logs the closing notice, and
    // from then on the counter rests at 51, so neither the log nor the counter keeps growing.
    if (++malformedUiLines_ > kMaxMalformedUiLines)
        Log("Dropped UI message: further malformed messages of this session are not logged");
    else
        Log("Dropped UI message: " + why);
}

void PluginController::LogUiTypeOnce(const std::string& type, const std::string& line) {
    if (uiTypesLogged_.count(type) != 0) return;
    // With 512 types remembered, a new one is neither stored nor logged; logging it without
    // storing it would repeat the line at each message.
    if (uiTypesLogged_.size() >= kMaxRememberedUiTypes) return;
    uiTypesLogged_.insert(type);
    Log(line);
}

// Sends one message to its handler and turns failures into log lines. The registry is asked first,
// then the table of planned types, and what neither knows is logged as unknown. An empty or absent
// type is dropped silently.
void PluginController::DispatchUiMessage(const json& message) {
    std::string type;
    try {
        // Throws the library's type error for an array, a number or a non-string "type".
        type = message.value("type", std::string());
    } catch (const std::exception& e) {
        Log(std::string("Dropped UI message type=(unknown): ") + e.what());
        return;
    }
    if (type.empty()) return;
    // Handled ahead of the registry, so a page that failed to start can report it whatever
    // handlers are registered.
    if (type == "uiBootstrapError") {
        LogBootstrapError(message);
        return;
    }
    // TryDispatch lets handler exceptions through; caught here, a failing handler costs its own
    // message and not the session. Whatever the handler changed before it threw stays changed.
    try {
        if (registry_.TryDispatch(type, message)) return;
    } catch (const std::exception& e) {
        Log("Dropped UI message type=" + LoggableType(type) + ": " + e.what());
        return;
    }
    if (const char* area = FindPlannedUiMessageArea(type)) {
        LogUiTypeOnce(type, "UI message type=" + type + " is not built yet (" + area + ")");
        return;
    }
    LogUiTypeOnce(type, "Unknown UI message type=" + LoggableType(type));
}

void PluginController::LogBootstrapError(const json& message) {
    auto text = [&](const char* key, const char* fallback) {
        auto it = message.find(key);
        return it != message.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    const std::string source = text("source", "unknown");
    std::string details = text("details", "(no details)");
    // Page text goes into a line-oriented log: keep it on one line.
    for (char& c : details)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    Log("UI bootstrap error (" + source + "): " + details);
}

void PluginController::CheckMessageThread(const char* entry) const {
#ifndef NDEBUG
    if (!host_.IsMessageThread()) Log(std::string("[PluginController] ") + entry + " called off the message thread");
#else
    (void)entry;
#endif
}

// Brings a new or reopened page up to date. What was remembered as sent to the previous page is
// forgotten first, the full state is left for a later broadcast through pendingStateBroadcast_,
// and notices held while no page was ready go out at the end.
void PluginController::HandleUiReady() {
    uiReady_ = true;
    lastSentResourceRevision_.reset();
    lastSentEffectCatalog_.reset();
    // A page that was closed and opened again asks for the shared state anew; it must be
    // answered even when the version did not move in between.
    sharedSync_->lastServedVersion = 0;
    RefreshSharedDomainsIfChanged();
    telemetry_->PageOpened();
    pendingStateBroadcast_ = true;
    LoadEffectLayoutLibrary();
    practiceTool_->AnnounceToPage();
    std::vector<std::string> notices;
    // Swapping empties the member before sending, so a second ready message does not repeat the
    // notices.
    notices.swap(pendingUiNotices_);
    for (const std::string& text : notices) SendToUI(text);
}

// Sends at once when the page is ready and otherwise holds the text for HandleUiReady. The list
// takes eight notices; a ninth is dropped, which keeps the earliest ones.
void PluginController::SendToUiWhenReady(const std::string& text) {
    if (uiReady_) {
        SendToUI(text);
        return;
    }
    constexpr std::size_t kMaxHeldNotices = 8;
    if (pendingUiNotices_.size() < kMaxHeldNotices) pendingUiNotices_.push_back(text);
}

// Turns the result of opening the store into one page message or none: a store that did not open,
// a damaged one with what was salvaged, or silence when there was no damage.
void PluginController::ReportDamagedStore(const StoreOpenReport& report) {
    // Also after a damaged file was moved aside: the new one did not open either, so
    // nothing was rebuilt.
    if (!report.openError.empty()) {
        std::string detail = report.openError + ". Nothing is saved until it can be opened.";
        if (!report.movedTo.empty()) detail += " The damaged file was moved to " + report.movedTo.generic_string() + ".";
        // The detail carries error and path text that may not be valid UTF-8, on which a plain
        // dump would throw; the replace handler substitutes such bytes instead.
        SendToUiWhenReady(json{{"type", "error"}, {"message", "The library database could not be opened"},
                               {"detail", detail}}
                              .dump(-1, ' ', false, json::error_handler_t::replace));
        return;
    }
    if (!report.damaged) return;
    std::string detail;
    if (report.movedTo.empty()) {
        detail = "The damaged file could not be moved aside; nothing is saved until it is repaired.";
    } else {
        // With 1 item salvaged and 2 lost, the text starts with Kept 1 saved item, lost 2. An
        // incomplete salvage is mentioned only when no loss was counted, because the number
        // already tells it.
        detail = "Kept " + std::to_string(report.itemsSalvaged) + " saved item" + (report.itemsSalvaged == 1 ? "" : "s");
        if (report.itemsLost > 0) detail += ", lost " + std::to_string(report.itemsLost);
        else if (!report.salvageComplete) detail += "; some items may be lost";
        if (!report.salvageError.empty()) detail += " (" + report.salvageError + ")";
        detail += ". The damaged file was moved to " + report.movedTo.generic_string() + ".";
    }
    Log("[ControllerDocumentStore] " + detail);
    SendToUiWhenReady(json{{"type", "error"}, {"message", "The library database was damaged and has been rebuilt"},
                           {"detail", detail}}
                          .dump(-1, ' ', false, json::error_handler_t::replace));
}

} // namespace tonewell
