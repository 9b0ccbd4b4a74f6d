#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "controller/services/GateLearnService.h"
#include "effects/amp/dynamics/NoiseGateEffect.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using Clock = GateLearnService::Clock;

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

TEST(GateLearnThreshold, ProposalSitsOverTheFloorWithinTheGatesRange) {
    struct Case {
        double floorDb, hysteresisDb, want;
    } cases[] = {
        {-60.0, 6.0, -51.0},  // hysteresis and 3 dB over the floor
        {-60.0, -3.0, -57.0}, // a negative hysteresis counts as none
        {-90.0, 0.0, -80.0},  // never below the gate's lowest threshold
        {-2.0, 6.0, 0.0},     // never above full scale
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(GateLearnService::ProposedThreshold(c.floorDb, c.hysteresisDb), c.want)
            << c.floorDb << " dB floor, " << c.hysteresisDb << " dB hysteresis";
}

// A controller with one preset (the new one it starts with) and the global gate, learning
// through the page's messages while blocks of a 1 kHz sine play into both inputs.
class GateLearning : public StartedControllerFixture<> {
protected:
    void SetUp() override {
        StartController({});
        now = Clock::now();
        c->GateLearn().SetClock([this] { return now; });
    }
    void SetGlobalGate(bool on) {
        Send({{"type", "setGlobalChainParam"}, {"path", "gate.enabled"}, {"value", on}});
        c->OnEditorTick();
        host.TakeSent();
    }
    // `seconds` of the tone at `peakDb`, an editor tick after each block, the clock moving
    // with the audio; the gate-learning reports they brought.
    std::vector<json> Play(double seconds, double peakDb) {
        const float amplitude = static_cast<float>(std::pow(10.0, peakDb / 20.0));
        std::vector<json> reports;
        std::vector<float> left(kBlock), right(kBlock);
        const int blocks = static_cast<int>(std::ceil(seconds * kRate / kBlock));
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i, ++sample) {
                left[i] = right[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                                             static_cast<double>(sample) / kRate));
            }
            StereoBlock io{left.data(), right.data()};
            {
                AllocationGuard guard;
                EXPECT_TRUE(c->ProcessBlock(io, io, kBlock));
            }
            now += std::chrono::nanoseconds(static_cast<long long>(1e9 * kBlock / kRate));
            c->OnEditorTick();
            for (json& r : OfType(host.TakeSent(), "gateLearnStatus")) reports.push_back(std::move(r));
        }
        return reports;
    }
    std::vector<json> Learn(const json& message) {
        Send(message);
        return OfType(host.TakeSent(), "gateLearnStatus");
    }
    double GateParameter(const char* key) {
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        auto* gate = dynamic_cast<NoiseGateEffect*>(c->Mixer().FindGlobalChainNodeProcessor("global_gate"));
        return gate != nullptr ? gate->GetParameter(key) : std::nan("");
    }

    Clock::time_point now;
    std::uint64_t sample = 0;
};

TEST_F(GateLearning, ABareRequestLearnsTheGlobalGateFromTheIdleNoise) {
    SetGlobalGate(true);
    const double thresholdBefore = GateParameter("threshold");
    const std::vector<json> started = Learn({{"type", "gateLearn"}});
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (json{{"type", "gateLearnStatus"}, {"state", "listening"}, {"scope", "global"},
                                {"nodeId", "global_gate"}, {"progress", 0}}));

    // 100 ms of settling and 200 windows of 10 ms: done within 2.5 s.
    const std::vector<json> reports = Play(2.5, -60.0);
    ASSERT_FALSE(reports.empty());
    const json& last = reports.back();
    ASSERT_EQ(last.value("state", ""), "done") << last.dump();
    // The detector's band passes 1 kHz nearly whole: the floor is the tone's peak.
    EXPECT_NEAR(last["noiseFloorDb"].get<double>(), -60.0, 2.0);
    EXPECT_LT(last["spreadDb"].get<double>(), 3.0);
    const double hysteresis = GateParameter("hysteresis");
    EXPECT_NEAR(last["thresholdDb"].get<double>(), last["noiseFloorDb"].get<double>() + hysteresis + 3.0, 0.11);
    // Progress went forward, no faster than every 100 ms, each with the level heard.
    double progress = 0.0;
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        ASSERT_EQ(reports[i].value("state", ""), "listening");
        EXPECT_GE(reports[i]["progress"].get<double>(), progress);
        progress = reports[i]["progress"].get<double>();
        EXPECT_NEAR(reports[i]["levelDb"].get<double>(), -60.0, 3.0);
    }
    EXPECT_GE(reports.size(), 15u);
    EXPECT_LE(reports.size(), 27u); // 2.5 s at one report per 100 ms at most, and the result
    // The service proposes; it does not set the gate.
    EXPECT_DOUBLE_EQ(GateParameter("threshold"), thresholdBefore);
    EXPECT_FALSE(c->GateLearn().IsLearning());
    EXPECT_FALSE(c->Mixer().gateLearning.load());
}

TEST_F(GateLearning, AQuietIdleInstrumentIsHeardThoughTheEngineHadGoneToSleep) {
    // Below the engine's silence level, the idle mixer sleeps and its chain stops running.
    SetGlobalGate(true);
    Play(6.0, -90.0);
    ASSERT_TRUE(c->Mixer().sleeping) << "the idle noise should have put the engine to sleep";
    Learn({{"type", "gateLearn"}});
    const std::vector<json> reports = Play(2.5, -90.0);
    ASSERT_FALSE(reports.empty());
    const json& last = reports.back();
    ASSERT_EQ(last.value("state", ""), "done") << last.dump();
    EXPECT_NEAR(last["noiseFloorDb"].get<double>(), -90.0, 2.0);
    EXPECT_FALSE(c->Mixer().gateLearning.load());
}

TEST_F(GateLearning, PlayingIsNotTakenForTheNoiseFloor) {
    SetGlobalGate(true);
    Learn({{"type", "gateLearn"}, {"action", "start"}, {"scope", "global"}});
    const std::vector<json> reports = Play(2.5, -6.0);
    ASSERT_FALSE(reports.empty());
    const json& last = reports.back();
    EXPECT_EQ(last.value("state", ""), "failed");
    EXPECT_EQ(last.value("reason", ""), "playing");
    EXPECT_GT(last["noiseFloorDb"].get<double>(), -12.0);
    EXPECT_TRUE(last.contains("spreadDb"));
    EXPECT_FALSE(last.contains("thresholdDb"));
}

TEST_F(GateLearning, AGateThatDoesNotRunEndsWithoutSignalAfterSixSeconds) {
    // The global gate starts bypassed: it is found, but never measures.
    Learn({{"type", "gateLearn"}});
    std::vector<json> reports = Play(5.9, -60.0);
    EXPECT_TRUE(reports.empty()) << reports.front().dump();
    EXPECT_TRUE(c->GateLearn().IsLearning());
    reports = Play(0.2, -60.0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (json{{"type", "gateLearnStatus"}, {"state", "failed"}, {"scope", "global"},
                                {"nodeId", "global_gate"}, {"reason", "noSignal"}}));
    EXPECT_TRUE(Play(1.0, -60.0).empty());
}

TEST_F(GateLearning, TargetsThatNameNoGateAreNotFound) {
    const std::string current = c->DefaultEditPresetId();
    struct Case {
        json request;
        json want;
    } cases[] = {
        // No preset id: the current preset's node of that id, which is not a gate.
        {{{"type", "gateLearn"}, {"scope", "preset"}, {"nodeId", "nowhere"}},
         {{"type", "gateLearnStatus"}, {"state", "failed"}, {"scope", "preset"}, {"nodeId", "nowhere"},
          {"presetId", current}, {"reason", "notFound"}}},
        // A global node that is not a gate.
        {{{"type", "gateLearn"}, {"nodeId", "global_transpose"}},
         {{"type", "gateLearnStatus"}, {"state", "failed"}, {"scope", "global"}, {"nodeId", "global_transpose"},
          {"reason", "notFound"}}},
        // A scope there is no such thing as.
        {{{"type", "gateLearn"}, {"scope", "post"}, {"nodeId", "global_gate"}},
         {{"type", "gateLearnStatus"}, {"state", "failed"}, {"scope", "post"}, {"nodeId", "global_gate"},
          {"reason", "notFound"}}},
    };
    for (const Case& k : cases) {
        const std::vector<json> reports = Learn(k.request);
        ASSERT_EQ(reports.size(), 1u) << k.request.dump();
        EXPECT_EQ(reports[0], k.want);
        EXPECT_FALSE(c->GateLearn().IsLearning());
    }
    // Other actions are not requests to learn.
    EXPECT_TRUE(Learn({{"type", "gateLearn"}, {"action", "measure"}}).empty());
}

TEST_F(GateLearning, AStartDuringARunCancelsItFirstAndProgressKeepsItsSpacing) {
    SetGlobalGate(true);
    Learn({{"type", "gateLearn"}});
    const int first = c->GateLearn().Generation();
    std::vector<json> reports = Learn({{"type", "gateLearn"}});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].value("state", ""), "cancelled");
    EXPECT_EQ(reports[1].value("state", ""), "listening");
    EXPECT_EQ(c->GateLearn().Generation(), first + 1);

    // Ticks without the clock moving send nothing; 100 ms later, one report.
    Play(0.05, -60.0);
    host.TakeSent();
    for (int i = 0; i < 20; ++i) c->OnEditorTick();
    EXPECT_TRUE(OfType(host.TakeSent(), "gateLearnStatus").empty());
    now += std::chrono::milliseconds(100);
    c->OnEditorTick();
    c->OnEditorTick();
    EXPECT_EQ(OfType(host.TakeSent(), "gateLearnStatus").size(), 1u);

    reports = Learn({{"type", "gateLearn"}, {"action", "cancel"}});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (json{{"type", "gateLearnStatus"}, {"state", "cancelled"}, {"scope", "global"},
                                {"nodeId", "global_gate"}}));
    EXPECT_FALSE(c->Mixer().gateLearning.load());
    // Nothing to cancel: no report, and the run does not come back.
    EXPECT_TRUE(Learn({{"type", "gateLearn"}, {"action", "cancel"}}).empty());
    EXPECT_TRUE(Play(2.5, -60.0).empty());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
