/*
 * Changes settings the way the page does and checks both the stored document and the value the
 * controller, mixer or shared levels then use. The two can differ: some values are corrected in
 * the document itself, others stay as stored and are corrected just where they are used. Case
 * tables run in order on one controller, so a row's expectation may depend on the rows before it.
 * The standalone tests go another way: one controller writes to the store, and a second one made
 * afterwards picks the values up as it starts.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/DspLevels.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/GraphBuilders.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

class SettingsAppliers : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        controller = MakeController(host);
        // Start-up messages are dropped here, so later reads of the queue begin empty.
        host.TakeSent();
    }
    void Set(const std::string& key, const json& value) {
        controller->HandleUIMessage(json{{"type", "setSetting"}, {"key", key}, {"value", value}}.dump());
    }
    // Refers to the controller's current settings document, so each call after a Set sees the new
    // value.
    const json& Doc() { return controller->AppSettings(); }
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

// The rows build on each other: -40 is raised to the lower limit of -30, and sending -30 next
// changes nothing, so the generation stands still. Text falls back to -18, and a ceiling of 3 is
// lowered to 0.
TEST_F(SettingsAppliers, OutputLevelsAreCleanedSharedAndMoveTheGenerationOncePerChange) {
    struct Case {
        const char* key;
        json value;
        double stored;
        int generationSteps;
    } const cases[] = {
        {"audio.dsp.nominalOperatingLevelDbfs", -40, -30.0, 1},
        {"audio.dsp.nominalOperatingLevelDbfs", -30, -30.0, 0},
        {"audio.dsp.nominalOperatingLevelDbfs", "loud", -18.0, 1},
        {"audio.dsp.outputProtectionCeilingDbfs", 3, 0.0, 1},
        {"audio.dsp.outputProtectionCeilingDbfs", -3.5, -3.5, 1},
    };
    for (const Case& c : cases) {
        // The levels and their counter are shared rather than owned by the controller, so steps
        // are counted from a reading taken just before the change.
        const std::uint64_t before = DspLevels::Generation().load();
        Set(c.key, c.value);
        EXPECT_EQ(Doc()[c.key], c.stored) << c.key << " " << c.value;
        // Picks the shared level that belongs to the row's key, to show that the corrected value
        // and not the raw one is published.
        const double shared = std::string(c.key) == "audio.dsp.nominalOperatingLevelDbfs"
                                  ? DspLevels::NominalOperatingLevelDbfs().load()
                                  : DspLevels::OutputProtectionCeilingDbfs().load();
        EXPECT_EQ(shared, c.stored) << c.key << " " << c.value;
        EXPECT_EQ(DspLevels::Generation().load() - before, static_cast<std::uint64_t>(c.generationSteps))
            << c.key << " " << c.value;
    }
    Set("audio.dsp.outputLimiterEnabled", true);
    EXPECT_TRUE(controller->Mixer().outputProtection.load());
}

// Halves round to the even number: 2.5 counts as 2 bars and 3.5 as 4, though the document keeps
// the fraction. 7 is cut to 4 and text becomes 2, both in the document as well. At two seconds a
// bar, 3.5 thus gives a tail of 8 s.
TEST_F(SettingsAppliers, PresetSwitchTailCountsRoundedBarsAtTheTempo) {
    struct Case {
        json value;
        json stored;
        double bars;
    } const cases[] = {{2.5, 2.5, 2.0}, {3.5, 3.5, 4.0}, {7, 4, 4.0}, {"x", 2, 2.0}, {0, 0, 0.0}};
    for (const Case& c : cases) {
        Set("audio.presetSwitch.tailBars", c.value);
        EXPECT_EQ(Doc()["audio.presetSwitch.tailBars"], c.stored) << c.value;
        // The fake host runs at 120 BPM: a 4/4 bar lasts 2 s.
        EXPECT_DOUBLE_EQ(controller->ComputePresetSwitchTail(), c.bars * 2.0) << c.value;
    }
}

// A profile gives its gain directly or as target minus captured peak: -12 - (-20) = 8 dB. 90 dB is
// limited to 24, and a profile with neither gives 0 but stays selected. An id that matches no
// profile, or is not text, is not kept.
TEST_F(SettingsAppliers, UserInputCalibrationPicksTheActiveProfile) {
    const json profiles = json::array({{{"id", "gain"}, {"gainDb", 4.5}},
                                       {{"id", "peaks"}, {"capturedPeakDbfs", -20}, {"targetPeakDbfs", -12}},
                                       {{"id", "huge"}, {"gainDb", 90}},
                                       {{"id", "empty"}}});
    Set("audio.userInputCalibration.profiles", profiles);
    struct Case {
        json activeId;
        double gainDb;
        json storedId;
    } const cases[] = {
        {"gain", 4.5, "gain"}, {"peaks", 8.0, "peaks"}, {"huge", 24.0, "huge"},
        {"empty", 0.0, "empty"}, {"nobody", 0.0, nullptr}, {7, 0.0, nullptr},
    };
    for (const Case& c : cases) {
        Set("audio.userInputCalibration.activeProfileId", c.activeId);
        EXPECT_DOUBLE_EQ(controller->Mixer().inputCalibrationDb, c.gainDb) << c.activeId;
        // Reads null when the key is absent, so a removed id and one stored as null both match the
        // nullptr rows.
        EXPECT_EQ(Doc().value("audio.userInputCalibration.activeProfileId", json()), c.storedId) << c.activeId;
    }
    Set("audio.userInputCalibration.activeProfileId", "gain");
    controller->HandleUIMessage(R"({"type":"setUserInputCalibrationTrainingActive","active":true})");
    EXPECT_EQ(controller->Mixer().inputCalibrationDb, 0.0) << "training measures the raw input";
    controller->HandleUIMessage(R"({"type":"setUserInputCalibrationTrainingActive","active":false})");
    // The profile's gain returns without the id being set again, so training suspends the
    // selection and does not clear it.
    EXPECT_EQ(controller->Mixer().inputCalibrationDb, 4.5);
    // A value that is not an array is replaced by an empty list in the document.
    Set("audio.userInputCalibration.profiles", "junk");
    EXPECT_EQ(Doc()["audio.userInputCalibration.profiles"], json::array());
}

// Training holds the calibration at 0 dB until an end message arrives. If the editor closes first,
// that message never comes, so hiding the editor has to end the training itself.
TEST_F(SettingsAppliers, ClosingTheEditorMidMeasurementRestoresTheCalibration) {
    Set("audio.userInputCalibration.profiles", json::array({{{"id", "gain"}, {"gainDb", 4.5}}}));
    Set("audio.userInputCalibration.activeProfileId", "gain");
    controller->HandleUIMessage(R"({"type":"uiVisibility","visible":true})");
    controller->HandleUIMessage(R"({"type":"setUserInputCalibrationTrainingActive","active":true})");
    // Confirms that the training took hold; without this, the 4.5 expected after closing would
    // prove nothing.
    ASSERT_EQ(controller->Mixer().inputCalibrationDb, 0.0);
    // The editor goes before the page's timer ends the measurement.
    controller->HandleUIMessage(R"({"type":"uiVisibility","visible":false})");
    EXPECT_EQ(controller->Mixer().inputCalibrationDb, 4.5);
    controller->HandleUIMessage(R"({"type":"uiVisibility","visible":true})");
    EXPECT_EQ(controller->Mixer().inputCalibrationDb, 4.5) << "reopening keeps the profile";
}

// A calibration run as the page runs it: a quiet input with one attack of four samples,
// meters reported every fourth block and never right after the attack. The page keeps
// the highest held peak it is sent and stores it with the target; the gain the native
// side derives from them must bring the attack itself to the target. The runs follow
// one another, the louder first: each starts its hold afresh.
TEST_F(SettingsAppliers, CalibrationCatchesAnAttackBetweenMeterReports) {
    constexpr int kBlock = 512;
    controller->Mixer().SetMultiCoreEnabled(false);
    // Sets the rate and the largest block before audio runs; each call to play then processes
    // exactly this many samples.
    controller->PrepareToPlay(48000.0, kBlock);
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    controller->HandleUIMessage(R"({"type":"uiVisibility","visible":true})");
    controller->OnEditorTick();
    std::vector<float> left(kBlock), right(kBlock);
    // Counts on across blocks and runs, so the sine keeps its phase and no jump at a block edge
    // adds a peak of its own.
    long long sample = 0;
    // One block of a -40 dBFS sine, with the attack at burstDb when asked for.
    auto play = [&](std::optional<double> burstDb) {
        for (int i = 0; i < kBlock; ++i, ++sample)
            left[i] = static_cast<float>(0.01 * std::sin(2.0 * 3.14159265358979 * 997.0 * sample / 48000.0));
        // Decibels to amplitude: -20 dB gives 0.1, ten times the sine's 0.01.
        const float burst = burstDb ? static_cast<float>(std::pow(10.0, *burstDb / 20.0)) : 0.0f;
        // The four samples replace the sine instead of adding to it, so the true peak is exactly
        // burstDb. They last under a tenth of a millisecond, which a meter sampled now and then
        // would miss.
        if (burstDb)
            for (int i = 200; i < 204; ++i) left[i] = i % 2 == 0 ? burst : -burst;
        right = left;
        // Input and output are the same buffers, so processing overwrites them; that is why each
        // call fills them anew.
        StereoBlock io{left.data(), right.data()};
        // From here to the end of the block nothing may allocate, which is why the signal is
        // prepared beforehand.
        AllocationGuard guard;
        EXPECT_TRUE(controller->ProcessBlock(io, io, kBlock));
    };
    // The meters as the editor ticks send them: one report per three ticks, 50 ms apart.
    auto report = [&] {
        // Waits a little longer than the 50 ms spacing, so that a report is due when the ticks
        // come.
        std::this_thread::sleep_for(std::chrono::milliseconds(55));
        // Clears older messages, so the count below covers these three ticks alone.
        host.TakeSent();
        for (int t = 0; t < 3; ++t) controller->OnEditorTick();
        const std::vector<json> sld = OfType(host.TakeSent(), "sld");
        EXPECT_EQ(sld.size(), 1u);
        // After a failed count an empty object lets the caller's key checks fail cleanly instead
        // of reading a missing element.
        return sld.empty() ? json::object() : sld.back();
    };
    // Reports follow blocks 3, 7, 11 and 15. Attacks in blocks 5, 10 and 1 therefore have at least
    // one quiet block between them and the next report, and must be held to be seen.
    struct Case {
        double burstDb;
        double targetDb;
        int burstBlock;
    } const cases[] = {{-13.3, -6.0, 5}, {-20.0, -12.0, 10}, {-31.5, -18.0, 1}};
    for (const Case& c : cases) {
        // From the second run on, the previous run's profile is still selected. The peak must
        // nevertheless read as the raw input level, so training has to take that gain out: 7.3 dB
        // from the first run would lift -20 to -12.7.
        controller->HandleUIMessage(R"({"type":"setUserInputCalibrationTrainingActive","active":true})");
        // Any reported peak is higher than this, so the first one is taken as it is.
        double peak = -INFINITY;
        for (int b = 0; b < 16; ++b) {
            play(b == c.burstBlock ? std::optional<double>(c.burstDb) : std::nullopt);
            if (b % 4 != 3) continue;
            const json sld = report();
            // Reports without a numeric held peak are skipped. Taking the maximum keeps the attack
            // even if a later report holds something lower.
            if (sld.contains("h") && sld["h"].is_number()) peak = std::max(peak, sld["h"].get<double>());
        }
        controller->HandleUIMessage(R"({"type":"setUserInputCalibrationTrainingActive","active":false})");
        EXPECT_NEAR(peak, c.burstDb, 0.05) << c.burstDb;
        Set("audio.userInputCalibration.profiles",
            json::array({{{"id", "measured"}, {"capturedPeakDbfs", peak}, {"targetPeakDbfs", c.targetDb}}}));
        Set("audio.userInputCalibration.activeProfileId", "measured");
        // In the first run -6 - (-13.3) = 7.3 dB. The three gains, 7.3, 8 and 13.5 dB, stay below
        // the 24 dB limit, so none is cut short.
        EXPECT_NEAR(controller->Mixer().inputCalibrationDb, c.targetDb - c.burstDb, 0.1) << c.burstDb;
        // The attack again, the last block before a report: the selected input meter reads
        // it at the target.
        play(std::nullopt);
        play(c.burstDb);
        const json sld = report();
        // Stops before the const lookup below, which needs the key to exist.
        ASSERT_TRUE(sld.contains("i")) << sld.dump();
        EXPECT_NEAR(sld["i"][0].get<double>(), c.targetDb, 0.1) << c.burstDb;
        EXPECT_FALSE(sld.contains("h")) << "no peak is held once the run ends";
    }
}

// A level of 30 is out of range and replaced by 12 where it is used, while 18.5 is taken as it is.
// With automatic calibration off there is no level at all, whatever is stored.
TEST_F(SettingsAppliers, NamCalibrationLevelIsTakenOnlyInRange) {
    Set("audio.nam.interfaceCalibrationLevelDbu", 30);
    EXPECT_EQ(controller->NamCalibrationLevelDbu(), std::optional<double>(12.0));
    EXPECT_EQ(Doc()["audio.nam.interfaceCalibrationLevelDbu"], 30) << "the stored value is left alone";
    Set("audio.nam.interfaceCalibrationLevelDbu", 18.5);
    EXPECT_EQ(controller->NamCalibrationLevelDbu(), std::optional<double>(18.5));
    Set("audio.nam.autoInputCalibration", false);
    EXPECT_FALSE(controller->NamCalibrationLevelDbu().has_value());
}

// The rebuild counts are totals since the start. Advanced options turn custom effects on while the
// feature key is unset; once that key is false it wins, so clearing advanced options changes
// nothing and the total stays at 2.
TEST_F(SettingsAppliers, FeatureFlagsRebuildPresetsOnlyWhenTheSwitchChanges) {
    const int start = controller->PresetRebuildCount();
    struct Case {
        const char* key;
        json value;
        bool enabled;
        int rebuilds;
    } const cases[] = {
        {"ui.advancedOptionsEnabled", true, true, 1},
        {"ui.advancedOptionsEnabled", true, true, 1},
        {"features.customEffects.enabled", false, false, 2},
        {"ui.advancedOptionsEnabled", false, false, 2},
    };
    for (const Case& c : cases) {
        Set(c.key, c.value);
        EXPECT_EQ(controller->CustomEffectsEnabled(), c.enabled) << c.key << "=" << c.value;
        EXPECT_EQ(controller->PresetRebuildCount() - start, c.rebuilds) << c.key << "=" << c.value;
    }
    controller->ApplyAllAppSettings(0);
    EXPECT_EQ(controller->PresetRebuildCount() - start, 2) << "re-applying unchanged settings rebuilds nothing";
}

// Two presets run the same pass-through graph under different ids, so the order of the ids shows
// whether each slot survived.
TEST_F(SettingsAppliers, RebuildKeepsEverySlotRunningItsDocument) {
    Preset p;
    p.id = "a";
    p.name = "A";
    p.graph.edges = {MakeEdge(kGraphInputNodeId, kGraphOutputNodeId)};
    ASSERT_TRUE(controller->ApplyPreset(p, "a", "A"));
    ASSERT_TRUE(controller->AddActivePreset(p, "b", "B"));
    controller->RunMixerHousekeeping();
    // Turning the switch on forces a rebuild of the active presets; both must come back, in their
    // old order.
    Set("ui.advancedOptionsEnabled", true);
    EXPECT_EQ(controller->GetActivePresetIds(), (std::vector<std::string>{"a", "b"}));
    // Clearing drops the stored documents along with the ids, so asking for "b" yields an empty
    // string.
    controller->ClearMixerInstances();
    EXPECT_TRUE(controller->GetActivePresetIds().empty());
    EXPECT_TRUE(controller->ActivePresetJson("b").empty());
}

TEST_F(SettingsAppliers, StandaloneInputChannelAndGlobalFxComeFromTheSettings) {
    FakePluginHost appHost;
    appHost.standalone = true;
    {
        // This controller serves just to fill the store. Its scope closes before the next one is
        // made, because stored values are taken up as a controller starts.
        auto first = MakeController(appHost);
        first->GetJsonStore().Put("setting", "inputChannel.monoMode", "true");
        first->GetJsonStore().Put("setting", "inputChannel.mono", "7");
        first->GetJsonStore().Put("setting", "globalFx.settings", R"({"inputGain":99,"outputGain":-3})");
    }
    auto app = MakeController(appHost);
    EXPECT_TRUE(app->Mixer().monoMode);
    // 7 is beyond the highest choice and becomes 2, just as the gain of 99 becomes 20 below.
    EXPECT_EQ(app->Mixer().inputChannel, 2) << "clamped to the sum of both";
    const json chain = json::parse(app->SerializeState())["globalSignalChain"];
    EXPECT_EQ(chain["inputGain"], 20.0) << "a stored chain gain stays within the global trim range";
    EXPECT_EQ(chain["outputGain"], -3.0);
    EXPECT_EQ(chain["monoMode"], true);
}

// 1.6 would give 1 if cut and 2 if rounded, so the expected 0 shows that fractions are refused.
// Even 1.0 is refused, since JSON reads it as a floating-point number, and so is a number in
// quotes. -3 also ends at 0.
TEST_F(SettingsAppliers, StandaloneInputChannelTakesOnlyAWholeNumber) {
    struct Case {
        const char* stored;
        int expected;
    } const cases[] = {{"1", 1}, {"1.6", 0}, {"2.7", 0}, {"1.0", 0}, {"-3", 0}, {"\"2\"", 0}};
    FakePluginHost appHost;
    appHost.standalone = true;
    for (const Case& c : cases) {
        {
            auto first = MakeController(appHost);
            first->GetJsonStore().Put("setting", "inputChannel.mono", c.stored);
        }
        auto app = MakeController(appHost);
        EXPECT_EQ(app->Mixer().inputChannel, c.expected) << c.stored;
        EXPECT_EQ(app->AppSettings()["inputChannel.mono"], json::parse(c.stored))
            << c.stored << ": what the player stored stays as it was";
    }
}

TEST_F(SettingsAppliers, ChangedChannelLayoutSendsTheInputMode) {
    controller->PrepareToPlay(48000.0, 256);
    // The first prepare may announce the layout; dropping that lets the next call show that
    // repeating it is silent.
    host.TakeSent();
    controller->PrepareToPlay(48000.0, 256);
    EXPECT_TRUE(host.TakeSent().empty()) << "an unchanged layout sends nothing";
    host.channels = {1, 2};
    controller->PrepareToPlay(48000.0, 256);
    std::vector<json> modes;
    for (const std::string& text : host.TakeSent())
        if (TypeOf(text) == "inputModeChanged") modes.push_back(json::parse(text));
    // Exactly one message per change, checked before the element is read.
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0]["inputChannels"], 1);
    EXPECT_EQ(modes[0]["outputChannels"], 2);
    EXPECT_EQ(modes[0]["hostControlled"], true);
    EXPECT_EQ(modes[0]["mode"], "stereo");
    // Keys come in alphabetical order, so this compares the full set: a member added to or removed
    // from the message fails here.
    std::vector<std::string> keys;
    for (auto it = modes[0].begin(); it != modes[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"dualMono", "dualMonoShared", "effectiveMode", "hostControlled",
                                              "inputChannel", "inputChannels", "mode", "monoMode", "outputChannels",
                                              "type"}));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
