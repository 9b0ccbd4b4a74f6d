#pragma once

// Everything that can be automated from outside the graph editor: the 17 built-in targets
// (input and output trim, eight setlist picks, bank up, down and select, four scenes), the
// slots the user sees (17 default, up to 16 custom, up to 16 per preset), the host value
// cells the host parameters read, MIDI learn, the per-channel bank-select memory and the
// ring that reports engine changes made through node bindings.
//
// Threads: structural changes (slots, targets, learn, active preset id, bindings) happen
// on the message thread with the controller mutex held. SetSlotValue, ApplySlotValue and
// HandleMidiMessage run on the audio thread (MIDI, queued host changes) or the message
// thread, always under the controller mutex, and never allocate, lock or wait. The host
// cells and slot values are atomics read by the host without the mutex. RecordNodeReport
// is lock-free; TakeNodeReports runs on the message thread.
//
// Split: AutomationSlotTable.cpp (slots, targets, cells, bindings), AutomationValues.cpp
// (values and MIDI), AutomationNodeBindings.cpp (node addresses and the report ring).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "controller/automation/AutomationTypes.h"

namespace tonewell {

class EffectRegistry;
class MultiPresetMixer;

// Splits "node." + selector + "." + parameter id; false unless both parts are non-empty.
bool ParseNodeAddress(const std::string& address, std::string& selector, std::string& parameterId);

class AutomationSlotTable {
public:
    static constexpr int kMaxCustomSlots = 16;
    static constexpr int kMaxPresetSlots = 16;
    static constexpr std::size_t kReportRingSize = 128;
    static constexpr double kMinTrimDb = -40.0;
    static constexpr double kMaxTrimDb = 20.0;

    // What the built-in targets do, supplied by the owner. They run where the value is
    // applied (audio thread included): they may only queue work or store numbers.
    struct TargetCallbacks {
        std::function<void(int slotIndex)> selectSetlistSlot;
        std::function<void(int steps)> bankUp;
        std::function<void(int steps)> bankDown;
        std::function<int()> setlistOffset;
        std::function<void(int bank)> selectBank;
        std::function<void(int sceneIndex)> selectScene;
    };

    // The bindings of every slot built outside the mutex, for RestoreBindings.
    struct BindingSnapshot {
        std::uint64_t revision = 0;
        std::vector<NodeBindingPtr> bindings;
    };

    AutomationSlotTable();
    AutomationSlotTable(const AutomationSlotTable&) = delete;
    AutomationSlotTable& operator=(const AutomationSlotTable&) = delete;

    // The 17 default slots, in table order, with value 0 and nothing else set.
    static AutomationSlotList BuildDefaultSlots();
    // The label of a default slot's row; nothing for other ids.
    static std::optional<std::string> DefaultSlotLabel(const std::string& slotId);

    // --- targets ---
    // Stores the mixer and callbacks and registers the 17 built-in targets.
    void InitializeRegistry(MultiPresetMixer* mixer, TargetCallbacks callbacks);
    // Inserts the target or replaces every field of the entry with that address.
    void RegisterTarget(AutomationTarget target);
    const AutomationTarget* FindTarget(const std::string& address) const;
    // Sorted by address, byte order.
    std::vector<AutomationTargetInfo> ListTargets() const;

    // --- slots ---
    AutomationSlot* FindSlot(const std::string& slotId) noexcept;
    const AutomationSlot* FindSlot(const std::string& slotId) const noexcept;
    const AutomationSlotList& Slots() const { return slots_; }
    // The slots for value changes only (a restored value snapshot); under the mutex.
    AutomationSlotList& SlotsForValues() { return slots_; }
    bool UpsertSlot(const std::string& slotId, const std::optional<std::string>& label,
                    const std::optional<std::string>& address, const std::optional<std::string>& nodeSelector,
                    const std::optional<MidiMapping>& midiMap, const std::optional<std::vector<KeyMapping>>& keyMap);
    bool UpdateDefaultSlot(const std::string& slotId, const std::optional<std::string>& label,
                           const std::optional<MidiMapping>& midiMap,
                           const std::optional<std::vector<KeyMapping>>& keyMap);
    bool AddPresetSlot(const std::string& slotId, const std::string& presetId, const std::optional<std::string>& label,
                       const std::optional<std::string>& address, const std::optional<MidiMapping>& midiMap);
    // Clears the mapping or key map of an existing slot; false when none has that id.
    bool ClearMidiMap(const std::string& slotId);
    bool ClearKeyMap(const std::string& slotId);
    bool RemoveCustomSlot(const std::string& slotId);
    int RemovePresetSlots(const std::string& presetId);
    // Default and custom slot ids, in table order (the host parameters come from these).
    std::vector<std::string> ListSlotIds() const;
    // Installs a complete list; the old one is handed back for disposal outside the lock.
    AutomationSlotList ReplaceSlots(AutomationSlotList slots);

    // --- host cells ---
    // Creates one zeroed cell per id, once; later calls do nothing.
    void BindHostParameters(const std::vector<std::string>& parameterIds);
    void BindHostCell(AutomationSlot& slot);
    void UnbindHostCell(AutomationSlot& slot);
    int HostCellCount() const noexcept { return hostCellCount_.load(std::memory_order_acquire); }
    // Any thread, lock-free; 0 outside the cells.
    float HostCellValue(int index) const noexcept;
    // Any thread, lock-free: the host reads back what it set before the change applies.
    void StoreHostCell(int index, float value) noexcept;

    // --- node bindings (AutomationNodeBindings.cpp) ---
    // None for an address that is not a node address.
    NodeBindingPtr BindAddress(const std::string& address) const;
    // Why a slot address names nothing a slot can drive, in a player's words; empty when it
    // names a built-in target, a node's on/off switch, a parameter of the effect type, the
    // gain of a chain's input or output, or a parameter `ownParameters` knows of for a type
    // whose parameters the registry does not list (a module's, a plug-in's, a blend's named
    // ones).
    std::string WhyAddressNamesNothing(
        const std::string& address,
        const std::function<bool(const std::string& type, const std::string& parameterId)>& ownParameters) const;
    void RebindAll(const EffectRegistry* registry);
    bool IsBindingStale() const;
    // Message thread without the mutex: reads only slot addresses.
    BindingSnapshot CaptureBindings() const;
    // Under the mutex: swaps the snapshot's bindings in (the snapshot then holds the old
    // ones); nothing when the slot count changed since the capture.
    void RestoreBindings(BindingSnapshot& snapshot);
    // Message thread without the mutex (it reads only what the message thread writes): when
    // the snapshot binds every slot as it is bound now (a registry change that touched none
    // of them, such as another instance registering its types again), takes its revision
    // and returns true; nothing needs swapping then.
    bool AdoptUnchangedBindings(const BindingSnapshot& snapshot);
    bool ApplyNodeBindingValue(AutomationSlot& slot) noexcept;
    bool RecordNodeReport(const NodeBindingPtr& binding, const std::shared_ptr<const std::string>& nodeKey,
                          double value) noexcept;
    void TakeNodeReports(std::vector<AutomationNodeReport>& out);
    bool IsReportDirty() const noexcept { return reportDirty_.load(std::memory_order_acquire); }
    std::uint64_t TakeReportOverflow() noexcept { return reportOverflow_.exchange(0); }

    // --- values and MIDI (AutomationValues.cpp) ---
    // Unknown id: nothing. The value is cleaned to 0..1 (not finite: 0), stored, mirrored
    // into the host cell and applied.
    void SetSlotValue(const std::string& slotId, float value) noexcept;
    // Unknown id: nothing. Stores the cleaned value in the slot and its cell as the value
    // its target already has: nothing is applied. Lock-free.
    void SyncSlotValue(const std::string& slotId, float value) noexcept;
    bool ApplySlotValue(AutomationSlot& slot) noexcept;
    void HandleMidiMessage(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept;
    // The captured mapping, once; disarms learn.
    std::optional<MidiMapping> TakeLearnedMapping();

    // --- learn and context (message thread, under the mutex) ---
    // Learn is armed only for a slot the table holds: false, and learn cancelled, for any
    // other id. Removing the slot learn is armed for cancels it.
    bool ArmMidiLearn(const std::string& slotId);
    void CancelMidiLearn();
    bool IsLearnArmed() const noexcept { return learnArmed_.load(std::memory_order_acquire); }
    bool IsLearnCaptured() const noexcept { return learnCaptured_.load(std::memory_order_acquire); }
    const std::string& LearnSlotId() const { return learnSlotId_; }
    void SetActivePresetId(const std::string& presetId) { activePresetId_ = presetId; }
    const std::string& ActivePresetId() const { return activePresetId_; }

    // Raised by every trim change a slot made; the owner mirrors the trims into its own
    // copy of the global chain when it moved. Any thread.
    std::uint64_t TrimChangeCount() const noexcept { return trimChanges_.load(std::memory_order_acquire); }

private:
    struct ReportEntry {
        std::atomic<std::int32_t> state{0}; // 0 free, 1 being written, 2 ready, 3 being taken
        NodeBindingPtr binding;
        std::shared_ptr<const std::string> nodeKey;
        double value = 0.0;
    };

    const EffectRegistry& Registry() const;
    int CountCustomSlots() const;
    int CountPresetSlots(const std::string& presetId) const;
    // Stores a cleaned value in the slot and its cell.
    static void StoreValue(AutomationSlot& slot, float value) noexcept;
    // After slots went away: a learn for one of them would swallow the next message.
    void CancelLearnForMissingSlot();
    // Decoded message: the part of HandleMidiMessage that visits the slots.
    void DriveSlots(MidiEventType type, int channel, int number, int data, int bank) noexcept;

    std::unordered_map<std::string, AutomationTarget> targets_;
    AutomationSlotList slots_;
    std::unique_ptr<std::atomic<float>[]> hostCells_;
    std::atomic<int> hostCellCount_{0};
    std::unordered_map<std::string, int> hostCellIndex_;
    MultiPresetMixer* mixer_ = nullptr;
    const EffectRegistry* registry_ = nullptr;
    TargetCallbacks callbacks_;
    std::string learnSlotId_;
    std::atomic<bool> learnArmed_{false};
    MidiMapping capturedMapping_;
    std::atomic<bool> learnCaptured_{false};
    std::array<std::array<std::int32_t, 2>, 16> bankMemory_{};
    std::string activePresetId_;
    std::uint64_t bindingRevision_ = 0;
    std::array<ReportEntry, kReportRingSize> reports_{};
    std::atomic<std::uint64_t> reportOverflow_{0};
    std::atomic<bool> reportDirty_{false};
    std::atomic<std::uint64_t> trimChanges_{0};
};

} // namespace tonewell
