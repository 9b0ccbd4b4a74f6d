#pragma once

// The MIDI a hosted plug-in receives, built from the blocks of the MIDI-producing nodes
// that feed the hosted node.
//
// Tracks which notes the plug-in holds and the pitch bend it last got on each channel, so
// the plug-in never sees a second note-on for a held note, a note-off for a note it does
// not hold, or a repeated bend; a pending reset releases everything; each block ends with
// the plug-in's notes brought into line with what the producers currently hold.
//
// Threading: no lock of its own. BuildBlock and Commit run inside the node's Process (audio
// thread or real-time worker); Forget, setting resetPending and copying the whole state to
// a successor node happen under the node's instanceLock, which Process only tries.
// Nothing here allocates or throws; the value is fixed-size and trivially copyable.

#include <array>
#include <cstdint>

#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/NodeMidiBuffer.h"

namespace tonewell {

struct HostedPluginMidiState {
    static constexpr int kChannels = 16;
    static constexpr int kNotes = 128;
    static constexpr int kNoteBits = kChannels * kNotes; // bit = channel * 128 + note
    static constexpr int kWords = kNoteBits / 64;
    static constexpr int kMaxEvents = 128;        // one block's whole queue
    static constexpr int kMaxInputs = 8;          // further inputs are ignored
    static constexpr int kMaxEventsPerInput = 32; // further events of an input are ignored

    struct Event {
        std::uint8_t status = 0;
        std::uint8_t data1 = 0;
        std::uint8_t data2 = 0;
        std::int32_t sampleOffset = 0;
    };

    using NoteBits = std::array<std::uint64_t, kWords>;

    NoteBits committedHeld{};                      // held after the last processed block
    NoteBits workingHeld{};                        // held while this block is built
    std::array<std::int16_t, kChannels> committedBend{}; // last bend sent per channel
    std::array<std::int16_t, kChannels> workingBend{};
    std::array<Event, kMaxEvents> events{};        // this block's queue, in order
    std::int32_t eventCount = 0;
    std::int32_t overflowCount = 0;                // not queued: the queue was full
    bool resetPending = false; // release all and centre bends in the next processed block

    // Every field zero or false.
    void Clear() noexcept;

    // A new instance holds nothing: empties committedHeld and committedBend and clears
    // resetPending. The working state and the queue stay as they are.
    void Forget() noexcept;

    // Builds the messages of one block from the first eight inputs (null entries are
    // skipped) and adds them to midi, which the caller has emptied. midi should have room
    // for a full queue (2048 bytes) so that nothing allocates.
    void BuildBlock(const NodeMidiBuffer* const* inputs, int inputCount, int numSamples,
                    juce::MidiBuffer& midi) noexcept;

    // After the plug-in processed the block: working state becomes committed, resetPending
    // is cleared.
    void Commit() noexcept;
};

} // namespace tonewell
