/*
 * Appends events to the block's buffer under one budget: the events queued plus one reserved slot
 * for each held note stay within kCapacity. A note on for a new note adds to the reserve, its note
 * off later spends that slot, and bends get only what is left over.
 */
#include "engine/dsp/GuitarToMidiEventQueue.h"

#include <algorithm>

namespace tonewell {

bool GuitarToMidiEventQueue::PushNoteOn(std::int32_t note, std::int32_t velocity, std::int32_t sampleOffset) noexcept {
    NodeMidiEvent e;
    e.kind = NodeMidiEvent::kNoteOn;
    e.channel = channel;
    e.data1 = static_cast<std::uint8_t>(std::clamp<std::int32_t>(note, 0, 127));
    e.data2 = static_cast<std::uint8_t>(std::clamp<std::int32_t>(velocity, 0, 127));
    e.value = 0;
    e.sampleOffset = sampleOffset;
    // A note already held needs no second reserved slot: with 3 held, repeating one needs count +
    // 1 + 3 slots, a new one count + 1 + 4.
    const bool held = Held(e.channel, e.data1);
    const std::int32_t heldAfter = heldCount + (held ? 0 : 1);
    if (count < 0 || count + 1 + heldAfter > kCapacity || !Push(e)) {
        ++dropped;
        return false;
    }
    if (!held) {
        held_[Word(e.channel, e.data1)] |= std::uint64_t{1} << (e.data1 & 63u);
        ++heldCount;
    }
    return true;
}

bool GuitarToMidiEventQueue::PushPitchBend(std::int32_t value, std::int32_t sampleOffset) noexcept {
    NodeMidiEvent e;
    e.kind = NodeMidiEvent::kPitchBend;
    e.channel = channel;
    e.data1 = 0;
    e.data2 = 0;
    // The low 16 bits are reread as a signed number, so 40000 becomes -25536.
    e.value = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu));
    e.sampleOffset = sampleOffset;
    lastBend = value;
    if (count < 0 || count + 1 + heldCount > kCapacity || !Push(e)) {
        ++dropped;
        return false;
    }
    return true;
}

bool GuitarToMidiEventQueue::PushNoteOff(std::int32_t note, std::int32_t sampleOffset) noexcept {
    NodeMidiEvent e;
    e.kind = NodeMidiEvent::kNoteOff;
    e.channel = channel;
    e.data1 = static_cast<std::uint8_t>(std::clamp<std::int32_t>(note, 0, 127));
    e.data2 = 0;
    e.value = 0;
    e.sampleOffset = sampleOffset;
    // A held note's slot was kept free (count + heldCount never passes the capacity).
    if (!Push(e)) {
        ++dropped;
        return false;
    }
    // Reached only after the push succeeded; a refused note off leaves the held state unchanged.
    if (Held(e.channel, e.data1)) {
        held_[Word(e.channel, e.data1)] &= ~(std::uint64_t{1} << (e.data1 & 63u));
        --heldCount;
    }
    return true;
}

} // namespace tonewell
