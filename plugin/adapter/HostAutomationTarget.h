#pragma once

// What the host automation parameters need of the automation slots: the slot ids in table
// order, each slot's label, and the three value paths (a blocking single set, a queued
// batch taken on the audio thread, and the one-time binding of the host value cells).
//
// The adapter talks to the slots only through this interface, so the slot table behind it
// can change without touching the parameters.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plugin/adapter/HostValueText.h"

namespace tonewell {

// One host parameter change waiting for the audio thread: (parameter index, value 0..1).
using PendingHostAutomation = std::pair<int, float>;

class HostAutomationTarget {
public:
    virtual ~HostAutomationTarget() = default;

    // Message thread, during the adapter's construction. Allocates.
    virtual std::vector<std::string> ListSlotIds() const = 0;
    // The slot's label, or nothing when no slot has that id. Allocates.
    virtual std::optional<std::string> FindSlotLabel(const std::string& slotId) const = 0;
    // The range of the target a slot drives when that target has a unit (the trims); nothing
    // for other slots, which show their normalised value. Allocates.
    virtual std::optional<HostValueScale> FindSlotValueScale(const std::string& slotId) const = 0;

    // Message thread (or the host's automation thread) while no audio runs; may lock.
    virtual void SetAutomationSlotValueFromHost(const std::string& slotId, float value) = 0;
    // Applies the pending changes in order. Without wait it only tries its locks and
    // returns false (nothing applied) when they are busy; audio thread safe then: no
    // allocation, no waiting.
    virtual bool ApplyHostAutomationValues(std::span<const PendingHostAutomation> pending,
                                           const std::vector<std::string>& hostParameterIds, bool wait) = 0;
    // Gives every id one host value cell, by parameter index. Message thread; allocates.
    virtual void BindAutomationHostParameters(const std::vector<std::string>& hostParameterIds) = 0;
    // The host value cell of a parameter index (0..1); 0 outside the cells. Any thread,
    // lock-free.
    virtual float GetHostValue(int parameterIndex) const noexcept = 0;
    // Writes the host value cell only (cleaned to 0..1), so the host reads back what it set
    // before the change reaches the slot's target. Any thread, lock-free, no allocation.
    virtual void StoreHostValue(int parameterIndex, float value) noexcept = 0;
};

} // namespace tonewell
