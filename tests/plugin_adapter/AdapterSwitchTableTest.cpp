// A preset switch through the host's roads while a note rings, at 48 and 44.1 kHz, with a
// steady note and a plucked one: a program change (setCurrentProgram, the active setlist's
// slot) and a restored state (setStateInformation naming another preset), between a driven
// preset of the built-in amplifier held for its reverb and a clean one, and between
// captures of two architectures. As through the page (PresetSwitchTableTest.cpp): the new
// preset fades in at the switch timing's delay, to the sample; no sample is more than
// 0.5 dB over the louder preset played alone and no 5 ms RMS more than 3 dB under the
// quieter one; no block is given up and none allocates.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "plugin/adapter/PluginProcessorAdapter.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/SwitchJudge.h"
#include "tests/support/SwitchTimingCheck.h"
#include "tests/support/SwitchedCaptures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kBlock = 128;

enum class Road { ProgramChange, RestoredState };
enum class Rig { Driven, Clean, WaveNet, Lstm };

const char* RigName(Rig r) {
    switch (r) {
    case Rig::Driven: return "Driven";
    case Rig::Clean: return "Clean";
    case Rig::WaveNet: return "WaveNet";
    case Rig::Lstm: return "Lstm";
    }
    return "";
}

json Node(const char* id, const char* type, json params) {
    return {{"id", id}, {"type", type}, {"enabled", true}, {"params", std::move(params)}};
}

// input -> nodes -> output, as a stored preset.
json Chain(const std::string& id, const std::vector<json>& nodes) {
    json all = json::array({{{"id", "__input__"}, {"type", "input"}}});
    json edges = json::array();
    std::string from = "__input__";
    for (const json& n : nodes) {
        all.push_back(n);
        edges.push_back({{"from", from}, {"to", n["id"]}});
        from = n["id"].get<std::string>();
    }
    all.push_back({{"id", "__output__"}, {"type", "output"}});
    edges.push_back({{"from", from}, {"to", "__output__"}});
    return {{"id", id}, {"name", id}, {"graph", {{"nodes", all}, {"edges", edges}}}};
}

struct Row {
    Road road;
    Rig from, to;
    SwitchTone tone;
    double rate;
};

std::string RowName(const Row& r) {
    return std::string(r.road == Road::ProgramChange ? "Program" : "State") + "_" + RigName(r.from) + "_to_" +
           RigName(r.to) + "_" + SwitchToneName(r.tone) + (r.rate == 48000.0 ? "_48k" : "_44k1");
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const Road road : {Road::ProgramChange, Road::RestoredState})
        for (const double rate : {48000.0, 44100.0})
            for (const SwitchTone tone : {SwitchTone::Steady, SwitchTone::Plucked})
                for (const auto& [a, b] : {std::pair{Rig::Driven, Rig::Clean}, std::pair{Rig::Clean, Rig::Driven},
                                           std::pair{Rig::WaveNet, Rig::Lstm}, std::pair{Rig::Lstm, Rig::WaveNet}})
                    rows.push_back({road, a, b, tone, rate});
    return rows;
}

class AdapterSwitchTable : public AdapterFixture, public ::testing::WithParamInterface<Row> {
protected:
    json Preset(Rig r) {
        const fs::path folder = Root() / "captures";
        fs::create_directories(folder);
        switch (r) {
        case Rig::Driven:
            return Chain("driven", {Node("amp", "amp_builtin", {{"gain", 0.8}, {"stageCount", 3}, {"middle", 0.7}}),
                                    Node("cab", "cab_simple", {{"cabinet", 3}}),
                                    Node("room", "reverb_room", {{"decay", 0.7}, {"mix", 0.25}})});
        case Rig::Clean:
            return Chain("clean", {Node("comp", "compressor_vca", {{"threshold", -26}, {"ratio", 4}, {"release", 150}}),
                                   Node("cab", "cab_simple", {{"cabinet", 1}})});
        case Rig::WaveNet:
        case Rig::Lstm: {
            const fs::path model = WriteCapture(folder, r == Rig::WaveNet ? Capture::CrunchWaveNet : Capture::CleanLstm);
            json amp = {{"id", "amp"},
                        {"type", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a"},
                        {"params", {{"useCalibration", 1.0}}},
                        {"resources", json::array({{{"resourceType", "nam"}, {"filePath", model.string()}}})}};
            return Chain(r == Rig::WaveNet ? "wavenet" : "lstm", {amp, Node("cab", "cab_simple", {{"cabinet", 3}})});
        }
        }
        return {};
    }

    // An instance with both presets stored and a setlist of the two (the host's programs).
    std::unique_ptr<PluginProcessorAdapter> Instance() {
        const Row& row = GetParam();
        // A data folder of its own: an instance starts where the last one left its session.
        SetDataRootOverride(Root() / ("instance-" + std::to_string(++instances_)));
        auto adapter = MakeAdapter();
        PluginController& c = adapter->getController();
        for (const Rig r : {row.from, row.to}) {
            auto preset = PresetDocumentFromJson(Preset(r).dump());
            EXPECT_TRUE(preset && StorePreset(c.GetJsonStore(), *preset));
        }
        c.HandleUIMessage(json{{"type", "setSetlists"},
                               {"setlists",
                                {{{"id", "gig"},
                                  {"name", "Gig"},
                                  {"slots", {{{"presetId", Preset(row.from)["id"]}}, {{"presetId", Preset(row.to)["id"]}}}}}}}}
                              .dump());
        adapter->setRateAndBufferSizeDetails(row.rate, kBlock);
        adapter->prepareToPlay(row.rate, kBlock);
        return adapter;
    }

    // The host state an instance saves while the rig's preset plays (chosen by its program).
    std::string StatePlaying(Rig r) {
        auto other = Instance();
        other->setCurrentProgram(r == GetParam().from ? 0 : 1);
        PumpMessages();
        juce::MemoryBlock block;
        other->getStateInformation(block);
        return block.toString().toStdString();
    }
    void Select(PluginProcessorAdapter& adapter, Rig r) {
        if (GetParam().road == Road::ProgramChange) {
            adapter.setCurrentProgram(r == GetParam().from ? 0 : 1);
        } else {
            const std::string state = StatePlaying(r);
            adapter.setStateInformation(state.data(), static_cast<int>(state.size()));
        }
        PumpMessages();
        const std::vector<std::string> playing = adapter.getController().GetActivePresetIds();
        EXPECT_EQ(playing, std::vector<std::string>{Preset(r)["id"].get<std::string>()}) << "not the preset selected";
    }

    // Plays `start` from the first sample (or, with `fromTheSwitch`, selects it where the
    // switch comes, into an instance that ran no block before); with `then`, switches to it
    // after a second and checks the timing at once. What was heard from then on (left channel).
    std::vector<float> Play(Rig start, const Rig* then, bool fromTheSwitch = false) {
        const Row& row = GetParam();
        auto adapter = Instance();
        if (!fromTheSwitch) Select(*adapter, start);
        PluginController& c = adapter->getController();
        const std::uint64_t givenUp = c.BlocksGivenUp();
        const int before = static_cast<int>(std::lround(row.rate / kBlock));
        const int after = static_cast<int>(std::lround(0.5 * row.rate / kBlock));
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        std::vector<float> heard;
        long long at = 0;
        for (int b = fromTheSwitch ? before : 0; b < before + after; ++b) {
            if (b == before && fromTheSwitch) Select(*adapter, start);
            at = static_cast<long long>(b) * kBlock;
            if (b == before && then != nullptr) {
                const int outgoing = c.Mixer().GetLatencySamples();
                Select(*adapter, *then);
                ExpectTiming(c, outgoing);
                const PresetInstance& incoming = *c.Mixer().instanceList.instances.back();
                // The overlap's gain is back at unity at most 5 ms after the fade.
                fadeOver_ = incoming.startDelay + incoming.fadeLength + static_cast<int>(std::lround(0.005 * row.rate));
            }
            for (int i = 0; i < kBlock; ++i) {
                const float x = SwitchToneSample(row.tone, at + i, row.rate);
                buffer.setSample(0, i, x);
                buffer.setSample(1, i, x);
            }
            {
                AllocationGuard guard;
                adapter->processBlock(buffer, midi);
            }
            if (b >= before) heard.insert(heard.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
        }
        EXPECT_EQ(c.BlocksGivenUp(), givenUp);
        return heard;
    }

    void ExpectTiming(PluginController& c, int outgoingLatency) {
        ExpectSwitchTiming(c.Mixer().instanceList.instances, outgoingLatency, GetParam().rate);
    }

    int instances_ = 0;
    int fadeOver_ = 0; // samples from the last switch to the end of its fade
};

// A restored preset plays from rest in every instance given the state, whatever ran before
// the load (HostStateIdentity): the driven preset, meeting the ringing note from rest, peaks
// up to 1 dB over its settled level 70-90 ms on in any instance given the state. So from the
// end of its fade on, a restored row judges the switch against the incoming preset as an
// instance loaded at the switch, having run no block, plays it; through the fade, against
// the preset played from its first sample, as the other rows. The figures against the latter
// alone are printed beside.
TEST_P(AdapterSwitchTable, IsHeardAtTheSwitchTimeWithoutSwellOrDip) {
    const Row& row = GetParam();
    const std::vector<float> switched = Play(row.from, &row.to);
    const std::vector<float> first = Play(row.from, nullptr);
    const std::vector<float> second = Play(row.to, nullptr);
    ASSERT_FALSE(switched.empty());
    const auto level = [](const std::vector<float>& x) {
        double sum = 0.0;
        for (std::size_t i = x.size() / 2; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
        return std::sqrt(sum / static_cast<double>(x.size() - x.size() / 2));
    };
    ASSERT_GT(std::fabs(20.0 * std::log10(level(first) / level(second))), 0.5)
        << "the two presets sound alike: the test would judge nothing";
    const SwitchVerdict settled = JudgeSwitch(switched, first, second, row.rate);
    SwitchVerdict v = settled;
    if (row.road == Road::RestoredState) {
        std::vector<float> restored = Play(row.to, nullptr, true);
        ASSERT_EQ(restored.size(), switched.size());
        ASSERT_GT(level(restored), 0.5 * level(second)) << "the preset restored at the switch plays";
        ASSERT_GT(fadeOver_, 0);
        std::copy(second.begin(), second.begin() + fadeOver_, restored.begin());
        v = JudgeSwitch(switched, first, restored, row.rate);
        std::printf("[switch] %s, against the preset played from its first sample: %s\n", RowName(row).c_str(),
                    settled.Describe().c_str());
    }
    std::printf("[switch] %s: %s\n", RowName(row).c_str(), v.Describe().c_str());
    EXPECT_LE(v.loudestOverDb, 0.5) << v.Describe();
    EXPECT_GE(v.deepestDipDb, -3.0) << v.Describe();
}

INSTANTIATE_TEST_SUITE_P(Rows, AdapterSwitchTable, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return RowName(info.param); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
