// MIDI for a hosted plug-in: de-duplicated notes and bends, reset release, and the end-of-
// block sync to what the producers currently hold.

#include "hosted/HostedPluginMidiState.h"

#include <algorithm>
#include <bit>

namespace tonewell {
namespace {

using State = HostedPluginMidiState;

constexpr int BitOf(int channel, int note) noexcept
{
    return channel * State::kNotes + note;
}

bool IsHeld(const State::NoteBits& bits, int bit) noexcept
{
    return ((bits[static_cast<std::size_t>(bit >> 6)] >> (bit & 63)) & 1u) != 0;
}

void SetBit(State::NoteBits& bits, int bit) noexcept
{
    bits[static_cast<std::size_t>(bit >> 6)] |= std::uint64_t{1} << (bit & 63);
}

void ClearBit(State::NoteBits& bits, int bit) noexcept
{
    bits[static_cast<std::size_t>(bit >> 6)] &= ~(std::uint64_t{1} << (bit & 63));
}

std::uint8_t VelocityRule(int velocity) noexcept
{
    if (velocity <= 0) return 1;
    return static_cast<std::uint8_t>(velocity > 127 ? 127 : velocity);
}

// Appends to the queue when there is room; false (and counted) when it is full. The caller
// changes the working state only on success.
bool Queue(State& s, std::uint8_t status, std::uint8_t data1, std::uint8_t data2, int offset) noexcept
{
    if (s.eventCount >= State::kMaxEvents) {
        ++s.overflowCount;
        return false;
    }
    s.events[static_cast<std::size_t>(s.eventCount++)] = {status, data1, data2, offset};
    return true;
}

void QueueNoteOff(State& s, int bit, int offset) noexcept
{
    const int channel = bit / State::kNotes;
    const int note = bit % State::kNotes;
    if (Queue(s, static_cast<std::uint8_t>(0x80 + channel), static_cast<std::uint8_t>(note), 0, offset))
        ClearBit(s.workingHeld, bit);
}

void QueueNoteOn(State& s, int bit, int velocity, int offset) noexcept
{
    const int channel = bit / State::kNotes;
    const int note = bit % State::kNotes;
    if (Queue(s, static_cast<std::uint8_t>(0x90 + channel), static_cast<std::uint8_t>(note), VelocityRule(velocity),
              offset))
        SetBit(s.workingHeld, bit);
}

// The stored value stays unclamped so that a repeated out-of-range bend is still a repeat.
void QueueBend(State& s, int channel, std::int16_t value, int offset) noexcept
{
    const int v = std::clamp(static_cast<int>(value), -8192, 8191) + 8192;
    if (Queue(s, static_cast<std::uint8_t>(0xE0 + channel), static_cast<std::uint8_t>(v & 0x7F),
              static_cast<std::uint8_t>((v >> 7) & 0x7F), offset))
        s.workingBend[static_cast<std::size_t>(channel)] = value;
}

// Calls fn(bit) for every set bit of words [first, last), lowest first. Iterates over a
// copy, so fn may clear bits of the set.
template <typename Fn>
void ForEachSetBit(const State::NoteBits& bits, int firstWord, int lastWord, Fn&& fn) noexcept
{
    for (int w = firstWord; w < lastWord; ++w) {
        std::uint64_t word = bits[static_cast<std::size_t>(w)];
        while (word != 0) {
            const int b = std::countr_zero(word);
            word &= word - 1;
            fn(w * 64 + b);
        }
    }
}

} // namespace

void HostedPluginMidiState::Clear() noexcept
{
    committedHeld.fill(0);
    workingHeld.fill(0);
    committedBend.fill(0);
    workingBend.fill(0);
    events.fill(Event{});
    eventCount = 0;
    overflowCount = 0;
    resetPending = false;
}

void HostedPluginMidiState::Forget() noexcept
{
    committedHeld.fill(0);
    committedBend.fill(0);
    resetPending = false;
}

void HostedPluginMidiState::Commit() noexcept
{
    committedHeld = workingHeld;
    committedBend = workingBend;
    resetPending = false;
}

void HostedPluginMidiState::BuildBlock(const NodeMidiBuffer* const* inputs, int inputCount, int numSamples,
                                       juce::MidiBuffer& midi) noexcept
{
    const int last = numSamples >= 2 ? numSamples - 1 : 0;

    eventCount = 0;
    overflowCount = 0;
    workingHeld = committedHeld;
    workingBend = committedBend;

    // Reset sweep: release everything and centre the bends, channel by channel.
    if (resetPending) {
        constexpr int kWordsPerChannel = kNotes / 64;
        for (int channel = 0; channel < kChannels; ++channel) {
            ForEachSetBit(workingHeld, channel * kWordsPerChannel, (channel + 1) * kWordsPerChannel,
                          [this](int bit) { QueueNoteOff(*this, bit, 0); });
            if (workingBend[static_cast<std::size_t>(channel)] != 0) QueueBend(*this, channel, 0, 0);
        }
    }

    const int usedInputs = (inputs == nullptr || inputCount <= 0) ? 0 : std::min(inputCount, kMaxInputs);

    // Merge the inputs' events by raw offset; on ties the earlier input wins.
    int readPos[kMaxInputs] = {};
    int available[kMaxInputs] = {};
    for (int i = 0; i < usedInputs; ++i)
        if (inputs[i] != nullptr) available[i] = std::clamp(inputs[i]->count, 0, kMaxEventsPerInput);

    for (;;) {
        int pick = -1;
        std::int32_t pickOffset = 0;
        for (int i = 0; i < usedInputs; ++i) {
            if (readPos[i] >= available[i]) continue;
            const std::int32_t offset = inputs[i]->events[static_cast<std::size_t>(readPos[i])].sampleOffset;
            if (pick < 0 || offset < pickOffset) {
                pick = i;
                pickOffset = offset;
            }
        }
        if (pick < 0) break;

        const NodeMidiEvent& e = inputs[pick]->events[static_cast<std::size_t>(readPos[pick]++)];
        const int offset = std::clamp(static_cast<int>(e.sampleOffset), 0, last);
        const int channel = e.channel & 0x0F;
        const int bit = BitOf(channel, e.data1 & 0x7F);
        switch (e.kind) {
        case NodeMidiEvent::kNoteOn:
            if (IsHeld(workingHeld, bit)) QueueNoteOff(*this, bit, offset);
            if (!IsHeld(workingHeld, bit)) QueueNoteOn(*this, bit, e.data2, offset);
            break;
        case NodeMidiEvent::kNoteOff:
            if (IsHeld(workingHeld, bit)) QueueNoteOff(*this, bit, offset);
            break;
        case NodeMidiEvent::kPitchBend:
            if (e.value != workingBend[static_cast<std::size_t>(channel)]) QueueBend(*this, channel, e.value, offset);
            break;
        default:
            break;
        }
    }

    // What the producers hold at the end of the block. A later input overrides an earlier
    // one's bend on the same channel and the velocity of the same note.
    std::array<std::int16_t, kChannels> wantedBend{};
    NoteBits wanted{};
    struct WantedNote {
        int bit;
        int velocity;
    };
    WantedNote wantedNotes[kMaxInputs] = {};
    int wantedCount = 0;
    for (int i = 0; i < usedInputs; ++i) {
        const NodeMidiBuffer* input = inputs[i];
        if (input == nullptr) continue;
        const int channel = input->currentChannel & 0x0F;
        wantedBend[static_cast<std::size_t>(channel)] = input->currentBend;
        if (input->currentNote >= 0 && input->currentNote <= 127) {
            const int bit = BitOf(channel, input->currentNote);
            SetBit(wanted, bit);
            wantedNotes[wantedCount++] = {bit, input->currentVelocity};
        }
    }
    const auto wantedVelocity = [&](int bit) {
        for (int k = wantedCount - 1; k >= 0; --k)
            if (wantedNotes[k].bit == bit) return wantedNotes[k].velocity;
        return 0;
    };

    for (int channel = 0; channel < kChannels; ++channel) {
        const auto wantedValue = wantedBend[static_cast<std::size_t>(channel)];
        if (wantedValue != workingBend[static_cast<std::size_t>(channel)]) QueueBend(*this, channel, wantedValue, last);
    }
    NoteBits release{};
    for (int w = 0; w < kWords; ++w)
        release[static_cast<std::size_t>(w)] = workingHeld[static_cast<std::size_t>(w)] & ~wanted[static_cast<std::size_t>(w)];
    ForEachSetBit(release, 0, kWords, [&](int bit) { QueueNoteOff(*this, bit, last); });
    NoteBits strike{};
    for (int w = 0; w < kWords; ++w)
        strike[static_cast<std::size_t>(w)] = wanted[static_cast<std::size_t>(w)] & ~workingHeld[static_cast<std::size_t>(w)];
    ForEachSetBit(strike, 0, kWords, [&](int bit) { QueueNoteOn(*this, bit, wantedVelocity(bit), last); });

    // Queue order is already in ascending offset, so the buffer keeps it.
    for (int i = 0; i < eventCount; ++i) {
        const Event& e = events[static_cast<std::size_t>(i)];
        const std::uint8_t bytes[3] = {e.status, e.data1, e.data2};
        midi.addEvent(bytes, 3, e.sampleOffset);
    }
}

} // namespace tonewell
