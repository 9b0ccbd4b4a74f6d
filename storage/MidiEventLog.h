#pragma once

// Hand-offs between the audio thread and the message thread for incoming MIDI:
//  - the router queue (audio thread only: pushed and drained in the same block),
//  - the monitor copy for the page (single-producer/single-consumer ring, lock-free),
//  - the setlist/scene action table (lock-free slots, any thread may queue).
// Push, DrainEvents and QueueAction never allocate, lock or wait.

#include "storage/MidiEvent.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tonewell {

struct MidiAction {
    std::int32_t kind = 0;
    std::int32_t value = 0;
};

struct MidiActionBatch {
    std::array<MidiAction, 4> entries{};
    std::uint64_t count = 0;
};

class MidiEventLog {
public:
    static constexpr std::size_t kQueueCapacity = 256;
    static constexpr std::size_t kLogCapacity = 512;
    static constexpr int kActionKinds = 4;

    using UiSink = std::function<void(const std::string& message)>;

    explicit MidiEventLog(UiSink uiSink = {});
    MidiEventLog(const MidiEventLog&) = delete;
    MidiEventLog& operator=(const MidiEventLog&) = delete;

    // Audio thread. Queues the event for the router and, while the monitor is on, for the
    // page; events beyond either capacity are dropped.
    void Push(const MidiEvent& event) noexcept;

    // Audio thread: hands every queued event to fn in arrival order, then empties the queue.
    template <typename Fn>
    void DrainEvents(Fn&& fn) {
        for (std::size_t i = 0; i < queueCount_; ++i) fn(queue_[i]);
        queueCount_ = 0;
    }
    bool HasQueuedEvents() const noexcept { return queueCount_ != 0; }

    // Message thread. Switching off drops what the page has not been sent yet.
    void SetEnabled(bool enabled);
    bool IsEnabled() const noexcept { return logEnabled_.load(std::memory_order_acquire); }

    // Message thread: one "midiLog" message per logged event, through the UI sink.
    void BuildMidiLogMessage();

    // Any thread, lock-free. Kind 0..3; with accumulate the value adds to a queued one of
    // the same kind, else replaces it; the entry moves to the end of the order. Returns
    // false for an unknown kind.
    bool QueueAction(std::int32_t kind, std::int32_t value, bool accumulate) noexcept;
    bool ActionsPending() const noexcept { return actionsPending_.load(std::memory_order_acquire) != 0; }
    // Message thread: the queued actions in the order they were last set; clears them.
    MidiActionBatch DrainActions() noexcept;

    // "NoteOn", "CC", ... for the status byte (velocity 0 note-on is "NoteOff").
    static const char* MidiTypeName(std::uint8_t status, std::uint8_t data2) noexcept;

private:
    std::size_t PopLogged(MidiEvent* out, std::size_t capacity) noexcept;

    UiSink uiSink_;

    // Each slot packs (order stamp << 32 | value); stamp 0 means empty.
    std::array<std::atomic<std::uint64_t>, kActionKinds> actionSlots_{};
    std::atomic<std::uint32_t> actionStamp_{0};
    std::atomic<std::uint8_t> actionsPending_{0};

    std::array<MidiEvent, kQueueCapacity> queue_{};
    std::size_t queueCount_ = 0;

    std::atomic<bool> logEnabled_{false};
    // Ring of kLogCapacity + 1 slots so a full ring holds exactly kLogCapacity events.
    std::array<MidiEvent, kLogCapacity + 1> ring_{};
    std::atomic<std::size_t> ringHead_{0}; // next write (audio thread)
    std::atomic<std::size_t> ringTail_{0}; // next read (message thread)
};

} // namespace tonewell
