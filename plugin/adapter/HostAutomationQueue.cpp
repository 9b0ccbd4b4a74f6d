/*
 * Passes (index, value) pairs from writers to the consumer without locks. Push and Pop claim a
 * position by moving their own counter, and the slot's sequence number, not the counter, publishes
 * the data. Add tries the parameter's pending word first and the ring second, and TakeCoalesced
 * empties those words after the ring has been drained.
 */
#include "plugin/adapter/HostAutomationQueue.h"

#include <bit>
#include <cstdint>

namespace tonewell {

namespace {
constexpr std::size_t kMask = HostAutomationQueue::kCapacity - 1;
// The flag sits above the 32 value bits, so a pending 0.0f, whose bits are all zero, still differs
// from an idle cell.
constexpr std::uint64_t kPendingBit = std::uint64_t{1} << 32;
static_assert((HostAutomationQueue::kCapacity & kMask) == 0, "capacity must be a power of two");
} // namespace

HostAutomationQueue::HostAutomationQueue(std::size_t parameterCount)
    : parameterCount_(parameterCount), coalesced_(std::make_unique<std::atomic<std::uint64_t>[]>(parameterCount)) {
    // Slot i starts at sequence i, so the first writer to reach position i finds a difference of 0
    // and may claim it.
    for (std::size_t i = 0; i < kCapacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    for (std::size_t i = 0; i < parameterCount; ++i) coalesced_[i].store(0, std::memory_order_relaxed);
}

HostAutomationQueue::Added HostAutomationQueue::Add(const PendingHostAutomation& change) noexcept {
    const bool hasCell = change.first >= 0 && static_cast<std::size_t>(change.first) < parameterCount_;
    if (!hasCell) return Push(change) ? Added::kQueued : Added::kRefused;
    std::atomic<std::uint64_t>& cell = coalesced_[static_cast<std::size_t>(change.first)];
    const std::uint64_t word = kPendingBit | std::bit_cast<std::uint32_t>(change.second);
    // A pending cell takes the newer value as long as it stays pending; once the consumer
    // took it, the change goes the ordinary way, behind what was taken.
    std::uint64_t seen = cell.load(std::memory_order_acquire);
    // A failed exchange reloads seen, so the loop ends as soon as the consumer has cleared the
    // cell.
    while ((seen & kPendingBit) != 0) {
        if (cell.compare_exchange_weak(seen, word, std::memory_order_acq_rel, std::memory_order_acquire))
            return Added::kCoalesced;
    }
    if (Push(change)) return Added::kQueued;
    cell.store(word, std::memory_order_release);
    return Added::kCoalesced;
}

void HostAutomationQueue::TakeCoalesced(std::vector<PendingHostAutomation>& into) noexcept {
    for (std::size_t i = 0; i < parameterCount_ && into.size() < into.capacity(); ++i) {
        if ((coalesced_[i].load(std::memory_order_relaxed) & kPendingBit) == 0) continue;
        // Taking and clearing in one step means a value written since the load above is taken, not
        // wiped out.
        const std::uint64_t word = coalesced_[i].exchange(0, std::memory_order_acq_rel);
        if ((word & kPendingBit) == 0) continue;
        into.emplace_back(static_cast<int>(i), std::bit_cast<float>(static_cast<std::uint32_t>(word)));
    }
}

// Each cell's sequence says whose turn it is: equal to the position for the next writer,
// position + 1 for the reader, position + capacity once read.
bool HostAutomationQueue::Push(const PendingHostAutomation& change) noexcept {
    std::size_t position = pushAt_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[position & kMask];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        // Position 1024 maps to slot 0 again: while the entry of position 0 is unread its sequence
        // is 1, so the difference is -1023 and the ring is full. Once read, the sequence is 1024
        // and the difference 0.
        const auto difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
        if (difference == 0) {
            if (pushAt_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                cell.change = change;
                // Must follow the write of the change: this release pairs with the acquire load in
                // Pop, which may copy the slot from here on.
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
                // Frees the slot for the writer one lap on (position 5 stores 1029). Done before
                // the copy, it would let that writer overwrite the change being read.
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
