#pragma once

// Fixed-capacity queue of the MIDI events the guitar-to-MIDI converter produces in one
// block. It is the converter's NodeMidiBuffer (what GetMidiOutput hands the graph) plus
// the channel it writes and the last pitch bend it asked for. Lives inside the effect;
// pushes run on the audio thread and never allocate. A full queue drops further events.

#include <cstdint>

#include "engine/NodeMidiBuffer.h"

namespace tonewell {

using GuitarToMidiEvent = NodeMidiEvent;

struct GuitarToMidiEventQueue : NodeMidiBuffer {
    std::uint8_t channel = 0;
    std::int32_t lastBend = 0; // last bend asked for, queued or not

    // Appends a note on for the note and velocity, each clamped to 0..127, unless full.
    void PushNoteOn(std::int32_t note, std::int32_t velocity, std::int32_t sampleOffset) noexcept;

    // Appends a pitch bend (low 16 bits of value) unless full; always records lastBend.
    void PushPitchBend(std::int32_t value, std::int32_t sampleOffset) noexcept;

    // Appends a note off for the note clamped to 0..127 unless full.
    void PushNoteOff(std::int32_t note, std::int32_t sampleOffset) noexcept;
};

} // namespace tonewell
