#pragma once

#include <cstdint>

namespace tonewell {

// One incoming MIDI message with its sample offset in the block. Plain data, copied by
// value between the audio and message threads.
struct MidiEvent {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::int32_t sampleOffset = 0;
};

} // namespace tonewell
