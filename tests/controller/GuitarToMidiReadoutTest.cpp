// What a guitar-to-MIDI node plays is read for the page on the message thread while the
// audio thread writes it: the mixer's readout walk and the node's "currentNote" are read
// while blocks run on a thread of their own (the ThreadSanitizer tree runs this suite), and
// once the blocks are done the editor's ticks tell the page the note that sounds and,
// after the string is damped, that none does.

#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr double kReadoutRate = 48000.0;
constexpr int kReadoutBlock = 256;

// A plucked A2 (110 Hz, MIDI note 45): three harmonics after a short silence, a 1 ms
// attack, then damped at `damp` samples; about -12 dBFS at its peak.
std::vector<float> PluckedA2(std::size_t n, std::size_t damp) {
    std::vector<float> s(n, 0.0f);
    const std::size_t start = 1000;
    for (std::size_t i = start; i < n; ++i) {
        const double t = static_cast<double>(i - start) / kReadoutRate;
        double v = 0.0;
        for (int h = 1; h <= 3; ++h)
            v += std::exp(-t * (2.0 + 0.7 * h)) / h * std::sin(2.0 * std::numbers::pi * 110.0 * h * t);
        v *= std::min(1.0, t / 0.001);
        if (i >= damp) v *= std::exp(-static_cast<double>(i - damp) / (0.01 * kReadoutRate));
        s[i] = static_cast<float>(0.2 * v);
    }
    return s;
}

void PlayBlocks(PluginController& c, const std::vector<float>& in) {
    for (std::size_t k = 0; k + kReadoutBlock <= in.size(); k += kReadoutBlock) {
        std::vector<float> left(in.begin() + static_cast<long>(k), in.begin() + static_cast<long>(k) + kReadoutBlock);
        std::vector<float> right = left;
        StereoBlock io{left.data(), right.data()};
        c.ProcessBlock(io, io, kReadoutBlock);
    }
}

class GuitarToMidiReadout : public ControllerFixtureBase {
protected:
    void SetUp() override {
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(kReadoutRate, kReadoutBlock);
        RemoveAllActivePresets(*c);
        const json preset = {
            {"id", "g2m-threads"},
            {"name", "Guitar to MIDI"},
            {"version", 2},
            {"graph",
             {{"nodes", json::array({{{"id", "midi"}, {"type", "guitar_to_midi"}, {"params", {{"dynamics", 0.0}}}}})},
              {"edges", json::array({{{"from", "__input__"}, {"to", "midi"}}, {{"from", "midi"}, {"to", "__output__"}}})}}}};
        const auto document = PresetDocumentFromJson(preset.dump());
        ASSERT_TRUE(document);
        ASSERT_TRUE(StorePreset(c->GetJsonStore(), *document));
        c->HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", "g2m-threads"}}.dump());
        ASSERT_EQ(c->ActivePresetId(), "g2m-threads");
        c->RunMixerHousekeeping();
        c->HandleUIMessage(R"({"type":"uiReady"})");
        host.TakeSent();
    }

    // The last node entry of "guitarToMidiNote" among what the host holds; null when none.
    json LastShown() {
        json last;
        for (const std::string& text : host.TakeSent()) {
            const json m = json::parse(text);
            if (m.value("type", "") == "guitarToMidiNote" && !m["nodes"].empty()) last = m["nodes"][0];
        }
        return last;
    }

    // Blocks on a thread of their own while the message thread reads the node's figures as
    // the editor's telemetry does; then the editor's ticks tell the page.
    json PlayWhileReading(const std::vector<float>& in) {
        EffectProcessor* node = c->Mixer().FindInstanceNodeProcessor("g2m-threads", "midi");
        EXPECT_NE(node, nullptr);
        if (node == nullptr) return json();
        std::atomic<bool> done{false};
        std::thread audio([&] {
            PlayBlocks(*c, in);
            done.store(true);
        });
        int reads = 0;
        while (!done.load() || reads < 4) {
            for (const NodeParameterSnapshot& shown : c->Mixer().CollectNodeMidiReadbacks("guitar_to_midi")) {
                EXPECT_EQ(shown.values.size(), 4u);
                if (shown.values.size() < 4) continue;
                EXPECT_TRUE(shown.values[0] == -1.0 || shown.values[0] == 45.0) << shown.values[0];
                EXPECT_EQ(shown.values[2], 0.0) << "channel 1";
            }
            const double note = node->GetParameter("currentNote");
            EXPECT_TRUE(note == -1.0 || note == 45.0) << note;
            ++reads;
            std::this_thread::yield();
        }
        audio.join();
        for (int i = 0; i < 6; ++i) c->OnEditorTick();
        return LastShown();
    }

    FakePluginHost host;
    std::unique_ptr<PluginController> c;
};

TEST_F(GuitarToMidiReadout, TheMessageThreadReadsWhatTheAudioThreadPlays) {
    const std::vector<float> pluck = PluckedA2(48000, 40000);
    const json sounding = PlayWhileReading(std::vector<float>(pluck.begin(), pluck.begin() + 24064));
    ASSERT_TRUE(sounding.is_object()) << "the page was told nothing";
    EXPECT_EQ(sounding["note"], 45);
    EXPECT_EQ(sounding["velocity"], 100);
    EXPECT_EQ(sounding["channel"], 1);

    std::vector<float> rest(pluck.begin() + 24064, pluck.end());
    rest.resize(rest.size() + 40 * kReadoutBlock, 0.0f);
    const json damped = PlayWhileReading(rest);
    ASSERT_TRUE(damped.is_object());
    EXPECT_EQ(damped["note"], -1);
    EXPECT_EQ(damped["velocity"], 0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
