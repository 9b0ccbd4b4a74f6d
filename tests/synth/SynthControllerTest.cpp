// The synth effects on the road a user takes: a preset document holding the node is
// stored and loaded by the page's "loadPreset" message, played by the controller's
// blocks under the allocation guard, and changed through the mixer's node-parameter
// road. Guitar to MIDI's notes reach the engine's MIDI output and the MIDI-accepting
// node after it; the synth voice and the arpeggiator are heard in the block output,
// the arpeggiator at the host's tempo.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/synth/SynthTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr int kBlock = 256;

class TempoHost : public FakePluginHost {
public:
    double bpm = 120.0;
    double GetHostBpm() const override { return bpm; }
};

// What the MIDI-accepting test node was handed in its blocks.
struct SinkLog {
    std::array<NodeMidiEvent, 256> events{};
    int count = 0;
    int blocksWithInput = 0;
};
SinkLog g_sink;

// Passes audio through and copies the MIDI it is given (no allocation).
class MidiSinkEffect final : public EffectProcessor {
public:
    void Prepare(double, int) override {}
    void Reset() override {}
    void Process(const float* const* in, float* const* out, int n) override {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i) out[c][i] = in[c] != nullptr ? in[c][i] : 0.0f;
    }
    bool AcceptsMidiInput() const override { return true; }
    void SetMidiInputs(const NodeMidiBuffer* const* inputs, int count) override {
        if (count > 0) ++g_sink.blocksWithInput;
        for (int k = 0; k < count; ++k)
            for (std::int32_t i = 0; i < inputs[k]->count && g_sink.count < 256; ++i)
                g_sink.events[static_cast<std::size_t>(g_sink.count++)] = inputs[k]->events[static_cast<std::size_t>(i)];
    }
    void SetParameter(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string&) const override { return 0.0; }
    std::string GetTypeId() const override { return "test_midi_sink"; }
    std::string GetGroup() const override { return "utility"; }
};

void RegisterMidiSink() {
    if (EffectRegistry::Instance().IsRegistered("test_midi_sink")) return;
    EffectTypeDescriptor d;
    d.uuid = "5f0c1d2e-0000-4000-8000-00000000beef";
    d.name = "MIDI sink";
    d.category = "utility";
    d.typeIds = {"test_midi_sink"};
    EffectRegistry::Instance().Register(d.uuid, d, [] { return std::unique_ptr<EffectProcessor>(new MidiSinkEffect()); });
}

struct Node {
    std::string id, type;
    nlohmann::json params = nlohmann::json::object();
};

std::string ChainPreset(const std::string& id, const std::vector<Node>& nodes) {
    nlohmann::json graph{{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}};
    std::string previous = "__input__";
    for (const Node& n : nodes) {
        graph["nodes"].push_back({{"id", n.id}, {"type", n.type}, {"params", n.params}});
        graph["edges"].push_back({{"from", previous}, {"to", n.id}});
        previous = n.id;
    }
    graph["edges"].push_back({{"from", previous}, {"to", "__output__"}});
    return nlohmann::json{{"id", id}, {"name", id}, {"version", 2}, {"graph", graph}}.dump();
}

class SynthInController : public ControllerFixtureBase {
protected:
    std::unique_ptr<PluginController> Start(FakePluginHost& host, const std::string& presetId,
                                            const std::vector<Node>& nodes) {
        RegisterAllEffects();
        RegisterMidiSink();
        auto c = MakeController(host);
        c->PrepareToPlay(kRate, kBlock);
        RemoveAllActivePresets(*c);
        c->RunMixerHousekeeping();
        host.TakeSent();
        const auto document = PresetDocumentFromJson(ChainPreset(presetId, nodes));
        EXPECT_TRUE(document);
        if (!document) return c;
        EXPECT_TRUE(StorePreset(c->GetJsonStore(), *document));
        c->HandleUIMessage(nlohmann::json{{"type", "loadPreset"}, {"presetId", presetId}}.dump());
        EXPECT_EQ(c->ActivePresetId(), presetId);
        c->RunMixerHousekeeping();
        return c;
    }

    // Plays the signal in blocks under the guard; returns the left output and appends
    // the engine's MIDI with positions from `first`.
    static Signal Play(PluginController& c, const Signal& in, std::vector<PlacedEvent>* midi = nullptr,
                       std::int64_t first = 0) {
        Signal out(in.size());
        for (std::size_t k = 0; k < in.size(); k += kBlock) {
            const int n = static_cast<int>(std::min<std::size_t>(kBlock, in.size() - k));
            std::vector<float> left(in.begin() + static_cast<long>(k), in.begin() + static_cast<long>(k) + n);
            std::vector<float> right = left;
            StereoBlock io{left.data(), right.data()};
            {
                AllocationGuard guard;
                EXPECT_TRUE(c.ProcessBlock(io, io, n));
            }
            std::copy(left.begin(), left.end(), out.begin() + static_cast<long>(k));
            if (midi == nullptr) continue;
            const EngineMidiOutput& m = c.Mixer().midiOutput;
            for (std::int32_t i = 0; i < m.count; ++i)
                midi->push_back({m.events[static_cast<std::size_t>(i)],
                                 first + static_cast<std::int64_t>(k) + m.events[static_cast<std::size_t>(i)].sampleOffset});
        }
        return out;
    }

    static void SetNode(PluginController& c, const std::string& preset, const std::string& node, const std::string& key,
                        double value) {
        std::lock_guard<std::mutex> lock(c.ControllerMutex());
        ASSERT_TRUE(c.Mixer().SetInstanceNodeParameter(preset, node, key, value));
    }
};

std::vector<PlacedEvent> Kind(const std::vector<PlacedEvent>& all, std::uint8_t kind) {
    std::vector<PlacedEvent> out;
    for (const auto& e : all)
        if (e.event.kind == kind) out.push_back(e);
    return out;
}

TEST_F(SynthInController, GuitarToMidiNotesReachTheEngineOutputAndTheNodeAfterIt) {
    FakePluginHost host;
    g_sink = SinkLog{};
    auto c = Start(host, "g2m", {{"midi", "guitar_to_midi", {{"mode", 0}}}, {"sink", "test_midi_sink"}});
    std::vector<PlacedEvent> midi;
    Play(*c, Signal(kBlock * 40, 0.0f), &midi); // the preset's fade-in settles
    ASSERT_TRUE(midi.empty());
    const std::int64_t start = kBlock * 40 + 1000;
    Play(*c, Pluck(NoteHz(45), 48000, -12.0, 1000, 24000), &midi, kBlock * 40);

    const auto ons = Kind(midi, NodeMidiEvent::kNoteOn);
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0].event.data1, 45);
    EXPECT_EQ(ons[0].event.channel, 0);
    EXPECT_GE(ons[0].at, start);
    EXPECT_LE(ons[0].at - start, static_cast<std::int64_t>(0.12 * kRate));
    ASSERT_EQ(Kind(midi, NodeMidiEvent::kNoteOff).size(), 1u);
    // The node after it saw the same events in the blocks where they happened.
    ASSERT_EQ(g_sink.count, static_cast<int>(midi.size()));
    for (int i = 0; i < g_sink.count; ++i) {
        EXPECT_EQ(g_sink.events[static_cast<std::size_t>(i)].kind, midi[static_cast<std::size_t>(i)].event.kind);
        EXPECT_EQ(g_sink.events[static_cast<std::size_t>(i)].data1, midi[static_cast<std::size_t>(i)].event.data1);
    }
    EXPECT_GT(g_sink.blocksWithInput, 0);

    // The node-parameter road: channel 3 and a transpose for the next pluck.
    SetNode(*c, "g2m", "midi", "channel", 3);
    SetNode(*c, "g2m", "midi", "transpose", 12);
    midi.clear();
    Play(*c, Pluck(NoteHz(50), 48000, -12.0, 1000, 24000), &midi);
    const auto later = Kind(midi, NodeMidiEvent::kNoteOn);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].event.data1, 62);
    EXPECT_EQ(later[0].event.channel, 2);
}

// What the node plays reaches the page with the editor's ticks: the note, its velocity, the
// channel and the bend while the string sounds, no note once it is damped, one empty list
// when the node is gone.
TEST_F(SynthInController, GuitarToMidiTellsThePageTheNoteItPlays) {
    FakePluginHost host;
    auto c = Start(host, "g2m-shown", {{"midi", "guitar_to_midi", {{"mode", 1}, {"dynamics", 0.0}}}});
    const auto send = [&](const nlohmann::json& m) { c->HandleUIMessage(m.dump()); };
    send({{"type", "uiReady"}});
    send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "midi"}, {"paramKey", "channel"}, {"value", 3}});
    // The last "guitarToMidiNote" of a few ticks; null when none came.
    const auto shown = [&] {
        nlohmann::json last;
        for (int i = 0; i < 6; ++i) c->OnEditorTick();
        for (const std::string& text : host.TakeSent()) {
            const nlohmann::json m = nlohmann::json::parse(text);
            if (m.value("type", "") == "guitarToMidiNote") last = m;
        }
        return last;
    };
    Play(*c, Signal(kBlock * 40, 0.0f));
    nlohmann::json m = shown();
    ASSERT_TRUE(m.is_object()) << "the node's first figures are sent";
    ASSERT_EQ(m["nodes"].size(), 1u);
    EXPECT_EQ(m["nodes"][0], (nlohmann::json{{"scope", "preset"}, {"presetId", "g2m-shown"}, {"nodeId", "midi"},
                                             {"note", -1}, {"velocity", 0}, {"channel", 3}, {"bend", 0}}));
    EXPECT_TRUE(shown().is_null()) << "nothing new, nothing sent";
    send({{"type", "uiReady"}});
    EXPECT_EQ(shown(), m) << "a page opened anew is told again";

    // A string a quarter of a semitone sharp of A2: note 45 with the bend for +0.25 semitone
    // over the 2-semitone range (2048), velocity 100 without dynamics.
    const Signal pluck = Pluck(NoteHz(45.25), 60000, -12.0, 1000, 36000);
    Play(*c, Signal(pluck.begin(), pluck.begin() + 24000));
    m = shown();
    ASSERT_TRUE(m.is_object()) << "a note sent nothing";
    const nlohmann::json& node = m["nodes"][0];
    EXPECT_EQ(node["note"], 45);
    EXPECT_EQ(node["velocity"], 100);
    EXPECT_EQ(node["channel"], 3);
    EXPECT_NEAR(node["bend"].get<int>(), 1024, 3 * 41) << "within three cents";

    Play(*c, Signal(pluck.begin() + 24000, pluck.end()));
    Play(*c, Signal(kBlock * 40, 0.0f));
    m = shown();
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["nodes"][0]["note"], -1);
    EXPECT_EQ(m["nodes"][0]["velocity"], 0);

    send({{"type", "deleteSignalPathNode"}, {"nodeId", "midi"}});
    c->RunMixerHousekeeping();
    Play(*c, Signal(kBlock * 4, 0.0f));
    m = shown();
    ASSERT_TRUE(m.is_object()) << "the node's going is told";
    EXPECT_TRUE(m["nodes"].empty());
    EXPECT_TRUE(shown().is_null());
}

TEST_F(SynthInController, GuitarThruOffSilencesTheBlocksWhileNotesGoOn) {
    FakePluginHost host;
    auto c = Start(host, "g2m-thru", {{"midi", "guitar_to_midi", {{"mode", 0}}}});
    Play(*c, Signal(kBlock * 40, 0.0f));
    SetNode(*c, "g2m-thru", "midi", "thru", 0);
    std::vector<PlacedEvent> midi;
    const Signal out = Play(*c, Pluck(NoteHz(57), 24000, -12.0, 2000), &midi);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(Kind(midi, NodeMidiEvent::kNoteOn).size(), 1u);
}

TEST_F(SynthInController, TheSynthVoicePlaysTheGuitarsPitchAndTakesAnOctaveChange) {
    FakePluginHost host;
    auto c = Start(host, "synth", {{"voice", "synth_saw", {{"octaveShift", -1}, {"waveShape", 3}}}});
    const Signal tone = Sine(220.0, 48000, 0.3);
    const Signal out = Play(*c, tone);
    EXPECT_NEAR(ZeroCrossingHz(out, 24000, 48000), 110.0, 0.5);
    SetNode(*c, "synth", "voice", "octaveShift", 1);
    const Signal up = Play(*c, tone);
    EXPECT_NEAR(ZeroCrossingHz(up, 24000, 48000), 440.0, 2.0);
}

TEST_F(SynthInController, TheArpeggiatorStepsAtTheHostTempo) {
    TempoHost host;
    host.bpm = 120.0;
    auto c = Start(host, "arp", {{"arp", "arp_auto", {{"mix", 1}, {"pattern", 3}}}});
    const auto gapsOf = [](const Signal& x) {
        std::vector<std::size_t> starts;
        std::size_t run = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            run = x[i] == 0.0f ? run + 1 : 0;
            if (run == 64) starts.push_back(i + 1 - 64);
        }
        return starts;
    };
    const Signal tone = Sine(220.0, 96000, 0.3);
    auto gaps = gapsOf(Play(*c, tone));
    ASSERT_GE(gaps.size(), 5u);
    for (std::size_t i = 1; i < gaps.size(); ++i) EXPECT_NEAR(static_cast<double>(gaps[i] - gaps[i - 1]), 12000.0, 2.0);
    // A tempo change of the host reaches the node: steps twice as long at 60 bpm.
    host.bpm = 60.0;
    gaps = gapsOf(Play(*c, Sine(220.0, 120000, 0.3)));
    ASSERT_GE(gaps.size(), 4u);
    for (std::size_t i = 2; i < gaps.size(); ++i) EXPECT_NEAR(static_cast<double>(gaps[i] - gaps[i - 1]), 24000.0, 2.0);
    // A step-rate change on the node-parameter road: sixteenths at 60 bpm.
    SetNode(*c, "arp", "arp", "stepRate", 2);
    gaps = gapsOf(Play(*c, Sine(220.0, 96000, 0.3)));
    ASSERT_GE(gaps.size(), 6u);
    for (std::size_t i = 2; i < gaps.size(); ++i) EXPECT_NEAR(static_cast<double>(gaps[i] - gaps[i - 1]), 12000.0, 2.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
