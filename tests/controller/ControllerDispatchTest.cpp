/*
 * Feeds JSON text to HandleUIMessage and checks, often byte for byte, what the controller sends
 * through the fake host and writes to the session log. Some replies go out during the call itself,
 * while the state waits for an editor tick and for a uiReady before it. TakeSent hands over the
 * messages collected so far, so tests call it between steps to see only what the next step sends.
 * Exact comparisons are possible because nlohmann::json keeps object keys sorted, whatever order
 * they were written in.
 */
#include <algorithm>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "controller/PlannedUiMessages.h"
#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using Strings = std::vector<std::string>;

class ControllerDispatch : public ControllerFixtureBase {
protected:
    void SetUp() override {
        controller = MakeController(host);
        host.TakeSent();
    }
    // Members are destroyed in reverse order, so declaring host first keeps it alive until the
    // controller is gone.
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

TEST_F(ControllerDispatch, UiReadyAnswersLayoutsThenNextEditorTickSendsStateOnce) {
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    EXPECT_EQ(host.TakeSent(), Strings{R"({"layoutLibrary":{"byEffectType":{},"defaults":{},"images":[]},"type":"layoutLibraryLoaded"})"});

    controller->OnEditorTick();
    const Strings sent = host.TakeSent();
    // The order is part of the check, and the indexes below rely on it: sent[1] is the state,
    // sent[2] the composite library.
    ASSERT_EQ(TypesOf(sent), (Strings{"resourceLibrary", "state", "compositeLibrary", "effectCatalog"}));
    // Loading the (empty) library from the store at start-up is its first change.
    EXPECT_EQ(sent[0], R"({"favorites":[],"resourceLibrary":{"totalCount":0},"revision":1,"type":"resourceLibrary"})");
    EXPECT_EQ(sent[2], R"({"definitions":[],"type":"compositeLibrary"})");
    const auto state = nlohmann::json::parse(sent[1]);
    for (const char* key : {"appSettings", "uiSettings", "uiViewState", "metronome", "environment", "demoClips",
                            "blendLibrary", "customEffectLibrary", "riffLibrary", "automation", "mixer",
                            "globalSignalChain", "presetArchiveSession", "outputMuted", "activePresetIds"})
        EXPECT_TRUE(state.contains(key)) << key;
    EXPECT_EQ(state["environment"].dump(),
              R"({"audioDeviceSettings":false,"cpu":"x64","os":"Linux","standalone":false,"unavailable":{},"version":"1.7.3"})");
    EXPECT_EQ(state["metronome"]["source"], "host");
    EXPECT_EQ(state["presetArchiveSession"].dump(), R"({"active":false})");
    EXPECT_EQ(state["preset"]["name"], "New Preset") << "an empty library starts a new preset";

    // The first tick used up the request, so a second one with nothing new stays silent.
    controller->OnEditorTick();
    EXPECT_TRUE(host.TakeSent().empty());
}

TEST_F(ControllerDispatch, StateIsNeverSentBeforeUiReady) {
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->HandleUIMessage(R"({"type":"requestResourceLibrary"})");
    controller->OnEditorTick();
    // The second tick makes sure the requests were not merely put off by one tick.
    controller->OnEditorTick();
    EXPECT_TRUE(host.TakeSent().empty());
}

TEST_F(ControllerDispatch, ResourceLibraryGoesOutOnlyWhenAskedOrChanged) {
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    controller->OnEditorTick();
    host.TakeSent();
    // Both requests are answered by a single state at the next tick.
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->OnEditorTick();
    EXPECT_EQ(TypesOf(host.TakeSent()), (Strings{"state", "compositeLibrary"}));
    // Unlike requestState, this is answered within the call, with no tick in between.
    controller->HandleUIMessage(R"({"type":"requestResourceLibrary"})");
    EXPECT_EQ(TypesOf(host.TakeSent()), Strings{"resourceLibrary"});
}

// What the controller sent, by type, without the level meters' stream (it runs on its own).
Strings TypesWithoutMeters(const Strings& sent) {
    Strings out;
    for (const std::string& type : TypesOf(sent))
        if (type != "sld" && type != "sldRoster") out.push_back(type);
    return out;
}

// The catalogue is by far the largest message: a page has it once, and again only when
// it asks, when it was opened anew or when the catalogue changed (Composite tests).
TEST_F(ControllerDispatch, TheCatalogueGoesOutOncePerPage) {
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    controller->OnEditorTick();
    const Strings first = host.TakeSent();
    // The iterator points into first, which has to stay unchanged until the last use of catalogue
    // below.
    const auto catalogue = std::find_if(first.begin(), first.end(), [](const std::string& t) { return TypeOf(t) == "effectCatalog"; });
    ASSERT_NE(catalogue, first.end());
    EXPECT_GT(nlohmann::json::parse(*catalogue)["catalog"].size(), 0u);
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->OnEditorTick();
    EXPECT_EQ(TypesWithoutMeters(host.TakeSent()), (Strings{"state", "compositeLibrary"}));
    controller->HandleUIMessage(R"({"type":"getEffectCatalog"})");
    EXPECT_EQ(host.TakeSent(), Strings{*catalogue}) << "asked for, it always comes";
    // A second uiReady makes the controller treat the page as new, so the resource library and the
    // catalogue are due again although neither changed. The direct reply is dropped to leave only
    // what the tick sends.
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    host.TakeSent();
    controller->OnEditorTick();
    EXPECT_EQ(TypesWithoutMeters(host.TakeSent()), (Strings{"resourceLibrary", "state", "compositeLibrary", "effectCatalog"}))
        << "a page opened again has nothing";
}

// Without running audio the page disables what needs it (renders, riff takes) and says
// why; once audio runs the next tick tells it so, unasked, and the other way round.
TEST_F(ControllerDispatch, TheStateSaysWhenNoAudioIsRunningAndWhenThatChanges) {
    const char* const reason = "No audio is running: the audio device is off or the host has not started the plug-in";
    // A sample rate of 0 is how the fake host shows that no audio is running. It is set before
    // uiReady so that the first state already carries the reason.
    host.sampleRate = 0.0;
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    controller->OnEditorTick();
    std::vector<nlohmann::json> states = OfType(host.TakeSent(), "state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["environment"]["unavailable"], (nlohmann::json{{"audio", reason}}));
    controller->OnEditorTick();
    EXPECT_TRUE(OfType(host.TakeSent(), "state").empty()) << "nothing changed, nothing sent";

    // No request is made here: the tick itself notices the change from 0 to 44100 and sends a
    // state. With audio running, unavailable is an empty object, not a missing key.
    host.sampleRate = 44100.0;
    controller->OnEditorTick();
    states = OfType(host.TakeSent(), "state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["environment"]["unavailable"], nlohmann::json::object());
    host.sampleRate = 0.0;
    controller->OnEditorTick();
    states = OfType(host.TakeSent(), "state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["environment"]["unavailable"]["audio"], reason);
}

// The page asks for the light form after its own edits: the preset, the mixer and the
// chain, without the settings documents, the libraries and the lists that follow a full state.
TEST_F(ControllerDispatch, ALightStateRequestSendsTheLightForm) {
    controller->HandleUIMessage(R"({"type":"uiReady"})");
    controller->OnEditorTick();
    host.TakeSent();
    struct Case {
        const char* request;
        bool full;
    } const cases[] = {{R"({"type":"requestState","light":true})", false},
                       {R"({"type":"requestState","light":false})", true},
                       {R"({"type":"requestState"})", true}};
    for (const Case& k : cases) {
        controller->HandleUIMessage(k.request);
        controller->OnEditorTick();
        const Strings sent = host.TakeSent();
        // The state is then read from the unfiltered list, so it must come ahead of any meter
        // message.
        ASSERT_EQ(TypesWithoutMeters(sent), k.full ? (Strings{"state", "compositeLibrary"}) : Strings{"state"}) << k.request;
        const auto state = nlohmann::json::parse(sent[0]);
        // Checked in both directions: these keys must be there in a full state and absent from a
        // light one.
        for (const char* key : {"appSettings", "uiSettings", "uiViewState", "metronome", "environment", "demoClips",
                                "blendLibrary", "customEffectLibrary", "riffLibrary", "automation"})
            EXPECT_EQ(state.contains(key), k.full) << k.request << " " << key;
        for (const char* key : {"preset", "activePresetId", "mixer", "globalSignalChain", "outputMuted", "activePresetIds"})
            EXPECT_TRUE(state.contains(key)) << k.request << " " << key;
    }
    // A light request does not hold back a full one asked for in the same tick.
    controller->HandleUIMessage(R"({"type":"requestState","light":true})");
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->OnEditorTick();
    // The two requests end in one state, and the full form wins.
    EXPECT_EQ(TypesWithoutMeters(host.TakeSent()), (Strings{"state", "compositeLibrary"}));
}

TEST_F(ControllerDispatch, FixedRepliesHaveExactBytes) {
    // The cases run in order on one controller and build on each other: ThemeReadBack gets light
    // only because ThemeAfterSet came before it, and ThemeDefault has to precede both.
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
        // This reply is not compared byte for byte: only its type and an object as config are
        // checked, and the reply list in its table row is not used.
        if (std::string(c.name) == "GlobalChainEvenBeforeReady") {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(TypeOf(sent[0]), "globalChain");
            EXPECT_TRUE(nlohmann::json::parse(sent[0])["config"].is_object());
            continue;
        }
        EXPECT_EQ(sent, c.replies) << c.name;
    }
    ASSERT_EQ(host.audioDeviceRequests.size(), 1u);
    // The host gets the request written out again with sorted keys, so action now stands before
    // type.
    EXPECT_EQ(host.audioDeviceRequests[0], R"({"action":"list","type":"audioDevice"})");
}

// Every way a page text can fail to be a message: nothing is answered, and each has its
// own line in the session log.
TEST_F(ControllerDispatch, MalformedMessagesAreDroppedWithTheirOwnLines) {
    // This text is not valid JSON either, yet the expected line is about nesting, so the depth is
    // judged before the parser gets to report an error.
    const std::string deep(100000, '[');
    // The limit sits between these two: 256 nested arrays pass the depth check and fail later for
    // not being an object, while 257 are turned away by the depth check.
    const std::string deepest = std::string(256, '[') + std::string(256, ']');
    const std::string tooDeep = std::string(257, '[') + std::string(257, ']');
    // Lines are compared by their start, since the rest of a json exception's text belongs to the
    // library. In BracketsInsideStringsDoNotCount 304 open brackets stand inside strings, more
    // than the 256 allowed as nesting, and the message still reaches the type lookup. A missing or
    // empty type is ignored without a line.
    struct Case {
        const char* name;
        std::string text;
        std::string linePrefix; // empty: no line at all
    } const cases[] = {
        {"NotJson", "this is not json", "Dropped UI message: not JSON ([json.exception.parse_error."},
        {"Comment", "{\"type\":\"getAppInfo\"} // no comments", "Dropped UI message: not JSON ("},
        {"HundredThousandOpenBrackets", deep, "Dropped UI message: nested deeper than 256 levels"},
        {"JustTooDeep", tooDeep, "Dropped UI message: nested deeper than 256 levels"},
        {"DeepestAllowedIsParsedButIsNoObject", deepest, "Dropped UI message type=(unknown): [json.exception.type_error."},
        {"BracketsInsideStringsDoNotCount", R"({"type":"x[[[[","s":")" + std::string(300, '[') + R"("})",
         "Unknown UI message type=x[[[["},
        {"NumericType", R"({"type":5})", "Dropped UI message type=(unknown): [json.exception.type_error."},
        {"ArrayText", R"([1,2,3])", "Dropped UI message type=(unknown): [json.exception.type_error."},
        {"NoType", R"({"hello":1})", ""},
        {"EmptyType", R"({"type":""})", ""},
    };
    for (const Case& c : cases) {
        ClearSessionLog();
        controller->HandleUIMessage(c.text);
        EXPECT_TRUE(host.TakeSent().empty()) << c.name;
        const auto lines = SessionLogLines();
        if (c.linePrefix.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].rfind(c.linePrefix, 0), 0u) << c.name << ": " << lines[0];
    }
}

TEST_F(ControllerDispatch, MalformedLinesStopAfterFiftyWithOneNotice) {
    // Of the 80 bad texts 50 get a line each; the other 30 share the single notice.
    for (int i = 0; i < 80; ++i) controller->HandleUIMessage("junk");
    EXPECT_EQ(LogLinesContaining("Dropped UI message: not JSON").size(), 50u);
    EXPECT_EQ(LogLinesContaining("further malformed messages of this session are not logged").size(), 1u);
}

// An unknown type has one line per session. The types that were planned before their
// handlers existed are answered now, and never logged as not built.
TEST_F(ControllerDispatch, UnknownTypesAreLoggedOncePerSessionAndFormerlyPlannedOnesAreHandled) {
    ClearSessionLog();
    // The loop sends six messages. The three unknown ones leave one log line and no reply, while
    // the three deletes lack an entry id and get an error reply each time.
    for (int i = 0; i < 3; ++i) {
        controller->HandleUIMessage(R"({"type":"deleteCustomEffectEntry","requestId":"x"})");
        controller->HandleUIMessage(R"({"type":"nobodyHandlesThis"})");
    }
    EXPECT_EQ(SessionLogLines(), (Strings{"Unknown UI message type=nobodyHandlesThis"}));
    const Strings sent = host.TakeSent();
    ASSERT_EQ(sent.size(), 3u);
    for (const std::string& reply : sent)
        EXPECT_EQ(reply, R"({"detail":"Missing entry id","message":"Custom Effect delete failed","type":"error"})");
    for (const char* type : {"saveCustomEffectEntry", "saveCurrentCustomEffect", "importGeneratedCustomEffect",
                             "exportGeneratedCustomEffectBundle", "deleteCustomEffectEntry"}) {
        EXPECT_EQ(FindPlannedUiMessageArea(type), nullptr) << type;
        EXPECT_TRUE(controller->Registry().Contains(type)) << type;
    }
}

TEST_F(ControllerDispatch, EndlessNewUnknownTypesKeepTheLogBounded) {
    // Each name is new, so logging once per type would still give 3000 lines; the total stops at
    // 512.
    for (int i = 0; i < 3000; ++i) controller->HandleUIMessage(R"({"type":"t)" + std::to_string(i) + R"("})");
    EXPECT_EQ(LogLinesContaining("Unknown UI message").size(), 512u);
}

TEST_F(ControllerDispatch, EveryFamilyRegistersAndNoRegisteredTypeIsStillPlanned) {
    EXPECT_EQ(controller->UiRegistrationFaults(), 0);
    std::set<std::string> planned;
    // A type is either planned or registered: adding its handler means taking it off the planned
    // list, or this loop fails. The second member of insert's result is false for a name already
    // seen.
    for (const PlannedUiMessageType& entry : PlannedUiMessageTypes()) {
        EXPECT_TRUE(planned.insert(entry.type).second) << "planned twice: " << entry.type;
        EXPECT_FALSE(controller->Registry().Contains(entry.type)) << entry.type << " is registered and planned";
    }
    for (const char* type : {"uiReady", "requestState", "getAppInfo", "setSetting", "loadPreset", "newPreset",
                             "addActivePreset", "setMasterGain", "audioDevice", "setMidiLogEnabled"})
        EXPECT_TRUE(controller->Registry().Contains(type)) << type;
}

TEST_F(ControllerDispatch, TakenTypeStaysWithItsFamilyAndThrowingHandlerIsCaught) {
    int intruderCalls = 0;
    // Register refuses a name that is taken and returns false. The first handler keeps answering,
    // which the counter staying at 0 confirms.
    EXPECT_FALSE(controller->Registry().Register("getAppInfo", [&](const nlohmann::json&) { ++intruderCalls; }));
    ASSERT_TRUE(controller->Registry().Register("boom", [](const nlohmann::json&) { throw std::runtime_error("kaput"); }));
    controller->HandleUIMessage(R"({"type":"getAppInfo"})");
    EXPECT_EQ(intruderCalls, 0);
    EXPECT_EQ(TypesOf(host.TakeSent()), Strings{"appInfo"});

    // The exception must not leave HandleUIMessage; its what() text goes into the log line behind
    // the type.
    controller->HandleUIMessage(R"({"type":"boom"})");
    EXPECT_EQ(LogLinesContaining("Dropped UI message"), Strings{"Dropped UI message type=boom: kaput"});
}

TEST_F(ControllerDispatch, WrongMemberTypeIsLoggedWithTheType) {
    // Reading 42 as text makes nlohmann::json throw a type_error. The theme read back afterwards
    // is still dark, so the failed message left it as it was.
    controller->HandleUIMessage(R"({"type":"setTheme","theme":42})");
    const auto lines = LogLinesContaining("Dropped UI message");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Dropped UI message type=setTheme: [json.exception.type_error.", 0), 0u) << lines[0];
    controller->HandleUIMessage(R"({"type":"getTheme"})");
    EXPECT_EQ(host.TakeSent(), Strings{R"({"theme":"dark","type":"theme"})"});
}

TEST_F(ControllerDispatch, BootstrapErrorIsLoggedOnceOnOneLineAndNotDispatched) {
    controller->HandleUIMessage(R"({"type":"uiBootstrapError"})");
    // In this raw string \n is a JSON escape that parses to a real line break. The log shows a
    // space in its place, which keeps the entry on one line.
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
    // Two steps fail in this tick, sharedSync and midiActions, yet neither exception leaves
    // OnEditorTick, and each step has its own log line.
    EXPECT_NO_THROW(controller.OnEditorTick());
    // The action is off the queue although carrying it out failed, so it does not stay pending for
    // the next tick.
    EXPECT_FALSE(controller.MidiLog().ActionsPending()) << "the MIDI action step after the failing one ran";
    const auto lines = LogLinesContaining("Tick step sharedSync failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("document store is not open"), std::string::npos);
    // The pick itself needs the setlists document, so that step failed on its own too.
    EXPECT_EQ(LogLinesContaining("Tick step midiActions failed").size(), 1u);
}

TEST_F(ControllerDispatch, HostTickCarriesOutMidiActionsWithoutEditor) {
    json slots = json::array();
    for (int i = 0; i < 6; ++i) slots.push_back({{"presetId", "missing-" + std::to_string(i)}});
    // The extra braces matter: they make setlists an array holding one object. With one pair fewer
    // it would be the object itself.
    controller->HandleUIMessage(json{{"type", "setSetlists"}, {"setlists", {{{"id", "gig"}, {"slots", slots}}}}}.dump());
    host.TakeSent();
    // Both actions are queued before a single tick and only the later one is carried out, so there
    // is one error and one cursor message, not two of each. Slots count from 0, so slot 5 is the
    // sixth and last, missing-5.
    controller->MidiLog().QueueAction(0, 2, false);
    controller->MidiLog().QueueAction(0, 5, false);
    controller->OnHostTick();
    EXPECT_EQ(controller->SetlistCursor(), 5) << "the later slot wins";
    const Strings sent = host.TakeSent();
    EXPECT_EQ(TypesOf(sent), (Strings{"error", "setlistCursorChanged"})) << "the preset is missing; the cursor moved";
    EXPECT_EQ(sent.back(), R"({"activeSetlistId":"","cursorIndex":5,"presetId":"missing-5","type":"setlistCursorChanged"})");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
