/*
 * Moves automation slot values and carries them to the engine. A MIDI message is decoded into a
 * type, number and data, then either captured for learning or matched against the slots' mappings,
 * where the mapping's mode works out the next value. StoreValue cleans a value and mirrors it to
 * the host cell; ApplySlotValue then scales it for a built-in target or hands the slot to its node
 * binding. Storing has to come before applying, because applying reads the value back from the
 * slot.
 */
#include "controller/automation/AutomationSlotTable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace tonewell {

namespace {

// The finite test is needed because clamping alone would not remove a NaN. NaN and infinities
// become 0, while 1.7 becomes 1.
float CleanValue(float value) noexcept { return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f; }

bool TextStartsWith(const std::string& text, const char* prefix) noexcept {
    return text.rfind(prefix, 0) == 0;
}

float Toggled(float current) noexcept { return current < 0.5f ? 1.0f : 0.0f; }

} // namespace

void AutomationSlotTable::StoreValue(AutomationSlot& slot, float value) noexcept {
    const float clean = CleanValue(value);
    slot.value.exchange(clean);
    if (slot.hostCell != nullptr) slot.hostCell->store(clean);
}

void AutomationSlotTable::SetSlotValue(const std::string& slotId, float value) noexcept {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr) return;
    StoreValue(*slot, value);
    ApplySlotValue(*slot);
}

// Takes over a value without running a setter. Recording it as last applied as well means that a
// trigger synced to 1 does not fire when ApplySlotValue next runs on it.
void AutomationSlotTable::SyncSlotValue(const std::string& slotId, float value) noexcept {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr) return;
    StoreValue(*slot, value);
    slot->lastApplied.exchange(CleanValue(value));
}

// A node binding takes precedence over a built-in target. For a target from -24 to 24, slot value
// 0.75 scales to -24 + 0.75 * 48 = 12.
bool AutomationSlotTable::ApplySlotValue(AutomationSlot& slot) noexcept {
    if (slot.address.empty()) return false;
    if (slot.binding) return ApplyNodeBindingValue(slot);
    const AutomationTarget* target = FindTarget(slot.address);
    if (target == nullptr) return false;
    const float value = slot.value.load();
    double scaled = target->min + static_cast<double>(value) * (target->max - target->min);
    if (target->stepped) scaled = std::round(scaled);
    if (target->trigger) {
        // A rise through 0.5 fires; firing puts everything back to 0, like a momentary
        // button, so the next press fires again even when nothing sent a release (a key
        // mapped to set 1, a footswitch that only sends 127).
        const float previous = slot.lastApplied.exchange(value);
        if (previous >= 0.5f || value < 0.5f) return false;
        // The setter below still receives the pressed level, since scaled was computed before this
        // reset.
        slot.value.exchange(0.0f);
        if (slot.hostCell != nullptr) slot.hostCell->store(0.0f);
        slot.lastApplied.exchange(0.0f);
    } else {
        slot.lastApplied.exchange(value);
    }
    if (!target->setter) return false;
    target->setter(scaled);
    return true;
}

void AutomationSlotTable::HandleMidiMessage(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept {
    const int channel = status & 0x0F;
    MidiEventType type;
    int number = data1;
    int data = data2;
    int bank = -1;
    switch (status & 0xF0) {
    case 0x80:
        type = MidiEventType::NoteOff;
        break;
    case 0x90:
        // A note on with velocity 0 is a release by MIDI convention.
        type = data2 != 0 ? MidiEventType::NoteOn : MidiEventType::NoteOff;
        break;
    case 0xB0:
        type = MidiEventType::ControlChange;
        // Controllers 0 and 32 are remembered per channel until a program change uses them. They
        // also go on as ordinary control changes, so a slot can be mapped to them.
        if (data1 == 0) bankMemory_[channel][0] = data2;
        if (data1 == 32) bankMemory_[channel][1] = data2;
        break;
    case 0xC0: {
        type = MidiEventType::ProgramChange;
        data = 0;
        // Reading resets both halves to -1, so a bank select counts for one program change and a
        // later one without a bank leaves bank at -1.
        const int msb = std::exchange(bankMemory_[channel][0], -1);
        const int lsb = std::exchange(bankMemory_[channel][1], -1);
        if (msb >= 0 || lsb >= 0) {
            const int m = std::max(msb, 0);
            const int l = std::max(lsb, 0);
            bank = (m > 0 && l > 0) ? m * 128 + l : m + l;
        }
        break;
    }
    case 0xE0:
        type = MidiEventType::PitchBend;
        number = 0;
        // The second data byte holds the high seven bits: 64 and 0 give 8192, the centre of
        // 0..16383.
        data = data2 * 128 + data1;
        break;
    default:
        return;
    }

    // While armed, the first usable message is captured and does not drive any slot. Once the
    // capture flag is set, messages reach the slots again.
    if (learnArmed_.load() && !learnCaptured_.load()) {
        if (type == MidiEventType::NoteOff) return;
        // Gear often sends bank select ahead of a program change. Skipping it lets the program
        // change be learned, unless the learning slot is the bank control itself.
        if (type == MidiEventType::ControlChange && (number == 0 || number == 32)) {
            const AutomationSlot* learning = FindSlot(learnSlotId_);
            if (learning == nullptr || learning->address != "setlist.bankSelect") return;
        }
        capturedMapping_ = MidiMapping{type, channel, number, MidiMapMode::Absolute, 0.1f, 0.1f};
        // Set after the mapping is written, so whoever sees the flag finds the mapping complete.
        learnCaptured_.store(true);
        return;
    }
    DriveSlots(type, channel, number, data, bank);
}

void AutomationSlotTable::DriveSlots(MidiEventType type, int channel, int number, int data, int bank) noexcept {
    auto matches = [&](const MidiMapping& m) {
        // A note on mapping also claims the matching note off. Otherwise a preset slot would take
        // the press while the release still reached a global slot.
        const bool typeMatches =
            m.eventType == type || (m.eventType == MidiEventType::NoteOn && type == MidiEventType::NoteOff);
        return typeMatches && m.controller == number && (m.channel == -1 || m.channel == channel);
    };
    // A preset slot of the playing preset takes the message from global slots that would
    // answer it too.
    bool presetOwns = false;
    // This needs a pass of its own: a global slot may stand before the preset slot in the list and
    // would otherwise be driven before the owner is found.
    if (!activePresetId_.empty()) {
        for (const AutomationSlot& slot : slots_)
            if (slot.midiMap && slot.presetId == activePresetId_ && matches(*slot.midiMap)) {
                presetOwns = true;
                break;
            }
    }

    for (AutomationSlot& slot : slots_) {
        if (!slot.midiMap) continue;
        const MidiMapping& map = *slot.midiMap;
        if (slot.presetId.empty()) {
            if (presetOwns && matches(map)) continue;
        } else if (slot.presetId != activePresetId_) {
            continue;
        }
        if (!(map.channel == -1 || map.channel == channel) || map.controller != number) continue;
        // The release rearms the latch without changing the value. It must be handled before the
        // type comparison below, which would drop it.
        if (map.mode == MidiMapMode::Toggle && map.eventType == MidiEventType::NoteOn && type == MidiEventType::NoteOff) {
            slot.toggleLatch.exchange(false);
            continue;
        }
        if (map.eventType != type) continue;

        const bool press = type == MidiEventType::ProgramChange || type == MidiEventType::NoteOn;
        // Presses on a trigger bypass the mapping mode and the velocity, so a soft note fires as
        // surely as a hard one. The bank is handed over before the setter runs. Resetting
        // lastApplied guarantees the rise through 0.5 that ApplySlotValue looks for.
        if (press && !slot.binding && !slot.address.empty()) {
            const AutomationTarget* target = FindTarget(slot.address);
            if (target != nullptr && target->trigger) {
                if (bank >= 0 && callbacks_.selectBank && TextStartsWith(slot.address, "setlist.preset"))
                    callbacks_.selectBank(bank);
                // Every note on or program change is a press of its own.
                slot.lastApplied.exchange(0.0f);
                StoreValue(slot, 1.0f);
                ApplySlotValue(slot);
                continue;
            }
        }

        const float cur = slot.value.load();
        float next = cur;
        switch (map.mode) {
        case MidiMapMode::Absolute:
            // A press on a bypass binding flips the switch, since a note's velocity or a program's
            // number would be a poor on/off level.
            if (slot.binding && slot.binding->bypassSwitch && press)
                next = Toggled(cur);
            else if (type == MidiEventType::PitchBend)
                next = static_cast<float>(data / 16383.0);
            else if (type == MidiEventType::ProgramChange)
                next = static_cast<float>(number / 127.0);
            else
                next = static_cast<float>(data / 127.0);
            break;
        case MidiMapMode::Relative:
            // 64 means no movement. With sensitivity 0.1, data 96 adds 32 / 64 * 0.1 = 0.05 and
            // data 32 takes the same away.
            next = std::clamp(cur + static_cast<float>((data - 64) / 64.0) * map.sensitivity, 0.0f, 1.0f);
            break;
        case MidiMapMode::Toggle: {
            if (type == MidiEventType::NoteOff) {
                slot.toggleLatch.exchange(false);
                continue;
            }
            if (press) {
                slot.toggleLatch.exchange(true);
                next = Toggled(cur);
                break;
            }
            // Controllers and pitch bend have no separate press message, so the upper half of the
            // range counts as pressed. The latch makes one press flip once: 127 flips, a following
            // 100 is ignored, 0 clears the latch and the next 127 flips back.
            const bool pressed = type == MidiEventType::PitchBend ? data >= 8192 : data >= 64;
            if (slot.toggleLatch.load() || !pressed) {
                slot.toggleLatch.exchange(pressed);
                continue;
            }
            slot.toggleLatch.exchange(true);
            next = Toggled(cur);
            break;
        }
        case MidiMapMode::Pickup: {
            const float incoming = static_cast<float>(data / 127.0);
            // The control has no effect until it comes close to the stored value. With the value
            // at 0.5 and a range of 0.1, data 80 (0.63) is ignored and data 70 (0.55) is taken.
            if (std::fabs(cur - incoming) > map.pickupRange) continue;
            next = incoming;
            break;
        }
        default:
            // Reached when the stored integer is not one of the named modes.
            next = 0.0f;
            break;
        }
        StoreValue(slot, next);
        ApplySlotValue(slot);
    }
}

} // namespace tonewell
