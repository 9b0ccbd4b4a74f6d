#pragma once

// Fixed-capacity queue of the MIDI events the guitar-to-MIDI converter produces in one
// block. It is the converter's NodeMidiBuffer (what GetMidiOutput hands the graph) plus
// the channel it writes and the last pitch bend it asked for. Lives inside the effect;
// pushes run on the audio thread and never allocate.
//
// A note off is never dropped. The queue knows which notes the instrument holds (their
// note on went out, their note off not yet; kept across blocks and resets) and keeps a
// slot free for each: a note on is taken only while the block still has room for it and
// for a note off of every held note after it, a pitch bend only while the held notes'
// note offs still fit. A held note's off then always finds its slot. What a flood of
// events leaves out is a bend or a new note (whose note off is then not needed); a
// note off for a note the instrument does not hold is sent when there is room.

#include <array>
#include <cstdint>

#include "engine/NodeMidiBuffer.h"

namespace tonewell {

using GuitarToMidiEvent = NodeMidiEvent;

struct GuitarToMidiEventQueue : NodeMidiBuffer {
    std::uint8_t channel = 0;
    std::int32_t lastBend = 0; // last bend asked for, queued or not
    std::int32_t heldCount = 0;
    std::uint32_t dropped = 0; // events left out since construction

    // Appends a note on for the note and velocity, each clamped to 0..127, when the block
    // has room for it and for the note offs of every held note; returns whether it did.
    bool PushNoteOn(std::int32_t note, std::int32_t velocity, std::int32_t sampleOffset) noexcept;

    // Appends a pitch bend (low 16 bits of value) while the held notes' note offs still
    // fit; always records lastBend.
    bool PushPitchBend(std::int32_t value, std::int32_t sampleOffset) noexcept;

    // Appends a note off for the note clamped to 0..127: always for a held note, when
    // there is room for any other.
    bool PushNoteOff(std::int32_t note, std::int32_t sampleOffset) noexcept;

    // Whether the instrument holds the note on the channel (0..15, 0..127).
    bool Held(std::uint8_t channelIndex, std::uint8_t note) const noexcept {
        return (held_[Word(channelIndex, note)] >> (note & 63u)) & 1u;
    }

private:
    static std::size_t Word(std::uint8_t channelIndex, std::uint8_t note) noexcept {
        return static_cast<std::size_t>(channelIndex & 15u) * 2u + (note >> 6u);
    }

    std::array<std::uint64_t, 32> held_{}; // 16 channels × 128 notes
};

} // namespace tonewell
