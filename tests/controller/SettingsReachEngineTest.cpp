// Every setting key the appliers handle, changed as the page changes it ("setSetting"),
// and what the engine then does: its output, its nodes or the mixer state it runs by.

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/InputAnalyzerEffect.h"
#include "effects/neural/models/NamModelCache.h"
#include "engine/dsp/DspLevels.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kBlock = 256;
// Pan gain of a centred signal, 1/sqrt(2). Rig::Gain leaves it in, so expected gains carry it as a
// factor.
constexpr double kCentrePan = 0.70710678118654752;
// The key under which the mixer keeps the amp type's default configuration; the rows on model size
// and anti-alias phase look their values up with it.
constexpr const char* kAmpType = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";

// One instance playing one preset, driven through the page and the audio entry.
struct Rig {
    // The rig borrows host and controller, so both must outlive it.
    FakePluginHost& host;
    PluginController& c;
    std::filesystem::path models;

    void Send(const json& m) { c.HandleUIMessage(m.dump()); }
    void Load(const json& preset) {
        // Clears what was playing, so that a measurement hears the new preset alone.
        RemoveAllActivePresets(c);
        Send({{"type", "loadPreset"}, {"preset", preset}});
    }
    void LoadGain(double gain) {
        Load(ChainPresetObject("gain", {{{"id", "g"}, {"type", kMixerGainType}, {"params", {{"gain", gain}}}}}));
    }
    // A one-tap model trained at +6 dBu.
    void LoadAmp() { Load(ChainPresetObject("amp", {AmpNode("amp", WriteOneTapModel(models, "amp6", 1.0f, 6.0).string())})); }
    // Thirty blocks at a low level measure the gain of the whole path, pan included: a unity
    // preset reads about 0.7071.
    double Gain() {
        AudioRoad road(c, kBlock);
        EXPECT_TRUE(road.Run(30, 0.01f));
        return road.Gain();
    }
    // Takes the amplitude as an argument, because the limiter rows need a signal loud enough to
    // reach the ceiling.
    double Peak(float amplitude) {
        AudioRoad road(c, kBlock);
        EXPECT_TRUE(road.Run(10, amplitude));
        return road.OutputPeak();
    }
    EffectProcessor* Node(const std::string& preset, const std::string& node) {
        return c.Mixer().FindInstanceNodeProcessor(preset, node);
    }
};

// One setting and its visible effect. The test calls before, sends the settings in their listed
// order and compares observe with expected; yes-or-no results are turned into 1 and 0 to fit the
// same comparison.
struct Row {
    const char* name;
    bool standalone;
    std::vector<std::pair<const char*, json>> settings;
    std::function<void(Rig&)> before;    // what plays before the settings change
    std::function<double(Rig&)> observe; // what the engine shows afterwards
    double expected;
    double tolerance;
};

class SettingsReachEngine : public ControllerFixtureBase {
protected:
    void SetUp() override { RegisterMixerTestEffects(); }
    // These levels and the engine switch are shared by the whole process, so they are put back for
    // the tests that run afterwards.
    void TearDown() override {
        DspLevels::NominalOperatingLevelDbfs().store(DspLevels::kDefaultNominalLevelDbfs);
        DspLevels::OutputProtectionCeilingDbfs().store(DspLevels::kDefaultOutputCeilingDbfs);
        NamModelCache::SetFusedEngineSetting(true);
    }
};

TEST_F(SettingsReachEngine, EveryAppliedKeyChangesWhatTheEngineDoes) {
    const auto nothing = [](Rig&) {};
    const auto analyzerDbu = [](Rig& r) {
        // A sine whose RMS is -18 dBFS, a second long, read off the analyzer node.
        AudioRoad road(r.c, kBlock);
        // A sine's peak is sqrt(2) times its RMS, hence the factor. With the nominal level at -12
        // dBFS standing for +4 dBu, the reading is -18 + 12 + 4 = -2 dBu.
        EXPECT_TRUE(road.Run(200, static_cast<float>(DbToGain(-18.0) * std::sqrt(2.0))));
        const auto* meter = dynamic_cast<InputAnalyzerEffect*>(r.Node("meter", "m"));
        // If the node is missing or of another type, -999 fails the row instead of crashing it.
        return meter != nullptr ? meter->GetAnalyzerReadouts().levelDbu : -999.0;
    };
    const auto loadMeter = [](Rig& r) { r.Load(ChainPresetObject("meter", {{{"id", "m"}, {"type", "input_analyzer"}}})); };
    const json profiles = json::array({{{"id", "gtr"}, {"gainDb", 4.5}}});
    // The amp's gain over its uncalibrated gain (measured once the row has run).
    const auto ampOverUncalibrated = [](Rig& r) {
        // Measured before the switch goes off, as the ratio needs both states. An interface level
        // of 18 dBu against a model trained at 6 gives 12 dB.
        const double calibrated = r.Gain();
        r.Send({{"type", "setSetting"}, {"key", "audio.nam.autoInputCalibration"}, {"value", false}});
        return calibrated / r.Gain();
    };
    // Several expectations are combined or derived. The limiter rows drive 0.9 through a gain of
    // 8, about 5.1 after the pan, so the peak rests on the ceiling. The fused engine row adds 10
    // while the engine is still on, so 1 means exactly one rebuild and the engine off. The
    // standalone multi-core row first turns the mixer's flag on, so that the setting has something
    // to change.
    const Row rows[] = {
        {"UserInputCalibrationProfile", false,
         {{"audio.userInputCalibration.profiles", profiles}, {"audio.userInputCalibration.activeProfileId", "gtr"}},
         [](Rig& r) { r.LoadGain(1.0); }, [](Rig& r) { return r.Gain(); }, DbToGain(4.5) * kCentrePan, 1e-4},
        {"UserInputCalibrationUnknownProfile", false,
         {{"audio.userInputCalibration.profiles", profiles}, {"audio.userInputCalibration.activeProfileId", "bass"}},
         [](Rig& r) { r.LoadGain(1.0); }, [](Rig& r) { return r.Gain(); }, kCentrePan, 1e-4},
        {"ObsoleteInterfaceKeyIsRemoved", false, {{"audio.interfaceCalibration.enabled", true}}, nothing,
         [](Rig& r) { return r.c.AppSettings().contains("audio.interfaceCalibration.enabled") ? 1.0 : 0.0; }, 0.0, 0.0},
        {"NominalLevel", false, {{"audio.dsp.nominalOperatingLevelDbfs", -12.0}}, loadMeter, analyzerDbu, -2.0, 0.1},
        {"OutputLimiter", false, {{"audio.dsp.outputLimiterEnabled", true}}, [](Rig& r) { r.LoadGain(8.0); },
         [](Rig& r) { return r.Peak(0.9f); }, DbToGain(-1.0), 1e-5},
        {"OutputCeiling", false,
         {{"audio.dsp.outputLimiterEnabled", true}, {"audio.dsp.outputProtectionCeilingDbfs", -6.0}},
         [](Rig& r) { r.LoadGain(8.0); }, [](Rig& r) { return r.Peak(0.9f); }, DbToGain(-6.0), 1e-5},
        // The fake host plays at 120 BPM: a bar lasts two seconds.
        {"PresetSwitchTail", false, {{"audio.presetSwitch.tailBars", 3}}, nothing,
         [](Rig& r) { return r.c.Mixer().instanceList.switchTailSeconds; }, 6.0, 0.0},
        {"MultiCorePlugin", false, {{"audio.processing.multiCore.plugin", true}}, nothing,
         [](Rig& r) { return r.c.Mixer().multiCoreEnabled.load() ? 1.0 : 0.0; }, 1.0, 0.0},
        {"MultiCoreStandalone", true, {{"audio.processing.multiCore.standalone", false}},
         [](Rig& r) { r.c.Mixer().SetMultiCoreEnabled(true); },
         [](Rig& r) { return r.c.Mixer().multiCoreEnabled.load() ? 1.0 : 0.0; }, 0.0, 0.0},
        {"FusedEngineRebuildsThePresets", false, {{"audio.nam.fusedEngine", false}}, [](Rig& r) { r.LoadGain(1.0); },
         [](Rig& r) { return r.c.PresetRebuildCount() + (NamModelCache::IsFusedEngineEnabled() ? 10.0 : 0.0); }, 1.0, 0.0},
        {"CustomEffectsSwitch", false, {{"features.customEffects.enabled", true}}, nothing,
         [](Rig& r) { return r.c.CustomEffectsEnabled() ? 1.0 : 0.0; }, 1.0, 0.0},
        {"AdvancedOptionsStandInForTheSwitch", false, {{"ui.advancedOptionsEnabled", true}}, nothing,
         [](Rig& r) { return r.c.CustomEffectsEnabled() ? 1.0 : 0.0; }, 1.0, 0.0},
        {"MonoOutputUnity", true, {{"audio.dsp.monoOutputUnity", true}},
         [](Rig& r) {
             // Two inputs and one output; preparing again makes the controller take up the new
             // layout before the preset loads. The setting then makes up for the centre pan:
             // sqrt(2) * 0.7071 = 1.
             r.host.channels = {2, 1};
             r.c.PrepareToPlay(AudioRoad::kRate, kBlock);
             r.LoadGain(1.0);
         },
         [](Rig& r) { return r.Gain(); }, std::sqrt(2.0) * kCentrePan, 1e-4},
        {"NamOversampling", false, {{"audio.nam.oversampling", 1}}, [](Rig& r) { r.LoadAmp(); },
         [](Rig& r) { return r.Node("amp", "amp")->GetLatencySamples() > 0 ? 1.0 : 0.0; }, 1.0, 0.0},
        {"NamSlimmableSize", false, {{"audio.nam.slimmableSize", 0.5}}, nothing,
         [](Rig& r) { return r.c.Mixer().typeConfigDefaults[kAmpType]["slimmableSize"] == "0.500000" ? 1.0 : 0.0; }, 1.0,
         0.0},
        {"NamAntiAliasPhase", false, {{"audio.nam.antiAliasPhase", 2}}, nothing,
         [](Rig& r) { return r.c.Mixer().typeConfigDefaults[kAmpType]["antiAliasPhase"] == "2" ? 1.0 : 0.0; }, 1.0, 0.0},
        {"NamInterfaceLevel", false, {{"audio.nam.interfaceCalibrationLevelDbu", 18.0}}, [](Rig& r) { r.LoadAmp(); },
         ampOverUncalibrated, DbToGain(12.0), 1e-3},
        {"NamAutoCalibrationOff", false, {{"audio.nam.autoInputCalibration", false}}, [](Rig& r) { r.LoadAmp(); },
         [](Rig& r) {
             // The row has already turned calibration off, so the order is reversed here: measure,
             // turn it on, measure again. With the level unset, 12 dBu applies, and 12 - 6 gives 6
             // dB.
             const double off = r.Gain();
             r.Send({{"type", "setSetting"}, {"key", "audio.nam.autoInputCalibration"}, {"value", true}});
             return r.Gain() / off;
         },
         DbToGain(6.0), 1e-3},
    };
    for (const Row& row : rows) {
        // The shared levels live outside the store, so emptying it does not reset them; a ceiling
        // of -6 would otherwise carry over into later rows.
        DspLevels::NominalOperatingLevelDbfs().store(DspLevels::kDefaultNominalLevelDbfs);
        DspLevels::OutputProtectionCeilingDbfs().store(DspLevels::kDefaultOutputCeilingDbfs);
        // Settings are shared through the store: every row starts from an empty one.
        std::filesystem::remove_all(GetDataRoot());
        FakePluginHost host;
        host.standalone = row.standalone;
        // Made after the store is emptied and after the standalone flag is set, since both affect
        // how the controller starts.
        auto c = MakeController(host);
        // A known starting state: the plugin multi-core row can then show its setting turning the
        // flag on.
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        Rig rig{host, *c, Root() / "models"};
        // The preset plays before the settings arrive, so a change has to reach an engine that is
        // already running.
        row.before(rig);
        // Order matters for the calibration rows: the profiles must be known before one of them is
        // selected.
        for (const auto& [key, value] : row.settings)
            rig.Send({{"type", "setSetting"}, {"key", key}, {"value", value}});
        // A tolerance of 0 demands an exact match, as used for flags, counts and the tail length.
        EXPECT_NEAR(row.observe(rig), row.expected, row.tolerance) << row.name;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
