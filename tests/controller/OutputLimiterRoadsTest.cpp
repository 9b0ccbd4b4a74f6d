// The output limiter's switch as every road reaches it (the page's setting, the host
// parameter, a host state's mixer or global chain, a trim edit that re-takes the chain):
// afterwards the app setting, the page's state, the chain the page and the host are given
// and what the engine plays all say the same.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/SignalGraphJson.h"
#include "engine/dsp/DspLevels.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kBlock = 256;
constexpr const char* kLimiter = "audio.dsp.outputLimiterEnabled";
constexpr double kCeilingDb = -3.0;
constexpr float kAmplitude = 0.9f; // x8 in the pre-chain: far above any ceiling

// A host state with a loud pre-chain and the chain's own limiter flag.
std::string LoudChainState(bool limiter) {
    GlobalSignalChain chain = ChainWithGains(8.0, 1.0);
    chain.limiterEnabled = limiter;
    return json{{"globalSignalChain", GlobalSignalChainToJson(chain)}}.dump();
}

class OutputLimiterRoads : public ControllerFixtureBase {
protected:
    void SetUp() override { RegisterMixerTestEffects(); }
    void TearDown() override { DspLevels::OutputProtectionCeilingDbfs().store(DspLevels::kDefaultOutputCeilingDbfs); }
    void Send(PluginController& c, const json& message) { c.HandleUIMessage(message.dump()); }
};

using Step = std::function<void(PluginController&)>;

Step Setting(bool on) {
    return [on](PluginController& c) {
        c.HandleUIMessage(json{{"type", "setSetting"}, {"key", kLimiter}, {"value", on}}.dump());
    };
}
Step HostParameter(bool on) {
    return [on](PluginController& c) {
        c.HandleUIMessage(json{{"type", "setGlobalChainParam"}, {"path", "limiter.enabled"}, {"value", on}}.dump());
    };
}
// The mixer section of a host state; its slots replace the playing ones, the loud chain stays.
Step HostStateMixer(bool on) {
    return [on](PluginController& c) {
        ASSERT_TRUE(c.DeserializeState(json{{"mixer", {{"limiterEnabled", on}}}}.dump()));
    };
}
Step HostStateChain(bool on) {
    return [on](PluginController& c) { ASSERT_TRUE(c.DeserializeState(LoudChainState(on))); };
}
// An output trim edit takes the mixer's chain back as the controller's.
Step TrimEdit() {
    return [](PluginController& c) {
        c.HandleUIMessage(json{{"type", "setGlobalChainParam"}, {"path", "output.gain"}, {"value", 0.0}}.dump());
    };
}

TEST_F(OutputLimiterRoads, EveryRoadLeavesTheSettingTheStateAndTheEngineAgreeing) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool on; // expected afterwards
    } const cases[] = {
        {"SettingOn", {Setting(true)}, true},
        {"SettingOff", {Setting(true), Setting(false)}, false},
        {"HostParameterOn", {HostParameter(true)}, true},
        {"HostParameterOffAfterTheSetting", {Setting(true), HostParameter(false)}, false},
        {"HostStateMixerOn", {HostStateMixer(true)}, true},
        {"HostStateMixerOffAfterTheSetting", {Setting(true), HostStateMixer(false)}, false},
        {"HostStateChainOn", {HostStateChain(true)}, true},
        {"HostStateChainOffAfterTheParameter", {HostParameter(true), HostStateChain(false)}, false},
        {"TrimEditKeepsTheSettingOn", {Setting(true), TrimEdit()}, true},
        {"TrimEditKeepsTheParameterOff", {HostStateChain(true), HostParameter(false), TrimEdit()}, false},
        {"ParameterThenSettingOn", {HostParameter(false), Setting(true)}, true},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        FakePluginHost host;
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        RemoveAllActivePresets(*c);
        ASSERT_TRUE(c->AddActivePreset(GainPreset(1.0), "p1", "One"));
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        Send(*c, {{"type", "uiReady"}});
        Send(*c, {{"type", "setSetting"}, {"key", "audio.dsp.outputProtectionCeilingDbfs"}, {"value", kCeilingDb}});
        ASSERT_TRUE(c->DeserializeState(LoudChainState(false)));
        for (const Step& step : cs.steps) step(*c);

        c->OnEditorTick();
        host.TakeSent();
        Send(*c, {{"type", "requestState"}});
        Send(*c, {{"type", "getGlobalChain"}});
        c->OnEditorTick();
        const std::vector<std::string> sent = host.TakeSent();
        const std::vector<json> states = OfType(sent, "state");
        const std::vector<json> chains = OfType(sent, "globalChain");
        ASSERT_FALSE(states.empty());
        ASSERT_FALSE(chains.empty());
        const json& state = states.back();
        EXPECT_EQ(state["appSettings"][kLimiter], cs.on) << "the setting";
        EXPECT_EQ(state["mixer"]["limiterEnabled"], cs.on) << "the state's mixer";
        EXPECT_EQ(state["globalSignalChain"]["limiterEnabled"], cs.on) << "the state's chain";
        EXPECT_EQ(chains.back()["config"]["limiterEnabled"], cs.on) << "the page's chain";
        const json saved = json::parse(c->SerializeState());
        EXPECT_EQ(saved["appSettings"][kLimiter], cs.on) << "the host state's setting";
        EXPECT_EQ(saved["mixer"]["limiterEnabled"], cs.on) << "the host state's mixer";
        EXPECT_EQ(saved["globalSignalChain"]["limiterEnabled"], cs.on) << "the host state's chain";

        AudioRoad road(*c, kBlock);
        ASSERT_TRUE(road.Run(8, kAmplitude));
        if (cs.on)
            EXPECT_LE(road.OutputPeak(), DbToGain(kCeilingDb) + 1e-5) << "held under the ceiling";
        else
            EXPECT_GT(road.OutputPeak(), 2.0) << "nothing holds the peak";
    }
}

// A chain restored before the plug-in is prepared commits at the preparation; the switch
// turned in between is the one that holds then.
TEST_F(OutputLimiterRoads, ASwitchTurnedBeforeTheDeferredChainCommitIsKept) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        FakePluginHost host;
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        RemoveAllActivePresets(*c);
        ASSERT_TRUE(c->AddActivePreset(GainPreset(1.0), "p1", "One"));
        ASSERT_TRUE(c->DeserializeState(LoudChainState(!on)));
        Send(*c, {{"type", "setSetting"}, {"key", kLimiter}, {"value", on}});
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        AudioRoad road(*c, kBlock);
        ASSERT_TRUE(road.Run(8, kAmplitude));
        if (on)
            EXPECT_LE(road.OutputPeak(), DbToGain(-1.0) + 1e-5);
        else
            EXPECT_GT(road.OutputPeak(), 2.0);
        const json saved = json::parse(c->SerializeState());
        EXPECT_EQ(saved["mixer"]["limiterEnabled"], on);
        EXPECT_EQ(saved["globalSignalChain"]["limiterEnabled"], on);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
