/*
 * Checks how app settings get their defaults, are brought into range, stored, reloaded and kept
 * private. The AppSettingsTable tests work on plain JSON, while the Settings tests send page
 * messages to a controller and compare its in-memory document, the "setting" items in the store
 * and the shared sync version. Controllers made within one test read the same store, so a second
 * one plays another running instance. Items stored before it is made test loading; later writes
 * test reloading.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "controller/AppSettingsTable.h"
#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

TEST(AppSettingsTable, DefaultsOfKeysWithNativeMeaning) {
    struct Case {
        const char* key;
        json expected;
    } const cases[] = {
        {"audio.dsp.nominalOperatingLevelDbfs", -18.0},
        {"audio.dsp.outputProtectionCeilingDbfs", -1.0},
        {"audio.dsp.outputLimiterEnabled", false},
        {"audio.dsp.monoOutputUnity", false},
        {"audio.presetSwitch.tailBars", 2},
        {"audio.processing.multiCore.standalone", true},
        {"audio.processing.multiCore.plugin", false},
        {"audio.nam.fusedEngine", true},
        {"audio.nam.slimmableSize", 1.0},
        {"audio.nam.oversampling", 0},
        {"audio.nam.antiAliasPhase", 0},
        {"audio.nam.autoInputCalibration", true},
        {"audio.nam.interfaceCalibrationLevelDbu", 12.0},
        {"ui.advancedOptionsEnabled", false},
        {"inputChannel.monoMode", true},
        {"inputChannel.mono", 0},
        {"inputChannel.dualMono", false},
        {"theme", "dark"},
        {"factoryPresets.archiveLoadingEnabled", true},
        {"midi.setlistOut.enabled", false},
        {"midi.setlistOut.channel", 1},
        {"midi.setlistOut.bankSelect", ""},
        {"midi.controllerDisplay.presetName", true},
        {"page.only.key", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(AppSettingDefault(c.key, true), c.expected) << c.key;
}

// A value outside its range moves to the nearest bound in rows such as -40 to -30 or 7.4 to 5. The
// interface calibration level differs: 30 falls back to the default 12, while 18 is kept. Text in
// place of a number reads as the default too, so "x" gives 2 tail bars.
TEST(AppSettingsTable, ValuesAreCleanedToTheirRanges) {
    struct Case {
        const char* key;
        json stored;
        double expected;
    } const cases[] = {
        {"audio.dsp.nominalOperatingLevelDbfs", -40, -30},   {"audio.dsp.nominalOperatingLevelDbfs", 0, -6},
        {"audio.dsp.nominalOperatingLevelDbfs", -12.5, -12.5}, {"audio.dsp.outputProtectionCeilingDbfs", -9, -6},
        {"audio.dsp.outputProtectionCeilingDbfs", 3, 0},     {"audio.presetSwitch.tailBars", 7, 4},
        {"audio.presetSwitch.tailBars", 2.5, 2},             {"audio.presetSwitch.tailBars", "x", 2},
        {"audio.nam.slimmableSize", -0.5, 0},                {"audio.nam.oversampling", 7.4, 5},
        {"audio.nam.antiAliasPhase", 3, 2},
        {"audio.nam.interfaceCalibrationLevelDbu", 30, 12},  {"audio.nam.interfaceCalibrationLevelDbu", 18, 18},
    };
    for (const Case& c : cases) {
        const json settings = {{c.key, c.stored}};
        EXPECT_DOUBLE_EQ(ReadCleanNumberSetting(settings, c.key), c.expected) << c.key << "=" << c.stored;
    }
}

// Cleaning edits the document in place and reports whether it changed anything. The tail bars and
// the limiter switch are absent from the input, so the 2 and the false below are filled in from
// the defaults.
TEST(AppSettingsTable, CleaningRewritesOutOfRangeAndMissingTail) {
    json settings = {{"audio.dsp.nominalOperatingLevelDbfs", -40}, {"audio.nam.oversampling", 7.4},
                     {"audio.nam.antiAliasPhase", 1.5}};
    EXPECT_TRUE(CleanAppSettings(settings));
    EXPECT_EQ(settings["audio.dsp.nominalOperatingLevelDbfs"], -30.0);
    EXPECT_EQ(settings["audio.nam.oversampling"], 5);
    EXPECT_EQ(settings["audio.nam.antiAliasPhase"], 1.5) << "only rounding needed: stored form kept";
    EXPECT_EQ(settings["audio.presetSwitch.tailBars"], 2);
    EXPECT_EQ(settings["audio.dsp.outputLimiterEnabled"], false);
    // The second pass meets the kept 1.5 again, which must not count as a change.
    EXPECT_FALSE(CleanAppSettings(settings)) << "clean settings stay as they are";
}

class Settings : public ControllerFixtureBase {
protected:
    void SetUp() override { controller = MakeController(host); }
    // A null value is sent as JSON null and asks for removal, unlike a message that has no value
    // at all.
    void Set(const std::string& key, const json& value) {
        controller->HandleUIMessage(json{{"type", "setSetting"}, {"key", key}, {"value", value}}.dump());
    }
    std::optional<std::string> Stored(const std::string& key) { return controller->GetJsonStore().Get("setting", key); }
    std::uint64_t SyncVersion() { return controller->LoadSharedSyncState(); }
    // Declared before the controller, so the controller is destroyed first, while the host it was
    // made with is still alive.
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

TEST_F(Settings, SetSettingRoundTripsThroughTheDocumentStore) {
    Set("ui.panel", json{{"width", 320}, {"name", "caf\xC3\xA9"}});
    // Keys are stored in sorted order, so name precedes width although width was sent first, and
    // the UTF-8 bytes stay unescaped.
    EXPECT_EQ(Stored("ui.panel"), std::optional<std::string>("{\"name\":\"caf\xC3\xA9\",\"width\":320}"));
    const std::uint64_t version = SyncVersion();
    EXPECT_GE(version, 1u);

    Set("ui.panel", json{{"width", 320}, {"name", "caf\xC3\xA9"}});
    EXPECT_EQ(SyncVersion(), version) << "same value: nothing written, nothing touched";

    FakePluginHost otherHost;
    auto other = MakeController(otherHost);
    EXPECT_EQ(other->AppSettings()["ui.panel"]["width"], 320);

    Set("ui.panel", nullptr);
    EXPECT_FALSE(Stored("ui.panel").has_value());
    // Exactly one step: the removal counts once and the repeated set above not at all.
    EXPECT_EQ(SyncVersion(), version + 1);
}

// Null would remove a key and raise the version, but a message without a value must leave both the
// document and the version alone.
TEST_F(Settings, SetSettingWithoutValueDoesNothing) {
    const std::uint64_t version = SyncVersion();
    controller->HandleUIMessage(R"({"type":"setSetting","key":"a.b"})");
    controller->HandleUIMessage(R"({"type":"setSetting","key":"","value":1})");
    EXPECT_EQ(SyncVersion(), version);
    EXPECT_FALSE(controller->AppSettings().contains("a.b"));
}

// Keys and values have separate rules. lastPresetId must be a plain id, so slashes, ".." and a
// drive prefix are refused, while lastModelPath names a folder and keeps its slashes. A refused
// setting must reach neither the document nor the store.
TEST_F(Settings, KeysAndIdsThatCouldNameOtherFilesAreRefused) {
    struct Case {
        const char* name;
        std::string key;
        json value;
        bool accepted;
    } const cases[] = {
        {"PlainId", "lastPresetId", "user-12", true},
        {"SlashInId", "lastPresetId", "a/b", false},
        {"BackslashInId", "lastPresetId", "a\\b", false},
        {"ParentInId", "lastPresetId", "..", false},
        {"AbsoluteId", "lastPresetId", "/etc/passwd", false},
        {"DriveId", "lastPresetId", "C:evil", false},
        {"KeyWithSlash", "../escape", 1, false},
        {"KeyWithSpace", "a b", 1, false},
        {"FolderSettingKeepsPath", "lastModelPath", "/home/me/models", true},
    };
    for (const Case& c : cases) {
        Set(c.key, c.value);
        // contains() goes first because operator[] with an absent key inserts null or, on a const
        // document, is undefined.
        const bool inDocument = controller->AppSettings().contains(c.key) && controller->AppSettings()[c.key] == c.value;
        EXPECT_EQ(inDocument, c.accepted) << c.name;
        EXPECT_EQ(Stored(c.key).has_value(), c.accepted) << c.name;
        // Rows share keys, so an accepted value is removed again. Otherwise "user-12" would still
        // be stored when the next row expects nothing under lastPresetId.
        if (c.accepted) Set(c.key, nullptr);
    }
    const auto lines = LogLinesContaining("Refused setting");
    EXPECT_EQ(lines.size(), 7u);
}

TEST_F(Settings, ApiKeyStaysInAnOwnerOnlyFileAndIsGivenOnlyOnRequest) {
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    Set("jam.youtubeApiKey", "SECRET-123");
    EXPECT_FALSE(Stored("jam.youtubeApiKey").has_value());
    EXPECT_FALSE(controller->AppSettings().contains("jam.youtubeApiKey"));

    const std::filesystem::path file = controller->Settings().SecretsPath();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits; 0600 leaves read and write to the owner and nothing to
    // group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(ReadText(file).find("SECRET-123"), std::string::npos);

    host.TakeSent();
    controller->OnEditorTick();
    controller->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    for (const std::string& m : host.TakeSent()) EXPECT_EQ(m.find("SECRET-123"), std::string::npos) << m;
    // Searching the raw bytes of the database file would also find the value in places other than
    // the "setting" items.
    const std::string db = ReadText(controller->GetJsonStore().Path());
    EXPECT_EQ(db.find("SECRET-123"), std::string::npos);

    controller->HandleUIMessage(R"({"type":"getSecretSetting","key":"jam.youtubeApiKey","requestId":"r7"})");
    EXPECT_EQ(host.TakeSent(), std::vector<std::string>{
                                   R"({"key":"jam.youtubeApiKey","requestId":"r7","type":"secretSetting","value":"SECRET-123"})"});
    controller->HandleUIMessage(R"({"type":"getSecretSetting","key":"theme","requestId":"r8"})");
    EXPECT_EQ(host.TakeSent(), std::vector<std::string>{
                                   R"({"key":"theme","requestId":"r8","type":"secretSetting","value":""})"});
}

// The item is put straight into the store, past the handling of setSetting, so it is the second
// controller's load that has to move it. GetSecret then returns the text without its JSON quotes.
TEST_F(Settings, SecretFoundInTheSharedStoreMovesToThePrivateFile) {
    controller->GetJsonStore().Put("setting", "service.password", R"("hunter2")");
    FakePluginHost otherHost;
    auto other = MakeController(otherHost);
    EXPECT_FALSE(other->GetJsonStore().Exists("setting", "service.password"));
    EXPECT_FALSE(other->AppSettings().contains("service.password"));
    EXPECT_EQ(other->Settings().GetSecret("service.password"), "hunter2");
}

// The plugin reads this value from the shared store at start but does not write its own back: its
// 1 and the stored 3 exist side by side.
TEST_F(Settings, PluginKeepsNeuralQualityOutOfTheSharedStore) {
    controller->GetJsonStore().Put("setting", "audio.nam.oversampling", "3");
    FakePluginHost pluginHost;
    auto plugin = MakeController(pluginHost);
    EXPECT_EQ(plugin->AppSettings()["audio.nam.oversampling"], 3) << "start-up takes the stored value";
    Set("ignored.by.other", 1);
    controller.reset();
    plugin->HandleUIMessage(R"({"type":"setSetting","key":"audio.nam.oversampling","value":1})");
    EXPECT_EQ(plugin->GetJsonStore().Get("setting", "audio.nam.oversampling"), std::optional<std::string>("3"));
    // The reload may report a change or not, since another key was written after the plugin
    // loaded. It fails only if a reported change replaces the plugin's own 1, for instance with
    // the stored 3.
    EXPECT_FALSE(plugin->ReloadAppSettings() && plugin->AppSettings()["audio.nam.oversampling"] != 1);
    EXPECT_EQ(plugin->AppSettings()["audio.nam.oversampling"], 1);
}

// Two keys end up in the document without being in the store, yet need opposite treatment.
// local.unsaved was never stored and must stay; remote.key came from the store and was deleted
// there, so it must go.
TEST_F(Settings, ReloadTakesOtherInstancesKeysAndKeepsOwnUnsavedOnes) {
    FakePluginHost otherHost;
    auto other = MakeController(otherHost);
    // An unsaved local change, made directly in the document.
    controller->Settings().Document()["local.unsaved"] = "mine";
    other->HandleUIMessage(R"({"type":"setSetting","key":"remote.key","value":"theirs"})");
    EXPECT_TRUE(controller->ReloadAppSettings());
    EXPECT_EQ(controller->AppSettings()["remote.key"], "theirs");
    EXPECT_EQ(controller->AppSettings()["local.unsaved"], "mine");

    other->HandleUIMessage(R"({"type":"setSetting","key":"remote.key","value":null})");
    EXPECT_TRUE(controller->ReloadAppSettings());
    EXPECT_FALSE(controller->AppSettings().contains("remote.key"));
    // Had the reload left remote.key in memory, this save could bring the deleted item back.
    controller->SaveAppSettings();
    EXPECT_FALSE(controller->GetJsonStore().Exists("setting", "remote.key")) << "not written back";
    EXPECT_TRUE(controller->GetJsonStore().Exists("setting", "local.unsaved"));
}

// metronome.bpm is stored as 110, so the old metronomeBpm with 100 is dropped and 110 wins.
// metronomePan has no stored replacement and stays, while app.lastUpdateCheck goes without one.
TEST_F(Settings, LegacyKeysAreRemovedAtLoadAndTheLoadSaves) {
    // The checks below read this same store, so they show that the second controller saved the
    // removals and did not just drop the keys from memory.
    auto& store = controller->GetJsonStore();
    store.Put("setting", "metronomeBpm", "100");
    store.Put("setting", "metronome.bpm", "110");
    store.Put("setting", "metronomePan", "0.5");
    store.Put("setting", "app.lastUpdateCheck", R"("2020")");
    store.Put("setting", "damaged", "{not json");
    FakePluginHost otherHost;
    auto other = MakeController(otherHost);
    EXPECT_FALSE(store.Exists("setting", "metronomeBpm"));
    EXPECT_FALSE(store.Exists("setting", "app.lastUpdateCheck"));
    EXPECT_TRUE(store.Exists("setting", "metronomePan")) << "no successor yet";
    EXPECT_TRUE(store.Exists("setting", "damaged")) << "damaged items are skipped, not removed";
    EXPECT_EQ(other->AppSettings()["metronome.bpm"], 110);
}

TEST_F(Settings, UiSettingsPatchAndReplaceKeepNative) {
    controller->HandleUIMessage(R"({"type":"uiSettingsChanged","settings":{"zoom":1.5,"native":{"keep":true}}})");
    // A settings message replaces the whole object, yet native is carried over although this one
    // leaves it out. The patch message further down changes just what it names: null deletes
    // bounds, theme is added, zoom stays.
    controller->HandleUIMessage(R"({"type":"uiSettingsChanged","settings":{"zoom":2,"bounds":[1,2]}})");
    EXPECT_EQ(controller->UiSettings().dump(), R"({"bounds":[1,2],"native":{"keep":true},"zoom":2})");
    EXPECT_EQ(controller->AppSettings()["uiZoom"], 2);
    controller->HandleUIMessage(R"({"type":"uiSettingsChanged","patch":{"bounds":null,"theme":{"a":1}}})");
    EXPECT_EQ(controller->UiSettings().dump(), R"({"native":{"keep":true},"theme":{"a":1},"zoom":2})");
    EXPECT_EQ(controller->AppSettings()["uiSettings"], controller->UiSettings());

    const int notified = host.stateChangedCount.load();
    controller->HandleUIMessage(R"({"type":"uiViewStateChanged"})");
    EXPECT_EQ(host.stateChangedCount.load(), notified) << "nothing changed, nothing told";
    // A visible field that is not a boolean is ignored, so the page stays visible and the meters
    // stay on.
    controller->HandleUIMessage(R"({"type":"uiVisibility","visible":"no"})");
    EXPECT_TRUE(controller->IsUiVisible());
    EXPECT_TRUE(controller->Mixer().diagnostics.enabled);
    controller->HandleUIMessage(R"({"type":"uiVisibility","visible":false})");
    EXPECT_FALSE(controller->IsUiVisible());
    EXPECT_FALSE(controller->Mixer().diagnostics.enabled) << "a hidden page stops the engine's meters";
    controller->HandleUIMessage(R"({"type":"uiVisibility","visible":true})");
    EXPECT_TRUE(controller->Mixer().diagnostics.enabled);
}

// Object members merge one by one and null removes a member. Arrays are replaced whole, so [1]
// with [2] gives [2], and a patch that is not an object replaces the target. In the last row the
// null is dropped but its new parents are still created.
TEST(JsonMergePatch, FollowsTheMergePatchRules) {
    struct Case {
        const char* target;
        const char* patch;
        const char* expected;
    } const cases[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[1]})", R"({"a":[2]})", R"({"a":[2]})"},
        {R"(["a"])", R"({"a":"b"})", R"({"a":"b"})"},
        {R"({"a":"foo"})", R"("bar")", R"("bar")"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    };
    for (const Case& c : cases) {
        json target = json::parse(c.target);
        PluginController::JsonMergePatch(target, json::parse(c.patch));
        EXPECT_EQ(target.dump(), c.expected) << c.target << " + " << c.patch;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
