#pragma once

// What the ticks need of the automation slot table and its router until those land:
// pending node reports, MIDI learn capture, the active-preset context and the slot
// bindings. The controller runs without one (every step then does nothing). Message
// thread; implementations may allocate; the controller holds its mutex only around
// TakeMidiLearnCapture.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tonewell {

// A MIDI event bound to an armed slot, in the slot table's mapping encoding.
struct MidiLearnCapture {
    std::string slotId;
    int eventType = 0;
    int channel = 0;
    int controller = 0;
};

class IAutomationSlots {
public:
    virtual ~IAutomationSlots() = default;
    virtual bool IsReportPending() const = 0;
    // Sends what changed since the last report (slot values, node parameters).
    virtual void ReportNodeChanges() = 0;
    virtual bool IsMidiLearnArmed() const = 0;
    // Takes the captured event (disarming MIDI learn) and binds it to the armed slot;
    // nothing when no event was captured or the slot is gone. Under the controller mutex.
    virtual std::optional<MidiLearnCapture> TakeMidiLearnCapture() = 0;
    // The automation document to save as "automation.json" after a capture.
    virtual nlohmann::json SerializeDocument() const = 0;
    virtual void SyncActivePresetId(const std::string& presetId) = 0;
    // Rebuilds stale slot bindings outside the lock and installs them under it.
    virtual void RefreshBindings() = 0;
};

} // namespace tonewell
