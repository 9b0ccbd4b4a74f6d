// A preset holding a pitch node, as a host meets it: the state set through the adapter,
// the latency the host then reads, and a struck string played through the adapter's
// blocks. The host delays every other track by that latency, so the attack must come out
// that late, to a few samples, or the processed take plays ahead of (or behind) the DI.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/pitch/PitchTestSupport.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr std::size_t kStrike = 24000; // after the preset switch has settled
constexpr std::size_t kLength = 40960;

struct PresetCase {
    const char* name;
    const char* type;
    nlohmann::json params;
    int latency;   // what the node reports at 48 kHz
    int tolerance; // samples
};

void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }

// The instance's own state with one preset, input -> the node -> output.
std::string PitchPresetState(const std::string& savedState, const PresetCase& c)
{
    nlohmann::json state = nlohmann::json::parse(savedState);
    state.erase("mixer");
    state["presetId"] = "pitch-preset";
    state["preset"] = {
        {"id", "pitch-preset"},
        {"name", "Pitch"},
        {"graph",
         {{"nodes", {{{"id", "p"}, {"type", c.type}, {"params", c.params}}}},
          {"edges", {{{"from", "__input__"}, {"to", "p"}}, {{"from", "p"}, {"to", "__output__"}}}}}}};
    return state.dump();
}

class AdapterPitchLatency : public AdapterFixture, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(AdapterPitchLatency, AStruckStringComesOutAtTheLatencyTheHostReads)
{
    const PresetCase& c = GetParam();
    auto adapter = MakeAdapter();
    Prepare(*adapter, kRate, kBlock);
    const std::string state = PitchPresetState(adapter->getController().SerializeState(), c);
    adapter->setStateInformation(state.data(), static_cast<int>(state.size()));
    PumpMessages();
    const int latency = adapter->getLatencySamples();
    EXPECT_EQ(latency, c.latency) << "the preset's latency is its pitch node's";

    const Signal x = Strike(147.0, kLength, kRate, kStrike, 0.5f);
    Signal y(kLength);
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    midi.ensureSize(4096);
    for (std::size_t k = 0; k < kLength; k += kBlock) {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < kBlock; ++i) buffer.setSample(ch, i, x[k + static_cast<std::size_t>(i)]);
        adapter->processBlock(buffer, midi);
        for (int i = 0; i < kBlock; ++i) y[k + static_cast<std::size_t>(i)] = buffer.getSample(0, i);
    }
    const long at = OnsetIn(y, kStrike - 2000, kStrike + 8000);
    ASSERT_GE(at, 0) << "no attack came out of the adapter";
    EXPECT_NEAR(at - static_cast<long>(kStrike), latency, c.tolerance) << "the attack against the latency the host read";
}

INSTANTIATE_TEST_SUITE_P(
    Presets, AdapterPitchLatency,
    ::testing::Values(
        PresetCase{"TransposeLowLatencyWholeToneDown", "transpose", {{"semitones", -2}, {"engine", 1}}, 192, 4},
        PresetCase{"TransposeLowLatencyFifthUpHalfMixed", "transpose", {{"semitones", 7}, {"engine", 1}, {"mix", 0.5}}, 499, 4},
        PresetCase{"PitchShiftHighQualityFourthDown", "pitch_shift", {{"semitones", -5}}, 3840, 8},
        PresetCase{"HarmonizerFixedFifthUp", "harmonizer", {{"mode", 1}, {"voice1Semitones", 7}, {"dry", 0}}, 586, 4},
        PresetCase{"StftPolyphonicWholeToneDown", "transpose_stft", {{"semitones", -2}, {"mode", 1}}, 768, 51}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
