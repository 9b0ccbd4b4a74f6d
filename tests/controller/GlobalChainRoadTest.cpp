// The global chain, its gains and the output protection as a user reaches them (a host
// state, a page message, a setting), measured on what the engine plays.

#include <cmath>
#include <limits>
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
constexpr double kCentrePan = 0.70710678118654752; // a centred slot, each side

// A preset object as the page sends it: input, one test gain node, output; the trims of
// the pseudo nodes as given.
json GainPresetObject(const std::string& id, double gain, double inputTrimDb = 0.0, double outputTrimDb = 0.0) {
    return json{{"id", id},
                {"name", id},
                {"graph",
                 {{"nodes", json::array({{{"id", "__input__"}, {"type", "input"}, {"params", {{"gainDb", inputTrimDb}}}},
                                         {{"id", "g"}, {"type", kMixerGainType}, {"params", {{"gain", gain}}}},
                                         {{"id", "__output__"}, {"type", "output"}, {"params", {{"gainDb", outputTrimDb}}}}})},
                  {"edges", json::array({{{"from", "__input__"}, {"to", "g"}}, {{"from", "g"}, {"to", "__output__"}}})}}}};
}

// A host state carrying only a global chain: a test gain in the pre-chain, the given
// scalars.
std::string ChainState(double preGain, double inputGainDb, double outputGainDb, bool limiter) {
    GlobalSignalChain chain = ChainWithGains(preGain, 1.0);
    chain.inputGain = inputGainDb;
    chain.outputGain = outputGainDb;
    chain.limiterEnabled = limiter;
    return json{{"globalSignalChain", GlobalSignalChainToJson(chain)}}.dump();
}

class GlobalChainRoad : public ControllerFixtureBase {
protected:
    void SetUp() override { RegisterMixerTestEffects(); }
    void TearDown() override {
        DspLevels::OutputProtectionCeilingDbfs().store(DspLevels::kDefaultOutputCeilingDbfs);
    }
    // A plug-in instance playing one unity gain preset, prepared unless asked not to be.
    std::unique_ptr<PluginController> Make(FakePluginHost& host, bool prepare = true) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        RemoveAllActivePresets(*c);
        EXPECT_TRUE(c->AddActivePreset(GainPreset(1.0), "p1", "One"));
        if (prepare) c->PrepareToPlay(AudioRoad::kRate, kBlock);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        return c;
    }
    void Send(PluginController& c, const json& message) { c.HandleUIMessage(message.dump()); }
};

// A host restores its session before it prepares the plug-in; the chain it restored must
// be the one that plays once the plug-in is prepared.
TEST_F(GlobalChainRoad, ChainRestoredBeforeThePreparePlaysAfterIt) {
    FakePluginHost host;
    auto c = Make(host, /*prepare=*/false);
    ASSERT_TRUE(c->DeserializeState(ChainState(0.5, 0.0, -6.0, false)));
    c->PrepareToPlay(AudioRoad::kRate, kBlock);
    AudioRoad road(*c, kBlock);
    ASSERT_TRUE(road.Run(20, 0.1f));
    EXPECT_NEAR(road.Gain(), 0.5 * DbToGain(-6.0) * kCentrePan, 1e-4);
    const json chain = json::parse(c->SerializeState())["globalSignalChain"];
    EXPECT_EQ(chain["outputGain"], -6.0) << "the saved state holds the chain that plays";
}

// A restored chain with the same graphs still changes what the engine does with them.
TEST_F(GlobalChainRoad, ScalarsOfARestoredChainReachTheEngine) {
    struct Case {
        const char* name;
        double inputGainDb;
        double outputGainDb;
        bool limiter;
        float amplitude;
        double gain;       // expected output / input (RMS), when not limited
        double peak;       // expected output peak, when limited (0: not checked)
    } const cases[] = {
        {"InputGain", 6.0, 0.0, false, 0.01f, DbToGain(6.0) * kCentrePan, 0.0},
        {"OutputGain", 0.0, -12.0, false, 0.01f, DbToGain(-12.0) * kCentrePan, 0.0},
        {"BothGains", -6.0, 3.0, false, 0.01f, DbToGain(-3.0) * kCentrePan, 0.0},
        // 0.9 x 4 from the pre-chain would leave full scale; the limiter holds -1 dBFS.
        {"Limiter", 0.0, 0.0, true, 0.9f, 0.0, DbToGain(-1.0)},
    };
    for (const Case& cs : cases) {
        FakePluginHost host;
        auto c = Make(host);
        AudioRoad road(*c, kBlock);
        // First the same graphs with neutral scalars, so only the scalars change after.
        ASSERT_TRUE(c->DeserializeState(ChainState(cs.limiter ? 4.0 : 1.0, 0.0, 0.0, false)));
        ASSERT_TRUE(road.Run(4, cs.amplitude));
        ASSERT_TRUE(c->DeserializeState(ChainState(cs.limiter ? 4.0 : 1.0, cs.inputGainDb, cs.outputGainDb, cs.limiter)));
        ASSERT_TRUE(road.Run(20, cs.amplitude));
        if (cs.peak > 0.0) {
            EXPECT_NEAR(road.OutputPeak(), cs.peak, 1e-5) << cs.name;
        } else {
            EXPECT_NEAR(road.Gain(), cs.gain, 1e-4) << cs.name;
        }
    }
}

// The ceiling the user sets is the one the limiter holds.
TEST_F(GlobalChainRoad, OutputProtectionHoldsTheCeilingTheUserSets) {
    struct Case {
        const char* name;
        json ceiling;
        double peakDbfs;
    } const cases[] = {
        {"MinusSix", -6.0, -6.0},          {"MinusThreeAndAHalf", -3.5, -3.5}, {"FullScale", 0.0, 0.0},
        {"AboveFullScaleClamped", 3.0, 0.0}, {"BelowMinusSixClamped", -10.0, -6.0}, {"TextGivesTheDefault", "loud", -1.0},
    };
    FakePluginHost host;
    auto c = Make(host);
    RemoveAllActivePresets(*c);
    ASSERT_TRUE(c->AddActivePreset(GainPreset(8.0), "loud", "Loud"));
    Send(*c, {{"type", "setSetting"}, {"key", "audio.dsp.outputLimiterEnabled"}, {"value", true}});
    AudioRoad road(*c, kBlock);
    for (const Case& cs : cases) {
        Send(*c, {{"type", "setSetting"}, {"key", "audio.dsp.outputProtectionCeilingDbfs"}, {"value", cs.ceiling}});
        ASSERT_TRUE(road.Run(4, 0.9f));
        EXPECT_NEAR(road.OutputPeak(), DbToGain(cs.peakDbfs), 1e-5) << cs.name;
    }
    Send(*c, {{"type", "setSetting"}, {"key", "audio.dsp.outputLimiterEnabled"}, {"value", false}});
    ASSERT_TRUE(road.Run(4, 0.9f));
    EXPECT_GT(road.OutputPeak(), 4.0) << "without the limiter nothing holds the peak";
}

// Every way a gain reaches the engine is bounded: the master gain to [0, +24 dB], the
// mix gain to [-60, +24] dB, the global input and output trims to [-40, +20] dB and a
// graph's own input and output trims to ±24 dB.
TEST_F(GlobalChainRoad, GainsAreBoundedOnEveryPath) {
    struct Case {
        const char* name;
        std::vector<json> pageMessages; // sent in order
        std::string hostState;          // restored first when not empty
        double gain;                    // expected output / input (RMS)
    } const cases[] = {
        {"MasterGainHuge", {{{"type", "setMasterGain"}, {"gain", 1e6}}}, "", DbToGain(24.0) * kCentrePan},
        {"MasterGainNegative", {{{"type", "setMasterGain"}, {"gain", -3.0}}}, "", 0.0},
        {"MixGainHuge", {{{"type", "setMixGain"}, {"gainDb", 200.0}}}, "", DbToGain(24.0) * kCentrePan},
        {"MixGainTiny", {{{"type", "setMixGain"}, {"gainDb", -500.0}}}, "", DbToGain(-60.0) * kCentrePan},
        {"StateOutputGainHuge", {}, ChainState(1.0, 0.0, 120.0, false), DbToGain(20.0) * kCentrePan},
        {"StateOutputGainTiny", {}, ChainState(1.0, 0.0, -400.0, false), DbToGain(-40.0) * kCentrePan},
        {"StateInputGainHuge", {}, ChainState(1.0, 200.0, 0.0, false), DbToGain(20.0) * kCentrePan},
        {"StateInputGainTiny", {}, ChainState(1.0, -300.0, 0.0, false), DbToGain(-40.0) * kCentrePan},
        {"StateMasterGainHuge", {},
         json{{"mixer", {{"masterGain", 1e9}, {"activePresetIds", {"one"}}, {"presetData", {{"one", GainPresetObject("one", 1.0)}}}}}}
             .dump(),
         DbToGain(24.0) * kCentrePan},
        {"PresetInputTrimHuge",
         {{{"type", "removeActivePreset"}, {"presetId", "p1"}},
          {{"type", "addActivePreset"}, {"preset", GainPresetObject("trim", 1.0, 200.0, 0.0)}}},
         "",
         DbToGain(24.0) * kCentrePan},
        {"PresetOutputTrimTiny",
         {{{"type", "removeActivePreset"}, {"presetId", "p1"}},
          {{"type", "addActivePreset"}, {"preset", GainPresetObject("trim", 1.0, 0.0, -500.0)}}},
         "",
         DbToGain(-24.0) * kCentrePan},
        {"PresetTrimsAddUp",
         {{{"type", "removeActivePreset"}, {"presetId", "p1"}},
          {{"type", "addActivePreset"}, {"preset", GainPresetObject("trim", 1.0, 30.0, 30.0)}}},
         "",
         DbToGain(48.0) * kCentrePan},
    };
    for (const Case& cs : cases) {
        FakePluginHost host;
        auto c = Make(host);
        if (!cs.hostState.empty()) {
            ASSERT_TRUE(c->DeserializeState(cs.hostState)) << cs.name;
        }
        for (const json& m : cs.pageMessages) Send(*c, m);
        AudioRoad road(*c, kBlock);
        // The mix gain ramps at 100 per second: 40 blocks settle +24 dB.
        ASSERT_TRUE(road.Run(40, 1e-4f)) << cs.name;
        if (cs.gain == 0.0)
            EXPECT_EQ(road.Gain(), 0.0) << cs.name;
        else
            EXPECT_NEAR(road.Gain() / cs.gain, 1.0, 1e-3) << cs.name << ": gain " << road.Gain();
    }
}

// A pre-chain graph carrying its own output trim is bounded like a preset's.
TEST_F(GlobalChainRoad, AChainGraphTrimIsBoundedToo) {
    FakePluginHost host;
    auto c = Make(host);
    GlobalSignalChain chain = ChainWithGains(1.0, 1.0);
    for (GraphNode& node : chain.preChainGraph.nodes)
        if (node.id == kGraphOutputNodeId) node.params["gainDb"] = 100.0;
    ASSERT_TRUE(c->DeserializeState(json{{"globalSignalChain", GlobalSignalChainToJson(chain)}}.dump()));
    AudioRoad road(*c, kBlock);
    ASSERT_TRUE(road.Run(10, 1e-4f));
    EXPECT_NEAR(road.Gain(), DbToGain(24.0) * kCentrePan, 1e-4);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
