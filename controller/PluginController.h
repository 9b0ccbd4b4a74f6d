#pragma once

// The object behind every deliverable's audio processor. The adapter owns it, passes
// itself as the host, calls Initialize once on the message thread, then drives it with
// audio blocks (audio thread), UI messages and the two ticks (message thread).
//
// Threads: ProcessBlock, QueueIncomingMidi and the two takes run on the audio thread and
// never allocate, free, wait or do I/O in real-time operation (the controller mutex is
// only tried). SerializeState and DeserializeState run on any host thread. Everything
// else runs on the message thread and may allocate. Preset switches are built and warmed
// here and made by the blocks (MakeEngineSwitch), so no block waits on a switch.
//
// Page messages are parsed once and dispatched through the one MessageHandlerRegistry,
// which each area's request family fills at construction (the README's layout names the
// areas and the road of a message); each family's ports are filled beside it, in
// controller/<area>/<Family>Ports.cpp. Member definitions live in area files of this class:
// PluginController.cpp (construction, start-up, the audio road, dispatch) and
// PluginController<Area>.cpp (Mixer, Presets, Settings, SharedSync, Ticks, Notifications,
// HostState, Composites, Automation, Setlists, Graph, Riffs, Layouts, ...).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/AppSettingsStore.h"
#include "controller/HostProgramSnapshot.h"
#include "controller/HostStateRelay.h"
#include "controller/IPluginHost.h"
#include "engine/HostTransport.h"
#include "controller/MessageHandlerRegistry.h"
#include "controller/RequestFamilies.h"
#include "controller/SharedSyncState.h"
#include "controller/ShortMidiOutbox.h"
#include "controller/automation/AutomationSlotTable.h"
#include "controller/automation/SetlistPickMidi.h"
#include "controller/blends/BlendLibrary.h"
#include "controller/customeffects/CustomEffectLibrary.h"
#include "controller/diagnostics/AnalysisTelemetry.h"
#include "controller/graph/CustomEffectNodes.h"
#include "controller/graph/GraphRequestContexts.h"
#include "engine/graph/SignalGraph.h"
#include "controller/presets/FactoryArchiveLoader.h"
#include "controller/presets/IPresetSource.h"
#include "controller/presets/PresetDocument.h"
#include "controller/presets/PresetProblem.h"
#include "controller/presets/UnsavedEdits.h"
#include "controller/presets/PresetArchiveRequests.h"
#include "controller/presets/PresetArchiveSession.h"
#include "controller/services/DemoPreviewService.h"
#include "controller/services/PracticeToolService.h"
#include "controller/services/GateLearnService.h"
#include "controller/services/MetronomeEngine.h"
#include "controller/services/SignalPathTest.h"
#include "controller/services/TunerService.h"
#include "controller/resources/MissingResourceTracker.h"
#include "controller/resources/MissingResources.h"
#include "controller/resources/ResourceFolderScanner.h"
#include "controller/resources/ResourceLibrary.h"
#include "controller/resources/ResourceLibraryService.h"
#include "controller/resources/ResourceUsage.h"
#include "controller/riffs/RiffCapture.h"
#include "controller/riffs/RiffLibrary.h"
#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "storage/ControllerDisplay.h"
#include "storage/ControllerDocumentStore.h"
#include "storage/DiagnosticsRequests.h"
#include "storage/MidiEvent.h"
#include "storage/MidiEventLog.h"

namespace tonewell {

// The preset's plug-in nodes with their state lengths for the log ("id:length", joined by
// ","), or "no hosted plugin nodes".
std::string DescribeHostedPluginNodes(const PresetDocument& preset);
// Leading and trailing white space off, ASCII capitals to small letters; the form in
// which preset titles are compared.
std::string TrimTitle(const std::string& title);


// One audio block: left and right channel; right is null for a mono bus.
struct StereoBlock {
    float* left = nullptr;
    float* right = nullptr;
};

// Receives the queued incoming MIDI inside the block, under the controller mutex. Audio
// thread: must not allocate, lock or wait.
class ControllerMidiSink {
public:
    virtual ~ControllerMidiSink() = default;
    virtual void HandleMidiMessage(const MidiEvent& event) noexcept = 0;
};

class PluginController {
public:
    static constexpr const char* kVersion = "1.7.3";
    // The system the program runs on, as "appInfo" and the state's "environment" report it.
#if defined(_WIN32)
    static constexpr const char* kOsName = "Windows";
#elif defined(__APPLE__)
    static constexpr const char* kOsName = "macOS";
#else
    static constexpr const char* kOsName = "Linux";
#endif
    static constexpr const char* kCpuName = "x64";

    explicit PluginController(IPluginHost& host);
    ~PluginController();
    PluginController(const PluginController&) = delete;
    PluginController& operator=(const PluginController&) = delete;

    void Initialize();

    // --- audio road ---
    void PrepareToPlay(double sampleRate, int maxBlockSize);
    void ReleaseResources();
    // False (nothing processed, nothing changed) when the controller mutex is busy in
    // real-time operation; the adapter then fades that block out. Such blocks are counted.
    bool ProcessBlock(const StereoBlock& input, const StereoBlock& output, int numSamples);
    // The same with the host's transport at the block's first sample: in a plug-in the
    // free-running modulators take their phases from it while it rolls; the standalone
    // program has no transport and passes none on.
    bool ProcessBlock(const StereoBlock& input, const StereoBlock& output, int numSamples,
                      const HostTransport& transport);
    // Blocks refused for a busy controller since construction (any thread).
    std::uint64_t BlocksGivenUp() const noexcept { return blocksGivenUp_.load(std::memory_order_relaxed); }
    // The host's reset (any thread, the audio thread included; lock-free, no allocation):
    // the next block that is processed first returns every graph to its state right after
    // PrepareToPlay (MultiPresetMixer::Reset), under the controller mutex, so the reset
    // lands at that point of the stream whichever thread asked and whenever.
    void RequestReset() noexcept { resetPending_.store(true, std::memory_order_release); }
    void QueueIncomingMidi(const MidiEvent& event) noexcept;
    std::size_t TakePendingSysEx(std::uint8_t* buffer, std::size_t capacity) noexcept;
    std::size_t TakePendingMidiOut(ShortMidiMessage* messages, std::size_t capacity) noexcept;
    void SetNonRealtime(bool nonRealtime) { nonRealtime_.store(nonRealtime, std::memory_order_release); }
    void SetMidiLogEnabled(bool enabled);
    void UpdateHostLatency();
    // Message thread, before PrepareToPlay. Null restores the built-in sink.
    void SetMidiSink(ControllerMidiSink* sink);

    // --- mixer (message thread; each takes the controller mutex where it changes the
    // mixer; builds run outside it; may allocate) ---
    // False when the mixer already has that id or the graph cannot be built (logged);
    // error, when given, then holds a sentence for the page.
    bool AddActivePreset(const PresetDocument& preset, const std::string& presetId, const std::string& name,
                         std::string* error = nullptr);
    // Makes the document the running preset: the live instances fade out and the new one
    // fades in; the old ones are retired by the audio thread and freed off it. False when
    // the graph cannot be built (logged; nothing changes).
    bool ApplyPreset(const PresetDocument& preset, const std::string& presetId, const std::string& name);
    // Readies a document to sound: its scenes, the requested scene's graph (none given: the
    // graph it holds stays), custom effect nodes refreshed, neural nodes without legacy level
    // keys or runtime calibration and with "useCalibration" defaulting to on, plug-in
    // resources re-resolved, graphs normalised, the chain's gains and copy stamped. Returns
    // the scene that plays (empty when none was activated).
    std::string PreparePresetForActivation(PresetDocument& preset, const std::optional<std::string>& requestedSceneId,
                                           const GlobalSignalChain& chain);
    void RemoveActivePreset(const std::string& presetId);
    // That slot becomes the edited preset; false (nothing changes) for an id without a slot.
    bool FocusMixerPreset(const std::string& presetId);
    // After a line-up replaced the mixer's slots: the Rig edits one of them, the preset it
    // edited when the line-up holds it (its unsaved edits and mark kept), else the first.
    void EditSlotOfLineUp(const std::vector<std::string>& presetIds);
    // Slot settings; nothing for an id without a slot. Mix in [0, 1], pan in [-1, 1].
    void SetPresetMix(const std::string& presetId, double mix);
    void SetPresetPan(const std::string& presetId, double pan);
    void SetPresetMute(const std::string& presetId, bool muted);
    // Loads the preset of that id from the preset source and adds it as above; false
    // when it cannot be found, read or added (logged).
    bool AddActivePresetById(const std::string& presetId, std::string* error = nullptr);
    void SetPresetSolo(const std::string& presetId, bool solo);
    // Linear master gain, clamped to [0, +24 dB]; mix gain in dB, clamped to [-60, +24].
    void SetMasterGain(double gain);
    void SetMixGain(double db);
    // Assigns the global pre/post chain (built outside the mutex, swapped under it). Its
    // limiter flag is not taken: the switch is the app setting (SetOutputLimiterEnabled).
    void SetGlobalChain(const GlobalSignalChain& chain);
    // The output limiter's switch: stores the app setting (saved when it changes) and its
    // mirrors, the mixer's atomic and the chain records. Every road that turns it calls this.
    void SetOutputLimiterEnabled(bool on);
    bool OutputLimiterEnabled() const;
    // The global chain as documents carry it: its limiter flag is the setting's.
    nlohmann::json GlobalChainJson() const;
    std::vector<MultiPresetMixer::SlotState> GetMixerSlotStates();
    std::vector<std::string> GetActivePresetIds();
    const std::string& ActivePresetId() const { return activePresetId_; }
    // Completes instance hand-overs and frees serial retire items.
    void RunMixerHousekeeping();
    // Collects rebuild jobs under the mutex, runs them unlocked, commits under the mutex.
    // Returns at once, without the mutex, when no effect asked for a rebuild since the
    // last run (DeferredRebuildGeneration unchanged).
    void RunPendingGraphRebuilds();
    // Resets the graphs the engine held silent because their output was not finite
    // (MultiPresetMixer::ServiceNonFiniteHolds) and tells the page, once per incident,
    // which node made it: an "error" message {"type":"error","message","detail","scope",
    // "presetId","nodeId","nodeType","nodeName"} ("scope" "pre", "preset" or "post";
    // "presetId" empty for the chains), held until the page is ready. The mutex is
    // taken only while a graph is held. Host and editor ticks.
    void ServiceNonFiniteOutputs();

    // --- presets (message thread; may allocate and read the store) ---
    // Null restores the built-in source (the document store). The source must outlive
    // the controller or be replaced first.
    void SetPresetSource(IPresetSource* source);
    // Nothing for an id that is missing, unreadable or not a plain name; for a kept
    // document that does not read, `why` (when given) tells the reason.
    std::optional<PresetDocument> LoadPresetDocumentById(const std::string& presetId, std::string* why = nullptr);
    std::vector<PresetDocument> ListPresetDocuments();
    // The preset source's documents by id (PluginControllerPresetLibrary.cpp); an id
    // that is not a plain name is never stored, found or removed.
    bool PresetDocumentExists(const std::string& presetId);
    bool SavePresetDocument(const PresetDocument& preset);
    bool RemovePresetDocument(const std::string& presetId);
    // "savePreset": stores the working copy or the sent preset ("presetSaved"), or only
    // stores the sent preset ("saveMode" "import": "presetImported"); errors otherwise.
    void HandleSavePresetRequest(const nlohmann::json& message);
    // "deletePreset": removes a stored preset and resends the preset list; the running
    // preset keeps playing.
    void HandleDeletePresetRequest(const nlohmann::json& message);
    // "getPresetById": "presetData" or an "error", each carrying a non-empty "requestId".
    void HandleGetPresetByIdRequest(const nlohmann::json& message);
    // Unpacks the factory archives of the factory presets folder into the store; run at
    // start-up. Message thread.
    void LoadFactoryPresetArchives();
    const FactoryArchiveTables& FactoryArchives() const { return factoryArchives_; }
    // A factory archive preset while archive loading is switched off.
    bool IsHiddenFactoryArchivePreset(const std::string& presetId) const;
    // Makes that preset the working copy and the running preset and sends
    // "presetLoaded"; a missing preset is reported to the page and changes nothing.
    bool LoadPresetById(const std::string& presetId);
    // The default-titled preset, else the first preset of the source, else a new
    // basic preset, so a fresh instance always has something playing.
    void LoadFallbackPreset();
    // The factory preset an old id stands for, while factory archives load; else the id itself.
    std::string ResolvePresetAlias(const std::string& presetId) const;
    // The library's document, then (outside archive sessions, or in them too when
    // `shippedInFileMode`) the factory preset file and the factory archive preset of the
    // id its alias names; nothing for a hidden one. When nothing is found and a kept
    // document did not read, `why` (when given) tells the reason.
    std::optional<PresetDocument> LoadPresetResolvingAlias(const std::string& presetId, std::string* why = nullptr,
                                                           bool shippedInFileMode = false);
    // Visits the library, then (outside archive sessions) the factory preset files and the
    // factory archive presets; the id of the first document accepted. Reads every candidate.
    std::optional<std::string> ListPresets(const std::function<bool(const PresetDocument&)>& accept);
    // The first preset in visiting order whose trimmed, lower-cased name is the title's.
    std::optional<std::string> FindPresetIdByTitle(const std::string& title);
    // The preset of the built-in default title as the working copy; false when not found.
    bool LoadDefaultPreset();
    // An unsaved "New Preset" with a fresh user id and the current UTC time; empty
    // gives input and output only, otherwise gate, neural FX, neural amp and cabinet
    // sit between them (only the amp enabled). Any thread; allocates.
    static PresetDocument BuildNewPresetDocument(bool empty);
    // Builds a new preset, activates its first scene and makes it the working copy and
    // the running preset; sends nothing. Message thread; allocates.
    void StartNewPreset(bool empty);
    // "newPreset" {"configuration": "empty" | "basic"}: starts a new preset and sends
    // "presetLoaded" with "created": true, or an "error". Message thread.
    void HandleNewPresetRequest(const nlohmann::json& message);
    // The active preset as edited; empty when no preset is active.
    const std::optional<PresetDocument>& WorkingCopy() const { return workingCopy_; }
    const ResourceLibrary& GetResourceLibrary() const { return resourceLibrary_; }
    ResourceFolderScanner& FolderScanner() { return *folderScanner_; }
    SimpleCabFitWorker& CabFitWorker();
    // Store-form text of the working copy.
    const std::string& WorkingCopyJson() const { return workingCopyJson_; }
    // Re-serialises the working copy and refreshes the active preset's cached text.
    void RefreshWorkingCopyJson();
    // The active scene when the working copy has it, else its first scene, else "scene-1".
    std::string GetActiveSceneId() const;
    bool IsFactoryArchiveLoadingEnabled() const;
    // Cached store-form text of an active preset; empty when none.
    std::string ActivePresetJson(const std::string& presetId) const;

    // --- preset archives (PluginControllerPresetArchives.cpp; message thread) ---
    // Opens the archive as the preset library until the session ends: its presets are
    // files in a session folder, its resources records in memory only, and the first
    // preset plays. Throws with the reason; a failed start leaves no session and no
    // session folder. Ending restores the user's library and last preset; nothing
    // without a session.
    void StartPresetArchiveSession(const std::string& fileName, const ByteBuffer& bytes);
    void EndPresetArchiveSession(bool notify);
    bool IsPresetArchiveSessionOpen() const { return archiveSession_.active; }
    // Presets live as files of the open archive session rather than in the store.
    bool UsesPresetFiles() const { return archiveSession_.active; }
    // {"active"} and, while open, "archiveName", "archiveKey", "presetCount".
    nlohmann::json PresetArchiveSessionJson() const;
    // An archive of those presets (the edited one as edited) with the library files they use.
    std::optional<ByteBuffer> BuildPresetExportArchive(const std::vector<std::string>& presetIds, std::string& error);

    // --- UI road ---
    // A page text: parsed once (nesting bounded), then dispatched. Malformed text is
    // logged and dropped.
    void HandleUIMessage(const std::string& text);
    // A parsed page message: its type's handler runs; a type not built yet or unknown is
    // logged once per session, never answered as handled.
    void DispatchUiMessage(const nlohmann::json& message);
    // Registrations refused at construction (a type taken twice); zero in a sound build.
    int UiRegistrationFaults() const { return uiRegistrationFaults_; }
    void SendToUI(const std::string& text);
    void PostError(const std::string& message, const std::string& detail);
    void Log(const std::string& line) const;

    // --- ticks ---
    void OnHostTick();
    void OnEditorTick();

    // --- dirty rule (message thread) ---
    // Applies an edit to the working copy and refreshes its cached text; nothing
    // without a working copy.
    void EditWorkingCopy(const std::function<void(PresetDocument&)>& edit);
    void ResetDirtyBaseline();
    void MarkPresetClean();
    // Compares the working copy with its baseline at most every 0.4 s.
    void RefreshPresetDirty();
    bool IsPresetDirty() const { return unsavedEdits_.IsDirty(); }
    // Whether the mixer slot of that preset holds edits not yet saved: the edited preset's
    // own flag, else what its slot kept when the page last left it.
    bool IsMixerSlotDirty(const std::string& presetId) const;
    // The same, with the edited slot compared at once (what a saved state records).
    bool SlotHoldsUnsavedEdits(const std::string& presetId);
    void RecordPresetRecent(const std::string& presetId);
    void SendPresetRecents();
    void UpdateControllerDisplay();
    // Preset text as the dirty rule compares it: scenes carry the graphs, no hosted
    // plug-in state blobs, no modification time.
    static std::string CanonicalPresetText(const PresetDocument& preset) { return UnsavedEdits::CanonicalText(preset); }

    // --- host state ---
    std::string SerializeState();
    bool DeserializeState(const std::string& text);
    // Unless forCache, the running plug-in nodes' states are captured into the documents.
    std::string BuildHostStateJson(bool forCache);
    void ApplyHostStateJson(const std::string& text);
    void RefreshHostStateCache();
    void MarkHostStateDirty();
    void ReleaseHeldHostCalls();
    void RememberEditorSize(int width, int height);
    std::pair<int, int> GetRememberedEditorSize() const { return editorSize_; }

    // --- automation (PluginControllerAutomation.cpp; message thread unless said) ---
    // The slot table. Its structure changes only here, under the controller mutex.
    AutomationSlotTable& Automation() { return *automation_; }
    const AutomationSlotTable& Automation() const { return *automation_; }
    // "automation": slots, targets and limits.
    void SendAutomationState();
    // Replaces the slots by the document's (the default slots overlaid); values when given
    // are stored without driving targets. A document that does not read keeps the slots
    // and is logged. Parsing runs outside the mutex, the install under it.
    void LoadAutomationDocument(const nlohmann::json& document, const nlohmann::json* values);
    // Writes "automation.json" from the table.
    void SaveAutomationDocument();
    // Removes a deleted preset's slots; saves and tells the page when there were any.
    void RemovePresetAutomationSlots(const std::string& presetId);
    // Host parameters. Ids and labels: message thread. A blocking single set: any thread
    // but the audio thread. A batch of queued changes by parameter index: the audio
    // thread without blocking (false, nothing applied, when the mutex is busy), elsewhere
    // blocking. Cells: any thread, lock-free.
    std::vector<std::string> ListAutomationSlotIds() const { return automation_->ListSlotIds(); }
    std::optional<std::string> FindAutomationSlotLabel(const std::string& slotId) const;
    // The built-in target the slot's address names, or nothing (node addresses, no slot).
    std::optional<AutomationTargetInfo> FindAutomationSlotTarget(const std::string& slotId) const;
    void SetAutomationSlotValueFromHost(const std::string& slotId, float value);
    bool ApplyHostAutomationValues(std::span<const std::pair<int, float>> pending,
                                   const std::vector<std::string>& slotIdsByParameter, bool blocking) noexcept;
    void BindAutomationHostParameters(const std::vector<std::string>& parameterIds);
    float GetAutomationHostValue(int parameterIndex) const noexcept { return automation_->HostCellValue(parameterIndex); }
    void StoreAutomationHostValue(int parameterIndex, float value) noexcept {
        automation_->StoreHostCell(parameterIndex, value);
    }
    // The slot value the slot's built-in target stands at now (the trims, from the global
    // chain as the page, MIDI, a preset or a restored state left it); nothing for slots
    // whose target keeps no value of its own (triggers, bank select, node addresses).
    std::optional<float> ReadAutomationTargetValue(const std::string& slotId) const;
    // True for a slot whose value stays where it was set (not a trigger, which falls back to
    // 0 once it fired); false for triggers and ids with no slot.
    bool AutomationSlotKeepsItsValue(const std::string& slotId) const;
    // Makes the slot and its host cell read that value without driving the target. Any
    // thread, lock-free.
    void SyncAutomationSlotValue(const std::string& slotId, float value) noexcept {
        automation_->SyncSlotValue(slotId, value);
    }
    // Tick duties: the playing preset for preset slots, stale node bindings, engine
    // changes made by automation, a finished MIDI learn, trims moved by automation.
    void SyncAutomationActivePresetId();
    void RefreshAutomationBindings();
    void ReportAutomationNodeChanges();
    void CompleteMidiLearn();
    void MirrorAutomationTrims();

    // --- settings ---
    void LoadAppSettings();
    void SaveAppSettings();
    bool ReloadAppSettings();
    // mode 0 start-up, 1 after a host state, 2 after a shared reload. True when a cleaned
    // value was written back (the caller then saves).
    bool ApplyAllAppSettings(int mode);
    // Appliers of single settings groups; a bool result is true when the document was
    // normalised. Message thread.
    bool ApplyOutputLevelSettings();
    bool ApplyPresetSwitchTailSetting();
    // Tail in seconds at the tempo in effect now for the current
    // "audio.presetSwitch.tailBars"; handed to the mixer. At every switch (each build of
    // a mixer instance) and when the setting changes.
    double ComputePresetSwitchTail();
    void ApplyMultiCoreSetting();
    void ApplyFusedEngineSetting();
    void ApplyFeatureFlags();
    void ApplyMonoOutputUnitySetting();
    void ApplyInputChannelSettings();
    void StoreInputChannelSettings();
    void ApplyGlobalFxSettings();
    void StoreGlobalFxSettings();
    bool ApplyNamQualitySettings();
    void ApplySettingsToNamEffects();
    void StoreInstanceNamSettings();
    void ApplyNamCalibrationSettings();
    bool ApplyUserInputCalibration();
    void ApplyUiWindowSettings();
    void RebuildActivePresets();
    void ClearMixerInstances();
    // Interface level in dBu handed to neural amp nodes; empty when automatic
    // calibration is off.
    std::optional<double> NamCalibrationLevelDbu() const { return namCalibrationLevelDbu_; }
    bool CustomEffectsEnabled() const { return customEffectsEnabled_; }
    int PresetRebuildCount() const { return presetRebuildCount_; }
    const nlohmann::json& AppSettings() const { return settings_->Document(); }
    AppSettingsStore& Settings() { return *settings_; }

    // --- shared sync ---
    void TouchSharedSyncState(const std::vector<std::string>& domains);
    std::uint64_t LoadSharedSyncState();
    void ReloadSharedDomains();
    // The library index as the store holds it (another instance changed it).
    void ReloadResourceLibraryFromStore();
    void RefreshSharedDomainsIfChanged();

    // --- state snapshot ---
    void BroadcastFullState(bool full);
    void SendResourceLibrary(bool onlyIfChanged);
    // The full state's "environment"."unavailable": feature -> reason, for what cannot work now.
    nlohmann::json UnavailableFeaturesJson();
    // Resource library (PluginControllerResources.cpp).
    void InitializeResourceLibrary();
    ResourceLibraryService& Resources();
    // Every library use: the working copy, the presets in the mixer, the stored presets and
    // effect presets (read now, or from the usage disk index), blends, composites, custom
    // effects and the global chain, in that order.
    using StoredUseSource = tonewell::StoredUseSource;
    void ForEachResourceUse(StoredUseSource source, const ResourceUseVisitor& visit);
    // The stored presets (ForEachStoredPresetResourceUse), then the effect presets.
    void ForEachStoredResourceUse(const ResourceUseVisitor& visit);
    // The user's stored presets, those of the factory presets folder, then the factory
    // archives' presets held in memory. A factory folder whose state cannot be read throws.
    void ForEachStoredPresetResourceUse(const std::function<void(const Preset&)>& visit);
    // Fills the index (every use per key) when it is not built; a failed build leaves it
    // unbuilt. Invalidate after every change of the stored presets or effect presets.
    void EnsureResourceUsageDiskIndex();
    void InvalidateResourceUsageDiskIndex();
    // Every holder that uses (type, id), each kind and name once, in the order met.
    std::vector<ResourceUse> FindResourceUses(const std::string& type, const std::string& id, StoredUseSource source);
    std::optional<ResourceUse> FindFirstResourceUse(const std::string& type, const std::string& id,
                                                    StoredUseSource source = StoredUseSource::Live);
    // Every key used anywhere, stored documents read now.
    std::unordered_set<std::string> CollectResourceKeysInUse();
    void SendGlobalChain();
    // onlyIfChanged: nothing when the page already has this very catalogue.
    void SendEffectCatalog(bool onlyIfChanged = false);
    void SendPresetList();
    // Entries for the preset files of one folder (not its subfolders), each marked with
    // label unless it is a factory archive preset; unreadable files are left out.
    void AppendFolderPresetEntries(const std::filesystem::path& folder, const std::string& label,
                                   nlohmann::json& presets);
    void SendCompositeLibrary();
    void SendCustomEffectLibrary();

    // --- custom effect entries (PluginControllerCustomEffects.cpp; message thread) ---
    // Replaces the library with the store's "custom-effect" items.
    void LoadCustomEffectLibrary();
    // Stores the library and tells other instances; a refused store is logged only.
    void SaveCustomEffectLibrary();
    const CustomEffectLibrary& CustomEffects() const { return customEffects_; }
    CustomEffectLibrary& CustomEffects() { return customEffects_; }

    // --- model blends (PluginControllerBlends.cpp; message thread) ---
    // Rebuilds the library from the stored user blends, then merges the factory and
    // archive blends in.
    void LoadBlendLibrary();
    // The merge of the user, factory and archive blends.
    void ParseBlendLibrary();
    // Stores the user blends in one transaction and tells other instances; a failure is logged.
    void SaveBlendLibrary();
    const BlendLibraryState& Blends() const { return blends_; }
    BlendLibraryState& Blends() { return blends_; }
    // The library as the page sees it ("blendLibrary"): an array, empty before loading.
    nlohmann::json BlendLibraryJson() const;
    // Writes the current definitions into every blend node of the graph and the scenes.
    void EmbedBlendDefinitionsInPreset(PresetDocument& preset) const;
    // Display name of the first preset that uses the blend: the working copy, the active
    // presets, the stored presets, the factory archive presets.
    std::optional<std::string> FindPresetUsingBlend(const std::string& blendId);
    // Rebuilds the active presets whose graph uses the blend.
    void RefreshPresetsUsingBlend(const std::string& blendId);
    // Why a blend node given this config would play none of its blend (no such blend, no
    // capture of it loaded); nothing when it would play.
    std::optional<std::string> BlendPickRefusal(const GraphNode& picked) const;
    // The same for any test of a playing graph (its blend nodes filled in).
    void RefreshPresetsWhere(const std::function<bool(const SignalGraph&)>& plays, bool keepWorkingCopy);
    // After a reload: refreshes the presets of every blend that changed or went.
    void RefreshChangedBlends(const nlohmann::json& previousLibrary);
    // Rebuilds the active presets that play the library resource (in a node of their
    // playing graph or a blend it plays), so a relinked or re-imported file is heard at
    // once; with keepWorkingCopy the edited preset is left to its own node edit.
    void RefreshPresetsUsingResource(const std::string& type, const std::string& id, bool keepWorkingCopy = false);

    // --- composites (message thread; allocates, reads folders) ---
    // Loads the definitions shipped with the page ("ui/assets/composites" under the
    // resource root; else the legacy "composites" folder of the user data folder), then
    // the user's own ("composites" under the data root). Reports to the session log only.
    void LoadCompositeLibrary();
    CompositeEffectLibrary& Composites() { return *composites_; }
    // The folder the page's composite definitions are written to: data root/"composites"/"user".
    std::filesystem::path CompositeUserFolder() const;
    // "inputModeChanged" from the mixer's current input mode.
    void SendInputModeChanged();

    // --- setlists (PluginControllerSetlists.cpp; message thread unless said) ---
    // Moves the cursor to slot index of the active setlist and loads its preset (unless it
    // already is the only one playing); saves the cursor and sends "setlistCursorChanged".
    // False, nothing changed, when there is no such slot or it names no preset.
    bool SetSetlistCursor(int index);
    // The host's program change: any thread; the work runs on the message thread.
    void ApplySetlistPresetByIndex(int index);
    // Next or previous setlist (clamped), the setlist of a bank, a scene of the edited
    // preset: what the MIDI-triggered actions run.
    void StepActiveSetlist(int delta);
    void SelectSetlistBank(int bank);
    // The active setlist's bank, 0 when it has none; the active scene's index, -1 when none.
    int GetActiveSetlistBankNumber();
    int GetActiveSceneIndex() const;
    static int GetSetlistSlotOffset() { return 0; }
    // A pick made in the editor, out as bank select and program change when the settings
    // ask for it. Nothing as a slot means only the bank of a newly selected setlist.
    void SendSetlistPickMidiOut(std::optional<int> slot);
    int SetlistBankSize() const { return setlistBankSize_; }

    // --- host programs (the active setlist's slots), from a snapshot: any thread, the
    // audio thread included; never locks or reads the database ---
    int ReadActiveSetlistPrograms() const noexcept { return hostPrograms_.GetProgramCount(); }
    // Writes the slot's preset id (NUL-terminated) and returns its length; 0 when none.
    std::size_t CopySetlistProgramName(int index, char* out, std::size_t capacity) const noexcept {
        return hostPrograms_.CopyProgramName(index, out, capacity);
    }
    // Allocates; not for the audio thread.
    std::string GetSetlistProgramName(int index) const;
    // Message thread: rebuilds the snapshot from a "setlists.json" document.
    void PublishHostPrograms(const nlohmann::json& setlists);
    // Message thread (host tick): once a second at most, rebuilds the snapshot from the
    // store when the shared sync version moved, so a setlist change made by another
    // instance reaches this instance's host without an open editor.
    void RefreshHostProgramsIfShared();

    // --- graph editing and scenes (PluginControllerGraph.cpp; message thread) ---
    // The graph an edit changes: the composite's inner graph in composite edit mode, else
    // the active scene's graph of the working copy (scenes ensured first); null without
    // either. Valid until the working copy or the composite edit changes.
    SignalGraph* GetEditableGraph();
    // Normalises the active scene's graph and copies it over the working copy's top-level
    // graph; an active scene id that names no scene activates the first scene.
    void CommitActiveSceneGraph();
    // The engine takes the working copy: its active scene is built outside the mutex and
    // crossfaded in place of the edited preset's instance (its mix, pan, mute and solo
    // kept); a preset not in the mixer becomes the running preset. A build that fails is
    // logged and posted, and the engine keeps playing what it had.
    void PushWorkingCopyToEngine();
    // Activates the scene at that position when it exists and is not active, rebuilds the
    // engine and sends "presetLoaded".
    void SelectSceneByIndex(std::size_t index);
    // An empty working copy graph gets input and output joined by one edge; normalised.
    void EnsureWorkingCopyEndpoints();
    // --- hosted plug-ins (PluginControllerHostedPlugins.cpp; message thread) ---
    // Every node processor of the instance reports the config values it changes by itself
    // (a plug-in node: its state text, its identity) to OnNodeRuntimeConfigChanged with
    // the preset and node id; the reports are written from the message thread's queue.
    void AttachRuntimeConfigCallbacks(const std::string& presetId, PresetInstance& instance);
    // A plug-in node's live value of key (for "pluginStateBase64" a fresh capture, taken
    // after the mutex is released); for other nodes the instance's config value; empty
    // when the preset or node does not run.
    std::string CaptureHostedPluginState(const std::string& presetId, const std::string& nodeId,
                                         const std::string& key);
    // Writes each running plug-in node's non-empty capture into the document's graph and
    // its active scene (dropping "pluginStateBase64Length").
    // True when a captured state differs from what the document held.
    bool CaptureHostedPluginStates(PresetDocument& preset, const std::string& presetId);
    // Before a document is saved or serialised: every plug-in node of its graph and scenes
    // takes the running node's state (playing graph only; with a live graph given, only
    // where that graph runs the same plug-in resource), else the working copy's node of the
    // same plug-in, else its own; each choice is logged.
    void CaptureHostedStatesIntoPreset(PresetDocument& preset, const std::string& presetId,
                                       const SignalGraph* liveGraph = nullptr);
    void CaptureHostedStatesOfGraph(SignalGraph& graph, const std::string& sceneLabel,
                                    const std::string& activeSceneId, const std::string& documentId,
                                    const std::string& presetId, const SignalGraph* liveGraph);
    // The standalone program's host state: plug-in node states of the active preset's
    // saved document go into the working copy (same node id and plug-in), which then plays.
    void RestoreStandaloneHostedPluginState(const std::string& text);
    // Before a save or a rebuild: the live plug-in states replace the working copy's where
    // they differ; logged and the host told when anything changed.
    void FoldHostedPluginLiveStateIntoWorkingCopy();
    // A node's report: the working copy's node (graph and active scene) takes the value, an
    // empty value removes the key; another preset's kept document takes it instead. A state
    // text is announced as "signalPathNodeConfigUpdated", an identity key with the next state.
    void OnNodeRuntimeConfigChanged(const std::string& presetId, const std::string& nodeId, const std::string& key,
                                    const std::string& value);
    // A node type of the plug-in node (any of its names); the running processor as one.
    static bool IsHostedPluginNodeType(const std::string& type);
    static bool IsHostedPluginProcessor(const EffectProcessor* processor);
    // Node ids of the running plug-in nodes of that preset's instance (under the mutex).
    std::vector<std::string> LiveHostedPluginNodeIds(const std::string& presetId);
    // --- hosted plug-in resources (PluginControllerHostedPluginResources.cpp; message thread) ---
    // A preset about to become the working copy: plug-in nodes whose library record is
    // gone are pointed at the one record that names the same plug-in (graph, then scenes).
    void RemapHostedPluginResources(PresetDocument& preset);
    void RemapHostedPluginNodeResources(SignalGraph& graph);
    // An identity key the running node reported (already in its config) goes into the
    // library record of its plug-in resource and the store.
    void SyncHostedPluginIdentityToLibrary(const GraphNode& node, const std::string& key, const std::string& value);
    // The node of the editable graph takes the reference as its first resource (stale
    // plug-in state dropped and logged); with push the working copy is rebuilt. Not
    // committed here. False without the node.
    bool SetNodePrimaryResource(const std::string& nodeId, const ResourceRef& reference, bool push);
    // After a rebuild: when the node's new processor says why its plug-in did not load,
    // the page gets "hostedPluginResourceLoadFailed" and the answer is true.
    bool ReportHostedPluginResourceLoadFailure(const std::string& nodeId, const ResourceRef& reference,
                                               int resourceIndex);
    void ReportHostedPluginResourceLoadCompleted(const std::string& nodeId, const ResourceRef& reference,
                                                 int resourceIndex);
    // A plug-in that failed leaves the library (a local record the store as well) and the
    // node's slot (index -1: its first "plugin" slot) becomes an empty "plugin" reference.
    void DropFailedHostedPluginResource(const std::string& nodeId, const ResourceRef& reference, int resourceIndex);
    // Opens the plug-in's editor on the live node after a load the page asked it for.
    struct OpenPluginEditorAfterLoad {
        PluginController& controller;
        bool open = false;
        void operator()(const std::string& nodeId, const ResourceRef& reference) const;
    };
    // A custom effect node takes its module's parameters, label and category (see
    // controller/graph/CustomEffectNodes.h); other nodes are left alone.
    void RefreshCustomEffectNode(GraphNode& node,
                                 CustomEffectDescriptorSource source = CustomEffectDescriptorSource::ModuleFile);
    // --- node resources (PluginControllerResources.cpp; message thread) ---
    // The first node of exactly this type in the working copy's active scene takes the
    // file (as the library record naming it, when one does) in its first slot; with push
    // the engine rebuilds. False without a working copy or such a node.
    bool SetNodeResourceFromFile(const std::string& effectType, const std::string& resourceType,
                                 const std::filesystem::path& file, bool push);
    // A neural amp node of the working copy whose model changed: the runtime calibration
    // values leave the document, "useCalibration" defaults to on, the live node follows.
    void ApplyInputCalibrationToNode(const std::string& nodeId);
    // Composite edit mode: page edits go to this definition's inner graph and
    // "compositeEditState" replaces the state message. Entered and left by the composite
    // requests.
    bool IsCompositeEditMode() const { return compositeEdit_.has_value(); }
    void BeginCompositeEdit(CompositeEffectDefinition definition);
    void EndCompositeEdit() { compositeEdit_.reset(); }
    // Nothing outside composite edit mode.
    void SendCompositeEditState();
    // Where live edits without a preset id go: the active preset, else "p1".
    std::string DefaultEditPresetId() const { return activePresetId_.empty() ? std::string("p1") : activePresetId_; }
    // New node ids are made from this clock (UTC tenths of a microsecond); null restores it.
    void SetNodeIdClock(std::function<std::int64_t()> clock) { nodeIdClock_ = std::move(clock); }
    // Multi-Rig saves stamp their time (and make their ids) from this clock; null restores it.
    void SetMultiRigClock(std::function<std::chrono::system_clock::time_point()> clock) {
        multiRigClock_ = std::move(clock);
    }
    void SetOutputMuted(bool muted);
    bool IsOutputMuted() const { return outputMuted_; }
    SignalPathTest& PathTest() { return *signalPathTest_; }
    TunerService& Tuner() { return *tuner_; }
    GateLearnService& GateLearn() { return *gateLearn_; }
    MetronomeEngine& Metronome() { return *metronome_; }
    // The tempo in use: the metronome's own in the standalone program, the host's in a plug-in.
    double MetronomeBpm() const { return metronome_->EffectiveBpm(); }
    // The metronome's count-in; the caller holds the controller mutex.
    void StartMetronomeCountIn(const CountInRequest& request, bool enable, bool tiedToPreview) {
        metronome_->StartCountIn(request, enable, tiedToPreview);
    }
    void CancelMetronomeCountIn(bool onlyIfTied) { metronome_->CancelCountIn(onlyIfTied); }
    DemoPreviewService& DemoPreview() { return *demoPreview_; }
    PracticeToolService& PracticeTool() { return *practiceTool_; }

    // --- riffs (PluginControllerRiffs.cpp; message thread) ---
    using RiffCaptureRuntime = tonewell::RiffCaptureRuntime;
    using RiffCaptureSettings = tonewell::RiffCaptureSettings;
    // The captured take (riffCapture, riffCaptureEvents) and the riff library.
    RiffCaptureService& RiffCapture() { return *riffCapture_; }
    RiffLibrary& Riffs() { return *riffLibrary_; }
    // The stored library into memory; a failure is logged and keeps the copy held.
    void ReloadRiffLibrary();

    // --- accessors for the adapter, services and tests ---
    std::mutex& ControllerMutex() { return mutex_; }
    MessageHandlerRegistry& Registry() { return registry_; }
    MultiPresetMixer& Mixer() { return *mixer_; }
    HostStateRelay& Relay() { return *relay_; }
    AnalysisTelemetry& Telemetry() { return *telemetry_; }
    MidiEventLog& MidiLog() { return *midiLog_; }
    SetlistPickBuffer& SetlistPick() { return *setlistPick_; }
    ControllerDisplay& Display() { return *display_; }
    ShortMidiOutbox& MidiOutbox() { return *shortMidiOutbox_; }
    storage::JsonStore& GetJsonStore();
    bool IsUiReady() const { return uiReady_; }
    bool IsUiVisible() const { return uiVisible_; }
    const nlohmann::json& UiSettings() const { return uiSettings_; }
    const nlohmann::json& UiViewState() const { return uiViewState_; }
    std::filesystem::path DataRoot() const { return dataRoot_; }
    int SetlistCursor() const { return setlistCursor_.load(); }
    std::uint64_t MidiEventsHandled() const { return builtInMidiSinkCount_.load(); }

    static void JsonMergePatch(nlohmann::json& target, const nlohmann::json& patch);
    // Compact JSON, UTF-8 kept as is; throws on invalid UTF-8.
    static std::string ToCompactJson(const nlohmann::json& value);

private:
    class BuiltInMidiSink;

    // Runs a change of the mixer's balance or gains under the mutex and tells the host when
    // what its saved state holds changed.
    void ChangeMixerBalance(const std::function<void(MultiPresetMixer&)>& change);

    struct UiRequestContexts;

    std::filesystem::path PresetArchiveSessionsFolder() const;
    void RemoveLeftoverArchiveSessions();
    void SendPresetLibraryViews();
    void SendCompositePresets();
    // Wraps a host dialog's answer: run on the message thread, dropped once this controller is gone.
    IPluginHost::BrowseCallback OnMessageThreadWhileAlive(IPluginHost::BrowseCallback done);
    void SaveArchiveFileAsync(const std::string& title, const std::string& suggested,
                              std::function<void(const BrowseFileResult&)> done);
    void SendPresetArchiveSessionState(const std::string& type);

    void CreateRiffServices();
    // Builds the document's instance and swaps it into its mixer slot, which keeps its mix,
    // pan, mute and solo; refreshes the cache. False when the build or the swap failed
    // (failureContext heads the problems then reported).
    bool ReloadPresetInstance(const PresetDocument& preset, const std::string& presetId, const std::string& name,
                              const std::string& failureContext);
    // Makes the request contexts, fills their ports and fills the registry with every
    // area's request family, in one ordered block.
    void RegisterUiRequests();
    // Each request family's ports, filled beside the family (controller/<area>/<Family>Ports.cpp).
    void FillCorePorts(CoreRequestContext& c);
    void FillSettingsPorts(SettingsRequestContext& c);
    void FillDiagnosticsPorts(DiagnosticsRequestContext& c);
    void FillMixerPorts(MixerRequestContext& c);
    void FillPresetPorts(PresetRequestContext& c);
    void FillAutomationPorts(AutomationRequestContext& c); // AutomationPorts.cpp, with the setlists
    void FillSetlistPorts(SetlistRequestContext& c);
    void FillParameterPorts(ParameterRequestContext& c);
    GraphEditFrame MakeGraphEditFrame(); // GraphPorts.cpp, with the small graph families
    void FillGraphStructurePorts(GraphStructureRequestContext& c);
    void FillSplitPorts(SplitRequestContext& c);
    void FillSignalPathTestPorts(SignalPathTestRequestContext& c);
    void FillScenePorts(SceneRequestContext& c);
    void FillNodeEditPorts(NodeEditRequestContext& c);
    void FillNodeResourcePorts(NodeResourceRequestContext& c);
    void FillNotificationPorts(NotificationRequestContext& c);
    void FillResourcePorts(ResourceRequestContext& c);
    void FillResourcePreviewPorts(ResourcePreviewRequestContext& c);
    void FillLibraryArchivePorts(LibraryArchiveRequestContext& c);
    void FillResourceLoadPorts(ResourceLoadRequestContext& c);
    void FillPresetArchivePorts(PresetArchiveRequestContext& c);
    void FillBlendPorts(BlendRequestContext& c);
    void FillCustomEffectPorts(CustomEffectRequestContext& c);
    void FillCompositeDefinitionPorts(CompositeDefinitionRequestContext& c);
    void FillLayoutPorts(LayoutRequestContext& c);
    void FillEffectPresetPorts(EffectPresetRequestContext& c);
    void FillPresetLevelPorts(PresetLevelRequestContext& c, PresetLevelMeter& meter);
    void FillCompositePresetPorts(CompositePresetRequestContext& c);
    void FillMetronomePorts(MetronomeRequestContext& c);
    void FillDemoPreviewPorts(DemoPreviewRequestContext& c);
    void FillDemoRenderPorts(DemoRenderRequestContext& c);
    // MeasurementPorts.cpp: the three measurement families.
    void FillEffectResponsePorts(EffectResponseRequestContext& c, ResourceRequestContext& resources);
    void FillIrAlignmentPorts(IrAlignmentRequestContext& c, const PresetLevelRequestContext& presetLevel);
    void FillSimpleCabMatchPorts(SimpleCabMatchRequestContext& c, const PresetLevelRequestContext& presetLevel,
                                 SimpleCabFitWorker& worker);
    void FillRiffLibraryPorts(RiffLibraryRequestContext& c);
    void FillRiffCapturePorts(RiffCaptureRequestContext& c);
    // The slot of a node in one preset (the edited one, else its mixer slot), for the
    // resource previews (PluginControllerResourcePreview.cpp); writing it rebuilds that
    // preset's instance in place.
    std::optional<ResourceRef> ReadPreviewSlot(const std::string& presetId, const std::string& nodeId, int index);
    bool WritePreviewSlot(const std::string& presetId, const std::string& nodeId, int index, const ResourceRef& ref);
    std::int64_t NodeIdTicks() const;
    void LogMalformedUiMessage(const std::string& why);
    void LogUiTypeOnce(const std::string& type, const std::string& line);
    void LogBootstrapError(const nlohmann::json& message);
    // Debug builds log an entry point reached off the message thread.
    void CheckMessageThread(const char* entry) const;

    void HandleUiReady();
    void HandleSetSetting(const nlohmann::json& message);
    void HandleGetSecretSetting(const nlohmann::json& message);
    void HandleUiSettingsChanged(const nlohmann::json& message);
    void HandleUiViewStateChanged(const nlohmann::json& message);
    void HandleGetSharedSyncState();
    void LoadEffectLayoutLibrary();
    void RestoreLastSession();
    bool LoadPresetAsWorkingCopy(const std::string& presetId, const std::string& description);
    // While several presets are mixed and one of them has that id, swaps the document into
    // that slot alone and makes it the working copy; false (nothing changed) otherwise.
    bool ReloadLoadedPresetSlot(const PresetDocument& document, const std::string& id);
    // The document (with scenes and the blend definitions it uses) becomes the working copy
    // of the current preset, and its text the slot's cached text.
    void AdoptWorkingCopy(const PresetDocument& preset, const std::string& presetId);
    // The standalone program's "lastPresetId" becomes the current preset id (not during an
    // archive session, not for previews) and the settings are saved.
    void RememberLastPresetId();
    // "loadPreset": its exceptions become the page's "Failed to load preset".
    void HandleLoadPresetRequest(const nlohmann::json& message);
    void LoadPresetFromRequest(const nlohmann::json& message);
    // A payload whose plug-in states the page left out: the running preset's live states
    // when it is the working copy, else the stored or shipped document replaces it.
    void RestoreScrubbedPluginStates(PresetDocument& payload, const std::string& requestedId);
    // The current preset id when that id (or what its alias names) is the working copy.
    std::optional<std::string> MatchWorkingCopyPresetId(const std::string& presetId) const;
    // The library's, then the shipped file's, then the factory archive's copy of the preset
    // (the session's own only, while one is open). Throws when testing for the file fails.
    std::optional<PresetDocument> RehydrateHostedPluginState(const std::string& presetId);
    // The host's save dialog, for the request families that ask for a file name; its answer
    // comes on the message thread, or not at all once this controller is gone.
    IPluginHost::SaveFileFunction SaveDialog() {
        return [this](BrowseFileType type, const std::string& title, const std::string& name,
                      IPluginHost::BrowseCallback done) {
            host_.SaveFileAsync(type, title, name, OnMessageThreadWhileAlive(std::move(done)));
        };
    }
    // One preset a restored host state plays: its built instance (slot settings set), the
    // document text the controller keeps for the slot and what its build had to drop.
    struct RestoredSlot {
        std::string presetId;
        std::unique_ptr<PresetInstance> instance;
        std::string documentJson;
        std::vector<PresetProblem> problems;
        // The state marked its edits unsaved.
        bool unsaved = false;
    };
    // Host state: builds the slots the document's mixer lists, outside the mutex; a list
    // with no slot keeps the working copy as the only slot. Each takes nothing from the
    // instances running now: the state brings its own.
    std::vector<RestoredSlot> BuildRestoredSlots(const nlohmann::json& mixerState);
    // One slot of the document as a preset load readies it (the working copy of a state
    // without a mixer).
    RestoredSlot BuildRestoredSlot(const PresetDocument& document, const std::string& presetId,
                                   const std::string& name, bool readyAsLoaded);
    // The built slots replace everything the mixer plays, in one step under the mutex: at
    // once before any block, else with the mixer's short state crossfade.
    void CommitRestoredSlots(std::vector<RestoredSlot> slots);
    // Host state: the "preset" document becomes the working copy under "presetId" (its
    // "activeSceneId" playing); the document as read, or nothing when there is none.
    std::optional<PresetDocument> RestoreWorkingCopyFromState(const nlohmann::json& root);
    // The state's mixer slots (or the restored working copy alone when it has no mixer)
    // replace what plays, with their unsaved marks.
    void RestoreMixerSlotsFromState(const nlohmann::json* mixerState, const std::optional<PresetDocument>& restoredPreset);
    // The standalone program's saved session, when it holds an edited preset and mixer
    // slots: false (nothing changed) otherwise.
    bool RestoreStandaloneSession(const std::string& text);
    // created marks a preset that was just started rather than loaded.
    void NotifyPresetLoaded(bool created = false);
    // A mixer instance of the document, with the input calibration already given to its
    // neural amp nodes (it is not audible yet, so no mutex is needed). What the build had
    // to drop (a cycle, unknown effect types, resources that did not load) goes into
    // problems. Outside the mutex; throws what the build throws.
    std::unique_ptr<PresetInstance> BuildPresetInstance(
        const PresetDocument& preset, const std::string& presetId, const std::string& name,
        std::vector<PresetProblem>& problems,
        MultiPresetMixer::Succession succession = MultiPresetMixer::Succession::SamePreset);
    // As BuildPresetInstance, for callers that go on without the instance: a build that
    // throws is logged as "<failure>: <reason>", the reason left in *reason, and gives null.
    std::unique_ptr<PresetInstance> TryBuildPresetInstance(const PresetDocument& preset, const std::string& presetId,
                                                           const std::string& name, std::vector<PresetProblem>& problems,
                                                           const std::string& failure, std::string* reason = nullptr,
                                                           MultiPresetMixer::Succession succession =
                                                               MultiPresetMixer::Succession::SamePreset);
    // Hands built instances to the engine as one switch (MultiPresetMixer::MakeSwitch):
    // warmed on the recent input, then made where the blocks are, so no block waits for
    // the mutex. `alongside` runs with it, where it is made (it must not allocate). An
    // instance the switch did not take goes to the retire queue. Returns whether it was
    // made. Message thread.
    bool MakeEngineSwitch(PresetSwitch::Kind kind, std::vector<std::unique_ptr<PresetInstance>> incoming,
                          const std::string& presetId = {}, std::function<void()> alongside = {});
    bool MakeEngineSwitch(PresetSwitch::Kind kind, std::unique_ptr<PresetInstance> incoming,
                          const std::string& presetId = {}, std::function<void()> alongside = {});
    // Sets "calibrationInputLevel" (while set) and "calibrationInputLevelEnabled" on every
    // neural amp node of the executor's top-level graph.
    void PushInputCalibrationToExecutor(SignalGraphExecutor& executor) const;
    // The working copy's pedals whose file is there and plays nothing (the running node
    // could not read it): each pedal says so, as it does for a missing one.
    std::vector<MissingResource> WorkingCopyUnplayableResources();
    // Logs each problem and tells the page in one "error" message; held until the page
    // is ready when it is not yet.
    void ReportPresetProblems(const std::string& presetId, const std::vector<PresetProblem>& problems);
    // Sends at once when the page is ready, else holds it (a few) until "uiReady".
    void SendToUiWhenReady(const std::string& text);
    // What opening a damaged store kept and lost, in the log and on the page; or that no
    // store could be opened at all.
    void ReportDamagedStore(const StoreOpenReport& report);
    // Cleaned NAM quality values into the members and back into the document.
    void ReadNamQualitySettings();
    bool RunHostChangeOnMessageThread(std::function<void()> change, bool notifyWhenLate,
                                      std::optional<std::string> fallbackState);
    void HoldHostCallsUntilHostReturns();
    void DrainQueuedMidiLocked() noexcept;
    void RunMidiActions();
    void InitializeAutomationTargets();
    nlohmann::json LoadSetlistsDocument();
    void SaveSetlistsDocument(const nlohmann::json& document);
    // Makes setlist index active with the cursor at 0, saves and tells the page.
    void ActivateSetlist(nlohmann::json& document, int index);
    void HandleSetSetlistCursorRequest(const nlohmann::json& message);
    void SendSetlists();
    void HandleSetSetlistsRequest(const nlohmann::json& message);
    void HandleSelectSetlistRequest(const nlohmann::json& message);
    void RunHostTickReports();
    template <typename Fn>
    void RunTickStep(const char* name, Fn&& step);
    // Runs a plug-in node's own code (editor, state) with the mutex released. Mixer
    // housekeeping waits until it returns: a message loop the plug-in runs meanwhile
    // (a licence dialog) must not free the node under the call.
    template <typename Fn>
    decltype(auto) CallHostedPlugin(Fn&& fn) {
        struct Running {
            int& depth;
            explicit Running(int& d) : depth(d) { ++depth; }
            ~Running() { --depth; }
        } running(hostedPluginCallDepth_);
        return fn();
    }

    // A read of the mixer's list: on the message thread under the list's reader guard alone
    // (no other thread but the blocks changes the list, and the guard holds them off), so no
    // lock the blocks try is taken; on any other thread under the mutex too.
    template <typename Fn>
    decltype(auto) ReadMixerList(Fn&& read) {
        if (host_.IsMessageThread()) {
            PresetInstanceList::ReaderGuard guard(mixer_->instanceList);
            return read();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return read();
    }

    // Members in construction order; the destructor undoes them in reverse.
    int hostedPluginCallDepth_ = 0;
    // DeferredRebuildGeneration as RunPendingGraphRebuilds last saw it.
    std::uint64_t lastSeenRebuildGeneration_ = 0;
    std::atomic<int> lastReportedLatency_{-1};
    bool hostChangeRunning_ = false;
    bool hostCallHeld_ = false;
    bool latencyReportPending_ = false;
    bool stateChangedPending_ = false;
    std::shared_ptr<const bool> liveness_;
    IPluginHost& host_;
    // The resource library outlives the mixer, whose graph builds resolve through it.
    ResourceLibrary resourceLibrary_;
    LibraryResourceResolver resourceResolver_{resourceLibrary_};
    MissingResourceTracker missingResources_{resourceLibrary_};
    std::unique_ptr<ResourceLibraryService> resourceService_;
    std::unique_ptr<ResourceFolderScanner> folderScanner_;
    std::unique_ptr<MultiPresetMixer> mixer_;
    std::pair<int, int> channelCounts_{2, 2};
    mutable std::mutex mutex_;
    std::filesystem::path userDataFolder_;
    std::filesystem::path userPresetsFolder_;
    std::filesystem::path dataRoot_;
    std::unique_ptr<ControllerDocumentStore> documents_;
    std::unique_ptr<AppSettingsStore> settings_;
    std::unique_ptr<SharedSyncState> sharedSync_;
    bool pendingStateBroadcast_ = true;
    bool pendingStateRefresh_ = false;
    std::uint64_t seenGuestStops_ = 0; // WasmGuestStopCount at the last editor tick
    double namSlimmableSize_ = 1.0;
    int namOversampling_ = 0;
    int namAntiAliasPhase_ = 0;
    // The pair and refusal last reported, so settings that leave them alone (every neural
    // setting is applied again on any change) do not report it again.
    std::string namRefusalReported_;
    std::atomic<bool> nonRealtime_{false};
    std::atomic<bool> resetPending_{false};
    std::atomic<std::uint64_t> blocksGivenUp_{0};
    std::atomic<bool> monoUnityTaken_{false};
    nlohmann::json uiSettings_ = nlohmann::json::object();
    nlohmann::json uiViewState_ = nlohmann::json::object();
    std::pair<int, int> editorSize_{0, 0};
    std::pair<int, int> pendingEditorSize_{0, 0};
    bool editorSizePending_ = false;
    bool editorSizeSettle_ = false;
    bool restoringHostState_ = false;
    bool userInputCalibrationTraining_ = false;
    MessageHandlerRegistry registry_;
    std::unique_ptr<UiRequestContexts> requestContexts_;
    int uiRegistrationFaults_ = 0;
    int malformedUiLines_ = 0;
    std::unordered_set<std::string> uiTypesLogged_;
    std::unique_ptr<MidiEventLog> midiLog_;
    std::unique_ptr<ControllerDisplay> display_;
    std::unique_ptr<ShortMidiOutbox> shortMidiOutbox_;
    std::unique_ptr<SetlistPickBuffer> setlistPick_;
    std::unique_ptr<AutomationSlotTable> automation_;
    std::uint64_t mirroredTrimChanges_ = 0;
    std::unique_ptr<HostStateRelay> relay_;
    std::unique_ptr<CompositeEffectLibrary> composites_;
    std::unique_ptr<AnalysisTelemetry> telemetry_;
    std::unique_ptr<DiagnosticsRequestHandler> diagnostics_;
    // Preset problem reports made before the page was ready, sent by "uiReady".
    // Page notices raised before the page was ready (bounded).
    std::vector<std::string> pendingUiNotices_;
    bool uiReady_ = false;
    bool uiVisible_ = false;
    std::optional<std::uint64_t> lastSentResourceRevision_;
    // The "effectCatalog" text the page has; cleared by "uiReady".
    std::optional<std::string> lastSentEffectCatalog_;
    // Whether audio ran when the last full state said so: the page disables what needs it.
    std::optional<bool> sentAudioRunning_;
    GlobalSignalChain globalChain_;
    FactoryArchiveTables factoryArchives_;
    std::unique_ptr<IPresetSource> builtInPresetSource_;
    IPresetSource* presetSource_ = nullptr;
    std::optional<PresetDocument> workingCopy_;
    std::string workingCopyJson_;
    bool fusedEngineEffective_ = true;
    bool customEffectsEnabled_ = false;
    int presetRebuildCount_ = 0;
    std::optional<double> namCalibrationLevelDbu_ = 12.0;
    // Which presets hold unsaved edits: the edited one's baseline, and each Mixer slot's.
    UnsavedEdits unsavedEdits_;
    // The edited slot's baseline goes with it when the page edits another mixer slot.
    void KeepEditedSlotBaseline();
    std::string activePresetId_;
    // Compact JSON text of each active preset, by preset id.
    std::map<std::string, std::string> activePresetDocuments_;
    // First use per key found in the stored presets and effect presets; the usage query
    // reads it instead of every stored document.
    std::unordered_map<std::string, std::vector<ResourceUse>> resourceUsageDiskIndex_;
    bool resourceUsageDiskIndexBuilt_ = false;
    std::string activeSceneId_;
    // The stored automation document as last saved or loaded; the shared reload compares
    // the store against it.
    nlohmann::json automationDocument_ = nlohmann::json::object();
    std::atomic<int> setlistCursor_{0};
    int setlistBankSize_ = 8;
    HostProgramSnapshot hostPrograms_;
    // Shared sync version the host program snapshot was last checked against.
    std::uint64_t hostProgramsSyncVersion_ = 0;
    std::chrono::steady_clock::time_point nextHostProgramsCheck_{};
    std::chrono::steady_clock::time_point startedAt_{};
    std::unique_ptr<BuiltInMidiSink> builtInMidiSink_;
    std::atomic<std::uint64_t> builtInMidiSinkCount_{0};
    std::atomic<ControllerMidiSink*> midiSink_{nullptr};
    // Graph editing and scenes.
    std::unique_ptr<GraphRequestContexts> graphContexts_;
    std::optional<CompositeEffectDefinition> compositeEdit_;
    std::function<std::int64_t()> nodeIdClock_;
    std::function<std::chrono::system_clock::time_point()> multiRigClock_;
    // What the last engine push had to leave out; reported again only when it changes.
    std::vector<PresetProblem> lastPushProblems_;
    bool outputMuted_ = false;
    std::unique_ptr<SignalPathTest> signalPathTest_;
    std::unique_ptr<TunerService> tuner_;
    std::unique_ptr<GateLearnService> gateLearn_;
    std::unique_ptr<MetronomeEngine> metronome_;
    std::unique_ptr<DemoPreviewService> demoPreview_;
    std::unique_ptr<PracticeToolService> practiceTool_;
    // Editor ticks since the practice tool's last end-of-playback poll.
    int practiceToolTicks_ = 0;
    std::unique_ptr<RiffCaptureService> riffCapture_;
    std::unique_ptr<RiffLibrary> riffLibrary_;
    // Model blends.
    BlendLibraryState blends_;
    CustomEffectLibrary customEffects_;
    // Preset archive session.
    PresetArchiveSession archiveSession_;
    PresetRequestContext* presetRequests_ = nullptr;
    LayoutRequestContext* layoutRequests_ = nullptr;
};

} // namespace tonewell
