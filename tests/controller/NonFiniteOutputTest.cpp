// Nothing that is not finite leaves the engine, whatever a stored preset, a page message,
// a host state, a host parameter or the host's own input holds: measured on what the
// controller's audio road plays, with the page told once which node made it and the
// preset reset, so it plays again once its value is sane.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/SignalGraphJson.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/GainPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr float kAmplitude = 0.1f;
constexpr double kCentrePan = 0.70710678118654752;
constexpr const char* kNoticeMessage = "A node's output was not finite";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

json GainNode(const std::string& id, double gainDb) {
    return {{"id", id}, {"type", "gain"}, {"params", {{"gainDb", gainDb}}}};
}

// A preset file in the shipped folder, written as text (the stored form).
void WriteFactoryPreset(const std::filesystem::path& root, const json& preset) {
    const std::filesystem::path folder = root / "ui" / "presets" / "factory";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (preset["id"].get<std::string>() + ".json")) << preset.dump();
}

// A host state carrying only a global chain: test gains in the pre- and post-chain.
std::string ChainState(double preGain, double postGain) {
    return json{{"globalSignalChain", GlobalSignalChainToJson(ChainWithGains(preGain, postGain))}}.dump();
}

class NonFiniteRoad : public ControllerFixtureBase {
public:
    void Start() {
        RegisterMixerTestEffects();
        host.resourceRoot = Root() / "resources";
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(kRate, kBlock);
        Send({{"type", "uiReady"}});
        c->OnEditorTick();
        host.TakeSent();
    }
    void Send(const json& message) {
        c->HandleUIMessage(message.dump());
        Keep();
    }
    // Loads a preset object as the page does; it becomes the only one playing.
    void Load(const json& preset) {
        RemoveAllActivePresets(*c);
        Send({{"type", "loadPreset"}, {"preset", preset}});
    }

    // Blocks of a sine (the input as given when `input` is not empty), each under the
    // allocation guard and followed by a host tick; counts the output samples that are not
    // finite and keeps the last block.
    void Play(int blocks, const std::vector<float>& input = {}) {
        std::vector<float> l(kBlock), r(kBlock);
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i) {
                const double t = static_cast<double>(played_ + i) / kRate;
                l[i] = input.empty() ? static_cast<float>(kAmplitude * std::sin(2.0 * 3.14159265358979 * 997.0 * t))
                                     : input[static_cast<std::size_t>(i) % input.size()];
            }
            r = l;
            lastInput = l;
            played_ += kBlock;
            StereoBlock io{l.data(), r.data()};
            {
                AllocationGuard guard;
                ASSERT_TRUE(c->ProcessBlock(io, io, kBlock));
            }
            for (int i = 0; i < kBlock; ++i) notFinite += (std::isfinite(l[i]) ? 0 : 1) + (std::isfinite(r[i]) ? 0 : 1);
            lastLeft = l;
            c->OnHostTick();
            Keep();
        }
    }
    // Output over input of the last block (RMS, left).
    double Gain() const {
        double in = 0.0, out = 0.0;
        for (int i = 0; i < kBlock; ++i) {
            in += static_cast<double>(lastInput[i]) * lastInput[i];
            out += static_cast<double>(lastLeft[i]) * lastLeft[i];
        }
        return in > 0.0 ? std::sqrt(out / in) : 0.0;
    }
    // The notices of non-finite output the page was sent so far.
    std::vector<json> Notices() const {
        std::vector<json> out;
        for (const json& error : OfType(sent_, "error"))
            if (error.value("message", "") == kNoticeMessage) out.push_back(error);
        return out;
    }

    FakePluginHost host;
    std::unique_ptr<PluginController> c;
    long long notFinite = 0;
    std::vector<float> lastInput, lastLeft;

private:
    void Keep() {
        for (std::string& text : host.TakeSent()) sent_.push_back(std::move(text));
    }
    std::vector<std::string> sent_;
    long long played_ = 0;
};

struct HostileCase {
    const char* name;
    void (*apply)(NonFiniteRoad&);
    // What the page is told: the node and its scope; a null node: nothing.
    const char* nodeId;
    const char* scope;
    // Expected output over input once settled; NaN: only finite.
    double gain;
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }

class HostileInputs : public NonFiniteRoad, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInputs, NeverPutANonFiniteSampleOutAndTellThePageOnceWhichNodeDidIt) {
    const HostileCase& hostile = GetParam();
    Start();
    hostile.apply(*this);
    Play(60);
    EXPECT_EQ(notFinite, 0) << "samples that are not finite left the controller";
    const std::vector<json> notices = Notices();
    if (hostile.nodeId == nullptr) {
        EXPECT_TRUE(notices.empty()) << notices.front().dump();
    } else {
        ASSERT_EQ(notices.size(), 1u) << "the page is told once, not once a block";
        EXPECT_EQ(notices[0].value("nodeId", ""), hostile.nodeId) << notices[0].dump();
        EXPECT_EQ(notices[0].value("scope", ""), hostile.scope) << notices[0].dump();
        EXPECT_NE(notices[0].value("detail", "").find(hostile.nodeId), std::string::npos) << notices[0].dump();
    }
    if (hostile.gain == 0.0) {
        EXPECT_EQ(Gain(), 0.0) << "the preset that made it is silent";
    } else if (!std::isnan(hostile.gain)) {
        EXPECT_NEAR(Gain() / hostile.gain, 1.0, 1e-3) << Gain();
    }
}

void StoredFile(NonFiniteRoad& t, double gainDb) {
    WriteFactoryPreset(t.host.resourceRoot, ChainPresetObject("stored", {GainNode("g", gainDb)}));
    RemoveAllActivePresets(*t.c);
    t.Send({{"type", "loadPreset"}, {"presetId", "stored"}});
    ASSERT_EQ(t.c->ActivePresetId(), "stored");
}

void PageEdit(NonFiniteRoad& t, const json& value) {
    t.Load(ChainPresetObject("sane", {GainNode("g", 0.0)}));
    t.Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gainDb"}, {"value", value}});
}

// A host parameter bound to the gain node, given a value outside [0, 1] on the audio road.
void HostParameter(NonFiniteRoad& t, float value) {
    t.Load(ChainPresetObject("sane", {GainNode("g", 0.0)}));
    t.Send({{"type", "setAutomationSlot"}, {"slotId", "custom.gain"}, {"label", "Gain"}, {"address", "node.gain.gainDb"}});
    const std::vector<std::string> ids = t.c->ListAutomationSlotIds();
    t.c->BindAutomationHostParameters(ids);
    const int index = static_cast<int>(std::find(ids.begin(), ids.end(), "custom.gain") - ids.begin());
    ASSERT_LT(index, static_cast<int>(ids.size()));
    const std::pair<int, float> change[] = {{index, value}};
    AllocationGuard guard;
    ASSERT_TRUE(t.c->ApplyHostAutomationValues(change, ids, false));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileInputs,
    ::testing::Values(
        HostileCase{"StoredGainDb1e308", [](NonFiniteRoad& t) { StoredFile(t, 1e308); }, "g", "preset", 0.0},
        HostileCase{"StoredGainDbLargestDouble",
                    [](NonFiniteRoad& t) { StoredFile(t, std::numeric_limits<double>::max()); }, "g", "preset", 0.0},
        // A gain a double holds and a float does not.
        HostileCase{"StoredGainDb800", [](NonFiniteRoad& t) { StoredFile(t, 800.0); }, "g", "preset", 0.0},
        // Finite gains play as stored: -1e308 dB is silence, +300 dB is 1e15.
        HostileCase{"StoredGainDbMinus1e308PlaysAsSilence", [](NonFiniteRoad& t) { StoredFile(t, -1e308); },
                    nullptr, "", 0.0},
        HostileCase{"StoredGainDb300PlaysAsStored", [](NonFiniteRoad& t) { StoredFile(t, 300.0); }, nullptr, "",
                    1e15 * kCentrePan},
        // Each stage finite until the third: that one is named.
        HostileCase{"ThirdOfThreeStagesOf300Db",
                    [](NonFiniteRoad& t) {
                        t.Load(ChainPresetObject("stages", {GainNode("a", 300.0), GainNode("b", 300.0), GainNode("c", 300.0)}));
                    },
                    "c", "preset", 0.0},
        HostileCase{"EdgeGainThatMakesInfinities",
                    [](NonFiniteRoad& t) {
                        json preset = ChainPresetObject("edge", {GainNode("g", 0.0)});
                        preset["graph"]["edges"][1]["gain"] = 1e300;
                        t.Load(preset);
                    },
                    "__output__", "preset", 0.0},
        HostileCase{"WithTheLimiterOn",
                    [](NonFiniteRoad& t) {
                        t.Send({{"type", "setSetting"}, {"key", "audio.dsp.outputLimiterEnabled"}, {"value", true}});
                        StoredFile(t, 1e308);
                    },
                    "g", "preset", 0.0},
        HostileCase{"PageParameter1e308", [](NonFiniteRoad& t) { PageEdit(t, 1e308); }, "g", "preset", 0.0},
        HostileCase{"PageParameterMinus1e308", [](NonFiniteRoad& t) { PageEdit(t, -1e308); }, nullptr, "", 0.0},
        HostileCase{"PageParameterNotANumber", [](NonFiniteRoad& t) { PageEdit(t, "nan"); }, nullptr, "",
                    kCentrePan},
        HostileCase{"PageParameterNull", [](NonFiniteRoad& t) { PageEdit(t, nullptr); }, nullptr, "", kCentrePan},
        // A broken second preset is silenced alone: the first plays on.
        HostileCase{"AddedPresetBesideASaneOne",
                    [](NonFiniteRoad& t) {
                        t.Load(ChainPresetObject("sane", {GainNode("g", 0.0)}));
                        t.Send({{"type", "addActivePreset"}, {"preset", ChainPresetObject("hot", {GainNode("h", 1e308)})}});
                        ASSERT_EQ(t.c->GetActivePresetIds().size(), 2u);
                    },
                    "h", "preset", kCentrePan},
        // A WebAssembly guest that answers NaN and infinities: its host plays the dry
        // samples in their place, so nothing trips.
        HostileCase{"WebAssemblyGuest",
                    [](NonFiniteRoad& t) {
                        t.Send({{"type", "setSetting"}, {"key", "features.customEffects.enabled"}, {"value", true}});
                        const std::string module =
                            (std::filesystem::path(TONEWELL_TEST_WASM_DIR) / "nan_module.wasm").string();
                        t.Load(ChainPresetObject(
                            "guest", {{{"id", "fx"},
                                       {"type", "wasm_host"},
                                       {"resources", json::array({{{"resourceType", "wasm"}, {"filePath", module}}})}}}));
                    },
                    nullptr, "", kCentrePan},
        HostileCase{"HostStatePreset",
                    [](NonFiniteRoad& t) {
                        ASSERT_TRUE(t.c->DeserializeState(GainPresetState(t.c->SerializeState(), 1e308)));
                    },
                    "g", "preset", 0.0},
        HostileCase{"HostStatePreChain",
                    [](NonFiniteRoad& t) {
                        t.Load(ChainPresetObject("sane", {GainNode("g", 0.0)}));
                        ASSERT_TRUE(t.c->DeserializeState(ChainState(1e300, 1.0)));
                    },
                    "pre_gain", "pre", 0.0},
        HostileCase{"HostStatePostChain",
                    [](NonFiniteRoad& t) {
                        t.Load(ChainPresetObject("sane", {GainNode("g", 0.0)}));
                        ASSERT_TRUE(t.c->DeserializeState(ChainState(1.0, 1e300)));
                    },
                    "post_gain", "post", 0.0},
        HostileCase{"HostStateMasterGain",
                    [](NonFiniteRoad& t) {
                        t.Load(ChainPresetObject("sane", {GainNode("g", 0.0)}));
                        const json one = ChainPresetObject("one", {GainNode("g", 0.0)});
                        ASSERT_TRUE(t.c->DeserializeState(
                            json{{"mixer", {{"masterGain", 1e308}, {"activePresetIds", {"one"}}, {"presetData", {{"one", one}}}}}}
                                .dump()));
                    },
                    nullptr, "", kNaN},
        HostileCase{"HostParameterNotANumber", [](NonFiniteRoad& t) { HostParameter(t, static_cast<float>(kNaN)); },
                    nullptr, "", kNaN},
        HostileCase{"HostParameterInfinite", [](NonFiniteRoad& t) { HostParameter(t, static_cast<float>(kInf)); },
                    nullptr, "", kNaN},
        HostileCase{"HostParameterHuge", [](NonFiniteRoad& t) { HostParameter(t, 1e30f); }, nullptr, "", kNaN},
        HostileCase{"HostParameterNegative", [](NonFiniteRoad& t) { HostParameter(t, -7.0f); }, nullptr, "", kNaN}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

class NonFiniteOutput : public NonFiniteRoad {};

// The host's own input is no graph's doing: it plays as silence, no node is blamed and
// the finite samples around it pass.
TEST_F(NonFiniteOutput, AHostInputThatIsNotFinitePlaysAsSilenceAndBlamesNoNode) {
    Start();
    Load(ChainPresetObject("sane", {GainNode("g", 0.0)}));
    Play(20);
    std::vector<float> input(kBlock, 0.25f);
    input[3] = std::numeric_limits<float>::quiet_NaN();
    input[100] = std::numeric_limits<float>::infinity();
    input[101] = -std::numeric_limits<float>::infinity();
    Play(4, input);
    EXPECT_EQ(notFinite, 0);
    EXPECT_TRUE(Notices().empty());
    EXPECT_EQ(lastLeft[3], 0.0f);
    EXPECT_EQ(lastLeft[100], 0.0f);
    EXPECT_NEAR(lastLeft[50], 0.25f * kCentrePan, 1e-6);
}

// The preset is reset, not only silenced: a delay that took the infinities in plays
// clean once the gain is sane again, and the page heard of it once.
TEST_F(NonFiniteOutput, APresetMadeSaneAgainIsResetAndPlaysWithoutASecondNotice) {
    Start();
    Load(ChainPresetObject("echo", {GainNode("g", 0.0),
                                    {{"id", "d"}, {"type", kMixerDelayType}, {"params", {{"samples", 300.0}}}}}));
    Play(10);
    ASSERT_NEAR(Gain(), kCentrePan, 0.05);
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gainDb"}, {"value", 1e308}});
    Play(10);
    EXPECT_EQ(Gain(), 0.0);
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gainDb"}, {"value", 0.0}});
    Play(20);
    EXPECT_EQ(notFinite, 0);
    // The block holds a delayed sine: its RMS is the input's within a few percent.
    EXPECT_NEAR(Gain(), kCentrePan, 0.05) << "the preset plays again, its delay line cleared";
    const std::vector<json> notices = Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["nodeId"], "g");
    EXPECT_EQ(notices[0]["presetId"], "echo");
    EXPECT_EQ(notices[0]["nodeName"], "Gain");
    EXPECT_EQ(LogLinesContaining("[Engine] The node 'g' (Gain) of the preset 'echo'").size(), 1u);
}

// A preset that fails again after playing clean for a while is a new incident: told again.
TEST_F(NonFiniteOutput, AFailureAfterASecondOfCleanOutputIsToldAgain) {
    Start();
    Load(ChainPresetObject("sane", {GainNode("g", 0.0)}));
    for (int round = 0; round < 2; ++round) {
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gainDb"}, {"value", 1e308}});
        Play(4);
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gainDb"}, {"value", 0.0}});
        Play(static_cast<int>(1.2 * kRate / kBlock));
        EXPECT_NEAR(Gain(), kCentrePan, 1e-3) << round;
    }
    EXPECT_EQ(notFinite, 0);
    EXPECT_EQ(Notices().size(), 2u);
}

// Before the page is ready the notice waits for it.
TEST_F(NonFiniteOutput, ANoticeFromBeforeThePageIsReadyArrivesWhenItIs) {
    RegisterMixerTestEffects();
    host.resourceRoot = Root() / "resources";
    c = MakeController(host);
    c->Mixer().SetMultiCoreEnabled(false);
    c->PrepareToPlay(kRate, kBlock);
    ASSERT_TRUE(c->DeserializeState(GainPresetState(c->SerializeState(), 1e308)));
    Play(10);
    EXPECT_TRUE(Notices().empty());
    Send({{"type", "uiReady"}});
    const std::vector<json> notices = Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["nodeId"], "g");
    EXPECT_EQ(notFinite, 0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
