#include "engine/dsp/GuitarToMidiEventQueue.h"

#include <algorithm>

namespace tonewell {

void GuitarToMidiEventQueue::PushNoteOn(std::int32_t note, std::int32_t velocity, std::int32_t sampleOffset) noexcept {
    NodeMidiEvent e;
    e.kind = NodeMidiEvent::kNoteOn;
    e.channel = channel;
    e.data1 = static_cast<std::uint8_t>(std::clamp<std::int32_t>(note, 0, 127));
    e.data2 = static_cast<std::uint8_t>(std::clamp<std::int32_t>(velocity, 0, 127));
    e.value = 0;
    e.sampleOffset = sampleOffset;
    Push(e);
}

void GuitarToMidiEventQueue::PushPitchBend(std::int32_t value, std::int32_t sampleOffset) noexcept {
    NodeMidiEvent e;
    e.kind = NodeMidiEvent::kPitchBend;
    e.channel = channel;
    e.data1 = 0;
    e.data2 = 0;
    e.value = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu));
    e.sampleOffset = sampleOffset;
    Push(e);
    lastBend = value;
}

void GuitarToMidiEventQueue::PushNoteOff(std::int32_t note, std::int32_t sampleOffset) noexcept {
    NodeMidiEvent e;
    e.kind = NodeMidiEvent::kNoteOff;
    e.channel = channel;
    e.data1 = static_cast<std::uint8_t>(std::clamp<std::int32_t>(note, 0, 127));
    e.data2 = 0;
    e.value = 0;
    e.sampleOffset = sampleOffset;
    Push(e);
}

} // namespace tonewell
