#pragma once

// Fixed-capacity queue of the MIDI events the guitar-to-MIDI converter produces in one
// block. Lives inside the effect; pushes run on the audio thread and never allocate. A full
// queue drops further events.

#include <array>
#include <cstdint>

namespace tonewell {

struct GuitarToMidiEvent {
    static constexpr std::uint8_t kNoteOff = 1;
    static constexpr std::uint8_t kPitchBend = 2;

    std::uint8_t kind = 0;
    std::uint8_t channel = 0;
    std::uint8_t data1 = 0; // note number
    std::uint8_t data2 = 0; // velocity
    std::int16_t value = 0; // signed pitch-bend value
    std::int32_t sampleOffset = 0;
};

struct GuitarToMidiEventQueue {
    static constexpr std::int32_t kCapacity = 32;

    std::array<GuitarToMidiEvent, kCapacity> events{};
    std::int32_t count = 0;
    std::uint8_t channel = 0;
    std::int32_t lastBend = 0; // last bend asked for, queued or not

    // Appends a pitch bend (low 16 bits of value) unless full; always records lastBend.
    void PushPitchBend(std::int32_t value, std::int32_t sampleOffset) noexcept;

    // Appends a note off for the note clamped to 0..127 unless full.
    void PushNoteOff(std::int32_t note, std::int32_t sampleOffset) noexcept;
};

} // namespace tonewell
