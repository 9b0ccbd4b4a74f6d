// The page's direct parameter requests: short names and global chain paths that reach the
// engine (measured on the output), the requests that are refused (and the line each
// leaves in the session log), and the input mode and amp/cab replies.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using Strings = std::vector<std::string>;

constexpr int kBlock = 256;
// Dividing the measured gain by this, 1/sqrt(2), makes the unity preset read as 1.0: an untouched
// chain measures about 0.7071 on the road, and 0.7071 / 0.7071 = 1.
constexpr double kCentrePan = 0.70710678118654752;

// Starts each test from one active preset at gain 1.0, so whatever gain PlayedGain() finds beyond
// unity comes from the request under test.
class ParameterRequests : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        controller = MakeController(host);
        controller->Mixer().SetMultiCoreEnabled(false);
        RemoveAllActivePresets(*controller);
        PresetDocument preset = GainPreset(1.0);
        preset.id = "unity";
        ASSERT_TRUE(controller->AddActivePreset(preset, "unity", "Unity"));
        controller->PrepareToPlay(AudioRoad::kRate, kBlock);
        Send({{"type", "uiReady"}});
        controller->OnEditorTick();
        // Startup may itself send messages and write log lines. Both are emptied last, because the
        // tests below count replies and log lines exactly.
        host.TakeSent();
        ClearSessionLog();
    }
    void Send(const json& message) { controller->HandleUIMessage(message.dump()); }
    // Plays audio through the controller and returns the linear gain measured at the output, so a
    // request counts only once it is heard. A trim of -6 dB should give about 0.501.
    double PlayedGain() {
        AudioRoad road(*controller, kBlock);
        EXPECT_TRUE(road.Run(6, 0.01f));
        return road.Gain() / kCentrePan;
    }

    // Declared before the controller, which is built on it: members are destroyed in reverse
    // order, so the host outlives the controller.
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

struct GainCase {
    const char* name;
    json request;
    double db; // the trim the engine then plays
    // Picks the saved key to check: inputGain when true, outputGain when false.
    bool input;
};

// The fixture base already supplies the test class, so the parameter comes in through
// WithParamInterface rather than TestWithParam.
class TrimRequests : public ParameterRequests, public ::testing::WithParamInterface<GainCase> {};

TEST_P(TrimRequests, ReachTheEngineAndTheSavedChain) {
    Send(GetParam().request);
    EXPECT_NEAR(PlayedGain(), DbToGain(GetParam().db), 1e-4);
    // The chain saves the trim in dB while the engine is measured as linear gain, so the same db
    // value is compared directly here and through DbToGain above.
    const json chain = json::parse(controller->SerializeState())["globalSignalChain"];
    EXPECT_EQ(chain[GetParam().input ? "inputGain" : "outputGain"], GetParam().db) << "saved as it plays";
    EXPECT_TRUE(SessionLogLines().empty());
}

// Both spellings of the output alias and both chain paths are covered. InputPath sends the integer
// -3, so a whole number must be taken like -3.0.
INSTANTIATE_TEST_SUITE_P(
    Trims, TrimRequests,
    ::testing::Values(
        GainCase{"OutputAlias", {{"type", "setParameter"}, {"name", "outputTrim"}, {"value", -6.0}}, -6.0, false},
        GainCase{"OutputSnakeAlias", {{"type", "setParameter"}, {"name", "output_trim"}, {"value", 3.0}}, 3.0, false},
        GainCase{"InputAlias", {{"type", "setParameter"}, {"name", "inputTrim"}, {"value", -12.0}}, -12.0, true},
        GainCase{"OutputPath", {{"type", "setGlobalChainParam"}, {"path", "output.gain"}, {"value", 4.5}}, 4.5, false},
        GainCase{"InputPath", {{"type", "setGlobalChainParam"}, {"path", "input.gain"}, {"value", -3}}, -3.0, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    json request;
    // The start of the expected log line; any text after it is not compared.
    const char* logLine;
};

class RefusedRequests : public ParameterRequests, public ::testing::WithParamInterface<RefusedCase> {};

// Nothing changes: the engine still plays unity, and one line says why.
TEST_P(RefusedRequests, ChangeNothingAndSayWhy) {
    const std::string before = controller->SerializeState();
    Send(GetParam().request);
    // Audio runs before the state and the log are read again, so a change or a log line that only
    // appears during processing is caught too.
    EXPECT_NEAR(PlayedGain(), 1.0, 1e-4);
    EXPECT_EQ(json::parse(controller->SerializeState())["globalSignalChain"], json::parse(before)["globalSignalChain"]);
    const Strings lines = SessionLogLines();
    // Must be an ASSERT: lines[0] is read next and does not exist when nothing was logged.
    ASSERT_EQ(lines.size(), 1u) << GetParam().name;
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(lines[0].rfind(GetParam().logLine, 0), 0u) << lines[0];
    EXPECT_TRUE(host.TakeSent().empty());
}

// The two request types do not share names: input.gain is refused by setParameter but accepted as
// a path by setGlobalChainParam. Values are not converted either: the text "6", true for a number
// and 1 for a switch are all refused.
INSTANTIATE_TEST_SUITE_P(
    Refused, RefusedRequests,
    ::testing::Values(
        RefusedCase{"PathIsNoAlias", {{"type", "setParameter"}, {"name", "input.gain"}, {"value", 3}},
                    "Ignoring setParameter for unknown parameter: input.gain"},
        RefusedCase{"NoName", {{"type", "setParameter"}, {"value", 3}}, "Ignoring setParameter for unknown parameter: "},
        RefusedCase{"BooleanValue", {{"type", "setParameter"}, {"name", "gateEnabled"}, {"value", true}},
                    "Ignoring setParameter without a numeric value: gateEnabled"},
        RefusedCase{"TextValue", {{"type", "setParameter"}, {"name", "outputTrim"}, {"value", "6"}},
                    "Ignoring setParameter without a numeric value: outputTrim"},
        RefusedCase{"UnknownPickup", {{"type", "setGlobalChainParam"}, {"path", "pickup.nonsense"}, {"value", 6}},
                    "Ignoring unknown global Pickup Match parameter: pickup.nonsense"},
        RefusedCase{"WrongKind", {{"type", "setGlobalChainParam"}, {"path", "gate.enabled"}, {"value", 1}},
                    "Dropped UI message type=setGlobalChainParam"},
        RefusedCase{"WrongKindForGain", {{"type", "setGlobalChainParam"}, {"path", "output.gain"}, {"value", "loud"}},
                    "Dropped UI message type=setGlobalChainParam"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first request names neither switch and gets the current state, both on. The second changes
// the amp alone, so the cab must still be reported on. The replies are compared as exact text,
// which works because nlohmann::json writes object keys in sorted order.
TEST_F(ParameterRequests, AmpCabStateIsAnsweredWithWhatWasAskedOrOn) {
    Send({{"type", "setAmpCabState"}});
    Send({{"type", "setAmpCabState"}, {"ampEnabled", false}});
    EXPECT_EQ(host.TakeSent(), (Strings{R"({"ampEnabled":true,"cabEnabled":true,"type":"ampCabStateChanged"})",
                                        R"({"ampEnabled":false,"cabEnabled":true,"type":"ampCabStateChanged"})"}));
}

// In a plug-in the host feeds the channels: a mono request is reported back as stereo.
TEST_F(ParameterRequests, InputModeIsReportedAsTheEngineTookIt) {
    Send({{"type", "setInputMode"}, {"mode", "monoSum"}});
    const Strings sent = host.TakeSent();
    // Stops the test unless there is exactly one reply, since sent[0] is parsed next.
    ASSERT_EQ(TypesOf(sent), Strings{"inputModeChanged"});
    const json reply = json::parse(sent[0]);
    EXPECT_EQ(reply["mode"], "stereo");
    EXPECT_EQ(reply["monoMode"], false);
    EXPECT_EQ(reply["dualMono"], false);
    EXPECT_EQ(reply["inputChannel"], 2);
    // TakeSent() above emptied the list, so the single reply expected here belongs to this request
    // alone.
    Send({{"type", "setInputMode"}, {"channel", 1.0}});
    EXPECT_EQ(TypesOf(host.TakeSent()), Strings{"inputModeChanged"}) << "a change that is refused is still answered";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
