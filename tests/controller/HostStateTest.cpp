/*
 * Covers the state document that a host saves and restores through a PluginController.
 * SerializeState produces JSON text and DeserializeState takes it back, dropping or limiting
 * values that must not come in from outside. The test's own thread is the message thread, so work
 * the controller posts waits for RunPosted; a restore is therefore followed by that call before
 * its result is read from a save. The last two tests call from a separate thread while this one is
 * blocked, to reach the cached answer and the late change.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

class HostState : public ControllerFixtureBase {
protected:
    void SetUp() override {
        controller = MakeController(host);
        host.TakeSent();
    }
    // Called on the message thread, so it yields a fresh document rather than the cached one.
    json Saved() { return json::parse(controller->SerializeState()); }
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

TEST_F(HostState, FreshPluginDocumentHasTheDocumentedMembers) {
    const std::string text = controller->SerializeState();
    const json doc = json::parse(text);
    // nlohmann::json keeps object members sorted and dump() adds no spaces, so parsing and dumping
    // again gives the same text only if the saved one was already sorted and compact.
    EXPECT_EQ(text, doc.dump()) << "compact, members in byte order";
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"activeSceneId", "appSettings", "automation", "automationValues",
                                              "globalSignalChain", "mixer", "namQuality", "preset", "presetId",
                                              "uiSettings", "uiViewState", "version"}));
    EXPECT_EQ(doc["version"], 1);
    const std::string id = controller->ActivePresetId(); // the new preset of an empty library
    EXPECT_EQ(doc["presetId"], id);
    EXPECT_EQ(doc["preset"]["name"], "New Preset");
    EXPECT_EQ(doc["activeSceneId"], "scene-1");
    // Compared as text because json equality treats 1 and 1.0 as the same number, while the saved
    // bytes differ.
    EXPECT_EQ(doc["namQuality"].dump(), R"({"antiAliasPhase":0,"oversampling":0,"slimmableSize":1.0})");
    EXPECT_EQ(doc["mixer"].dump(), R"({"activePresetIds":[")" + id + R"("],"limiterEnabled":false,"masterGain":1.0,)"
                                   R"("mixGainDb":0.0,"monoOutputUnity":false,"presetData":{},"presets":{")" + id +
                                   R"(":{"mix":1.0,"mute":false,"name":"New Preset","pan":0.0,"solo":false}}})");
    EXPECT_EQ(controller->Relay().GetCachedState(), text) << "a message-thread save refreshes the cache";
}

// Values such as scene-2 against a fresh scene-1, or a masterGain of 0.75 against 1.0, differ from
// the defaults, so a member that a restore skips shows up in the checks.
json RichState() {
    return json::parse(R"({
      "version": 1,
      "preset": {"id": "user-1", "name": "Glassy", "scenes": [
        {"id": "scene-1", "title": "Verse", "graph": {"nodes": [], "edges": []}},
        {"id": "scene-2", "title": "Chorus", "graph": {"nodes": [], "edges": []}}]},
      "presetId": "user-1",
      "activeSceneId": "scene-2",
      "appSettings": {"ui.page.density": "compact", "audio.dsp.outputLimiterEnabled": true},
      "uiSettings": {"zoom": 1.25, "native": {"x": 1}},
      "uiViewState": {"panel": "mixer"},
      "editorWindow": {"width": 1400, "height": 900},
      "namQuality": {"slimmableSize": 0.5, "oversampling": 2, "antiAliasPhase": 1},
      "mixer": {"masterGain": 0.75, "mixGainDb": -3.0, "limiterEnabled": true, "monoOutputUnity": true},
      "automation": {"schemaVersion": 1, "customSlots": [
        {"slotId": "custom.swell", "label": "Swell", "address": "global.outputTrim"}]},
      "automationValues": {"custom.swell": 0.25}
    })");
}

TEST_F(HostState, SaveRestoreSaveGivesTheSameBytesInAFreshInstance) {
    ASSERT_TRUE(controller->DeserializeState(RichState().dump()));
    host.RunPosted();
    const std::string first = controller->SerializeState();
    const json doc = json::parse(first);
    EXPECT_EQ(doc["presetId"], "user-1");
    EXPECT_EQ(doc["activeSceneId"], "scene-2");
    // Members come back in sorted order, height first, although the input had width first.
    EXPECT_EQ(doc["editorWindow"].dump(), R"({"height":900,"width":1400})");
    EXPECT_EQ(doc["mixer"]["masterGain"], 0.75);
    EXPECT_EQ(doc["mixer"]["monoOutputUnity"], true);
    EXPECT_EQ(doc["appSettings"]["ui.page.density"], "compact");
    EXPECT_EQ(doc["automationValues"]["custom.swell"], 0.25);
    EXPECT_EQ(doc["automation"]["customSlots"][0]["label"], "Swell");

    FakePluginHost otherHost;
    auto fresh = MakeController(otherHost);
    ASSERT_TRUE(fresh->DeserializeState(first));
    otherHost.RunPosted();
    // Comparing the whole text also catches changes in members without a check of their own above,
    // such as mixGainDb or uiViewState.
    EXPECT_EQ(fresh->SerializeState(), first);
}

// A number out of range is pulled to the nearest limit, and a fraction is rounded where a whole
// number is needed: oversampling 7.4 becomes 5, and 2.5 becomes 2, the even neighbour. masterGain
// runs from 0 to 10^(24/20), about 15.85, so 7.5 passes unchanged while 1e300 and -2 do not.
TEST_F(HostState, RestoreCleansOutsideValues) {
    struct Case {
        const char* name;
        const char* state;
        const char* pointer;
        json expected;
    } const cases[] = {
        {"OversamplingAboveRange", R"({"namQuality":{"oversampling":7.4}})", "/namQuality/oversampling", 5},
        {"OversamplingTieToEven", R"({"namQuality":{"oversampling":2.5}})", "/namQuality/oversampling", 2},
        {"PhaseBelowRange", R"({"namQuality":{"antiAliasPhase":-1}})", "/namQuality/antiAliasPhase", 0},
        {"SlimAboveRange", R"({"namQuality":{"slimmableSize":1.5}})", "/namQuality/slimmableSize", 1.0},
        {"SlimWrongType", R"({"namQuality":{"slimmableSize":"high"}})", "/namQuality/slimmableSize", 1.0},
        {"MixGainHigh", R"({"mixer":{"mixGainDb":30}})", "/mixer/mixGainDb", 24.0},
        {"MixGainLow", R"({"mixer":{"mixGainDb":-100}})", "/mixer/mixGainDb", -60.0},
        {"MasterGainInRange", R"({"mixer":{"masterGain":7.5}})", "/mixer/masterGain", 7.5},
        {"MasterGainHuge", R"({"mixer":{"masterGain":1e300}})", "/mixer/masterGain", 15.848931924611133}, // +24 dB
        {"MasterGainNegative", R"({"mixer":{"masterGain":-2}})", "/mixer/masterGain", 0.0},
        {"MasterGainWrongType", R"({"mixer":{"masterGain":"loud"}})", "/mixer/masterGain", 0.0},
    };
    for (const Case& c : cases) {
        controller->DeserializeState(c.state);
        host.RunPosted();
        EXPECT_EQ(Saved().at(json::json_pointer(c.pointer)), c.expected) << c.name;
    }
}

TEST_F(HostState, ABooleanWhereTheChainWantsAGainReadsAsZeroOrOne) {
    ASSERT_TRUE(controller->DeserializeState(R"({"globalSignalChain":{"inputGain":true,"outputGain":false}})"));
    host.RunPosted();
    const json chain = Saved()["globalSignalChain"];
    EXPECT_EQ(chain["inputGain"], 1.0);
    EXPECT_EQ(chain["outputGain"], 0.0);
}

// Both sides must lie within 200 to 16384, limits included, or the pair is refused as a whole:
// 199x800 leaves 300x300, not 300x800.
TEST_F(HostState, EditorWindowOutsideLimitsIsIgnored) {
    struct Case {
        int width, height;
        bool taken;
    } const cases[] = {{199, 800, false}, {200, 16384, true}, {16385, 600, false}, {800, 199, false}};
    for (const Case& c : cases) {
        // Sets a known size first, so that a refused row shows 300x300 instead of a size left by
        // the row before, such as 200x16384.
        controller->DeserializeState(R"({"editorWindow":{"width":300,"height":300}})");
        controller->DeserializeState(json{{"editorWindow", {{"width", c.width}, {"height", c.height}}}}.dump());
        host.RunPosted();
        const auto size = controller->GetRememberedEditorSize();
        if (c.taken)
            EXPECT_EQ(size, (std::pair<int, int>{c.width, c.height}));
        else
            EXPECT_EQ(size, (std::pair<int, int>{300, 300})) << c.width << "x" << c.height;
    }
}

TEST_F(HostState, SecretsAndMachineSwitchesNeverTravelInTheState) {
    // Gives this machine its own value first. The state then carries the opposite, so a saved
    // false proves that the incoming true was not taken.
    controller->HandleUIMessage(R"({"type":"setSetting","key":"features.customEffects.enabled","value":false})");
    controller->DeserializeState(R"({"appSettings":{"jam.youtubeApiKey":"K-123","service.authToken":"T",)"
                                 R"("tone3000.useQuillvaneToneSearchApi":true,"features.customEffects.enabled":true,)"
                                 R"("ui.advancedOptionsEnabled":true,"plain.key":1}})");
    host.RunPosted();
    const std::string text = controller->SerializeState();
    // Searching the raw text finds the secret under any member, not just appSettings.
    EXPECT_EQ(text.find("K-123"), std::string::npos);
    const json settings = json::parse(text)["appSettings"];
    EXPECT_FALSE(settings.contains("jam.youtubeApiKey"));
    EXPECT_FALSE(settings.contains("service.authToken"));
    EXPECT_FALSE(settings.contains("tone3000.useQuillvaneToneSearchApi"));
    EXPECT_FALSE(settings.contains("ui.advancedOptionsEnabled"));
    EXPECT_EQ(settings["features.customEffects.enabled"], false) << "this machine keeps its own switch";
    // An ordinary key passes, so the filter works by key and does not drop the whole block.
    EXPECT_EQ(settings["plain.key"], 1);
}

TEST_F(HostState, RestoredValuesAreNotWrittenToTheSharedStore) {
    controller->DeserializeState(R"({"appSettings":{"from.host":"yes"}})");
    host.RunPosted();
    EXPECT_FALSE(controller->GetJsonStore().Exists("setting", "from.host"));
    // Storing one setting writes to the shared store; the restored one must not go along with it.
    controller->HandleUIMessage(R"({"type":"setSetting","key":"other.key","value":2})");
    EXPECT_FALSE(controller->GetJsonStore().Exists("setting", "from.host")) << "still counts as stored";
    EXPECT_TRUE(controller->GetJsonStore().Exists("setting", "other.key"));
}

TEST_F(HostState, NotJsonIsRefusedAndAppliesNothing) {
    // The text before and after must be identical, so a failed parse may not leave a partial
    // change behind.
    const std::string before = controller->SerializeState();
    EXPECT_FALSE(controller->DeserializeState("{not json"));
    host.RunPosted();
    EXPECT_EQ(controller->SerializeState(), before);
}

TEST_F(HostState, StandaloneRestoreLeavesSettingsAlone) {
    FakePluginHost standaloneHost;
    standaloneHost.standalone = true;
    auto app = MakeController(standaloneHost);
    // Neither block is taken over in standalone mode: the setting stays out, and masterGain keeps
    // the default 1.0 instead of 0.5.
    app->DeserializeState(R"({"appSettings":{"plain.key":1},"mixer":{"masterGain":0.5}})");
    standaloneHost.RunPosted();
    const json doc = json::parse(app->SerializeState());
    EXPECT_FALSE(doc["appSettings"].contains("plain.key"));
    EXPECT_EQ(doc["mixer"]["masterGain"], 1.0);
}

TEST_F(HostState, StateChangeDuringHostCallIsNotifiedOnceAfterItReturns) {
    const int before = host.stateChangedCount.load();
    controller->DeserializeState(R"({"version":1})");
    controller->HandleUIMessage(R"({"type":"uiViewStateChanged","patch":{"a":1}})");
    controller->HandleUIMessage(R"({"type":"uiViewStateChanged","patch":{"b":2}})");
    // The restore's posted work has not run yet, so the notices for both view changes are held
    // back with it.
    EXPECT_EQ(host.stateChangedCount.load(), before);
    host.RunPosted();
    EXPECT_EQ(host.stateChangedCount.load(), before + 1);
    // With no host call pending, a change is reported at once, without RunPosted.
    controller->HandleUIMessage(R"({"type":"uiViewStateChanged","patch":{"c":3}})");
    EXPECT_EQ(host.stateChangedCount.load(), before + 2);
}

TEST_F(HostState, HostThreadGetsCacheWhenMessageThreadIsBlocked) {
    const std::string cached = controller->Relay().GetCachedState();
    ASSERT_FALSE(cached.empty()) << "Initialize fills the cache";
    // Makes the live state differ from the cache, so the answer below shows which of the two was
    // returned.
    controller->HandleUIMessage(R"({"type":"uiViewStateChanged","patch":{"fresh":true}})");

    std::string answer;
    std::chrono::milliseconds took{};
    std::thread hostThread([&] {
        const auto start = std::chrono::steady_clock::now();
        answer = controller->SerializeState();
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
    hostThread.join(); // the message thread (this one) is busy meanwhile
    EXPECT_EQ(answer, cached);
    // The lower bound shows that the cache is the last resort after a wait, not an immediate
    // answer.
    EXPECT_GE(took.count(), 990);
    EXPECT_LT(took.count(), 5000);
    host.RunPosted(); // the late build task does nothing
    EXPECT_EQ(controller->Relay().GetCachedState(), cached);
}

TEST_F(HostState, LateHostChangeReturnsFalseRunsLaterAndTellsTheHost) {
    bool applied = true;
    // Nothing is pumped during the join, so the call times out, returns false and leaves its
    // change queued.
    std::thread hostThread([&] { applied = controller->DeserializeState(R"({"mixer":{"masterGain":0.25}})"); });
    hostThread.join();
    EXPECT_FALSE(applied);
    EXPECT_EQ(json::parse(controller->Relay().GetCachedState())["mixer"]["masterGain"], 0.25)
        << "the fallback text answers state requests meanwhile";
    // The host is told of the program change when the late change runs, not when the call gives
    // up.
    EXPECT_EQ(host.programChangedCount.load(), 0);
    host.RunPosted();
    EXPECT_EQ(controller->Mixer().outputGain.load(), 0.25);
    EXPECT_EQ(host.programChangedCount.load(), 1);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
