#include "controller/PluginController.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <set>
#include <tuple>

#include "engine/graph/GraphNormalization.h"
#include "engine/graph/SignalGraphJson.h"
#include "controller/presets/PresetDocumentJson.h"
#include "engine/DeferredRebuild.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/neural/models/NamModelMetadata.h"
#include "controller/resources/MissingResources.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Mixer

namespace {

// The page's message for what a build had to leave out.
constexpr const char* kPresetProblemsMessage = "Parts of the preset could not be loaded";

bool IsPseudoNodeType(const std::string& type) {
    return type == kGraphInputNodeType || type == kGraphOutputNodeType || type == "splitter" || type == "mixer";
}

std::string ResourceName(const NodeResource& resource, const ResourceLibrary& library) {
    if (!resource.resourceType.empty() && !resource.resourceId.empty())
        if (std::optional<ResourceRecord> record = library.Find(resource.resourceType, resource.resourceId))
            if (!record->name.empty()) return record->name;
    if (!resource.filePath.empty()) return resource.filePath.filename().string();
    if (!resource.resourceId.empty()) return resource.resourceId;
    return resource.embeddedId;
}

// As the page titles a pedal: the player's title, the label it was made with, its type's name.
std::string PedalName(const GraphNode& node) {
    if (!node.title.empty()) return node.title;
    if (!node.label.empty()) return node.label;
    if (std::optional<EffectTypeDescriptor> type = EffectRegistry::Instance().FindDescriptor(node.type))
        if (!type->name.empty()) return type->name;
    return node.type;
}

// What a build had to leave out, one sentence each: the page shows them, since a preset
// that plays differently from what it says must not pass in silence. Files that are not
// there are said by their names; a node that has its files and still did not load says
// which. An executor that is not prepared yet builds its impulses at Prepare: a node that
// read its file then is not counted as failed.
std::vector<PresetProblem> DescribeDroppedParts(const SignalGraphExecutor& executor,
                                                const std::vector<MissingResource>& missing,
                                                const ResourceLibrary& library) {
    std::vector<PresetProblem> problems;
    auto about = [](std::string text, std::string nodeId = {}) {
        PresetProblem problem;
        problem.text = std::move(text);
        problem.nodeId = std::move(nodeId);
        return problem;
    };
    if (!executor.built && !executor.graph.nodes.empty())
        problems.push_back(about("the signal graph has a cycle or repeated node ids, so the preset is silent"));
    const EffectRegistry& registry = EffectRegistry::Instance();
    // About a pedal's file: the slot as the graph names it.
    auto aboutFile = [&about](const GraphNode& node, std::size_t index, std::string text) {
        PresetProblem problem = about(std::move(text), node.id);
        problem.resourceIndex = index;
        const NodeResource& slot = node.resources[index];
        problem.resourceType = slot.resourceType;
        problem.resourceId = slot.resourceId;
        problem.filePath = PathToGenericUtf8(slot.filePath);
        return problem;
    };
    for (const GraphNode& node : executor.graph.nodes) {
        // A bypassed node passes the signal through whether it was built or not.
        if (node.enabled && !IsPseudoNodeType(node.type) && !registry.IsRegistered(node.type)) {
            problems.push_back(about("node '" + node.id + "' has the unknown effect type '" + node.type +
                                         "' and passes the signal through unchanged",
                                     node.id));
            continue;
        }
        bool reported = false;
        for (const MissingResource& m : missing)
            if (m.nodeId == node.id && m.resourceIndex < node.resources.size()) {
                problems.push_back(aboutFile(node, m.resourceIndex, DescribeMissingResource(m, PedalName(node))));
                reported = true;
            }
        if (reported || !node.enabled) continue;
        const NodeState* state = executor.FindNodeState(node.id);
        if (state == nullptr || !state->processor || state->processor->IsReady()) continue;
        if (!executor.prepared && !state->processor->GetResourcePath().empty()) continue;
        for (std::size_t i = 0; i < node.resources.size(); ++i) {
            const NodeResource& resource = node.resources[i];
            if (!IsNodeResourceSet(resource)) continue;
            problems.push_back(aboutFile(node, i, "the " + PedalName(node) + " pedal could not load \"" +
                                                      ResourceName(resource, library) + "\" and passes the sound through"));
            break;
        }
    }
    return problems;
}

} // namespace

std::unique_ptr<PresetInstance> PluginController::BuildPresetInstance(const PresetDocument& preset,
                                                                      const std::string& presetId,
                                                                      const std::string& name,
                                                                      std::vector<PresetProblem>& problems,
                                                                      MultiPresetMixer::Succession succession) {
    // Every switch starts here: its tail in bars is turned into seconds at the tempo in
    // effect now (the host's or the metronome's may have moved since the settings applied).
    ComputePresetSwitchTail();
    // Blend nodes play the current definition of their blend, whatever the document holds.
    PresetDocument prepared = preset;
    EmbedBlendDefinitionsInPreset(prepared);
    std::unique_ptr<PresetInstance> instance = mixer_->CreateInstance(prepared, presetId, name, succession);
    AttachRuntimeConfigCallbacks(presetId, *instance);
    PushInputCalibrationToExecutor(instance->executor);
    std::vector<MissingResource> missing = missingResources_.Find(instance->executor.graph);
    problems = DescribeDroppedParts(instance->executor, missing, resourceLibrary_);
    // The working copy's next state sends this list when its graph is the one built here.
    missingResources_.Keep(instance->executor.graph, std::move(missing));
    return instance;
}

std::unique_ptr<PresetInstance> PluginController::TryBuildPresetInstance(const PresetDocument& preset,
                                                                         const std::string& presetId,
                                                                         const std::string& name,
                                                                         std::vector<PresetProblem>& problems,
                                                                         const std::string& failure, std::string* reason,
                                                                         MultiPresetMixer::Succession succession) {
    try {
        return BuildPresetInstance(preset, presetId, name, problems, succession);
    } catch (const std::exception& e) {
        Log(failure + ": " + e.what());
        if (reason != nullptr) *reason = e.what();
        return nullptr;
    }
}

bool PluginController::MakeEngineSwitch(PresetSwitch::Kind kind, std::vector<std::unique_ptr<PresetInstance>> incoming,
                                        const std::string& presetId, std::function<void()> alongside) {
    PresetSwitch change;
    change.kind = kind;
    change.presetId = presetId;
    change.incoming = std::move(incoming);
    change.alongside = std::move(alongside);
    const bool made = mixer_->MakeSwitch(change, mutex_);
    // What it did not take is freed off this thread, as a replaced instance is.
    for (auto& instance : change.incoming)
        if (instance) mixer_->retireQueue.EnqueueInstance(std::move(instance));
    return made;
}

bool PluginController::MakeEngineSwitch(PresetSwitch::Kind kind, std::unique_ptr<PresetInstance> incoming,
                                        const std::string& presetId, std::function<void()> alongside) {
    std::vector<std::unique_ptr<PresetInstance>> one;
    one.push_back(std::move(incoming));
    return MakeEngineSwitch(kind, std::move(one), presetId, std::move(alongside));
}

void PluginController::PushInputCalibrationToExecutor(SignalGraphExecutor& executor) const {
    // Node ids first: setting a parameter records it in the executor's graph.
    std::vector<std::string> nodes;
    for (const GraphNode& node : executor.graph.nodes)
        if (IsNamEffectType(node.type)) nodes.push_back(node.id);
    for (const std::string& id : nodes) {
        if (namCalibrationLevelDbu_) executor.SetNodeParameter(id, "calibrationInputLevel", *namCalibrationLevelDbu_);
        executor.SetNodeParameter(id, "calibrationInputLevelEnabled", namCalibrationLevelDbu_ ? 1.0 : 0.0);
    }
}

void PluginController::ReportPresetProblems(const std::string& presetId, const std::vector<PresetProblem>& problems) {
    if (problems.empty()) return;
    // The page names the preset as the player does; the log keeps its id.
    std::string name = presetId;
    // The slot lookup takes the list's reader guard: no lock the blocks try.
    if (std::optional<MultiPresetMixer::SlotState> slot = mixer_->GetSlotState(presetId))
        if (!slot->name.empty()) name = slot->name;
    std::string detail = "Preset \"" + name + "\": ";
    json parts = json::array();
    for (std::size_t i = 0; i < problems.size(); ++i) {
        Log("Preset '" + presetId + "': " + problems[i].text);
        detail += (i == 0 ? "" : "; ") + problems[i].text;
        parts.push_back(PresetProblemJson(problems[i]));
    }
    // The parts say which pedal and file each is about: the page takes each back once its
    // pedal plays, or plays another file.
    const json error = {{"type", "error"},     {"message", kPresetProblemsMessage},
                        {"detail", detail},    {"presetId", presetId},
                        {"presetName", name},  {"parts", std::move(parts)}};
    // Node ids and file names come from outside: a byte that is not UTF-8 must not keep
    // the report (or the activation that made it) from finishing.
    // A restore at start-up runs before the page exists; it learns of it once ready.
    SendToUiWhenReady(error.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool PluginController::AddActivePreset(const PresetDocument& source, const std::string& presetId,
                                       const std::string& name, std::string* error) {
    PresetDocument preset = source;
    for (GraphNode& node : preset.graph.nodes) RefreshCustomEffectNode(node, CustomEffectDescriptorSource::CacheFirst);
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    std::unique_ptr<PresetInstance> instance;
    std::vector<PresetProblem> problems;
    // A preset has one slot at most; asking again adds nothing and is no error.
    if (mixer_->GetSlotState(presetId)) return false;
    // Built outside the mutex so blocks keep running while the graph is prepared.
    std::string reason;
    instance = TryBuildPresetInstance(preset, presetId, name, problems,
                                      "Cannot add preset '" + presetId + "' to the mixer", &reason);
    if (!instance) return fail("Preset '" + presetId + "' could not be built: " + reason);
    // Warmed on what the mix hears, it joins where the blocks are; a refused one goes to the
    // retire queue rather than being freed here.
    const bool added = MakeEngineSwitch(PresetSwitch::Kind::Add, std::move(instance));
    if (added) {
        activePresetDocuments_[presetId] = PresetDocumentToJson(preset);
        // A new slot starts as what it was added as.
        if (presetId != activePresetId_) unsavedEdits_.ForgetSlot(presetId);
        ReportPresetProblems(presetId, problems);
    }
    UpdateHostLatency();
    return added;
}

namespace {

// Level keys of the neural nodes' earlier automatic levelling, superseded by calibration.
constexpr const char* kLegacyNeuralLevelKeys[] = {"autoLevelInput", "autoLevelOutput", "useNamInputMetadata",
                                                  "clampAutoGain", "useAutoLevel"};
// Set on live nodes from the interface calibration only; a document never keeps them.
constexpr const char* kRuntimeCalibrationKeys[] = {"calibrationInputLevel", "calibrationInputLevelEnabled",
                                                   "calibrationOutputLevel"};

// The scene whose graph the document plays, when a caller already activated one; the
// active scene first, since scenes may hold equal graphs.
std::optional<std::string> SceneOfGraph(const PresetDocument& preset, const std::string& activeSceneId) {
    if (const PresetScene* active = preset.FindScene(activeSceneId); active != nullptr && active->graph == preset.graph)
        return active->id;
    for (const PresetScene& scene : preset.scenes)
        if (scene.graph == preset.graph) return scene.id;
    return std::nullopt;
}

} // namespace

std::string PluginController::PreparePresetForActivation(PresetDocument& preset,
                                                         const std::optional<std::string>& requestedSceneId,
                                                         const GlobalSignalChain& chain) {
    preset.EnsureScenes();
    std::string sceneId;
    if (requestedSceneId) preset.ActivateScene(*requestedSceneId, sceneId);
    // Custom effect nodes follow their modules before the engine and the page see them.
    // The scenes too: the page draws and edits the active scene's graph, and a later
    // commit copies it over the refreshed one. A stored node keeps the descriptor it was
    // stored with.
    constexpr CustomEffectDescriptorSource stored = CustomEffectDescriptorSource::CacheFirst;
    for (GraphNode& node : preset.graph.nodes) RefreshCustomEffectNode(node, stored);
    for (PresetScene& scene : preset.scenes)
        for (GraphNode& node : scene.graph.nodes) RefreshCustomEffectNode(node, stored);
    for (GraphNode& node : preset.graph.nodes) {
        if (!IsNamEffectType(node.type)) continue;
        for (const char* key : kLegacyNeuralLevelKeys) node.params.erase(key);
        for (const char* key : kRuntimeCalibrationKeys) node.params.erase(key);
        node.params.emplace("useCalibration", 1.0);
    }
    // A plug-in whose library record is gone plays the record that names the same plug-in.
    EmbedBlendDefinitionsInPreset(preset);
    RemapHostedPluginResources(preset);
    NormalizeSignalGraph(preset.graph);
    for (PresetScene& scene : preset.scenes) NormalizeSignalGraph(scene.graph);
    preset.globalInputGain = chain.inputGain;
    preset.globalOutputGain = chain.outputGain;
    preset.globalChain = chain;
    return sceneId;
}

bool PluginController::ApplyPreset(const PresetDocument& source, const std::string& presetId,
                                   const std::string& name) {
    PresetDocument preset = source;
    // The chain stamped into the working copy (and so into a save) is the one that plays: in
    // the standalone program the input mode is the app settings', not the last chain's.
    GlobalSignalChain chain = globalChain_;
    if (host_.IsStandalone()) {
        const InputChannelMode mode = ReadInputChannelMode(settings_->Document());
        chain.monoMode = mode.monoMode;
        chain.inputChannel = mode.inputChannel;
        chain.dualMono = mode.dualMono;
    }
    // Callers choose the scene; the graph they activated is kept as it is.
    const std::string sceneId = PreparePresetForActivation(preset, SceneOfGraph(preset, activeSceneId_), chain);
    std::vector<PresetProblem> problems;
    const auto buildStart = std::chrono::steady_clock::now();
    std::unique_ptr<PresetInstance> instance =
        TryBuildPresetInstance(preset, presetId, name, problems, "Cannot load preset '" + presetId + "'", nullptr,
                               MultiPresetMixer::Succession::ReplacesLive);
    if (!instance) return false;
    const auto built = std::chrono::steady_clock::now();
    // With the switch, where it is made, rather than in a tick that would take the lock
    // beside the blocks; the old id comes back here to be freed.
    std::string automationId = presetId;
    MakeEngineSwitch(PresetSwitch::Kind::Commit, std::move(instance), {},
                     [this, &automationId] { automation_->SwapActivePresetId(automationId); });
    const auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    char timing[128];
    std::snprintf(timing, sizeof timing, "[switch] '%s' built in %.1f ms, warmed and made in %.1f ms", presetId.c_str(),
                  ms(buildStart, built), ms(built, std::chrono::steady_clock::now()));
    Log(timing);
    // Before the outgoing instance fades out and is gone: its plug-ins move to the new one.
    mixer_->CompleteInstanceHandOvers();
    // The other slots are gone, and their unsaved edits and kept texts with them: a text
    // left behind would still count as a preset in use (a blend, a file) all session.
    unsavedEdits_.ForgetAllSlots();
    activePresetDocuments_.clear();
    if (!sceneId.empty()) activeSceneId_ = sceneId;
    AdoptWorkingCopy(preset, presetId);
    ReportPresetProblems(presetId, problems);
    UpdateHostLatency();
    MarkHostStateDirty();
    return true;
}

PluginController::RestoredSlot PluginController::BuildRestoredSlot(const PresetDocument& document,
                                                                   const std::string& presetId,
                                                                   const std::string& name, bool readyAsLoaded) {
    RestoredSlot slot;
    slot.presetId = presetId;
    PresetDocument preset = document;
    if (readyAsLoaded) {
        const std::string sceneId =
            PreparePresetForActivation(preset, SceneOfGraph(preset, activeSceneId_), globalChain_);
        if (!sceneId.empty()) activeSceneId_ = sceneId;
    } else {
        for (GraphNode& node : preset.graph.nodes) RefreshCustomEffectNode(node, CustomEffectDescriptorSource::CacheFirst);
    }
    slot.instance = TryBuildPresetInstance(preset, presetId, name, slot.problems,
                                           "Cannot restore preset '" + presetId + "'", nullptr,
                                           MultiPresetMixer::Succession::Fresh);
    slot.documentJson = PresetDocumentToJson(preset);
    return slot;
}

void PluginController::CommitRestoredSlots(std::vector<RestoredSlot> slots) {
    std::vector<std::unique_ptr<PresetInstance>> incoming;
    incoming.reserve(slots.size());
    std::erase_if(slots, [](const RestoredSlot& slot) { return !slot.instance; });
    for (RestoredSlot& slot : slots) incoming.push_back(std::move(slot.instance));
    std::string automationId = activePresetId_;
    MakeEngineSwitch(PresetSwitch::Kind::ReplaceAll, std::move(incoming), {},
                     [this, &automationId] { automation_->SwapActivePresetId(automationId); });
    // Plug-in nodes take nothing from the instances they replace (Succession::Fresh), but
    // queued hand-overs of earlier builds may still wait.
    mixer_->CompleteInstanceHandOvers();
    activePresetDocuments_.clear();
    unsavedEdits_.ForgetAllSlots();
    // What the presets played before said and the page has not yet seen is over: the
    // restored slots say their own.
    std::erase_if(pendingUiNotices_, [](const std::string& text) {
        const json notice = json::parse(text, nullptr, false);
        return notice.is_object() && notice.value("message", json()) == kPresetProblemsMessage;
    });
    std::set<std::string> marked;
    for (const RestoredSlot& slot : slots) {
        activePresetDocuments_[slot.presetId] = slot.documentJson;
        if (slot.unsaved) marked.insert(slot.presetId);
        ReportPresetProblems(slot.presetId, slot.problems);
    }
    // Each slot's unsaved mark comes back with its edits; a slot without one reads as clean.
    if (unsavedEdits_.RestoreMarks(marked, workingCopy_, activePresetId_))
        SendToUI(ToCompactJson(json{{"type", "presetDirtyChanged"}, {"dirty", unsavedEdits_.IsDirty()}}));
    UpdateHostLatency();
}

void PluginController::AdoptWorkingCopy(const PresetDocument& preset, const std::string& presetId) {
    activePresetId_ = presetId;
    PresetDocument working = preset;
    working.EnsureScenes();
    EmbedBlendDefinitionsInPreset(working);
    workingCopy_ = std::move(working);
    RefreshWorkingCopyJson();
    activePresetDocuments_[presetId] = workingCopyJson_;
}

bool PluginController::AddActivePresetById(const std::string& presetId, std::string* error) {
    const std::string resolved = ResolvePresetAlias(presetId);
    if (IsHiddenFactoryArchivePreset(resolved)) {
        if (error != nullptr) *error = "Factory preset archive loading is disabled in Advanced settings";
        return false;
    }
    // The preset being edited goes in with its unsaved edits.
    std::optional<PresetDocument> document;
    if (workingCopy_ && workingCopy_->id == resolved) document = *workingCopy_;
    else document = LoadPresetResolvingAlias(resolved);
    if (!document) {
        Log("Preset '" + presetId + "' not found");
        if (error != nullptr) *error = "Preset '" + presetId + "' not found";
        return false;
    }
    return AddActivePreset(*document, resolved, document->name, error);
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
    unsavedEdits_.ForgetSlot(presetId);
    if (activePresetId_ == presetId) activePresetId_.clear();
    UpdateHostLatency();
    MarkHostStateDirty();
}

bool PluginController::FocusMixerPreset(const std::string& presetId) {
    if (presetId.empty() || presetId == activePresetId_) return false;
    // The plug-ins' live states go with the slot being left, with its other unsaved edits.
    FoldHostedPluginLiveStateIntoWorkingCopy();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!mixer_->GetSlotState(presetId)) {
            Log("Cannot focus preset '" + presetId + "': it is not in the mixer");
            return false;
        }
    }
    RefreshWorkingCopyJson();
    auto cached = activePresetDocuments_.find(presetId);
    if (cached == activePresetDocuments_.end()) {
        Log("FocusMixerPreset: no cached preset data for slot=" + presetId);
        return false;
    }
    std::optional<PresetDocument> document;
    try {
        document = PresetDocumentFromJson(cached->second);
    } catch (const std::exception&) {
    }
    if (!document) {
        Log("FocusMixerPreset: failed to deserialize cached preset for slot=" + presetId);
        return false;
    }
    // Only what the page edits changes: the focused slot keeps playing as it was built.
    document->EnsureScenes();
    KeepEditedSlotBaseline();
    activeSceneId_ = document->scenes.empty() ? std::string("scene-1") : document->scenes.front().id;
    workingCopy_ = std::move(*document);
    activePresetId_ = presetId;
    RefreshWorkingCopyJson();
    // The slot's unsaved mark comes back with its edits.
    RefreshPresetDirty();
    pendingStateBroadcast_ = true;
    return true;
}

void PluginController::EditSlotOfLineUp(const std::vector<std::string>& presetIds) {
    if (presetIds.empty()) return;
    const auto holds = [&](const std::string& id) {
        return std::find(presetIds.begin(), presetIds.end(), id) != presetIds.end();
    };
    if (!activePresetId_.empty() && holds(activePresetId_)) return;
    // The edited preset went out with the old line-up and came back in the new one: its slot
    // was built from the working copy, so the Rig goes on editing it as it was.
    if (activePresetId_.empty() && workingCopy_ && holds(workingCopy_->id)) {
        activePresetId_ = workingCopy_->id;
        pendingStateBroadcast_ = true;
        return;
    }
    FocusMixerPreset(presetIds.front());
}

namespace {

// What of the mixer the saved host state holds, to tell whether a change touched it.
std::tuple<std::vector<MultiPresetMixer::SlotState>, double, double> SavedMixerFields(const MultiPresetMixer& mixer) {
    std::vector<MultiPresetMixer::SlotState> slots;
    for (const std::string& id : mixer.GetActivePresetIds())
        if (auto slot = mixer.GetSlotState(id)) slots.push_back(std::move(*slot));
    return {std::move(slots), mixer.outputGain.load(), mixer.mixGainDb};
}

} // namespace

void PluginController::ChangeMixerBalance(const std::function<void(MultiPresetMixer&)>& change) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto before = SavedMixerFields(*mixer_);
        change(*mixer_);
        changed = SavedMixerFields(*mixer_) != before;
    }
    // The host's project holds the balance: it must learn that its copy is out of date.
    if (changed) MarkHostStateDirty();
}

void PluginController::SetPresetMix(const std::string& presetId, double mix) {
    ChangeMixerBalance([&](MultiPresetMixer& m) { m.SetInstanceMix(presetId, mix); });
}

void PluginController::SetPresetPan(const std::string& presetId, double pan) {
    ChangeMixerBalance([&](MultiPresetMixer& m) { m.SetInstancePan(presetId, pan); });
}

void PluginController::SetPresetMute(const std::string& presetId, bool muted) {
    ChangeMixerBalance([&](MultiPresetMixer& m) { m.SetInstanceMute(presetId, muted); });
}

void PluginController::SetPresetSolo(const std::string& presetId, bool solo) {
    ChangeMixerBalance([&](MultiPresetMixer& m) { m.SetInstanceSolo(presetId, solo); });
}

void PluginController::SetMasterGain(double gain) {
    ChangeMixerBalance([&](MultiPresetMixer& m) { m.SetMasterGain(gain); });
}

void PluginController::SetMixGain(double db) {
    ChangeMixerBalance([&](MultiPresetMixer& m) { m.SetMixGainDb(db); });
}

void PluginController::SetGlobalChain(const GlobalSignalChain& chain) {
    // Executors are built outside the mutex. When nothing needs building (not prepared
    // yet, or the graphs are unchanged) the commit still takes the document: its gains
    // and input mode at once, its graphs at the next preparation.
    GlobalSignalChain staged = chain;
    staged.limiterEnabled = OutputLimiterEnabled();
    mixer_->StageGlobalChain(std::move(staged));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->CommitGlobalChain();
        // The mixer's copy is the completed and bounded one; the state and the host
        // state report what runs.
        globalChain_ = mixer_->globalChain.chain;
    }
    UpdateHostLatency();
}

std::vector<MultiPresetMixer::SlotState> PluginController::GetMixerSlotStates() {
    // Every full state asks, switches or not.
    return ReadMixerList([this] {
        std::vector<MultiPresetMixer::SlotState> slots;
        for (const std::string& id : mixer_->GetActivePresetIds()) {
            if (auto slot = mixer_->GetSlotState(id)) slots.push_back(std::move(*slot));
        }
        return slots;
    });
}

std::vector<std::string> PluginController::GetActivePresetIds() {
    return ReadMixerList([this] { return mixer_->GetActivePresetIds(); });
}

void PluginController::RunMixerHousekeeping() {
    // Hand-overs and serial retire items run without the mutex: the mixer guards its
    // instance list itself and blocks must keep running meanwhile. Not inside a plug-in's
    // own call: its node must outlive it.
    if (hostedPluginCallDepth_ > 0) return;
    mixer_->ServiceMessageThread();
}

void PluginController::ServiceNonFiniteOutputs() {
    // Not inside a plug-in's own call: resetting a graph resets its hosted plug-ins.
    if (hostedPluginCallDepth_ > 0 || !mixer_->NonFiniteHoldsPending()) return;
    std::vector<NonFiniteNotice> notices;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notices = mixer_->ServiceNonFiniteHolds();
    }
    for (const NonFiniteNotice& notice : notices) {
        const std::string where = notice.scope == "pre"    ? std::string("the global input chain")
                                  : notice.scope == "post" ? std::string("the global output chain")
                                                           : "the preset '" + notice.presetName + "'";
        const std::string node = notice.nodeId.empty()
                                     ? std::string("A node")
                                     : "The node '" + notice.nodeId + "'" +
                                           (notice.nodeName.empty() ? std::string() : " (" + notice.nodeName + ")");
        const std::string detail = node + " of " + where +
                                   " made samples that are not numbers; they were replaced by silence and " +
                                   (notice.scope == "preset" ? "the preset" : "the chain") + " was reset.";
        Log("[Engine] " + detail);
        const json error = {{"type", "error"},
                            {"message", "A node's output was not finite"},
                            {"detail", detail},
                            {"scope", notice.scope},
                            {"presetId", notice.presetId},
                            {"nodeId", notice.nodeId},
                            {"nodeType", notice.nodeType},
                            {"nodeName", notice.nodeName}};
        // Node ids and preset names come from outside: a byte that is not UTF-8 must not
        // stop the notice.
        SendToUiWhenReady(error.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

void PluginController::RunPendingGraphRebuilds() {
    // Every tick calls this while blocks try-lock the mutex: with nothing queued it must
    // not take it. The generation is noted before the work, so a change queued while
    // this run is busy brings another run.
    const std::uint64_t generation = DeferredRebuildGeneration.load(std::memory_order_acquire);
    if (generation == lastSeenRebuildGeneration_) return;
    lastSeenRebuildGeneration_ = generation;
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

} // namespace tonewell
