/*
 * Passes MIDI events and actions between threads without locks. Push copies each event into a
 * plain per-block queue and, while logging is on, into a ring that the message thread empties
 * through PopLogged and BuildMidiLogMessage. Actions take a separate path: QueueAction packs stamp
 * and value into one atomic slot per kind, and DrainActions empties the slots and sorts by stamp.
 * The ring relies on one pushing and one popping thread.
 */
#include "storage/MidiEventLog.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace tonewell {

MidiEventLog::MidiEventLog(UiSink uiSink) : uiSink_(std::move(uiSink)) {}

void MidiEventLog::Push(const MidiEvent& event) noexcept {
    if (logEnabled_.load(std::memory_order_acquire)) {
        const std::size_t head = ringHead_.load(std::memory_order_relaxed);
        const std::size_t next = (head + 1) % ring_.size();
        // One slot always stays free, so head equal to tail can only mean empty. With 513 slots,
        // head 512 and tail 0, next wraps to 0 and the new event is dropped.
        if (next != ringTail_.load(std::memory_order_acquire)) {
            ring_[head] = event;
            // Released after the slot is filled, so a reader that sees the new head also sees the
            // event.
            ringHead_.store(next, std::memory_order_release);
        }
    }
    if (queueCount_ < kQueueCapacity) {
        queue_[queueCount_++] = event;
    }
}

std::size_t MidiEventLog::PopLogged(MidiEvent* out, std::size_t capacity) noexcept {
    std::size_t n = 0;
    std::size_t tail = ringTail_.load(std::memory_order_relaxed);
    const std::size_t head = ringHead_.load(std::memory_order_acquire);
    while (tail != head && n < capacity) {
        if (out != nullptr) out[n] = ring_[tail];
        ++n;
        tail = (tail + 1) % ring_.size();
    }
    // Stored only after the copies are made, because it allows Push to overwrite those slots.
    ringTail_.store(tail, std::memory_order_release);
    return n;
}

void MidiEventLog::SetEnabled(bool enabled) {
    logEnabled_.store(enabled, std::memory_order_release);
    if (!enabled) {
        // A null target discards the events, and the limit exceeds what the ring can hold, so one
        // call empties it.
        PopLogged(nullptr, kLogCapacity + 1);
    }
}

const char* MidiEventLog::MidiTypeName(std::uint8_t status, std::uint8_t data2) noexcept {
    switch (status & 0xF0) {
    case 0x80: return "NoteOff";
    // Status 0x93 with data2 0 is a note-on with velocity 0, which MIDI treats as a note-off.
    case 0x90: return data2 != 0 ? "NoteOn" : "NoteOff";
    case 0xA0: return "Aftertouch";
    case 0xB0: return "CC";
    case 0xC0: return "ProgramChange";
    case 0xD0: return "ChanPress";
    case 0xE0: return "PitchBend";
    default: return "Unknown";
    }
}

void MidiEventLog::BuildMidiLogMessage() {
    if (!IsEnabled()) return;
    std::array<MidiEvent, kLogCapacity> events;
    const std::size_t n = PopLogged(events.data(), events.size());
    // Tested after the pop, so the ring is emptied even when nobody listens.
    if (!uiSink_) return;
    for (std::size_t i = 0; i < n; ++i) {
        const MidiEvent& e = events[i];
        nlohmann::json message = {{"type", "midiLog"},
                                  {"midiType", MidiTypeName(e.status, e.data2)},
                                  {"channel", e.status & 0x0F},
                                  {"data1", e.data1},
                                  {"data2", e.data2}};
        uiSink_(message.dump());
    }
}

bool MidiEventLog::QueueAction(std::int32_t kind, std::int32_t value, bool accumulate) noexcept {
    if (kind < 0 || kind >= kActionKinds) return false;
    std::uint32_t stamp = actionStamp_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (stamp == 0) stamp = actionStamp_.fetch_add(1, std::memory_order_relaxed) + 1; // 0 marks empty
    std::atomic<std::uint64_t>& slot = actionSlots_[static_cast<std::size_t>(kind)];
    std::uint64_t old = slot.load(std::memory_order_acquire);
    // A failed exchange reloads old, so the sum is worked out afresh each time. Adding 3 to a
    // queued 2 gives 5, but if a drain empties the slot in between, the retry stores 3.
    while (true) {
        std::uint32_t merged = static_cast<std::uint32_t>(value);
        if (accumulate && (old >> 32) != 0) {
            merged = static_cast<std::uint32_t>(old) + static_cast<std::uint32_t>(value); // wraps like int32 addition
        }
        const std::uint64_t packed = (static_cast<std::uint64_t>(stamp) << 32) | merged;
        if (slot.compare_exchange_weak(old, packed, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    actionsPending_.store(1, std::memory_order_release);
    return true;
}

MidiActionBatch MidiEventLog::DrainActions() noexcept {
    // Clear the flag first: an action queued while draining sets it again.
    actionsPending_.store(0, std::memory_order_release);
    struct Taken {
        std::uint32_t stamp;
        MidiAction action;
    };
    std::array<Taken, kActionKinds> taken{};
    std::size_t n = 0;
    for (int kind = 0; kind < kActionKinds; ++kind) {
        // Reads and empties the slot in one step, so a concurrent QueueAction lands either in this
        // batch or in the next.
        const std::uint64_t packed = actionSlots_[static_cast<std::size_t>(kind)].exchange(0, std::memory_order_acq_rel);
        const std::uint32_t stamp = static_cast<std::uint32_t>(packed >> 32);
        if (stamp == 0) continue;
        taken[n++] = Taken{stamp, MidiAction{kind, static_cast<std::int32_t>(static_cast<std::uint32_t>(packed))}};
    }
    for (std::size_t i = 1; i < n; ++i) { // four entries at most: insertion sort by stamp
        for (std::size_t k = i; k > 0 && taken[k].stamp < taken[k - 1].stamp; --k) std::swap(taken[k], taken[k - 1]);
    }
    MidiActionBatch batch;
    for (std::size_t i = 0; i < n; ++i) batch.entries[i] = taken[i].action;
    // Can be 0 although the flag was set: an action queued just after the flag was cleared may
    // already have left with the previous batch.
    batch.count = n;
    return batch;
}

} // namespace tonewell
