#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {

using Strings = std::vector<std::string>;

class ControllerDispatch : public ControllerFixtureBase {
protected:
    void SetUp() override {
        controller = MakeController(host);
        host.TakeSent();
    }
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

TEST_F(ControllerDispatch, UiReadyAnswersLayoutsThenNextEditorTickSendsStateOnce) {
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    EXPECT_EQ(host.TakeSent(), Strings{R"({"layoutLibrary":[],"type":"layoutLibraryLoaded"})"});

    controller->OnEditorTick();
    const Strings sent = host.TakeSent();
    ASSERT_EQ(TypesOf(sent), (Strings{"resourceLibrary", "state", "compositeLibrary", "effectCatalog"}));
    EXPECT_EQ(sent[0], R"({"resourceLibrary":{"totalCount":0},"revision":0,"type":"resourceLibrary"})");
    EXPECT_EQ(sent[2], R"({"definitions":[],"type":"compositeLibrary"})");
    const auto state = nlohmann::json::parse(sent[1]);
    for (const char* key : {"appSettings", "uiSettings", "uiViewState", "metronome", "environment", "demoClips",
                            "blendLibrary", "customEffectLibrary", "riffLibrary", "automation", "mixer",
                            "globalSignalChain", "presetArchiveSession", "outputMuted", "activePresetIds"})
        EXPECT_TRUE(state.contains(key)) << key;
    EXPECT_EQ(state["environment"].dump(),
              R"({"audioDeviceSettings":false,"cpu":"x64","os":"Linux","standalone":false,"version":"1.7.3"})");
    EXPECT_EQ(state["metronome"]["source"], "host");
    EXPECT_EQ(state["presetArchiveSession"].dump(), R"({"active":false})");
    EXPECT_EQ(state["preset"]["name"], "New Preset") << "an empty library starts a new preset";

    controller->OnEditorTick();
    EXPECT_TRUE(host.TakeSent().empty());
}

TEST_F(ControllerDispatch, StateIsNeverSentBeforeUiReady) {
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->HandleUIMessage(R"({"type":"requestResourceLibrary"})");
    controller->OnEditorTick();
    controller->OnEditorTick();
    EXPECT_TRUE(host.TakeSent().empty());
}

TEST_F(ControllerDispatch, ResourceLibraryGoesOutOnlyWhenAskedOrChanged) {
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    controller->OnEditorTick();
    host.TakeSent();
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->OnEditorTick();
    EXPECT_EQ(TypesOf(host.TakeSent()), (Strings{"state", "compositeLibrary", "effectCatalog"}));
    controller->HandleUIMessage(R"({"type":"requestResourceLibrary"})");
    EXPECT_EQ(TypesOf(host.TakeSent()), Strings{"resourceLibrary"});
}

TEST_F(ControllerDispatch, FixedRepliesHaveExactBytes) {
    struct Case {
        const char* name;
        const char* request;
        Strings replies;
    } const cases[] = {
        {"AppInfo", R"({"type":"getAppInfo"})", {R"({"cpu":"x64","os":"Linux","type":"appInfo","version":"1.7.3"})"}},
        {"ThemeDefault", R"({"type":"getTheme"})", {R"({"theme":"dark","type":"theme"})"}},
        {"ThemeAfterSet", R"({"type":"setTheme","theme":"light"})", {}},
        {"ThemeReadBack", R"({"type":"getTheme"})", {R"({"theme":"light","type":"theme"})"}},
        {"GlobalChainEvenBeforeReady", R"({"type":"getGlobalChain"})", {}},
        {"AudioDeviceInPlugin", R"({"type":"audioDevice","action":"list"})",
         {R"({"type":"audioDeviceState","available":false})"}},
        {"CompositeLibrary", R"({"type":"requestCompositeLibrary"})", {R"({"definitions":[],"type":"compositeLibrary"})"}},
        {"CustomEffects", R"({"type":"requestCustomEffectLibrary"})", {R"({"entries":[],"type":"customEffectLibrary"})"}},
    };
    for (const Case& c : cases) {
        controller->HandleUIMessage(c.request);
        Strings sent = host.TakeSent();
        if (std::string(c.name) == "GlobalChainEvenBeforeReady") {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(TypeOf(sent[0]), "globalChain");
            EXPECT_TRUE(nlohmann::json::parse(sent[0])["config"].is_object());
            continue;
        }
        EXPECT_EQ(sent, c.replies) << c.name;
    }
    ASSERT_EQ(host.audioDeviceRequests.size(), 1u);
    EXPECT_EQ(host.audioDeviceRequests[0], R"({"action":"list","type":"audioDevice"})");
}

TEST_F(ControllerDispatch, MalformedMessagesAreDroppedAsDocumented) {
    struct Case {
        const char* name;
        std::string text;
        int droppedLines;
    } const cases[] = {
        {"NotJson", "this is not json", 0},
        {"Comment", "{\"type\":\"getAppInfo\"} // no comments", 0},
        {"NoType", R"({"hello":1})", 0},
        {"EmptyType", R"({"type":""})", 0},
        {"UnknownType", R"({"type":"nobodyHandlesThis"})", 0},
        {"StandInGroupType", R"({"type":"savePreset","presetId":"x"})", 0},
        {"NumericType", R"({"type":5})", 1},
        {"ArrayText", R"([1,2,3])", 1},
    };
    int expectedLines = 0;
    for (const Case& c : cases) {
        controller->HandleUIMessage(c.text);
        EXPECT_TRUE(host.TakeSent().empty()) << c.name;
        expectedLines += c.droppedLines;
        const auto lines = LogLinesContaining("Dropped UI message type=");
        EXPECT_EQ(static_cast<int>(lines.size()), expectedLines) << c.name;
    }
    for (const std::string& line : LogLinesContaining("Dropped UI message type=")) {
        EXPECT_EQ(line.rfind("Dropped UI message type=(unknown): [json.exception.type_error.", 0), 0u) << line;
    }
}

TEST_F(ControllerDispatch, RegistryComesFirstAndThrowingHandlerIsCaught) {
    int registryCalls = 0;
    ASSERT_TRUE(controller->Registry().Register("getAppInfo", [&](const nlohmann::json&) { ++registryCalls; }));
    ASSERT_TRUE(controller->Registry().Register("boom", [](const nlohmann::json&) { throw std::runtime_error("kaput"); }));
    controller->HandleUIMessage(R"({"type":"getAppInfo"})");
    EXPECT_EQ(registryCalls, 1);
    EXPECT_TRUE(host.TakeSent().empty()) << "the core group must not also answer";

    controller->HandleUIMessage(R"({"type":"boom"})");
    EXPECT_EQ(LogLinesContaining("Dropped UI message"), Strings{"Dropped UI message type=boom: kaput"});
}

TEST_F(ControllerDispatch, WrongMemberTypeIsLoggedWithTheType) {
    controller->HandleUIMessage(R"({"type":"setTheme","theme":42})");
    const auto lines = LogLinesContaining("Dropped UI message");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Dropped UI message type=setTheme: [json.exception.type_error.", 0), 0u) << lines[0];
    controller->HandleUIMessage(R"({"type":"getTheme"})");
    EXPECT_EQ(host.TakeSent(), Strings{R"({"theme":"dark","type":"theme"})"});
}

TEST_F(ControllerDispatch, BootstrapErrorIsLoggedOnceOnOneLineAndNotDispatched) {
    controller->HandleUIMessage(R"({"type":"uiBootstrapError"})");
    controller->HandleUIMessage(R"({"type":"uiBootstrapError","source":"boot.js","details":"line1\nline2"})");
    EXPECT_TRUE(host.TakeSent().empty());
    EXPECT_EQ(LogLinesContaining("UI bootstrap error"),
              (Strings{"UI bootstrap error (unknown): (no details)", "UI bootstrap error (boot.js): line1 line2"}));
    EXPECT_TRUE(LogLinesContaining("Dropped UI message").empty());
}

TEST_F(ControllerDispatch, PostErrorAddsDetailOnlyWhenGiven) {
    controller->PostError("Could not load", "");
    controller->PostError("Could not load", "caf\xC3\xA9");
    EXPECT_EQ(host.TakeSent(), (Strings{R"({"message":"Could not load","type":"error"})",
                                        "{\"detail\":\"caf\xC3\xA9\",\"message\":\"Could not load\",\"type\":\"error\"}"}));
}

TEST(ControllerTicks, FailingTickStepIsLoggedAndLaterStepsStillRun) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path());
    FakePluginHost host;
    host.userDataFolder = temp.path() / "user";
    PluginController controller(host);
    // Before Initialize the document store is not open, so the shared-sync poll throws.
    controller.MidiLog().QueueAction(0, 3, false);
    EXPECT_NO_THROW(controller.OnEditorTick());
    EXPECT_EQ(controller.SetlistCursor(), 3) << "the MIDI action step after the failing one ran";
    const auto lines = LogLinesContaining("Tick step sharedSync failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("document store is not open"), std::string::npos);
}

TEST_F(ControllerDispatch, HostTickCarriesOutMidiActionsWithoutEditor) {
    controller->MidiLog().QueueAction(0, 2, false);
    controller->MidiLog().QueueAction(0, 5, false);
    controller->OnHostTick();
    EXPECT_EQ(controller->SetlistCursor(), 5) << "the later slot wins";
    EXPECT_TRUE(host.TakeSent().empty());
}

} // namespace
} // namespace tonewell::test
