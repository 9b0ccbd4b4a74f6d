#pragma once

// The records of the automation slot table: MIDI and key mappings, node address bindings,
// targets and slots. Plain values except the slot, whose value, last applied value and
// toggle latch are atomics (the host reads values without the controller mutex).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tonewell {

// What kind of MIDI message a mapping listens to; stored as the integer of the document.
enum class MidiEventType : std::int32_t { ControlChange = 0, ProgramChange = 1, NoteOn = 2, NoteOff = 3, PitchBend = 4 };

// How a mapped message moves the slot value; stored as the integer of the document.
enum class MidiMapMode : std::int32_t { Absolute = 0, Relative = 1, Toggle = 2, Pickup = 3 };

struct MidiMapping {
    MidiEventType eventType = MidiEventType::ControlChange;
    std::int32_t channel = 0;    // 0..15, or -1 for any channel
    std::int32_t controller = 0; // control, note or program number; 0 for pitch bend
    MidiMapMode mode = MidiMapMode::Absolute;
    float sensitivity = 0.1f;    // relative mode: step scale
    float pickupRange = 0.1f;    // pickup mode: capture window

    bool operator==(const MidiMapping&) const = default;
};

// A key binding of the editor: stored and returned unchanged, interpreted by the page.
struct KeyMapping {
    std::string key;
    std::int32_t mode = 0;
    float value = 0.0f;

    bool operator==(const KeyMapping&) const = default;
};

// A slot address "node." + effect type (or alias) + "." + parameter id, resolved against
// the effect registry. Shared and never changed after creation, so a pending report can
// outlive the slot's current binding.
struct NodeAddressBinding {
    std::string nodeType;    // canonical effect type key
    std::string parameterId; // everything after the second dot
    bool bypassSwitch = false;
    bool valueMeansEnabled = false; // "enabled": a high value switches the node on
    bool hasRange = false;
    double min = 0.0;
    double max = 1.0;
    double step = 0.0;         // 0 = continuous
    bool wholeNumbers = false; // the parameter has value labels: mapped values are rounded
    std::int32_t curve = 0;    // 1 = logarithmic mapping, anything else linear
    bool askProcessor = false; // refresh the range from the node's processor first

    bool operator==(const NodeAddressBinding&) const = default;
};
using NodeBindingPtr = std::shared_ptr<const NodeAddressBinding>;

struct AutomationTargetInfo {
    std::string address;
    std::string label;
    std::string unit;
    double min = 0.0; // value at slot value 0
    double max = 1.0; // value at slot value 1
    bool stepped = false;
    bool trigger = false;
};

// A built-in control. The setter runs wherever a slot value is applied (the audio thread
// for MIDI and host changes) under the controller mutex: it must not allocate or wait.
struct AutomationTarget : AutomationTargetInfo {
    std::function<void(double scaled)> setter;
};

struct AutomationSlot {
    std::string slotId;
    std::string label;
    std::string address;
    std::string nodeSelector; // the editor's own note; never used for resolution
    bool isDefault = false;
    std::string presetId; // non-empty for preset slots
    std::optional<MidiMapping> midiMap;
    std::vector<KeyMapping> keyMap;
    NodeBindingPtr binding;
    std::atomic<float> value{0.0f};       // normalised 0..1
    std::atomic<float> lastApplied{0.0f}; // input level last applied to a trigger
    std::atomic<bool> toggleLatch{false};
    std::atomic<float>* hostCell = nullptr; // mirror read by the host parameter

    AutomationSlot() = default;
    AutomationSlot(const AutomationSlot& other) { *this = other; }
    AutomationSlot& operator=(const AutomationSlot& other) {
        if (this == &other) return *this;
        slotId = other.slotId;
        label = other.label;
        address = other.address;
        nodeSelector = other.nodeSelector;
        isDefault = other.isDefault;
        presetId = other.presetId;
        midiMap = other.midiMap;
        keyMap = other.keyMap;
        binding = other.binding;
        value.store(other.value.load());
        lastApplied.store(other.lastApplied.load());
        toggleLatch.store(other.toggleLatch.load());
        hostCell = other.hostCell;
        return *this;
    }
    AutomationSlot(AutomationSlot&& other) noexcept { *this = std::move(other); }
    AutomationSlot& operator=(AutomationSlot&& other) noexcept {
        if (this == &other) return *this;
        slotId = std::move(other.slotId);
        label = std::move(other.label);
        address = std::move(other.address);
        nodeSelector = std::move(other.nodeSelector);
        isDefault = other.isDefault;
        presetId = std::move(other.presetId);
        midiMap = std::move(other.midiMap);
        keyMap = std::move(other.keyMap);
        binding = std::move(other.binding);
        value.store(other.value.load());
        lastApplied.store(other.lastApplied.load());
        toggleLatch.store(other.toggleLatch.load());
        hostCell = other.hostCell;
        return *this;
    }

    bool IsCustom() const { return !isDefault && presetId.empty(); }
};

using AutomationSlotList = std::vector<AutomationSlot>;

// One engine change made through a node binding, reported to the page on a tick. An
// on/off change has no node key.
struct AutomationNodeReport {
    NodeBindingPtr binding;
    std::shared_ptr<const std::string> nodeKey;
    double value = 0.0;
};

} // namespace tonewell
