// The analysis telemetry's timing rules with a clock the test moves: minimum spacings,
// watch lifetimes, tap resets and the spatial list.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/diagnostics/AnalysisTelemetry.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives AnalysisTelemetry by a clock that moves only when a test moves it, so spacings and
// lifetimes are checked to the millisecond without sleeping. SetUp prepares a mixer with one
// instance, "p1", and hands the telemetry callbacks that read the fixture's clock and append
// parsed messages to one list. Tests then render audio, advance time, tick, and count messages by
// type. The list keeps growing until a test clears it, so a count covers everything since the last
// clear.
class AnalysisTelemetryTest : public ::testing::Test {
protected:
    static constexpr int kBlock = 128;

    void SetUp() override {
        RegisterMixerTestEffects();
        mixer.SetMultiCoreEnabled(false);
        mixer.Prepare(48000.0, kBlock);
        mixer.SetGlobalChain(ChainWithGains(1.0, 1.0));
        // A fatal failure here leaves SetUp before the telemetry exists; GoogleTest then skips the
        // test body, so the null pointer is never used.
        ASSERT_TRUE(mixer.AddInstance(GainPreset(0.5), "p1", "One"));
        AnalysisTelemetry::Environment env;
        env.mixer = &mixer;
        env.sendToUi = [this](const std::string& text) { sent.push_back(json::parse(text)); };
        // Must agree with the rate and block size given to Prepare above.
        env.hostFormat = [] { return std::pair<double, int>{48000.0, kBlock}; };
        env.now = [this] { return now; };
        telemetry = std::make_unique<AnalysisTelemetry>(std::move(env));
        Render(8);
    }
    void Render(int blocks) {
        std::vector<float> l(kBlock, 0.3f), r(kBlock, 0.3f);
        for (int i = 0; i < blocks; ++i) {
            const ChannelPair in{l.data(), r.data()};
            const OutputChannelPair out{l.data(), r.data()};
            mixer.Process(&in, &out, kBlock);
            // Input and output share these buffers, so Process overwrites the input; refilling
            // gives each block the same constant 0.3.
            std::fill(l.begin(), l.end(), 0.3f);
            std::fill(r.begin(), r.end(), 0.3f);
        }
    }
    int Count(const std::string& type) const {
        int n = 0;
        // Each message needs a "type" key, because operator[] on a const json does not insert a
        // missing one.
        for (const json& m : sent) n += m["type"] == type ? 1 : 0;
        return n;
    }
    // One editor tick every 17 ms (a 16 ms timer never fires early).
    void Tick(int ticks = 1) {
        for (int i = 0; i < ticks; ++i) {
            now += 17ms;
            telemetry->Tick();
        }
    }

    // Declared before the telemetry, which holds a raw pointer to it, so it is destroyed after it.
    MultiPresetMixer mixer;
    std::unique_ptr<AnalysisTelemetry> telemetry;
    AnalysisTelemetry::Clock::time_point now = AnalysisTelemetry::Clock::time_point{} + 1h;
    std::vector<json> sent;
};

TEST_F(AnalysisTelemetryTest, RequestsCloserThanTheSpacingWaitForALaterTick) {
    telemetry->RequestSignalDiagnostics();
    EXPECT_EQ(Count("sld"), 1) << "the first request is answered at once";
    now += 10ms;
    telemetry->RequestSignalDiagnostics();
    EXPECT_EQ(Count("sld"), 1) << "10 ms later it waits";
    // 10 + 45 = 55 ms since the answered request. Calling Tick directly leaves the clock alone,
    // unlike the fixture's helper.
    now += 45ms;
    telemetry->Tick();
    EXPECT_EQ(Count("sld"), 2) << "the next tick past 50 ms runs it";

    telemetry->RequestPerformanceStats();
    now += 100ms;
    telemetry->RequestPerformanceStats();
    EXPECT_EQ(Count("dspPerformance"), 1);
    now += 101ms;
    telemetry->Tick();
    EXPECT_EQ(Count("dspPerformance"), 2);
}

TEST_F(AnalysisTelemetryTest, PeriodicMessagesNeedAVisiblePage) {
    // 24 ticks cover 408 ms: 24 / 3 = 8 and 24 / 12 = 2 messages.
    Tick(24);
    EXPECT_EQ(Count("sld"), 8) << "every third tick";
    EXPECT_EQ(Count("sldRoster"), 1) << "the roster once, unchanged afterwards";
    EXPECT_EQ(Count("dspPerformance"), 2) << "every twelfth tick";
    sent.clear();
    telemetry->SetPageVisible(false);
    Tick(24);
    EXPECT_EQ(Count("sld"), 0);
    EXPECT_EQ(Count("dspPerformance"), 0);
    telemetry->RequestPerformanceStats();
    EXPECT_EQ(Count("dspPerformance"), 1) << "an explicit request still answers";
}

TEST_F(AnalysisTelemetryTest, AWatchLapsesFiveSecondsAfterItsLastRenewal) {
    telemetry->SetSpectrumWatch("preset", "p1", "g");
    telemetry->WatchOutputLoudness();
    Tick(6);
    EXPECT_EQ(Count("sldS"), 3);
    EXPECT_EQ(Count("sldL"), 1);
    // Renewed at 4 s: alive until 9 s.
    now += 4s;
    telemetry->SetSpectrumWatch("preset", "p1", "g");
    telemetry->WatchOutputLoudness();
    // With the six ticks below this ends about 4.1 s after the renewal but 8.2 s after the first
    // call, so only a renewed watch can still report.
    now += 4s;
    sent.clear();
    Tick(6);
    EXPECT_EQ(Count("sldS"), 3) << "renewal kept the watch";
    // Now over 6 s since the renewal, past the five-second lifetime.
    now += 2s;
    sent.clear();
    Tick(6);
    EXPECT_EQ(Count("sldS"), 0) << "past its lifetime";
    EXPECT_EQ(Count("sldL"), 0);
}

TEST_F(AnalysisTelemetryTest, OnlyANewTargetRestartsTheSpectrumTap) {
    telemetry->SetSpectrumWatch("preset", "p1", "g");
    Tick(2);
    ASSERT_EQ(Count("sldS"), 1);
    Render(40);
    telemetry->SetSpectrumWatch("preset", "p1", "g");
    Tick(2);
    const json renewed = sent.back();
    ASSERT_EQ(renewed["type"], "sldS");
    int loud = 0;
    // -96 counts as silent here; a restarted tap would have had no audio since, as nothing is
    // rendered after the renewal.
    for (const json& v : renewed["s"]) loud += v.get<int>() > -96 ? 1 : 0;
    EXPECT_GT(loud, 0) << "the same target keeps what the tap measured";
    telemetry->SetSpectrumWatch("preset", "p1", "__output__");
    Tick(2);
    EXPECT_EQ(sent.back()["id"], "__output__");
}

TEST_F(AnalysisTelemetryTest, SpatialPositionsAreSentOnceEmptyAfterTheLastNode) {
    Tick(12);
    EXPECT_EQ(Count("spatialPosition"), 0) << "no spatial node, nothing to say";
    // A positioner node (its type has no effect here, it reports zeros).
    PresetDocument spatial;
    spatial.graph = ChainGraph({{"pan3d", AnalysisTelemetry::kSpatialType, 1.0, 0}});
    ASSERT_TRUE(mixer.AddInstance(spatial, "p2", "Two"));
    Tick(3);
    ASSERT_EQ(Count("spatialPosition"), 1);
    EXPECT_EQ(sent.back()["nodes"].size(), 1u);
    EXPECT_EQ(sent.back()["nodes"][0]["presetId"], "p2");
    mixer.RemoveInstance("p2");
    Render(2);
    sent.clear();
    Tick(12);
    // Twelve ticks leave room for repeats, so a count of one shows the empty list is not sent
    // again.
    ASSERT_EQ(Count("spatialPosition"), 1) << "one empty list, then silence";
    EXPECT_TRUE(sent.back()["nodes"].empty());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
