// The neural amp settings as a user changes them ("setSetting"), heard on the output of a
// preset whose amp runs a one-tap model (its output is the input times the amp's gains);
// then an oversampling factor the amp's model cannot take, asked for on the node.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/neural_amp/NamTestModels.h"
#include "tests/support/SanitizedBuild.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kBlock = 256;
// The long model's two channels at 16x hold over a gigabyte; the sanitizers' shadow of it
// would crowd out the tests running beside it.
constexpr const char* kSixteenTimesSkip = "a model at 16x is too big for a sanitizer's shadow memory";

class NeuralAmpRoad : public ControllerFixtureBase {
protected:
    void SetUp() override {
        // A model trained at +6 dBu: with the interface at L dBu its input gain is L - 6 dB.
        model = WriteOneTapModel(Root() / "models", "calibrated", 1.0f, 6.0).string();
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        RemoveAllActivePresets(*c);
        c->HandleUIMessage(R"({"type":"uiReady"})");
    }
    void Send(const json& message) { c->HandleUIMessage(message.dump()); }
    void Set(const std::string& key, const json& value) { Send({{"type", "setSetting"}, {"key", key}, {"value", value}}); }
    double Gain() {
        AudioRoad road(*c, kBlock);
        EXPECT_TRUE(road.Run(30, 0.01f));
        return road.Gain();
    }
    // A second controller that plays `preset` and gets no request after it: what the sound
    // stays when a request is refused.
    std::unique_ptr<PluginController> Reference(const json& preset) {
        auto reference = MakeController(referenceHost);
        reference->Mixer().SetMultiCoreEnabled(false);
        reference->PrepareToPlay(AudioRoad::kRate, kBlock);
        RemoveAllActivePresets(*reference);
        reference->HandleUIMessage(R"({"type":"uiReady"})");
        reference->HandleUIMessage(json{{"type", "loadPreset"}, {"preset", preset}}.dump());
        return reference;
    }
    FakePluginHost host, referenceHost;
    std::unique_ptr<PluginController> c;
    std::string model;
};

// Both roads sample for sample, block by block.
void ExpectSameSound(AudioRoad& road, AudioRoad& heard, int blocks, const char* when) {
    for (int b = 0; b < blocks; ++b) {
        ASSERT_TRUE(road.Run(1, 0.1f)) << when;
        ASSERT_TRUE(heard.Run(1, 0.1f)) << when;
        ASSERT_EQ(road.Left(), heard.Left()) << when << ", block " << b;
        ASSERT_EQ(road.Right(), heard.Right()) << when << ", block " << b;
    }
}

// Automatic calibration is on by default at 12 dBu; the amp's input gain follows the
// interface level the user sets, and the switch.
TEST_F(NeuralAmpRoad, InputCalibrationReachesTheAmpNodes) {
    Set("audio.nam.autoInputCalibration", false);
    Send({{"type", "loadPreset"}, {"preset", ChainPresetObject("amp", {AmpNode("amp", model)})}});
    const double uncalibrated = Gain();
    ASSERT_GT(uncalibrated, 0.1) << "the amp plays its model";
    Set("audio.nam.autoInputCalibration", true);

    struct Case {
        const char* name;
        const char* key;
        json value;
        double db; // input gain the amp applies over the uncalibrated one
    } const cases[] = {
        {"DefaultLevel", "audio.nam.interfaceCalibrationLevelDbu", nullptr, 6.0},
        {"HotterInterface", "audio.nam.interfaceCalibrationLevelDbu", 18.0, 12.0},
        {"OutOfRangeMeansTwelve", "audio.nam.interfaceCalibrationLevelDbu", 30.0, 6.0},
        {"SwitchedOff", "audio.nam.autoInputCalibration", false, 0.0},
        {"SwitchedOnAgain", "audio.nam.autoInputCalibration", true, 6.0},
    };
    for (const Case& cs : cases) {
        Set(cs.key, cs.value);
        EXPECT_NEAR(Gain() / uncalibrated, DbToGain(cs.db), 1e-3) << cs.name;
    }

    // A slot added later starts calibrated; the setting then moves both slots.
    Send({{"type", "removeActivePreset"}, {"presetId", "amp"}});
    Send({{"type", "addActivePreset"}, {"preset", ChainPresetObject("second", {AmpNode("amp", model)})}});
    EXPECT_NEAR(Gain() / uncalibrated, DbToGain(6.0), 1e-3) << "added slot";
    Set("audio.nam.interfaceCalibrationLevelDbu", 0.0);
    EXPECT_NEAR(Gain() / uncalibrated, DbToGain(-6.0), 1e-3) << "added slot after a change";
}

// The "oversampling" config of every node of that id anywhere in doc (scenes, graph, saved
// working copy), in document order; null for a node without one.
std::vector<json> OversamplingOfNodes(const json& doc, const std::string& nodeId) {
    std::vector<json> found;
    std::function<void(const json&)> visit = [&](const json& j) {
        if (j.is_object()) {
            if (j.value("id", json()) == nodeId && j.contains("type")) {
                const json config = j.value("config", json::object());
                found.push_back(config.is_object() ? config.value("oversampling", json()) : json());
            }
            for (const auto& item : j.items()) visit(item.value());
        } else if (j.is_array()) {
            for (const json& item : j) visit(item);
        }
    };
    visit(doc);
    return found;
}

// A factor whose model buffers would pass what a model may take, or no number, asked for on
// a running amp node at 2x (setting 1) through the page: the page is told why, and the
// document, the saved state and the sound stay at 2x.
TEST_F(NeuralAmpRoad, AnOversamplingTheModelCannotTakeIsRefusedAndTheNodeStaysAtItsFactor) {
    json amp = AmpNode("amp", WriteLongReachWaveNet().string());
    amp["config"] = {{"oversampling", "1"}};
    const json preset = ChainPresetObject("amp", {amp});
    Send({{"type", "loadPreset"}, {"preset", preset}});
    // A controller that plays the same preset and never gets the request is what 2x sounds like.
    const auto reference = Reference(preset);
    AudioRoad road(*c, kBlock), heard(*reference, kBlock);
    auto SameSound = [&](int blocks, const char* when) { ExpectSameSound(road, heard, blocks, when); };
    SameSound(8, "before the request");
    ASSERT_GT(AudioRoad::Rms(road.Left()), 1e-4) << "the amp plays its model";
    ASSERT_EQ(OversamplingOfNodes(json::parse(c->SerializeState()), "amp").at(0), "1");

    constexpr const char* kTooBig = "Oversampling preparation failed: Oversampling 32x needs ";
    constexpr const char* kCapNamed = " MiB of model buffers, more than the 1024 MiB a model may take";
    struct Case {
        const char* name;
        const char* value;
        std::string detailStart;
        std::string detailHolds;
    } const cases[] = {
        {"ThirtyTwoTimes", "5", kTooBig, kCapNamed},
        {"PastTheLastStepMeansThirtyTwoTimes", "32", kTooBig, kCapNamed},
        {"NoNumber", "abc", R"("oversampling" takes a number, not "abc")", ""},
    };
    for (const Case& cs : cases) {
        c->OnEditorTick();
        host.TakeSent();
        Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "amp"}, {"key", "oversampling"}, {"value", cs.value}});
        c->OnEditorTick();
        const std::vector<std::string> sent = host.TakeSent();

        const std::vector<json> errors = OfType(sent, "error");
        ASSERT_EQ(errors.size(), 1u) << cs.name;
        const std::string detail = errors[0].value("detail", "");
        EXPECT_EQ(detail.rfind(cs.detailStart, 0), 0u) << cs.name << ": " << detail;
        EXPECT_NE(detail.find(cs.detailHolds), std::string::npos) << cs.name << ": " << detail;

        const std::vector<json> states = OfType(sent, "state");
        ASSERT_FALSE(states.empty()) << cs.name << ": the page's control goes back to the factor in force";
        const std::vector<json> shown = OversamplingOfNodes(states.back().at("preset"), "amp");
        ASSERT_FALSE(shown.empty()) << cs.name;
        for (const json& v : shown) EXPECT_EQ(v, "1") << cs.name << ": the page's preset";
        const std::vector<json> saved = OversamplingOfNodes(json::parse(c->SerializeState()), "amp");
        ASSERT_FALSE(saved.empty()) << cs.name;
        for (const json& v : saved) EXPECT_EQ(v, "1") << cs.name << ": the saved state";

        SameSound(8, cs.name);
    }
}

// The same factor from the engine setting, which every amp takes: the amp that cannot keeps
// playing what it had and the page is told; a preset built afterwards plays at what it can.
TEST_F(NeuralAmpRoad, AnOversamplingSettingAnAmpCannotTakeIsReportedAndTheAmpPlaysOn) {
    Set("audio.nam.oversampling", 1);
    const json preset = ChainPresetObject("amp", {AmpNode("amp", WriteLongReachWaveNet().string())});
    Send({{"type", "loadPreset"}, {"preset", preset}});
    AudioRoad road(*c, kBlock);
    ASSERT_TRUE(road.Run(4, 0.1f));
    ASSERT_GT(AudioRoad::Rms(road.Left()), 1e-4) << "the amp plays its model";
    c->OnEditorTick();
    host.TakeSent();

    Set("audio.nam.oversampling", 5);
    c->OnEditorTick();
    const std::vector<json> errors = OfType(host.TakeSent(), "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value("message", ""), "An amp keeps the oversampling it had");
    EXPECT_NE(errors[0].value("detail", "").find("Oversampling 32x needs "), std::string::npos)
        << errors[0].value("detail", "");
    ASSERT_TRUE(road.Run(4, 0.1f));
    EXPECT_GT(AudioRoad::Rms(road.Left()), 1e-4) << "the amp plays on at 2x";

    // Another neural setting applies them all again: the refusal is not reported twice.
    // Once the amp has taken a factor, refusing 32x again is news again.
    Set("audio.nam.slimmableSize", 0.5);
    c->OnEditorTick();
    EXPECT_TRUE(OfType(host.TakeSent(), "error").empty()) << "the same refusal, told once";
    Set("audio.nam.oversampling", 1);
    c->OnEditorTick();
    EXPECT_TRUE(OfType(host.TakeSent(), "error").empty()) << "2x is taken";
    Set("audio.nam.oversampling", 5);
    c->OnEditorTick();
    EXPECT_EQ(OfType(host.TakeSent(), "error").size(), 1u) << "32x refused anew";

    // Built again with the setting still at 32x: the preset loads, its amp plays at the
    // largest factor its model can take (16x), and the page is told.
    if (kSanitized) GTEST_SKIP() << kSixteenTimesSkip;
    Send({{"type", "loadPreset"}, {"preset", preset}});
    c->OnEditorTick();
    const std::vector<std::string> sent = host.TakeSent();
    const std::vector<json> notices = OfType(sent, "error");
    ASSERT_EQ(notices.size(), 1u) << (notices.empty() ? std::string() : notices[0].dump());
    EXPECT_EQ(notices[0].value("message", ""), "An amp plays at a lower oversampling");
    const std::string detail = notices[0].value("detail", "");
    EXPECT_EQ(detail.rfind("Oversampling preparation failed: Oversampling 32x needs ", 0), 0u) << detail;
    EXPECT_NE(detail.find("; the amp plays at 16x"), std::string::npos) << detail;
    EXPECT_FALSE(OfType(sent, "presetLoaded").empty()) << "the preset is loaded";
    PresetInstance* instance = c->Mixer().instanceList.FindLive("amp");
    ASSERT_NE(instance, nullptr);
    const auto* rebuilt = dynamic_cast<const OptimizedNAMAmpEffect*>(instance->executor.GetNodeProcessor("amp"));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->GetOversampling(), 4);
    EXPECT_GT(rebuilt->GetLatencySamples(), 0) << "the model runs behind its resampler";
    AudioRoad again(*c, kBlock);
    ASSERT_TRUE(again.Run(8, 0.1f));
    EXPECT_GT(AudioRoad::Rms(again.Left()), 1e-4) << "the rebuilt amp plays";
}

// A model chosen for an amp at 32x that the new model cannot take at that factor: the amp
// plays the chosen model at the largest factor it can, and the page is told.
TEST_F(NeuralAmpRoad, AModelChosenForAnAmpAtAFactorItCannotTakePlaysAtOneItCan) {
    if (kSanitized) GTEST_SKIP() << kSixteenTimesSkip;
    json amp = AmpNode("amp", model);
    amp["config"] = {{"oversampling", "5"}};
    Send({{"type", "loadPreset"}, {"preset", ChainPresetObject("amp", {amp})}});
    AudioRoad road(*c, kBlock);
    ASSERT_TRUE(road.Run(4, 0.1f));
    c->OnEditorTick();
    ASSERT_TRUE(OfType(host.TakeSent(), "error").empty()) << "the one-tap model takes 32x";

    const std::string chosen = WriteLongReachWaveNet().string();
    Send({{"type", "updateNodeResource"}, {"nodeId", "amp"}, {"resourceType", "nam"}, {"filePath", chosen}});
    c->OnEditorTick();
    const std::vector<json> errors = OfType(host.TakeSent(), "error");
    ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? std::string() : errors[0].dump());
    EXPECT_EQ(errors[0].value("message", ""), "An amp plays at a lower oversampling") << errors[0].dump();
    EXPECT_NE(errors[0].value("detail", "").find("; the amp plays at 16x"), std::string::npos) << errors[0].dump();
    PresetInstance* instance = c->Mixer().instanceList.FindLive("amp");
    ASSERT_NE(instance, nullptr);
    const auto* playing = dynamic_cast<const OptimizedNAMAmpEffect*>(instance->executor.GetNodeProcessor("amp"));
    ASSERT_NE(playing, nullptr);
    EXPECT_EQ(playing->GetResourcePath(), std::filesystem::path(chosen));
    EXPECT_EQ(playing->GetOversampling(), 4);
    ASSERT_TRUE(road.Run(8, 0.1f));
    EXPECT_GT(AudioRoad::Rms(road.Left()), 1e-4) << "the chosen model plays";
}

// The blend node on the same roads. A factor one of its slots cannot take, asked for on the
// node, leaves every slot playing as it was; with the engine setting at that factor, a blend
// built afterwards plays at the largest factor every slot can take.
TEST_F(NeuralAmpRoad, ABlendWhoseSlotCannotTakeAFactorPlaysOnAndIsBuiltAtOneItCan) {
    const std::string longModel = WriteLongReachWaveNet().string();
    auto Blend = [&](bool atTwoTimes) {
        json node = {{"id", "blend"},
                     {"type", "8a22c0f8-413b-42c1-b9ba-d543cf011d9e"},
                     {"resources", json::array({{{"resourceType", "nam"}, {"filePath", model}, {"parameterValue", 0.0}},
                                                {{"resourceType", "nam"},
                                                 {"filePath", longModel},
                                                 {"parameterValue", 1.0}}})}};
        if (atTwoTimes) node["config"] = {{"oversampling", "1"}};
        return ChainPresetObject("blend", {node});
    };
    const json preset = Blend(true);
    Send({{"type", "loadPreset"}, {"preset", preset}});
    const auto reference = Reference(preset);
    AudioRoad road(*c, kBlock), heard(*reference, kBlock);
    auto SameSound = [&](int blocks, const char* when) { ExpectSameSound(road, heard, blocks, when); };
    SameSound(8, "before the request");
    ASSERT_GT(AudioRoad::Rms(road.Left()), 1e-4) << "the blend plays its first slot";
    c->OnEditorTick();
    host.TakeSent();

    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "blend"}, {"key", "oversampling"}, {"value", "5"}});
    c->OnEditorTick();
    const std::vector<json> errors = OfType(host.TakeSent(), "error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string detail = errors[0].value("detail", "");
    EXPECT_EQ(detail.rfind("Oversampling preparation failed: Oversampling 32x needs ", 0), 0u) << detail;
    SameSound(8, "after the refusal");

    if (kSanitized) GTEST_SKIP() << kSixteenTimesSkip;
    Set("audio.nam.oversampling", 5);
    c->OnEditorTick();
    host.TakeSent();
    Send({{"type", "loadPreset"}, {"preset", Blend(false)}});
    c->OnEditorTick();
    const std::vector<std::string> sent = host.TakeSent();
    EXPECT_FALSE(OfType(sent, "presetLoaded").empty()) << "the preset is loaded";
    const std::vector<json> notices = OfType(sent, "error");
    ASSERT_EQ(notices.size(), 1u) << (notices.empty() ? std::string() : notices[0].dump());
    EXPECT_EQ(notices[0].value("message", ""), "An amp plays at a lower oversampling");
    EXPECT_NE(notices[0].value("detail", "").find("; the amp plays at 16x"), std::string::npos)
        << notices[0].value("detail", "");
    AudioRoad again(*c, kBlock);
    ASSERT_TRUE(again.Run(8, 0.1f));
    EXPECT_GT(AudioRoad::Rms(again.Left()), 1e-4) << "the rebuilt blend plays";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
