// MIDI made inside the graph leaves the plug-in: a restored state whose preset holds a
// guitar-to-MIDI node turns a plucked string into a note on and a note off in the host's
// MIDI buffer, at the samples where they happened, also when the host's blocks are
// longer than the prepared size and the adapter runs them in pieces; and a flood of
// events in long blocks never leaves a note sounding.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/plugin_adapter/AdapterTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kPrepared = 512;

std::string GuitarToMidiState(const std::string& savedState, int mode = 0)
{
    nlohmann::json state = nlohmann::json::parse(savedState);
    state.erase("mixer");
    state["presetId"] = "g2m-preset";
    state["preset"] = {
        {"id", "g2m-preset"},
        {"name", "Guitar to MIDI"},
        {"graph",
         {{"nodes", {{{"id", "midi"}, {"type", "guitar_to_midi"}, {"params", {{"mode", mode}, {"channel", 5}}}}}},
          {"edges", {{{"from", "__input__"}, {"to", "midi"}}, {{"from", "midi"}, {"to", "__output__"}}}}}}};
    return state.dump();
}

// An A2 plucked at `start` and damped at `damp`, peak about −12 dBFS.
float PluckSample(std::int64_t i, std::int64_t start, std::int64_t damp)
{
    if (i < start) return 0.0f;
    const double t = static_cast<double>(i - start) / kRate;
    double v = 0.0;
    for (int h = 1; h <= 4; ++h) v += std::exp(-t * (2.0 + h)) / h * std::sin(2.0 * std::numbers::pi * 110.0 * h * t);
    if (i >= damp) v *= std::exp(-static_cast<double>(i - damp) / 480.0);
    return static_cast<float>(0.2 * std::min(1.0, t / 0.001) * v);
}

struct HostMidi {
    int status;
    int note;
    std::int64_t at;
};

class AdapterGraphMidi : public AdapterFixture, public ::testing::WithParamInterface<int> {};

TEST_P(AdapterGraphMidi, NotesOfTheGraphReachTheHostsMidiBufferAtTheirSamples)
{
    const int hostBlock = GetParam();
    auto adapter = MakeAdapter();
    Prepare(*adapter, kRate, kPrepared);
    const std::string state = GuitarToMidiState(adapter->getController().SerializeState());
    adapter->setStateInformation(state.data(), static_cast<int>(state.size()));

    const std::int64_t start = 20000, damp = 40000, total = 60000;
    juce::AudioBuffer<float> buffer(2, hostBlock);
    juce::MidiBuffer midi;
    midi.ensureSize(4096);
    std::vector<HostMidi> seen;
    for (std::int64_t first = 0; first < total; first += hostBlock) {
        for (int i = 0; i < hostBlock; ++i)
            for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, i, PluckSample(first + i, start, damp));
        midi.clear();
        {
            AllocationGuard guard;
            adapter->processBlock(buffer, midi);
        }
        for (const auto event : midi) {
            if (event.numBytes == 3 && (event.data[0] & 0xE0) == 0x80)
                seen.push_back({event.data[0], event.data[1], first + event.samplePosition});
        }
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, 0x94); // note on, channel 5
    EXPECT_EQ(seen[0].note, 45);
    EXPECT_GE(seen[0].at, start);
    EXPECT_LE(seen[0].at - start, static_cast<std::int64_t>(0.12 * kRate));
    EXPECT_EQ(seen[1].status, 0x84);
    EXPECT_EQ(seen[1].note, 45);
    EXPECT_GE(seen[1].at, damp);
    EXPECT_LE(seen[1].at - damp, static_cast<std::int64_t>(0.06 * kRate));
}

INSTANTIATE_TEST_SUITE_P(HostBlocks, AdapterGraphMidi, ::testing::Values(256, 512, 1536));

// A held string with a wide fast vibrato and a legato jump of three semitones every
// 90 ms, played for 2.5 s: in "Notes + Bend" a bend every 5 ms hop and a note on and off
// at every jump, more than a block of 32 events holds at a host's long offline blocks.
float FloodSample(std::int64_t i, double& phase)
{
    constexpr std::int64_t kEnd = static_cast<std::int64_t>(2.5 * kRate);
    if (i >= kEnd) return 0.0f;
    const double t = static_cast<double>(i) / kRate;
    const double note = 45.0 + 3.0 * (static_cast<int>(t / 0.09) % 2) + 0.4 * std::sin(2.0 * std::numbers::pi * 7.0 * t);
    phase += 2.0 * std::numbers::pi * 440.0 * std::exp2((note - 69.0) / 12.0) / kRate;
    // A little hiss, as a pickup has, keeps the pick-attack detector from reading the
    // jumps as plucks.
    const double hiss = 0.001 * std::sin(static_cast<double>(i) * 1.7 + std::sin(static_cast<double>(i) * 0.37) * 40.0);
    return static_cast<float>(0.2 * std::min(1.0, t / 0.002) * std::sin(phase) + hiss);
}

TEST_F(AdapterFixture, AFloodOfGraphMidiNeverLeavesAHangingNoteInTheHostsBuffer)
{
    constexpr int kHostBlock = 16384;
    auto adapter = MakeAdapter();
    Prepare(*adapter, kRate, kHostBlock);
    const std::string state = GuitarToMidiState(adapter->getController().SerializeState(), 1);
    adapter->setStateInformation(state.data(), static_cast<int>(state.size()));

    juce::AudioBuffer<float> buffer(2, kHostBlock);
    juce::MidiBuffer midi;
    midi.ensureSize(8192);
    std::vector<int> sounding(128, 0);
    int noteOns = 0, fullestBlock = 0;
    double phase = 0.0;
    for (std::int64_t first = 0; first < static_cast<std::int64_t>(3.0 * kRate); first += kHostBlock) {
        for (int i = 0; i < kHostBlock; ++i) {
            const float x = FloodSample(first + i, phase);
            buffer.setSample(0, i, x);
            buffer.setSample(1, i, x);
        }
        midi.clear();
        {
            AllocationGuard guard;
            adapter->processBlock(buffer, midi);
        }
        int events = 0;
        for (const auto event : midi) {
            if (event.numBytes != 3 || (event.data[0] & 0x0F) != 4) continue;
            ++events;
            const int status = event.data[0] & 0xF0, note = event.data[1];
            if (status == 0x90 && event.data[2] > 0) {
                ++sounding[static_cast<std::size_t>(note)];
                ++noteOns;
            } else if (status == 0x80 || status == 0x90) {
                sounding[static_cast<std::size_t>(note)] = std::max(0, sounding[static_cast<std::size_t>(note)] - 1);
            }
        }
        fullestBlock = std::max(fullestBlock, events);
    }
    EXPECT_GE(fullestBlock, 31) << "the flood fills the node's block";
    EXPECT_GE(noteOns, 10);
    for (int note = 0; note < 128; ++note) EXPECT_EQ(sounding[static_cast<std::size_t>(note)], 0) << "note " << note;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
