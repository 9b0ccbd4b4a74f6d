// The page's diagnostics requests through HandleUIMessage and the editor ticks: debug
// snapshots, the probe roster and meters, analyzer figures, spectrum and loudness watches.

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/DspLevels.h"
#include "storage/DiagnosticsRequests.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kBlock = 256;


class DiagnosticsRequests : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        RemoveAllActivePresets(*c);
    }
    void TearDown() override { DspLevels::NominalOperatingLevelDbfs().store(DspLevels::kDefaultNominalLevelDbfs); }
    void Send(const json& message) { c->HandleUIMessage(message.dump()); }
    void Ready() {
        Send({{"type", "uiReady"}});
        c->OnEditorTick(); // the first state goes out here
        host.TakeSent();
    }
    // A preset with an input analyzer and a test gain node.
    void LoadAnalyzerPreset() {
        Send({{"type", "loadPreset"},
              {"preset", ChainPresetObject("watch", {{{"id", "meter"}, {"type", "input_analyzer"}},
                                                     {{"id", "g"}, {"type", kMixerGainType}, {"params", {{"gain", 0.5}}}}})}});
    }
    FakePluginHost host;
    std::unique_ptr<PluginController> c;
};

// Without a page the snapshot is written at once from the back end alone; with one, the
// page is asked for its part and its answer writes the file, secrets redacted.
TEST_F(DiagnosticsRequests, DebugSnapshotIsWrittenWithThePagesPartWhenThereIsAPage) {
    const std::filesystem::path file = DebugStatePath(GetDataRoot());
    Send({{"type", "captureDebugSnapshot"}});
    std::vector<std::string> sent = host.TakeSent();
    ASSERT_EQ(OfType(sent, "debugSnapshotWritten").size(), 1u);
    EXPECT_EQ(OfType(sent, "debugSnapshotWritten")[0]["source"], "manual:backend-only");
    EXPECT_EQ(OfType(sent, "debugSnapshotWritten")[0]["ok"], true);
    json written = json::parse(ReadText(file));
    EXPECT_FALSE(written.contains("ui"));
    EXPECT_EQ(written["session"]["uiReady"], false);
    EXPECT_TRUE(written["backend"].contains("mixer")) << "the host state is recorded";

    Ready();
    Send({{"type", "captureDebugSnapshot"}, {"source", "menu"}});
    sent = host.TakeSent();
    EXPECT_EQ(TypesOf(sent), std::vector<std::string>{"captureDebugSnapshot"}) << "the page is asked for its part";
    EXPECT_EQ(json::parse(sent[0])["source"], "menu");

    Send({{"type", "debugReportUiState"},
          {"source", "menu"},
          {"snapshot", {{"accessToken", "t-1"}, {"user", "ann"}, {"list", json::array({{{"password", "p"}}, "token"})}}}});
    sent = host.TakeSent();
    ASSERT_EQ(OfType(sent, "debugSnapshotWritten").size(), 1u);
    written = json::parse(ReadText(file));
    EXPECT_EQ(written["source"], "menu");
    EXPECT_EQ(written["ui"], json::parse(R"({"accessToken":"<redacted>","user":"ann","list":[{"password":"<redacted>"},"token"]})"));
    EXPECT_EQ(written["session"]["uiReady"], true);
}

// The roster and meters go out on request and every third tick while the page is
// visible; the roster only when it changed or a full list was asked for.
TEST_F(DiagnosticsRequests, RosterAndMetersFollowRequestsTicksAndVisibility) {
    Ready();
    LoadAnalyzerPreset();
    AudioRoad road(*c, kBlock);
    ASSERT_TRUE(road.Run(10, 0.25f));
    host.TakeSent();

    Send({{"type", "getSignalDiagnostics"}});
    std::vector<std::string> sent = host.TakeSent();
    ASSERT_EQ(OfType(sent, "sldRoster").size(), 1u);
    const json roster = OfType(sent, "sldRoster")[0];
    const json nodes = roster["nodes"];
    bool analyzerListed = false;
    for (const json& n : nodes) analyzerListed = analyzerListed || (n[2] == "meter" && n[4] == true);
    EXPECT_TRUE(analyzerListed) << nodes.dump();
    ASSERT_EQ(OfType(sent, "sld").size(), 1u);
    const json sld = OfType(sent, "sld")[0];
    EXPECT_EQ(sld["seq"], roster["seq"]);
    EXPECT_EQ(sld["d"].size(), nodes.size() * 5) << "five numbers per node";
    // The output carries the 0.25 sine through a centred 0.5 gain: peak 0.0884 = -21.1 dB.
    EXPECT_NEAR(sld["o"][0].get<double>(), 20.0 * std::log10(0.25 * 0.5 * 0.70710678), 0.15);
    ASSERT_EQ(OfType(sent, "sldA").size(), 1u);
    EXPECT_EQ(OfType(sent, "sldA")[0]["id"], "meter");

    // Ticks: one cycle per three, the unchanged roster not again.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int i = 0; i < 3; ++i) c->OnEditorTick();
    sent = host.TakeSent();
    EXPECT_EQ(OfType(sent, "sld").size(), 1u);
    EXPECT_TRUE(OfType(sent, "sldRoster").empty()) << "an unchanged roster is not sent again";

    // Asking again for the full list sends it with a new sequence number.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Send({{"type", "setSignalDiagnosticsEnabled"}});
    EXPECT_TRUE(host.TakeSent().empty());
    Send({{"type", "getSignalDiagnostics"}});
    sent = host.TakeSent();
    ASSERT_EQ(OfType(sent, "sldRoster").size(), 1u);
    EXPECT_EQ(OfType(sent, "sldRoster")[0]["seq"], roster["seq"].get<int>() + 1);

    // A hidden page gets no meters from the ticks; an explicit request still answers.
    Send({{"type", "uiVisibility"}, {"visible", false}});
    for (int i = 0; i < 24; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c->OnEditorTick();
    }
    sent = host.TakeSent();
    for (const char* type : {"sld", "sldRoster", "sldA", "dspPerformance"})
        EXPECT_TRUE(OfType(sent, type).empty()) << type << " while hidden";
    Send({{"type", "getPerformanceStats"}});
    sent = host.TakeSent();
    ASSERT_EQ(OfType(sent, "dspPerformance").size(), 1u);
    const json perf = OfType(sent, "dspPerformance")[0];
    EXPECT_EQ(perf["sampleRate"], host.sampleRate);
    EXPECT_EQ(perf["blockSize"], host.blockSize);
    EXPECT_TRUE(perf["stats"].contains("totalLatencySamples"));
}

// The analyzer's dBu, dBV and volt figures refer to the nominal level the user set.
TEST_F(DiagnosticsRequests, AnalyzerFiguresFollowTheNominalLevelSetting) {
    Ready();
    LoadAnalyzerPreset();
    struct Case {
        const char* name;
        json nominal;
        double dbu;
    } const cases[] = {
        {"Default", nullptr, 4.0}, {"Hotter", -12.0, -2.0}, {"Quieter", -24.0, 10.0}, {"Clamped", -40.0, 16.0}};
    // A sine whose RMS is -18 dBFS.
    const float amplitude = static_cast<float>(DbToGain(-18.0) * std::sqrt(2.0));
    AudioRoad road(*c, kBlock);
    for (const Case& cs : cases) {
        Send({{"type", "setSetting"}, {"key", "audio.dsp.nominalOperatingLevelDbfs"}, {"value", cs.nominal}});
        ASSERT_TRUE(road.Run(200, amplitude)); // about a second: the meters settle
        host.TakeSent();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        Send({{"type", "getSignalDiagnostics"}});
        const std::vector<json> figures = OfType(host.TakeSent(), "sldA");
        ASSERT_EQ(figures.size(), 1u) << cs.name;
        EXPECT_NEAR(figures[0]["l"][2].get<double>(), cs.dbu, 0.15) << cs.name << " dBu";
        EXPECT_NEAR(figures[0]["l"][3].get<double>(), cs.dbu - 2.21, 0.15) << cs.name << " dBV";
    }
}

// Watches answer on their periods: the spectrum every second tick, loudness every sixth.
TEST_F(DiagnosticsRequests, WatchesSendSpectrumAndLoudnessOnTheirTicks) {
    Ready();
    LoadAnalyzerPreset();
    AudioRoad road(*c, kBlock);
    ASSERT_TRUE(road.Run(10, 0.25f));
    Send({{"type", "setSpectrumWatch"}, {"scope", "preset"}, {"nodeId", "g"}});
    Send({{"type", "setLoudnessWatch"}, {"slot", 1}, {"scope", "output"}});
    Send({{"type", "setLoudnessWatch"}, {"scope", "preset"}, {"presetId", "watch"}, {"nodeId", "g"}});
    host.TakeSent();
    std::vector<std::string> sent;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(road.Run(4, 0.25f));
        c->OnEditorTick();
        for (std::string& text : host.TakeSent()) sent.push_back(std::move(text));
    }
    const std::vector<json> spectra = OfType(sent, "sldS");
    ASSERT_EQ(spectra.size(), 3u) << "one per second tick";
    EXPECT_EQ(spectra[0]["id"], "g");
    EXPECT_EQ(spectra[0]["presetId"], "watch") << "the active preset when none is named";
    EXPECT_EQ(spectra[0]["s"].size(), 128u);
    const std::vector<json> loudness = OfType(sent, "sldL");
    ASSERT_EQ(loudness.size(), 2u) << "the node watch and the output watch on the sixth tick";
    EXPECT_EQ(loudness[0]["id"], "g");
    EXPECT_EQ(loudness[1]["scope"], "output");
    EXPECT_EQ(loudness[1]["slot"], 1);
    EXPECT_EQ(loudness[1]["l"].size(), 4u);

    // Clearing a watch (no usable target) stops its messages.
    Send({{"type", "setSpectrumWatch"}, {"scope", "Preset"}, {"nodeId", "g"}});
    Send({{"type", "setLoudnessWatch"}, {"slot", 1}, {"scope", "none"}});
    sent.clear();
    for (int i = 0; i < 6; ++i) {
        c->OnEditorTick();
        for (std::string& text : host.TakeSent()) sent.push_back(std::move(text));
    }
    EXPECT_TRUE(OfType(sent, "sldS").empty());
    const std::vector<json> left = OfType(sent, "sldL");
    ASSERT_EQ(left.size(), 1u) << "only the node watch is left";
    EXPECT_EQ(left[0]["id"], "g");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
