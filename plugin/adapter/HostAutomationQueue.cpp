#include "plugin/adapter/HostAutomationQueue.h"

#include <cstdint>

namespace tonewell {

namespace {
constexpr std::size_t kMask = HostAutomationQueue::kCapacity - 1;
static_assert((HostAutomationQueue::kCapacity & kMask) == 0, "capacity must be a power of two");
} // namespace

HostAutomationQueue::HostAutomationQueue() noexcept {
    for (std::size_t i = 0; i < kCapacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

// Each cell's sequence says whose turn it is: equal to the position for the next writer,
// position + 1 for the reader, position + capacity once read.
bool HostAutomationQueue::Push(const PendingHostAutomation& change) noexcept {
    std::size_t position = pushAt_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[position & kMask];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
        if (difference == 0) {
            if (pushAt_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                cell.change = change;
                cell.sequence.store(position + 1, std::memory_order_release);
                return true;
            }
        } else if (difference < 0) {
            return false;
        } else {
            position = pushAt_.load(std::memory_order_relaxed);
        }
    }
}

bool HostAutomationQueue::Pop(PendingHostAutomation& change) noexcept {
    std::size_t position = popAt_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[position & kMask];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position + 1);
        if (difference == 0) {
            if (popAt_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                change = cell.change;
                cell.sequence.store(position + kCapacity, std::memory_order_release);
                return true;
            }
        } else if (difference < 0) {
            return false;
        } else {
            position = popAt_.load(std::memory_order_relaxed);
        }
    }
}

} // namespace tonewell
