// The neural amp settings as a user changes them ("setSetting"), heard on the output of a
// preset whose amp runs a one-tap model (its output is the input times the amp's gains).

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"

namespace tonewell::test {
namespace {

using nlohmann::json;

constexpr int kBlock = 256;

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
    FakePluginHost host;
    std::unique_ptr<PluginController> c;
    std::string model;
};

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

} // namespace
} // namespace tonewell::test
