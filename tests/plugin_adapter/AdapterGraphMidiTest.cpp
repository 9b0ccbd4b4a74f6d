// MIDI made inside the graph leaves the plug-in: a restored state whose preset holds a
// guitar-to-MIDI node turns a plucked string into a note on and a note off in the host's
// MIDI buffer, at the samples where they happened, also when the host's blocks are
// longer than the prepared size and the adapter runs them in pieces.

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

constexpr double kRate = 48000.0;
constexpr int kPrepared = 512;

std::string GuitarToMidiState(const std::string& savedState)
{
    nlohmann::json state = nlohmann::json::parse(savedState);
    state.erase("mixer");
    state["presetId"] = "g2m-preset";
    state["preset"] = {
        {"id", "g2m-preset"},
        {"name", "Guitar to MIDI"},
        {"graph",
         {{"nodes", {{{"id", "midi"}, {"type", "guitar_to_midi"}, {"params", {{"mode", 0}, {"channel", 5}}}}}},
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

} // namespace
} // namespace tonewell::test
