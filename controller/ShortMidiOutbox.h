#pragma once

// Outgoing short MIDI messages for the host: up to three 4-byte messages behind a mutex
// that the audio thread only tries. Push: message thread. Take: audio thread, never waits
// or allocates.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tonewell {

struct ShortMidiMessage {
    std::array<std::uint8_t, 4> bytes{};
};

class ShortMidiOutbox {
public:
    static constexpr std::size_t kCapacity = 3;

    // False when the outbox is full; the message is then dropped.
    bool Push(const ShortMidiMessage& message);
    // Copies every pending message when all fit; else 0 and they wait (also when busy).
    std::size_t Take(ShortMidiMessage* out, std::size_t capacity) noexcept;
    bool HasPending() const noexcept { return pending_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::array<ShortMidiMessage, kCapacity> messages_{};
    std::size_t count_ = 0;
    std::atomic<bool> pending_{false};
};

} // namespace tonewell
