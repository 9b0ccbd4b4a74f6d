/*
 * Holds the automation slots and the built-in targets their addresses name. InitializeRegistry
 * files each target under its address with a setter that calls the mixer or a callback. Methods
 * that add, remove or replace slots also keep two other things in step: the host cell that mirrors
 * a slot's value, and MIDI learn, which is dropped when its slot disappears. Host cells come into
 * being once, in BindHostParameters; slots made earlier are bound there, later ones as they are
 * added. Learn runs from ArmMidiLearn to a captured flag, which TakeLearnedMapping consumes.
 */
#include "controller/automation/AutomationSlotTable.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace tonewell {

namespace {

// The address must be spelled exactly as InitializeRegistry registers it, since targets are looked
// up by string.
struct DefaultSlotRow {
    const char* slotId;
    const char* address;
    const char* label;
};

// Hosts address the default slots by position: this order never changes.
constexpr DefaultSlotRow kDefaultSlots[] = {
    {"default.setlistPreset1", "setlist.preset1", "Setlist Preset 1"},
    {"default.setlistPreset2", "setlist.preset2", "Setlist Preset 2"},
    {"default.setlistPreset3", "setlist.preset3", "Setlist Preset 3"},
    {"default.setlistPreset4", "setlist.preset4", "Setlist Preset 4"},
    {"default.setlistPreset5", "setlist.preset5", "Setlist Preset 5"},
    {"default.setlistPreset6", "setlist.preset6", "Setlist Preset 6"},
    {"default.setlistPreset7", "setlist.preset7", "Setlist Preset 7"},
    {"default.setlistPreset8", "setlist.preset8", "Setlist Preset 8"},
    {"default.bankUp", "setlist.bankUp", "Bank Up"},
    {"default.bankDown", "setlist.bankDown", "Bank Down"},
    {"default.bankSelect", "setlist.bankSelect", "Select Bank"},
    {"default.inputLevel", "global.inputTrim", "Input Level"},
    {"default.outputLevel", "global.outputTrim", "Output Level"},
    {"default.scene1", "scene.select1", "Scene 1"},
    {"default.scene2", "scene.select2", "Scene 2"},
    {"default.scene3", "scene.select3", "Scene 3"},
    {"default.scene4", "scene.select4", "Scene 4"},
};

// A trim from a slot: finite and within the trim range, whatever the value was.
std::optional<double> CleanTrimDb(double db) {
    // Tested before the clamp because NaN compares false with both limits and would pass through
    // it. Infinity is dropped too, not turned into a limit.
    if (!std::isfinite(db)) return std::nullopt;
    // For example, 35 dB becomes 20 and -60 dB becomes -40.
    return std::clamp(db, AutomationSlotTable::kMinTrimDb, AutomationSlotTable::kMaxTrimDb);
}

} // namespace

AutomationSlotTable::AutomationSlotTable() : slots_(BuildDefaultSlots()) {
    // The header's initialiser leaves zeros, and 0 is a valid MIDI data byte; -1 lies outside 0 to
    // 127.
    for (auto& channel : bankMemory_) channel = {-1, -1};
}

AutomationSlotList AutomationSlotTable::BuildDefaultSlots() {
    AutomationSlotList slots;
    slots.reserve(std::size(kDefaultSlots));
    for (const DefaultSlotRow& row : kDefaultSlots) {
        AutomationSlot slot;
        slot.slotId = row.slotId;
        slot.address = row.address;
        slot.label = row.label;
        slot.isDefault = true;
        slots.push_back(std::move(slot));
    }
    return slots;
}

std::optional<std::string> AutomationSlotTable::DefaultSlotLabel(const std::string& slotId) {
    // Gives the built-in label even after the user has renamed the slot, because it reads the
    // constant rows and not slots_.
    for (const DefaultSlotRow& row : kDefaultSlots)
        if (slotId == row.slotId) return std::string(row.label);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Targets

void AutomationSlotTable::InitializeRegistry(MultiPresetMixer* mixer, TargetCallbacks callbacks) {
    // The setters capture this and read mixer_ and callbacks_ when they run, so a second call
    // swaps both for targets already registered.
    mixer_ = mixer;
    callbacks_ = std::move(callbacks);

    auto trim = [this](const char* address, const char* label, bool input) {
        AutomationTarget t;
        t.address = address;
        t.label = label;
        t.unit = "dB";
        t.min = kMinTrimDb;
        t.max = kMaxTrimDb;
        t.setter = [this, input](double scaled) {
            const std::optional<double> db = CleanTrimDb(scaled);
            // Without a mixer or a finite value the setter leaves before the counter, so only
            // trims handed to the mixer are counted.
            if (mixer_ == nullptr || !db) return;
            if (input)
                mixer_->SetGlobalInputGain(*db);
            else
                mixer_->SetGlobalOutputGain(*db);
            // Raised after the gain is set, so an owner that sees the new count does not mirror
            // the old trim.
            trimChanges_.fetch_add(1, std::memory_order_acq_rel);
        };
        RegisterTarget(std::move(t));
    };
    trim("global.inputTrim", "Input Trim", true);
    trim("global.outputTrim", "Output Trim", false);

    for (int n = 1; n <= 8; ++n) {
        AutomationTarget t;
        t.address = "setlist.preset" + std::to_string(n);
        t.label = "Setlist Preset " + std::to_string(n);
        t.trigger = true;
        // The value is ignored; being called is the event. The offset is read at that moment: with
        // offset 8, "setlist.preset3" selects index 8 + 3 - 1 = 10.
        t.setter = [this, n](double) {
            if (!callbacks_.selectSetlistSlot) return;
            const int offset = callbacks_.setlistOffset ? callbacks_.setlistOffset() : 0;
            callbacks_.selectSetlistSlot(offset + n - 1);
        };
        RegisterTarget(std::move(t));
    }
    {
        AutomationTarget up;
        up.address = "setlist.bankUp";
        up.label = "Bank Up";
        up.trigger = true;
        up.setter = [this](double) {
            if (callbacks_.bankUp) callbacks_.bankUp(1);
        };
        RegisterTarget(std::move(up));
        AutomationTarget down;
        down.address = "setlist.bankDown";
        down.label = "Bank Down";
        down.trigger = true;
        down.setter = [this](double) {
            if (callbacks_.bankDown) callbacks_.bankDown(1);
        };
        RegisterTarget(std::move(down));
        AutomationTarget select;
        select.address = "setlist.bankSelect";
        select.label = "Select Bank";
        select.max = 127.0;
        select.stepped = true;
        select.setter = [this](double scaled) {
            // The cast drops the fraction, so 5.9 selects bank 5. The finite test must come first
            // because converting NaN or infinity to int is undefined.
            if (callbacks_.selectBank && std::isfinite(scaled)) callbacks_.selectBank(static_cast<int>(scaled));
        };
        RegisterTarget(std::move(select));
    }
    for (int n = 1; n <= 4; ++n) {
        AutomationTarget t;
        t.address = "scene.select" + std::to_string(n);
        t.label = "Scene " + std::to_string(n);
        t.trigger = true;
        // Addresses count from 1 and the callback from 0: "scene.select4" passes 3.
        t.setter = [this, n](double) {
            if (callbacks_.selectScene) callbacks_.selectScene(n - 1);
        };
        RegisterTarget(std::move(t));
    }
}

void AutomationSlotTable::RegisterTarget(AutomationTarget target) {
    // Copied before the move below, which takes the address out of the target along with the rest.
    std::string key = target.address;
    targets_.insert_or_assign(std::move(key), std::move(target));
}

// The pointer survives later registrations, since an unordered_map does not move its elements when
// it grows. Registering the same address again changes the target it points to.
const AutomationTarget* AutomationSlotTable::FindTarget(const std::string& address) const {
    auto it = targets_.find(address);
    return it == targets_.end() ? nullptr : &it->second;
}

std::vector<AutomationTargetInfo> AutomationSlotTable::ListTargets() const {
    std::vector<AutomationTargetInfo> list;
    list.reserve(targets_.size());
    for (const auto& [address, target] : targets_) list.push_back(target);
    // The map's own order is unspecified and may change as it grows; sorting keeps the list
    // repeatable.
    std::sort(list.begin(), list.end(),
              [](const AutomationTargetInfo& a, const AutomationTargetInfo& b) { return a.address < b.address; });
    return list;
}

// ---------------------------------------------------------------------------------------
// Slots

AutomationSlot* AutomationSlotTable::FindSlot(const std::string& slotId) noexcept {
    for (AutomationSlot& slot : slots_)
        if (slot.slotId == slotId) return &slot;
    return nullptr;
}

const AutomationSlot* AutomationSlotTable::FindSlot(const std::string& slotId) const noexcept {
    for (const AutomationSlot& slot : slots_)
        if (slot.slotId == slotId) return &slot;
    return nullptr;
}

int AutomationSlotTable::CountCustomSlots() const {
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const AutomationSlot& s) { return s.IsCustom(); }));
}

int AutomationSlotTable::CountPresetSlots(const std::string& presetId) const {
    return static_cast<int>(
        std::count_if(slots_.begin(), slots_.end(), [&](const AutomationSlot& s) { return s.presetId == presetId; }));
}

// Changes or creates a custom slot; an optional without a value leaves its field as it was.
// Default and preset slots are refused, as they have their own methods.
bool AutomationSlotTable::UpsertSlot(const std::string& slotId, const std::optional<std::string>& label,
                                     const std::optional<std::string>& address,
                                     const std::optional<std::string>& nodeSelector,
                                     const std::optional<MidiMapping>& midiMap,
                                     const std::optional<std::vector<KeyMapping>>& keyMap) {
    if (AutomationSlot* slot = FindSlot(slotId)) {
        if (slot->isDefault || !slot->presetId.empty()) return false;
        if (label) slot->label = *label;
        if (address) {
            slot->address = *address;
            // Address and binding must change together, or the slot would go on driving the node
            // of its old address.
            slot->binding = BindAddress(*address);
        }
        if (nodeSelector) slot->nodeSelector = *nodeSelector;
        if (midiMap) slot->midiMap = *midiMap;
        if (keyMap) slot->keyMap = *keyMap;
        return true;
    }
    // The limit applies to new slots only: with 16 custom slots a 17th is refused, but the 16 can
    // still be edited.
    if (CountCustomSlots() >= kMaxCustomSlots) return false;
    AutomationSlot slot;
    slot.slotId = slotId;
    if (label) slot.label = *label;
    if (address) {
        slot.address = *address;
        slot.binding = BindAddress(*address);
    }
    if (nodeSelector) slot.nodeSelector = *nodeSelector;
    if (midiMap) slot.midiMap = *midiMap;
    if (keyMap) slot.keyMap = *keyMap;
    slots_.push_back(std::move(slot));
    BindHostCell(slots_.back());
    return true;
}

// Takes no address or node selector, so a default slot's target cannot be changed through here.
bool AutomationSlotTable::UpdateDefaultSlot(const std::string& slotId, const std::optional<std::string>& label,
                                            const std::optional<MidiMapping>& midiMap,
                                            const std::optional<std::vector<KeyMapping>>& keyMap) {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr || !slot->isDefault) return false;
    if (label) slot->label = *label;
    if (midiMap) slot->midiMap = *midiMap;
    if (keyMap) slot->keyMap = *keyMap;
    return true;
}

// For a slot that already belongs to a preset the presetId argument is not compared or stored; the
// slot stays with its preset.
bool AutomationSlotTable::AddPresetSlot(const std::string& slotId, const std::string& presetId,
                                        const std::optional<std::string>& label,
                                        const std::optional<std::string>& address,
                                        const std::optional<MidiMapping>& midiMap) {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr) {
        if (slotId.empty() || presetId.empty()) return false;
        if (CountPresetSlots(presetId) >= kMaxPresetSlots) return false;
        AutomationSlot fresh;
        fresh.slotId = slotId;
        fresh.presetId = presetId;
        slots_.push_back(std::move(fresh));
        // Points at the stored slot, not the moved-from local, so the shared code below fills in
        // new and existing slots alike.
        slot = &slots_.back();
        BindHostCell(*slot);
    } else if (slot->presetId.empty()) {
        // A default or custom slot cannot become a preset slot.
        return false;
    }
    if (label) slot->label = *label;
    if (address) {
        slot->address = *address;
        slot->binding = BindAddress(*address);
    }
    if (midiMap) slot->midiMap = *midiMap;
    return true;
}

bool AutomationSlotTable::ClearMidiMap(const std::string& slotId) {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr) return false;
    slot->midiMap.reset();
    return true;
}

bool AutomationSlotTable::ClearKeyMap(const std::string& slotId) {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr) return false;
    slot->keyMap.clear();
    return true;
}

bool AutomationSlotTable::RemoveCustomSlot(const std::string& slotId) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        // Only default slots are skipped, so a preset slot with this id is removed as well.
        if (it->slotId != slotId || it->isDefault) continue;
        // Must come before the erase: the slot holds the pointer to its cell, and the cell would
        // otherwise keep showing the removed slot's value.
        UnbindHostCell(*it);
        slots_.erase(it);
        CancelLearnForMissingSlot();
        return true;
    }
    return false;
}

int AutomationSlotTable::RemovePresetSlots(const std::string& presetId) {
    // Default and custom slots have an empty presetId, so without this test an empty argument
    // would remove them all.
    if (presetId.empty()) return 0;
    int removed = 0;
    // Cells are zeroed in a first pass because the erase below discards the slots that point to
    // them.
    for (AutomationSlot& slot : slots_) {
        if (slot.presetId != presetId) continue;
        UnbindHostCell(slot);
        ++removed;
    }
    std::erase_if(slots_, [&](const AutomationSlot& s) { return s.presetId == presetId; });
    CancelLearnForMissingSlot();
    return removed;
}

std::vector<std::string> AutomationSlotTable::ListSlotIds() const {
    std::vector<std::string> ids;
    for (const AutomationSlot& slot : slots_)
        if (slot.presetId.empty()) ids.push_back(slot.slotId);
    return ids;
}

// Swaps in the whole list without building node bindings; the incoming slots keep the ones they
// carry.
AutomationSlotList AutomationSlotTable::ReplaceSlots(AutomationSlotList slots) {
    AutomationSlotList old = std::exchange(slots_, std::move(slots));
    for (AutomationSlot& slot : slots_) BindHostCell(slot);
    for (AutomationSlot& slot : old) {
        if (slot.hostCell == nullptr) continue;
        const bool kept = std::any_of(slots_.begin(), slots_.end(),
                                      [&](const AutomationSlot& s) { return s.hostCell == slot.hostCell; });
        // New slots are bound first, so a cell one of them uses keeps its new value. If slots A
        // and B are replaced by A alone, A's cell shows the new A and B's drops to 0.
        if (!kept) slot.hostCell->store(0.0f);
        // The returned slots must not reach cells that now belong to the new list.
        slot.hostCell = nullptr;
    }
    CancelLearnForMissingSlot();
    return old;
}

// ---------------------------------------------------------------------------------------
// Host cells

void AutomationSlotTable::BindHostParameters(const std::vector<std::string>& parameterIds) {
    // Slots keep raw pointers into this array, so it is never reallocated.
    if (hostCells_) return;
    hostCells_ = std::make_unique<std::atomic<float>[]>(parameterIds.size());
    for (std::size_t i = 0; i < parameterIds.size(); ++i) {
        hostCells_[i].store(0.0f);
        // For ids a, b, a the third cell still exists, so positions match the host's list, but
        // slot a uses cell 0.
        hostCellIndex_.emplace(parameterIds[i], static_cast<int>(i)); // a repeated id keeps its first cell
    }
    // Published last with release order: a reader that sees the count through HostCellCount also
    // sees the finished array.
    hostCellCount_.store(static_cast<int>(parameterIds.size()), std::memory_order_release);
    for (AutomationSlot& slot : slots_) BindHostCell(slot);
}

void AutomationSlotTable::BindHostCell(AutomationSlot& slot) {
    if (!hostCells_) return;
    auto it = hostCellIndex_.find(slot.slotId);
    if (it == hostCellIndex_.end()) return;
    slot.hostCell = &hostCells_[static_cast<std::size_t>(it->second)];
    // The cell takes over the slot's current value, so the host does not read 0 for a slot that
    // was already set.
    slot.hostCell->store(slot.value.load());
}

void AutomationSlotTable::UnbindHostCell(AutomationSlot& slot) {
    if (slot.hostCell == nullptr) return;
    slot.hostCell->store(0.0f);
    slot.hostCell = nullptr;
}

float AutomationSlotTable::HostCellValue(int index) const noexcept {
    // The count stays 0 until the cells exist, so this test also covers the null array.
    if (index < 0 || index >= HostCellCount()) return 0.0f;
    return hostCells_[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
}

// Writes the cell only; the slot's own value and its target stay as they are. 1.7 is stored as 1,
// NaN and infinity as 0.
void AutomationSlotTable::StoreHostCell(int index, float value) noexcept {
    if (index < 0 || index >= HostCellCount()) return;
    const float clean = std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f;
    hostCells_[static_cast<std::size_t>(index)].store(clean, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Learn

bool AutomationSlotTable::ArmMidiLearn(const std::string& slotId) {
    // Drops an earlier capture nobody has taken, which would otherwise be read as the mapping for
    // the new slot.
    learnCaptured_.store(false);
    if (slotId.empty() || FindSlot(slotId) == nullptr) {
        CancelMidiLearn();
        return false;
    }
    learnSlotId_ = slotId;
    learnArmed_.store(true);
    return true;
}

void AutomationSlotTable::CancelMidiLearn() {
    learnArmed_.store(false);
    learnSlotId_.clear();
    learnCaptured_.store(false);
}

void AutomationSlotTable::CancelLearnForMissingSlot() {
    // A captured mapping still waiting to be taken counts as well, since it too belongs to
    // learnSlotId_.
    if (!learnArmed_.load() && !learnCaptured_.load()) return;
    if (FindSlot(learnSlotId_) == nullptr) CancelMidiLearn();
}

std::optional<MidiMapping> AutomationSlotTable::TakeLearnedMapping() {
    if (!learnCaptured_.load()) return std::nullopt;
    learnCaptured_.store(false);
    // The slot id is cleared only if learn was still armed; otherwise it stays readable through
    // LearnSlotId.
    if (learnArmed_.exchange(false)) learnSlotId_.clear();
    return capturedMapping_;
}

const EffectRegistry& AutomationSlotTable::Registry() const {
    // Uses the shared registry as long as none has been set for this table.
    return registry_ != nullptr ? *registry_ : EffectRegistry::Instance();
}

} // namespace tonewell
