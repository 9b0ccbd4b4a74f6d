/*
 * Ties the automation slot table to the page, the saved automation document, the host's parameters
 * and the preset being edited. Slot values can be applied on the audio thread, so what they cause
 * comes back by other ways: bank, scene and setlist choices as queued actions, node changes as
 * reports, trim moves as a counter. The message thread drains the reports and the counter and
 * brings its own copies of the preset and the global chain up to date. Work that parses, saves or
 * sends stays outside mutex_, which is held for short exchanges with the table and the mixer.
 */
#include "controller/PluginController.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "controller/automation/AutomationDocument.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Automation

void PluginController::InitializeAutomationTargets() {
    automation_->RebindAll(&EffectRegistry::Instance());
    // The setters run where a slot value is applied, the audio thread included: they only
    // queue an action for the next tick (lock-free, one entry per kind).
    AutomationSlotTable::TargetCallbacks callbacks;
    // The callbacks capture this, so the table must not call them once the controller is gone.
    callbacks.selectSetlistSlot = [this](int index) { midiLog_->QueueAction(0, index, false); };
    // Both bank directions share action kind 1 and differ only in sign: two steps up queue (1, 2,
    // true), two steps down queue (1, -2, true). The choices that carry an index or a bank number
    // pass false instead.
    callbacks.bankUp = [this](int steps) { midiLog_->QueueAction(1, steps, true); };
    callbacks.bankDown = [this](int steps) { midiLog_->QueueAction(1, -steps, true); };
    callbacks.setlistOffset = [] { return GetSetlistSlotOffset(); };
    callbacks.selectBank = [this](int bank) { midiLog_->QueueAction(2, bank, false); };
    callbacks.selectScene = [this](int index) { midiLog_->QueueAction(3, index, false); };
    automation_->InitializeRegistry(mixer_.get(), std::move(callbacks));
}

void PluginController::SendAutomationState() {
    // Only the message thread changes the slot list and values are atomics: no mutex.
    SendToUI(ToCompactJson(json{{"type", "automation"},
                                {"slots", AutomationSlotsToJson(*automation_)},
                                {"registry", AutomationTargetsToJson(*automation_)},
                                {"maxCustomSlots", AutomationSlotTable::kMaxCustomSlots},
                                {"maxPresetSlots", AutomationSlotTable::kMaxPresetSlots}}));
}

// The document is parsed into a local list first, so a document that throws leaves the running
// table untouched. values may be null; when given, the values are put into the new slots before
// those become visible to other threads.
void PluginController::LoadAutomationDocument(const json& document, const json* values) {
    AutomationSlotList slots;
    try {
        slots = ParseAutomationDocument(*automation_, document);
        if (values != nullptr) ApplyAutomationValues(slots, *values);
    } catch (const std::exception& e) {
        Log(std::string("[Automation] The automation document was not loaded; the slots stay as they were: ") +
            e.what());
        // The values do not depend on the document having loaded: they are applied to the slots
        // that stayed, this time under the mutex because that table is live.
        if (values != nullptr) {
            std::lock_guard<std::mutex> lock(mutex_);
            ApplyAutomationValuesTo(*automation_, *values);
        }
        return;
    }
    // Read before the exchange, as replacing the slots can end a learn; comparing before and after
    // is how the end is noticed.
    const bool learning = automation_->IsLearnArmed();
    AutomationSlotList old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = automation_->ReplaceSlots(std::move(slots));
    }
    // The old slots (and their bindings) are released here, outside the mutex.
    // A learn whose slot went with them has ended: the page sees the slot gone.
    if (learning && !automation_->IsLearnArmed()) SendAutomationState();
}

// Writes the whole table, not a single slot. Throws when no document store is open, so a caller
// must expect an exception and not a silent skip.
void PluginController::SaveAutomationDocument() {
    if (!documents_) throw std::runtime_error("The document store is not open yet");
    documents_->SaveUIStorageDocument("automation.json", SerializeAutomationDocument(*automation_));
}

// The lock covers the removal alone; the file write and the message to the page follow after it is
// released. A preset that had no slots causes neither.
void PluginController::RemovePresetAutomationSlots(const std::string& presetId) {
    int removed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed = automation_->RemovePresetSlots(presetId);
    }
    if (removed <= 0) return;
    SaveAutomationDocument();
    SendAutomationState();
}

// Returns a copy of the label, so the caller holds no pointer into a table that may be replaced
// later. An unknown slot gives nullopt, while a slot with an empty label gives an empty string.
std::optional<std::string> PluginController::FindAutomationSlotLabel(const std::string& slotId) const {
    const AutomationSlot* slot = automation_->FindSlot(slotId);
    return slot != nullptr ? std::optional<std::string>(slot->label) : std::nullopt;
}

// Goes from slot to address to registry target, and gives nullopt if either step finds nothing.
std::optional<AutomationTargetInfo> PluginController::FindAutomationSlotTarget(const std::string& slotId) const {
    const AutomationSlot* slot = automation_->FindSlot(slotId);
    const AutomationTarget* target = slot != nullptr ? automation_->FindTarget(slot->address) : nullptr;
    return target != nullptr ? std::optional<AutomationTargetInfo>(*target) : std::nullopt;
}

// Gives the current value of a trim slot on the 0 to 1 scale of its target. With a target range of
// -24 to 24, a gain of 6 gives (6 + 24) / 48 = 0.625. Slots bound to a node parameter and
// addresses other than the two global trims have no value to read here and give nullopt.
std::optional<float> PluginController::ReadAutomationTargetValue(const std::string& slotId) const {
    const AutomationSlot* slot = automation_->FindSlot(slotId);
    if (slot == nullptr || slot->binding) return std::nullopt;
    const AutomationTarget* target = automation_->FindTarget(slot->address);
    // An empty or reversed range would make the division below meaningless, or a division by zero.
    if (target == nullptr || target->max <= target->min) return std::nullopt;
    // The message thread's copy of the chain: the page's edits, a preset's or a restored
    // state's trims, and (mirrored each tick) those automation made on the audio thread.
    double db = 0.0;
    if (slot->address == "global.inputTrim")
        db = globalChain_.inputGain;
    else if (slot->address == "global.outputTrim")
        db = globalChain_.outputGain;
    else
        return std::nullopt;
    // clamp does not catch a NaN, as each comparison with it is false, so it is turned away before
    // the scaling.
    if (!std::isfinite(db)) return std::nullopt;
    return static_cast<float>(std::clamp((db - target->min) / (target->max - target->min), 0.0, 1.0));
}

// True for a slot whose value is a lasting state, false for one that fires an action. A binding
// settles it before the registry is asked, so a bound slot needs no target there; an unknown slot
// or one without an address keeps nothing.
bool PluginController::AutomationSlotKeepsItsValue(const std::string& slotId) const {
    const AutomationSlot* slot = automation_->FindSlot(slotId);
    if (slot == nullptr || slot->address.empty()) return false;
    if (slot->binding) return true;
    const AutomationTarget* target = automation_->FindTarget(slot->address);
    return target != nullptr && !target->trigger;
}

// Waits for the mutex, unlike the non-blocking form of ApplyHostAutomationValues.
void PluginController::SetAutomationSlotValueFromHost(const std::string& slotId, float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    automation_->SetSlotValue(slotId, value);
}

// Applies a batch of host values under one lock. With blocking false it never waits: if the mutex
// is taken it returns false with nothing applied, so the caller still has the whole batch to offer
// again. True means the batch was gone through, even if some entries were skipped.
bool PluginController::ApplyHostAutomationValues(std::span<const std::pair<int, float>> pending,
                                                 const std::vector<std::string>& slotIdsByParameter,
                                                 bool blocking) noexcept {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (blocking)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    // Pairs are applied in order, so the last of several for one parameter is set last. An index
    // outside the id list is skipped: with two ids, only 0 and 1 reach the table.
    for (const auto& [index, value] : pending)
        if (index >= 0 && static_cast<std::size_t>(index) < slotIdsByParameter.size())
            automation_->SetSlotValue(slotIdsByParameter[static_cast<std::size_t>(index)], value);
    return true;
}

void PluginController::BindAutomationHostParameters(const std::vector<std::string>& parameterIds) {
    std::lock_guard<std::mutex> lock(mutex_);
    automation_->BindHostParameters(parameterIds);
}

// An id that already matches returns before the mutex is touched, so repeated calls cost one
// comparison.
void PluginController::SyncAutomationActivePresetId() {
    // Only the message thread writes the copy, so comparing needs no lock.
    if (automation_->ActivePresetId() == activePresetId_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    automation_->SetActivePresetId(activePresetId_);
}

// The new bindings are worked out without the lock, and the mutex is taken only when they differ
// from those in use. It is then held just for the exchange.
void PluginController::RefreshAutomationBindings() {
    if (!automation_->IsBindingStale()) return;
    AutomationSlotTable::BindingSnapshot snapshot = automation_->CaptureBindings();
    // Every new instance in the process registers its types again: the ticks of the others
    // must not take the mutex beside their blocks for a change that bound nothing anew.
    if (automation_->AdoptUnchangedBindings(snapshot)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        automation_->RestoreBindings(snapshot);
    }
    // snapshot now holds the old bindings; they go here, outside the mutex.
}

namespace {

// The working node follows the change; the saved node too when it held the same value, so
// automation alone never makes the preset dirty.
void ApplyParameterChange(SignalGraph& graph, SignalGraph* saved, const std::string& nodeId, const std::string& key,
                          double value) {
    // A node that is no longer in the graph drops the change for the saved graph too.
    auto node = std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const GraphNode& n) { return n.id == nodeId; });
    if (node == graph.nodes.end()) return;
    if (saved != nullptr) {
        auto other =
            std::find_if(saved->nodes.begin(), saved->nodes.end(), [&](const GraphNode& n) { return n.id == nodeId; });
        if (other != saved->nodes.end()) {
            auto mine = node->params.find(key);
            auto theirs = other->params.find(key);
            // A key absent from both nodes counts as equal, so the first automated value of a
            // parameter goes into both.
            const bool bothMissing = mine == node->params.end() && theirs == other->params.end();
            // This comparison must come before the working node is written below. With 0.5 in both
            // nodes, a change to 0.7 sets both; with 0.6 in the working node and 0.5 in the saved
            // one, only the working node moves and the user's edit still shows as unsaved.
            const bool same = mine != node->params.end() && theirs != other->params.end() && mine->second == theirs->second;
            if (bothMissing || same) other->params[key] = value;
        }
    }
    node->params[key] = value;
}

// Switches each node of the given type, as an enable change names a type and not a node. Aliases
// are resolved on the node's side only, so type must already be the resolved name. The result
// tells whether a node matched, not whether its state changed.
bool ApplyEnableChange(SignalGraph& graph, SignalGraph* saved, const std::string& type, bool enabled) {
    const EffectRegistry& registry = EffectRegistry::Instance();
    bool matched = false;
    for (GraphNode& node : graph.nodes) {
        if (registry.ResolveAlias(node.type) != type) continue;
        if (saved != nullptr) {
            auto other = std::find_if(saved->nodes.begin(), saved->nodes.end(),
                                      [&](const GraphNode& n) { return n.id == node.id; });
            // Same rule as for parameters, decided for each node while node.enabled still has its
            // old value.
            if (other != saved->nodes.end() && other->enabled == node.enabled) other->enabled = enabled;
        }
        node.enabled = enabled;
        matched = true;
    }
    return matched;
}

// The pointer leads into the preset's own scene list and holds only until that list changes. It is
// null without a preset or a matching scene.
PresetScene* FindScene(std::optional<PresetDocument>& preset, const std::string& id) {
    if (!preset) return nullptr;
    for (PresetScene& scene : preset->scenes)
        if (scene.id == id) return &scene;
    return nullptr;
}

} // namespace

// A report with a node key is a parameter change of that node; one without is an enable change for
// a node type. Both are first written into the working copy, then the host state is marked, and
// last the page is told of the parameters.
void PluginController::ReportAutomationNodeChanges() {
    std::vector<AutomationNodeReport> reports;
    // Taken before the check for a working copy, so the reports are drained even when no preset is
    // there to receive them.
    automation_->TakeNodeReports(reports);
    // Checked before the early return, so a loss is logged even if no report came through.
    if (const std::uint64_t lost = automation_->TakeReportOverflow(); lost != 0)
        Log("[Automation] " + std::to_string(lost) +
            " node changes arrived with no room to report them; the editor may show old values");
    if (reports.empty()) return;
    if (workingCopy_) {
        const std::string sceneId = GetActiveSceneId();
        PresetDocument* saved = unsavedEdits_.SavedCopyOf(activePresetId_);
        const bool mirror = saved != nullptr;
        PresetScene* scene = FindScene(workingCopy_, sceneId);
        // The active scene's graph and the working graph are separate copies of what plays, so
        // each change below goes into both, and into their saved counterparts where those exist.
        PresetScene* savedScene = mirror ? saved->FindScene(sceneId) : nullptr;
        SignalGraph* savedGraph = mirror ? &saved->graph : nullptr;
        bool enableMatched = false;
        for (const AutomationNodeReport& report : reports) {
            if (!report.binding) continue;
            if (report.nodeKey) {
                if (scene != nullptr)
                    ApplyParameterChange(scene->graph, savedScene ? &savedScene->graph : nullptr, *report.nodeKey,
                                         report.binding->parameterId, report.value);
                ApplyParameterChange(workingCopy_->graph, savedGraph, *report.nodeKey, report.binding->parameterId,
                                     report.value);
            } else {
                // Any value other than zero switches on: 0.3 enables just as 1.0 does.
                const bool enabled = report.value != 0.0;
                // The call stands left of the || on purpose: with enableMatched first, a match in
                // an earlier report would skip the change itself.
                if (scene != nullptr)
                    enableMatched = ApplyEnableChange(scene->graph, savedScene ? &savedScene->graph : nullptr,
                                                      report.binding->nodeType, enabled) ||
                                    enableMatched;
                enableMatched =
                    ApplyEnableChange(workingCopy_->graph, savedGraph, report.binding->nodeType, enabled) || enableMatched;
            }
        }
        // The saved copy may have been written above, so what was derived from it for comparison
        // no longer holds.
        if (mirror) unsavedEdits_.MarkBaselineStale();
        // Enable changes have no message of their own in the loop below; the page learns of them
        // through a full state refresh.
        if (enableMatched) {
            RefreshWorkingCopyJson();
            pendingStateRefresh_ = true;
        }
    }
    // The cache is marked stale for each batch but rebuilt only when the relay says a refresh is
    // due, so a steady stream of changes does not rebuild it each time.
    relay_->MarkCacheStale();
    if (relay_->TakeRefreshDue(std::chrono::steady_clock::now())) RefreshHostStateCache();
    for (const AutomationNodeReport& report : reports) {
        if (!report.binding || !report.nodeKey) continue;
        SendToUI(ToCompactJson(json{{"type", "signalPathNodeParamUpdated"},
                                    {"nodeId", *report.nodeKey},
                                    {"key", report.binding->parameterId},
                                    {"value", report.value}}));
    }
}

// Finishes a learn once a MIDI event was captured: the mapping goes into the slot, then the
// document is saved and the page told. The first check runs without the lock, so calls with
// nothing captured cost little.
void PluginController::CompleteMidiLearn() {
    if (!automation_->IsLearnCaptured()) return;
    std::string slotId;
    std::optional<MidiMapping> mapping;
    bool updated = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The slot id and the mapping are taken under one lock, so they belong to the same learn.
        slotId = automation_->LearnSlotId();
        mapping = automation_->TakeLearnedMapping();
        if (mapping) {
            // The same three-way update as "setAutomationSlot": only the mapping changes.
            const AutomationSlot* slot = automation_->FindSlot(slotId);
            // Default, preset and custom slots each have their own update call, so the kind is
            // decided here. A slot that has vanished matches none of them and leaves updated
            // false.
            if (slot != nullptr && slot->isDefault)
                updated = automation_->UpdateDefaultSlot(slotId, std::nullopt, mapping, std::nullopt);
            else if (slot != nullptr && !slot->presetId.empty())
                updated = automation_->AddPresetSlot(slotId, slot->presetId, std::nullopt, std::nullopt, mapping);
            else if (slot != nullptr)
                updated = automation_->UpsertSlot(slotId, std::nullopt, std::nullopt, std::nullopt, mapping,
                                                  std::nullopt);
        }
    }
    if (!mapping) return;
    if (!updated) {
        // Nothing took the mapping: the learn ends unanswered and the page sees the table.
        SendAutomationState();
        return;
    }
    SaveAutomationDocument();
    SendToUI(ToCompactJson(json{{"type", "midiLearnCapture"},
                                {"slotId", slotId},
                                {"eventType", static_cast<std::int32_t>(mapping->eventType)},
                                {"channel", mapping->channel},
                                {"controller", mapping->controller}}));
    SendAutomationState();
}

// Compares a change counter instead of the gains, so the mutex is taken and the host state marked
// only after a trim has moved.
void PluginController::MirrorAutomationTrims() {
    const std::uint64_t changes = automation_->TrimChangeCount();
    if (changes == mirroredTrimChanges_) return;
    // The count was read before the gains are copied, so a move counted in between shows as a
    // difference on the next call.
    mirroredTrimChanges_ = changes;
    {
        // The trims a slot moved are part of the global chain the host state saves.
        std::lock_guard<std::mutex> lock(mutex_);
        globalChain_.inputGain = mixer_->globalChain.chain.inputGain;
        globalChain_.outputGain = mixer_->globalChain.chain.outputGain;
    }
    MarkHostStateDirty();
}

} // namespace tonewell
