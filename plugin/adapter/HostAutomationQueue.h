#pragma once

// Host parameter changes on their way to the audio thread, in arrival order. Hosts call
// setValue from any thread, the audio thread included (VST3 and CLAP hand parameter events
// over inside process), so adding a change never locks, waits or allocates: a fixed ring
// of slots claimed by compare-exchange. A full ring refuses the change (the caller counts
// it); 1024 changes between two blocks is far beyond what hosts send.
//
// Push: any thread, lock-free. Pop: one consumer at a time (the adapter serialises them).

#include <array>
#include <atomic>
#include <cstddef>

#include "plugin/adapter/HostAutomationTarget.h"

namespace tonewell {

class HostAutomationQueue {
public:
    static constexpr std::size_t kCapacity = 1024; // a power of two

    HostAutomationQueue() noexcept;
    HostAutomationQueue(const HostAutomationQueue&) = delete;
    HostAutomationQueue& operator=(const HostAutomationQueue&) = delete;

    bool Push(const PendingHostAutomation& change) noexcept;
    bool Pop(PendingHostAutomation& change) noexcept;

private:
    struct Cell {
        std::atomic<std::size_t> sequence{0};
        PendingHostAutomation change{};
    };
    std::array<Cell, kCapacity> cells_;
    alignas(64) std::atomic<std::size_t> pushAt_{0};
    alignas(64) std::atomic<std::size_t> popAt_{0};
};

} // namespace tonewell
