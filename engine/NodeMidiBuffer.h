#pragma once

// The MIDI a graph node produces in one block, and the block of MIDI a whole engine run
// hands to the deliverable's MIDI output.
//
// A producer (the guitar-to-MIDI effect) rewrites its NodeMidiBuffer in every Process;
// the executor passes a pointer to it to the MIDI-accepting nodes after it and copies
// its events into the mixer's EngineMidiOutput, which the plug-in adapter turns into
// the host's MIDI. Every operation here is allocation-free and audio-thread safe.

#include <array>
#include <atomic>
#include <cstdint>

namespace tonewell {

struct NodeMidiEvent {
    static constexpr std::uint8_t kNoteOn = 0;
    static constexpr std::uint8_t kNoteOff = 1;
    static constexpr std::uint8_t kPitchBend = 2;

    std::uint8_t kind = kNoteOn;
    std::uint8_t channel = 0;      // 0..15
    std::uint8_t data1 = 0;        // note number (0 for a pitch bend)
    std::uint8_t data2 = 0;        // velocity (0 for a note off or a pitch bend)
    std::int16_t value = 0;        // pitch bend −8192..8191 around the centre (0 for notes)
    std::int32_t sampleOffset = 0; // within the block
};

// What a producer holds after its last block (note, velocity, channel, bend), published
// for the message thread's readouts as one word: a reader never sees the note of one block
// with the bend of another. Written on the audio thread, read anywhere; lock-free.
class NodeMidiReadout {
public:
    struct State {
        std::int32_t note = -1; // −1 for none
        std::uint8_t velocity = 0;
        std::uint8_t channel = 0;
        std::int16_t bend = 0;
        bool operator==(const State&) const = default;
    };

    NodeMidiReadout() noexcept = default;
    NodeMidiReadout(const NodeMidiReadout& other) noexcept : word_(other.word_.load(std::memory_order_relaxed)) {}
    NodeMidiReadout& operator=(const NodeMidiReadout& other) noexcept {
        word_.store(other.word_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }

    void Publish(const State& state) noexcept { word_.store(Pack(state), std::memory_order_release); }
    State Read() const noexcept { return Unpack(word_.load(std::memory_order_acquire)); }

private:
    static std::uint64_t Pack(const State& s) noexcept {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(s.note)) |
               static_cast<std::uint64_t>(s.velocity) << 32 | static_cast<std::uint64_t>(s.channel) << 40 |
               static_cast<std::uint64_t>(static_cast<std::uint16_t>(s.bend)) << 48;
    }
    static State Unpack(std::uint64_t w) noexcept {
        State s;
        s.note = static_cast<std::int32_t>(static_cast<std::uint32_t>(w & 0xFFFFFFFFu));
        s.velocity = static_cast<std::uint8_t>(w >> 32);
        s.channel = static_cast<std::uint8_t>(w >> 40);
        s.bend = static_cast<std::int16_t>(static_cast<std::uint16_t>(w >> 48));
        return s;
    }

    std::atomic<std::uint64_t> word_{Pack(State{})};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

// Fixed block of at most kCapacity events; further events of the block are dropped (the
// guitar-to-MIDI queue keeps room for its note offs). The trailing fields tell what the
// producer holds once the block is done.
struct NodeMidiBuffer {
    static constexpr std::int32_t kCapacity = 32;

    std::array<NodeMidiEvent, kCapacity> events{};
    std::int32_t count = 0;
    // Read by the MIDI-accepting nodes after the producer, in the same engine block.
    std::int32_t currentNote = -1; // sounding note, −1 for none
    std::uint8_t currentVelocity = 0;
    std::uint8_t currentChannel = 0;
    std::int16_t currentBend = 0;
    // The same, for readers on other threads.
    NodeMidiReadout readout;

    // False (and nothing stored) when the block is full.
    bool Push(const NodeMidiEvent& event) noexcept {
        if (count < 0 || count >= kCapacity) return false;
        events[static_cast<std::size_t>(count++)] = event;
        return true;
    }
};

// The three bytes of a channel message for the event; 0 for an unknown kind. A pitch
// bend is sent as the 14-bit value + 8192, low seven bits first.
inline int EncodeMidiBytes(const NodeMidiEvent& event, std::uint8_t (&bytes)[3]) noexcept {
    const std::uint8_t channel = static_cast<std::uint8_t>(event.channel & 0x0F);
    switch (event.kind) {
    case NodeMidiEvent::kNoteOn:
        bytes[0] = static_cast<std::uint8_t>(0x90 | channel);
        bytes[1] = static_cast<std::uint8_t>(event.data1 & 0x7F);
        bytes[2] = static_cast<std::uint8_t>(event.data2 & 0x7F);
        return 3;
    case NodeMidiEvent::kNoteOff:
        bytes[0] = static_cast<std::uint8_t>(0x80 | channel);
        bytes[1] = static_cast<std::uint8_t>(event.data1 & 0x7F);
        bytes[2] = 0;
        return 3;
    case NodeMidiEvent::kPitchBend: {
        const int clamped = event.value < -8192 ? -8192 : (event.value > 8191 ? 8191 : event.value);
        const int raw = clamped + 8192;
        bytes[0] = static_cast<std::uint8_t>(0xE0 | channel);
        bytes[1] = static_cast<std::uint8_t>(raw & 0x7F);
        bytes[2] = static_cast<std::uint8_t>((raw >> 7) & 0x7F);
        return 3;
    }
    default:
        return 0;
    }
}

// Every event the MIDI-producing nodes of the engine's graphs wrote in one engine block,
// offsets counted from the start of that block. Holds eight full node blocks; beyond
// that a note off still goes in, in place of the latest pitch bend or (failing one) note
// on, so no note is left hanging; whatever is left out is counted.
struct EngineMidiOutput {
    static constexpr std::int32_t kCapacity = 8 * NodeMidiBuffer::kCapacity;

    std::array<NodeMidiEvent, kCapacity> events{};
    std::int32_t count = 0;
    std::int32_t dropped = 0;

    void Clear() noexcept {
        count = 0;
        dropped = 0;
    }

    // Copies the block's events with offsetBase added to each offset.
    void Append(const NodeMidiBuffer& block, std::int32_t offsetBase) noexcept {
        std::int32_t n = block.count < 0 ? 0 : block.count;
        if (n > NodeMidiBuffer::kCapacity) n = NodeMidiBuffer::kCapacity;
        for (std::int32_t i = 0; i < n; ++i) {
            NodeMidiEvent e = block.events[static_cast<std::size_t>(i)];
            e.sampleOffset += offsetBase;
            if (count >= kCapacity && !(e.kind == NodeMidiEvent::kNoteOff && MakeRoom())) {
                ++dropped;
                continue;
            }
            events[static_cast<std::size_t>(count++)] = e;
        }
    }

private:
    // Removes the latest pitch bend, else the latest note on, keeping the order of the
    // rest; false when only note offs are held.
    bool MakeRoom() noexcept {
        for (const std::uint8_t kind : {NodeMidiEvent::kPitchBend, NodeMidiEvent::kNoteOn}) {
            for (std::int32_t j = count; j-- > 0;) {
                if (events[static_cast<std::size_t>(j)].kind != kind) continue;
                for (std::int32_t k = j; k + 1 < count; ++k)
                    events[static_cast<std::size_t>(k)] = events[static_cast<std::size_t>(k + 1)];
                --count;
                ++dropped;
                return true;
            }
        }
        return false;
    }
};

} // namespace tonewell
