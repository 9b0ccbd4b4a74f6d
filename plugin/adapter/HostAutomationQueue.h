#pragma once

// Host parameter changes on their way to the audio thread, in arrival order. Hosts call
// setValue from any thread, the audio thread included (VST3 and CLAP hand parameter events
// over inside process), so adding a change never locks, waits or allocates: a fixed ring
// of slots claimed by compare-exchange. A full ring refuses a Push.
//
// Add never loses a parameter's last value: when the ring is full the change goes to the
// parameter's own cell (one per parameter, value and a pending bit in one atomic word),
// and while that cell is pending later changes of the parameter go there too, so every
// ring entry of a parameter is older than its pending cell. The consumer drains the ring
// first and takes the cells only once the ring is empty (TakeCoalesced), so each parameter
// ends at the value it was given last. Coalescing only folds changes of one parameter
// that came while the ring was full.
//
// Push, Add: any thread, lock-free. Pop, TakeCoalesced: one consumer at a time (the
// adapter serialises them).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/adapter/HostAutomationTarget.h"

namespace tonewell {

class HostAutomationQueue {
public:
    static constexpr std::size_t kCapacity = 1024; // a power of two

    // One coalescing cell per parameter index below parameterCount. Allocates.
    explicit HostAutomationQueue(std::size_t parameterCount = 0);
    HostAutomationQueue(const HostAutomationQueue&) = delete;
    HostAutomationQueue& operator=(const HostAutomationQueue&) = delete;

    // The ring alone: false when it is full.
    bool Push(const PendingHostAutomation& change) noexcept;
    bool Pop(PendingHostAutomation& change) noexcept;

    enum class Added { kQueued, kCoalesced, kRefused };
    // The ring, or the parameter's cell when the ring is full or the cell is pending.
    // kRefused only for an index without a cell and a full ring.
    Added Add(const PendingHostAutomation& change) noexcept;
    // Appends every pending cell's change to `into` and clears it, while `into` has room
    // (never grows it). Call once Pop found the ring empty.
    void TakeCoalesced(std::vector<PendingHostAutomation>& into) noexcept;
    std::size_t ParameterCount() const noexcept { return parameterCount_; }

private:
    struct Cell {
        std::atomic<std::size_t> sequence{0};
        PendingHostAutomation change{};
    };
    std::array<Cell, kCapacity> cells_;
    alignas(64) std::atomic<std::size_t> pushAt_{0};
    alignas(64) std::atomic<std::size_t> popAt_{0};
    std::size_t parameterCount_ = 0;
    // Bit 32: pending; bits 0-31: the value's float bits.
    std::unique_ptr<std::atomic<std::uint64_t>[]> coalesced_;
};

} // namespace tonewell
