/*
 * Drives a PluginController through the JSON messages a page sends and checks the mixer that
 * results: slot list, balance, unsaved marks, saved state and rendered audio. The fixture wires
 * the controller to a fake host that records outgoing messages, so a test sends a request, drains
 * the host and reads the last state. Presets are bare gain nodes, which makes expected output a
 * simple product of input, node gain and pan gain. Table-driven tests mostly reuse one controller
 * across their rows, so row order is part of the test. Tests about reopening a session build
 * further controllers, each with its own host.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/DefaultChains.h"
#include "engine/graph/GraphEdits.h"
#include "engine/mixer/GlobalChainRuntime.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kBlock = 512;
// Gain per channel for a slot panned to 0, so a centred slot of gain 0.5 gives 0.5 * 0.7071 =
// 0.3536 per unit of input. A slot panned fully to one side gives 1 on that side and 0 on the
// other.
constexpr double kCentrePan = 0.70710678118654752; // cos(pi/4)

// The phase restarts at sample 0 on every call, and one period is about 483 samples, so a block
// holds slightly more than one cycle. Feeding the same vector repeatedly gives identical blocks,
// and the output can be compared sample by sample without tracking where the signal had got to.
std::vector<float> Tone(float scale) {
    std::vector<float> v(kBlock);
    for (int i = 0; i < kBlock; ++i) v[i] = scale * std::cos(0.013f * static_cast<float>(i));
    return v;
}

// A preset object as the page sends it: one test gain node between input and output.
json GainPresetObject(const std::string& id, const std::string& name, double gain) {
    // The gain node sits at index 1 of the node array and has the id "g". Tests rely on both: they
    // read nodes[1] in a state message and address "g" in parameter edits, so a node inserted
    // before it would break them.
    return json{{"id", id},
                {"name", name},
                {"graph",
                 {{"nodes",
                   json::array({{{"id", "__input__"}, {"type", "input"}},
                                {{"id", "g"}, {"type", kMixerGainType}, {"params", {{"gain", gain}}}},
                                {{"id", "__output__"}, {"type", "output"}}})},
                  {"edges", json::array({{{"from", "__input__"}, {"to", "g"}}, {{"from", "g"}, {"to", "__output__"}}})}}}};
}

class ControllerMixing : public ControllerFixtureBase {
protected:
    // The test effects are registered before any preset is built, since the presets use the test
    // gain type. Startup presets are then removed so a test begins with an empty mixer, and the
    // final TakeSent discards the messages that startup and uiReady produced, leaving the first
    // LastState of a test to see only that test's own traffic.
    void SetUp() override {
        RegisterMixerTestEffects();
        controller = MakeController(host);
        controller->Mixer().SetMultiCoreEnabled(false);
        controller->PrepareToPlay(48000.0, kBlock);
        RemoveAllActivePresets(*controller);
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        host.TakeSent();
    }
    void Send(const json& message) { controller->HandleUIMessage(message.dump()); }
    // One block through the controller's entry, under the allocation guard.
    void Block(const std::vector<float>& inL, const std::vector<float>& inR, std::vector<float>& left,
               std::vector<float>& right) {
        // Processing is in place, with the same block as input and output, so both buffers are
        // refilled every time. Without this a gain of 0.5 would be applied again to its own
        // result, giving 0.25 on the second block. The copies stay outside the guard because
        // assigning a vector may allocate.
        left = inL;
        right = inR;
        StereoBlock block{left.data(), right.data()};
        // The result is stored and asserted after the guard's scope has closed, because a failing
        // assertion builds message strings. ASSERT_TRUE returns from this helper only; the calling
        // test carries on.
        bool processed = false;
        {
            AllocationGuard guard;
            processed = controller->ProcessBlock(block, block, kBlock);
        }
        ASSERT_TRUE(processed);
    }
    // Enough blocks for mute/solo fades (1024 samples) and gain ramps to settle.
    void Settle(const std::vector<float>& inL, const std::vector<float>& inR, std::vector<float>& left,
                std::vector<float>& right) {
        // Five blocks of 512 are 2560 samples, well past a 1024-sample fade. Only the last block
        // is left in the output vectors, so callers compare settled audio and never the ramp.
        for (int i = 0; i < 5; ++i) Block(inL, inR, left, right);
    }
    // The last "state" message sent since the previous call.
    json LastState() {
        // Stays a null value when no state was sent, which is why tests that doubt it check
        // is_object first. Draining the host also throws away messages of other types, so a test
        // that looks for errors or dirty notices calls TakeSent itself.
        json state;
        for (const std::string& text : host.TakeSent()) {
            if (TypeOf(text) == "state") state = json::parse(text);
        }
        return state;
    }
    // Declared before the controller that is made with it: members are destroyed in reverse order,
    // so the host still exists while the controller is torn down.
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

TEST_F(ControllerMixing, AddActivePresetBuildsTheInstanceAndSendsTheSlotsAtOnce) {
    Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("clean", "Clean", 0.5)}});
    json state = LastState();
    ASSERT_TRUE(state.is_object()) << "the state goes out right away";
    EXPECT_EQ(state["activePresetIds"].dump(), R"(["clean"])");
    // Comparing the dumped text works because the JSON library keeps object keys sorted. It also
    // pins the exact set of members, so an extra field such as an unsaved mark on a fresh slot
    // would fail here.
    EXPECT_EQ(state["mixer"]["presets"].dump(),
              R"({"clean":{"mix":1.0,"mute":false,"name":"Clean","pan":0.0,"solo":false}})");

    Send({{"type", "addActivePreset"}, {"presetId", "lead"}, {"name", "Lead"},
          {"preset", GainPresetObject("ignored", "Ignored", 0.25)}});
    state = LastState();
    EXPECT_EQ(state["activePresetIds"].dump(), R"(["clean","lead"])") << "the message's id and name win";
    EXPECT_EQ(state["mixer"]["presets"]["lead"]["name"], "Lead");

    // A refused duplicate must not overwrite the slot either: the request carries the name
    // "Again", and the slot is still called "Clean" afterwards.
    Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("clean", "Again", 2.0)}});
    state = LastState();
    EXPECT_EQ(state["activePresetIds"].dump(), R"(["clean","lead"])") << "an id already in the mixer is refused";
    EXPECT_EQ(state["mixer"]["presets"]["clean"]["name"], "Clean");

    // The node list holds the number 7 where a node object belongs, so the preset has an id but
    // its graph cannot be read.
    Send({{"type", "addActivePreset"}, {"preset", {{"id", "broken"}, {"graph", {{"nodes", {7}}}}}}});
    state = LastState();
    ASSERT_TRUE(state.is_object()) << "an unreadable preset still sends the state";
    EXPECT_EQ(state["activePresetIds"].dump(), R"(["clean","lead"])");

    Send({{"type", "removeActivePreset"}, {"presetId", "clean"}});
    EXPECT_EQ(LastState()["activePresetIds"].dump(), R"(["lead"])");
    Send({{"type", "removeActivePreset"}});
    state = LastState();
    ASSERT_TRUE(state.is_object()) << "an empty id changes nothing but still sends the state";
    EXPECT_EQ(state["activePresetIds"].dump(), R"(["lead"])");
}

// The page shows why an add failed: the state goes out first, then one error naming it.
TEST_F(ControllerMixing, FailedAddsTellThePageWhy) {
    Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("clean", "Clean", 0.5)}});
    host.TakeSent();
    // The rows share one mixer. The duplicate row depends on "clean" having been added above, and
    // the last row's success shows that the failures before it did not block later adds. A
    // duplicate id is refused without an error, unlike an unknown id or an unreadable preset.
    struct Case {
        const char* name;
        json request;
        const char* detail; // null: no error
    } const cases[] = {
        {"UnknownId", {{"type", "addActivePreset"}, {"presetId", "nobody"}}, "Preset 'nobody' not found"},
        {"IdAlreadyInTheMixer", {{"type", "addActivePreset"}, {"preset", GainPresetObject("clean", "Again", 2.0)}},
         nullptr},
        {"UnreadablePreset", {{"type", "addActivePreset"}, {"preset", {{"id", "broken"}, {"graph", {{"nodes", {7}}}}}}},
         "The preset could not be read"},
        {"Added", {{"type", "addActivePreset"}, {"preset", GainPresetObject("lead", "Lead", 0.5)}}, nullptr},
    };
    for (const Case& c : cases) {
        Send(c.request);
        const std::vector<std::string> sent = host.TakeSent();
        std::vector<std::string> types = TypesOf(sent);
        if (c.detail == nullptr) {
            EXPECT_EQ(types, std::vector<std::string>{"state"}) << c.name;
            continue;
        }
        // The raw message list is compared, not just the last state, so both the order and the
        // absence of further messages are checked. The error is then at index 1, and comparing it
        // as a whole object rejects additional members.
        ASSERT_EQ(types, (std::vector<std::string>{"state", "error"})) << c.name;
        EXPECT_EQ(json::parse(sent[1]),
                  json({{"type", "error"}, {"message", "Cannot add preset to mixer"}, {"detail", c.detail}}))
            << c.name;
    }
    EXPECT_EQ(controller->GetActivePresetIds(), (std::vector<std::string>{"clean", "lead"}));
}

TEST_F(ControllerMixing, BalanceRequestsSetTheSlotReadingValueBeforeTheNamedMember) {
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(1.0), "p1", "One"));
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(1.0), "two", "Two"));
    // Rows run in order on the same two slots, and each expects everything earlier rows left
    // behind. For p1 the mix goes to 0.2, then to 0.5, and PanClamped turns 4.0 into 1.0, so
    // MuteValue still expects 0.5 and 1.0. A value of the wrong type does not fall back to the
    // named member: with "loud" beside a mix of 0.1, the mix remains 0.5. Moving or removing a row
    // means recalculating those after it.
    struct Case {
        const char* name;
        json message;
        const char* slot;
        double mix, pan;
        bool muted, solo;
    } const cases[] = {
        {"MixWithoutIdIsP1", {{"type", "setPresetMix"}, {"mix", 0.2}}, "p1", 0.2, 0.0, false, false},
        {"ValueWinsOverMix", {{"type", "setPresetMix"}, {"value", 0.5}, {"mix", 0.2}}, "p1", 0.5, 0.0, false, false},
        {"MixClampedToOne", {{"type", "setPresetMix"}, {"presetId", "two"}, {"value", 3.0}}, "two", 1.0, 0.0, false,
         false},
        {"PanNamed", {{"type", "setPresetPan"}, {"presetId", "two"}, {"pan", -0.5}}, "two", 1.0, -0.5, false, false},
        {"PanClamped", {{"type", "setPresetPan"}, {"value", 4.0}}, "p1", 0.5, 1.0, false, false},
        {"MuteValue", {{"type", "setPresetMute"}, {"value", true}, {"mute", false}}, "p1", 0.5, 1.0, true, false},
        {"SoloNamed", {{"type", "setPresetSolo"}, {"presetId", "two"}, {"solo", true}}, "two", 1.0, -0.5, false,
         true},
        {"WrongValueTypeChangesNothing", {{"type", "setPresetMix"}, {"value", "loud"}, {"mix", 0.1}}, "p1", 0.5, 1.0,
         true, false},
        {"UnknownSlotChangesNothing", {{"type", "setPresetMute"}, {"presetId", "nobody"}, {"value", true}}, "two",
         1.0, -0.5, false, true},
    };
    for (const Case& c : cases) {
        Send(c.message);
        // The row names the slot to inspect separately from the message, because a request for an
        // unknown id has no slot to read. That row looks at "two" instead and expects it
        // unchanged.
        const auto slot = controller->Mixer().GetSlotState(c.slot);
        ASSERT_TRUE(slot.has_value()) << c.name;
        EXPECT_DOUBLE_EQ(slot->mix, c.mix) << c.name;
        EXPECT_DOUBLE_EQ(slot->pan, c.pan) << c.name;
        EXPECT_EQ(slot->muted, c.muted) << c.name;
        EXPECT_EQ(slot->solo, c.solo) << c.name;
    }
    EXPECT_EQ(controller->GetActivePresetIds(), (std::vector<std::string>{"p1", "two"}));
}

// The host keeps the balance in its project: every change of it must reach the host as a state
// change, and a request that changes nothing must not mark the project modified.
TEST_F(ControllerMixing, BalanceChangesTellTheHostItsSavedStateIsOld) {
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(1.0), "p1", "One"));
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(1.0), "two", "Two"));
    // Order matters here too: SameMixAgain is a no-op only because the row before it already set
    // 0.25, and Remove comes last because earlier rows still address "two".
    struct Case {
        const char* name;
        json message;
        bool tellsHost;
        const char* savedPath; // where the saved state shows the change ("" when nothing changes)
        json saved;
    } const cases[] = {
        {"Mix", {{"type", "setPresetMix"}, {"presetId", "two"}, {"value", 0.25}}, true, "/mixer/presets/two/mix", 0.25},
        {"SameMixAgain", {{"type", "setPresetMix"}, {"presetId", "two"}, {"value", 0.25}}, false, "", nullptr},
        {"Pan", {{"type", "setPresetPan"}, {"presetId", "p1"}, {"value", -0.5}}, true, "/mixer/presets/p1/pan", -0.5},
        {"Mute", {{"type", "setPresetMute"}, {"presetId", "p1"}, {"value", true}}, true, "/mixer/presets/p1/mute", true},
        {"Solo", {{"type", "setPresetSolo"}, {"presetId", "two"}, {"value", true}}, true, "/mixer/presets/two/solo", true},
        {"UnknownSlot", {{"type", "setPresetMute"}, {"presetId", "nobody"}, {"value", true}}, false, "", nullptr},
        {"WrongType", {{"type", "setPresetMix"}, {"presetId", "two"}, {"value", "loud"}}, false, "", nullptr},
        {"MasterGain", {{"type", "setMasterGain"}, {"gain", 0.5}}, true, "/mixer/masterGain", 0.5},
        {"MixGain", {{"type", "setMixGain"}, {"gainDb", -6.0}}, true, "/mixer/mixGainDb", -6.0},
        {"Remove", {{"type", "removeActivePreset"}, {"presetId", "two"}}, true, "/mixer/activePresetIds", json::array({"p1"})},
    };
    for (const Case& c : cases) {
        // The counter is read afresh for each row, so adding slots above and saving in earlier
        // rows cannot affect the difference. Exactly one notice is expected per change, so a
        // request that reported twice would fail as well.
        const int before = host.stateChangedCount;
        Send(c.message);
        EXPECT_EQ(host.stateChangedCount - before, c.tellsHost ? 1 : 0) << c.name;
        // An empty path marks a row with nothing to look up. For the others the path is a JSON
        // pointer, and at() throws when the saved state lacks that member, which fails the test
        // instead of comparing against null.
        if (*c.savedPath != '\0') {
            EXPECT_EQ(json::parse(controller->SerializeState()).at(json::json_pointer(c.savedPath)), c.saved) << c.name;
        }
    }
}

TEST_F(ControllerMixing, PanMuteAndSoloShapeTheRenderedBlock) {
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(0.5), "a", "A"));
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(0.25), "b", "B"));
    // Messages accumulate from row to row. With a hard left the left side is 0.5 + 0.25 * 0.7071 =
    // 0.6768 and the right only b's 0.1768. Muting b then leaves 0.5 and 0, since a is still hard
    // left. Soloing b while it is muted gives silence: solo shuts out a, and mute wins over solo
    // on b itself. The last row undoes both the solo and the pan to return to the first row's
    // levels.
    struct Case {
        const char* name;
        std::vector<json> messages;
        double left, right; // output per unit input, left and right
    } const cases[] = {
        {"BothCentred", {}, (0.5 + 0.25) * kCentrePan, (0.5 + 0.25) * kCentrePan},
        {"AHardLeft", {{{"type", "setPresetPan"}, {"presetId", "a"}, {"value", -1.0}}}, 0.5 + 0.25 * kCentrePan,
         0.25 * kCentrePan},
        {"BMuted", {{{"type", "setPresetMute"}, {"presetId", "b"}, {"value", true}}}, 0.5, 0.0},
        {"BSoloedButMuted", {{{"type", "setPresetSolo"}, {"presetId", "b"}, {"value", true}}}, 0.0, 0.0},
        {"BSoloedAndHeard", {{{"type", "setPresetMute"}, {"presetId", "b"}, {"value", false}}}, 0.25 * kCentrePan,
         0.25 * kCentrePan},
        {"SoloOffAgain",
         {{{"type", "setPresetSolo"}, {"presetId", "b"}, {"value", false}},
          {{"type", "setPresetPan"}, {"presetId", "a"}, {"value", 0.0}}},
         (0.5 + 0.25) * kCentrePan, (0.5 + 0.25) * kCentrePan},
    };
    // The two inputs differ in level and sign, so a pan that leaked one channel into the other
    // would miss the expected values. Panning only scales each channel here: hard left silences
    // the right input and does not move it over.
    const std::vector<float> inL = Tone(0.4f), inR = Tone(-0.3f);
    for (const Case& c : cases) {
        for (const json& m : c.messages) Send(m);
        std::vector<float> left, right;
        Settle(inL, inR, left, right);
        for (int i = 0; i < kBlock; ++i) {
            ASSERT_NEAR(left[i], inL[i] * c.left, 1e-6) << c.name << " sample " << i;
            ASSERT_NEAR(right[i], inR[i] * c.right, 1e-6) << c.name << " sample " << i;
        }
    }
}

// Focus never creates a slot. Both an unknown id and a request with no id at all leave "b" as the
// edited preset.
TEST_F(ControllerMixing, FocusMakesAnExistingSlotTheEditedPreset) {
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(1.0), "a", "A"));
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(1.0), "b", "B"));
    Send({{"type", "focusMixerPreset"}, {"presetId", "b"}});
    EXPECT_EQ(controller->ActivePresetId(), "b");
    Send({{"type", "focusMixerPreset"}, {"presetId", "missing"}});
    EXPECT_EQ(controller->ActivePresetId(), "b") << "an id without a slot changes nothing";
    Send({{"type", "focusMixerPreset"}});
    EXPECT_EQ(controller->ActivePresetId(), "b");
}

// A preset that was never saved can go back into the mixer by its id: the working copy is
// what is added, edits and all.
TEST_F(ControllerMixing, TheWorkingCopyIsAddedByItsIdBeforeAnyStoredPreset) {
    // Loading makes "draft" the working copy and its slot. A second slot is added before the
    // draft's is removed, so the mixer is not empty when the draft is added back by id alone.
    Send({{"type", "loadPreset"}, {"preset", GainPresetObject("draft", "Draft", 0.25)}});
    Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("b", "Amp B", 0.5)}});
    Send({{"type", "removeActivePreset"}, {"presetId", "draft"}});
    ASSERT_EQ(controller->GetActivePresetIds(), std::vector<std::string>{"b"});
    host.TakeSent();
    Send({{"type", "addActivePreset"}, {"presetId", "draft"}});
    const std::vector<std::string> sent = host.TakeSent();
    EXPECT_EQ(TypesOf(sent), std::vector<std::string>{"state"}) << "no error: nothing had to be found in the library";
    EXPECT_EQ(controller->GetActivePresetIds(), (std::vector<std::string>{"b", "draft"}));
}

// The focused slot is what the page edits and what a saved state restores under its id.
TEST_F(ControllerMixing, FocusedSlotBecomesTheWorkingCopyAndRestoresAsItself) {
    Send({{"type", "loadPreset"}, {"preset", GainPresetObject("a", "Amp A", 0.5)}});
    Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("b", "Amp B", 0.25)}});
    host.TakeSent();
    // The editor tick runs before the messages are read, so a state sent during the tick is picked
    // up as well as one sent by the focus request.
    const auto stateAfterFocus = [&](const char* id) {
        Send({{"type", "focusMixerPreset"}, {"presetId", id}});
        controller->OnEditorTick();
        return LastState();
    };
    json state = stateAfterFocus("b");
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["activePresetId"], "b");
    EXPECT_EQ(state["preset"]["name"], "Amp B") << "the state shows the focused slot's own document";
    EXPECT_EQ(state["preset"]["scenes"][0]["graph"]["nodes"][1]["params"]["gain"], 0.25);

    // Saved while "b" is focused, so the top-level preset is b's document and a's must be restored
    // from its own slot.
    const std::string saved = controller->SerializeState();
    EXPECT_EQ(json::parse(saved)["preset"]["name"], "Amp B");

    // Another instance restores both slots; each plays its own preset.
    FakePluginHost otherHost;
    auto other = MakeController(otherHost);
    other->Mixer().SetMultiCoreEnabled(false);
    other->PrepareToPlay(48000.0, kBlock);
    ASSERT_TRUE(other->DeserializeState(saved));
    // Solo isolates one slot, so the output shows which preset the id "b" plays. The right one
    // gives 0.25 * 0.7071 = 0.1768 per unit; if the restore had given b the first slot's preset,
    // it would be 0.3536.
    other->HandleUIMessage(R"({"type":"setPresetSolo","presetId":"b","value":true})");
    std::vector<float> inL = Tone(0.5f), left = inL, right = inL;
    for (int i = 0; i < 6; ++i) {
        left = inL;
        right = inL;
        StereoBlock block{left.data(), right.data()};
        ASSERT_TRUE(other->ProcessBlock(block, block, kBlock));
    }
    for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(left[i], inL[i] * 0.25 * kCentrePan, 1e-6) << i;

    state = stateAfterFocus("a");
    EXPECT_EQ(state["preset"]["name"], "Amp A") << "focusing back brings the first slot's document";
    EXPECT_EQ(controller->WorkingCopy()->name, "Amp A");
}

// The unsaved mark belongs to the slot holding the edits: leaving an edited slot for another
// and coming back brings the mark back with the edits, while a slot left unedited stays clean.
TEST_F(ControllerMixing, UnsavedMarkStaysWithItsSlotThroughFocus) {
    struct Case {
        const char* name;
        bool editA;
        bool editB;
    } const cases[] = {{"OnlyTheFirstEdited", true, false}, {"NeitherEdited", false, false}, {"BothEdited", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A preset of its own first, so that each case starts from one slot.
        Send({{"type", "loadPreset"}, {"preset", GainPresetObject("start", "Start", 1.0)}});
        // Loading "a" straight over the previous case's mix would reload only its own slot, and
        // the add of "b" would then be refused as a duplicate, with old edits still in it. Coming
        // from "start", which is the sole slot, this load replaces everything.
        Send({{"type", "loadPreset"}, {"preset", GainPresetObject("a", "Amp A", 0.5)}});
        Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("b", "Amp B", 0.25)}});
        // The message names a node but no slot, so it changes whichever slot is focused. Where
        // this is called in the sequence decides whether a or b gets the edit.
        const auto edit = [&](double gain) {
            Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gain"}, {"value", gain}});
        };
        const auto focus = [&](const char* id) {
            Send({{"type", "focusMixerPreset"}, {"presetId", id}});
            controller->OnEditorTick();
            return host.TakeSent();
        };
        // Anything still pending from the loads is flushed here. Otherwise a dirty notice from the
        // setup could be mistaken for one caused by the focus changes below.
        controller->OnEditorTick();
        host.TakeSent();
        if (c.editA) edit(0.7);
        std::vector<std::string> sent = focus("b");
        json state = OfType(sent, "state").back();
        EXPECT_EQ(state["activePresetDirty"], false) << "the second slot was never edited";
        EXPECT_EQ(state["mixer"]["unsavedPresetIds"], c.editA ? json::array({"a"}) : json::array());
        if (c.editB) edit(0.1);

        sent = focus("a");
        state = OfType(sent, "state").back();
        EXPECT_EQ(state["activePresetId"], "a");
        EXPECT_EQ(state["activePresetDirty"], c.editA) << "the mark comes back with the edits";
        // The gain shows that the edits came back along with the mark: 0.7 if a was edited, the
        // loaded 0.5 if not. The mark alone could return with the wrong document.
        EXPECT_EQ(state["preset"]["scenes"][0]["graph"]["nodes"][1]["params"]["gain"], c.editA ? 0.7 : 0.5);
        json unsaved = json::array();
        if (c.editA) unsaved.push_back("a");
        if (c.editB) unsaved.push_back("b");
        EXPECT_EQ(state["mixer"]["unsavedPresetIds"], unsaved);
        const auto changes = OfType(sent, "presetDirtyChanged");
        if (c.editA) {
            ASSERT_FALSE(changes.empty());
            EXPECT_EQ(changes.back()["dirty"], true);
        } else if (!c.editB) {
            EXPECT_TRUE(changes.empty()) << "an unedited slot is not marked on the way back";
        }
        EXPECT_EQ(controller->IsPresetDirty(), c.editA);

        // Back to the second slot: its own mark, not the first slot's.
        state = OfType(focus("b"), "state").back();
        EXPECT_EQ(state["activePresetDirty"], c.editB);
    }
}

// A load drops only the slots it replaces: reloading one slot of the mix leaves the others
// playing with their marks; a preset that is not in the mix replaces them all, marks and all;
// a removed slot takes its mark with it.
TEST_F(ControllerMixing, LoadsAndRemovalsDropTheMarksOfTheSlotsTheyDrop) {
    // The first preset is loaded, which makes it the only slot, and the other two are added beside
    // it. All three start at gain 0.5 and unmarked.
    const std::vector<std::string> ids = {"a", "b", "c"};
    for (const std::string& id : ids) {
        const std::string name = "Amp " + id;
        if (id == "a") Send({{"type", "loadPreset"}, {"preset", GainPresetObject(id, name, 0.5)}});
        else Send({{"type", "addActivePreset"}, {"preset", GainPresetObject(id, name, 0.5)}});
    }
    // Parameter edits go to the focused slot, so focusing first is what directs the change to the
    // given id. It also leaves that slot focused for the steps that follow.
    const auto edit = [&](const char* id) {
        Send({{"type", "focusMixerPreset"}, {"presetId", id}});
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gain"}, {"value", 0.9}});
    };
    // By id: a reloaded slot may change its place in the mix.
    const auto unsaved = [&]() {
        Send({{"type", "requestState"}, {"light", true}});
        controller->OnEditorTick();
        std::vector<std::string> marked = LastState()["mixer"]["unsavedPresetIds"].get<std::vector<std::string>>();
        std::sort(marked.begin(), marked.end());
        return json(marked);
    };
    edit("b");
    edit("c");
    edit("a");
    // Leaving the last edit's slot marks it at once, whatever the dirty check's pace.
    Send({{"type", "focusMixerPreset"}, {"presetId", "b"}});
    EXPECT_EQ(unsaved(), json::array({"a", "b", "c"}));
    // Focus returns to "a" so that the reload below hits the slot being edited. The later reload
    // of "b" covers the other situation, where the loaded slot is not the focused one and focus
    // moves to it.
    Send({{"type", "focusMixerPreset"}, {"presetId", "a"}});

    // The first slot reloaded from the page's copy: its edits go, the others' stay.
    Send({{"type", "loadPreset"}, {"preset", GainPresetObject("a", "Amp a", 0.5)}});
    EXPECT_EQ(unsaved(), json::array({"b", "c"}));
    // Another slot's own reload while the first is edited: that slot's mark goes, the edited one's stays.
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gain"}, {"value", 0.8}});
    Send({{"type", "loadPreset"}, {"preset", GainPresetObject("b", "Amp b", 0.5)}});
    EXPECT_EQ(controller->ActivePresetId(), "b");
    EXPECT_EQ(unsaved(), json::array({"a", "c"}));
    Send({{"type", "focusMixerPreset"}, {"presetId", "a"}});
    controller->OnEditorTick();
    EXPECT_TRUE(controller->IsPresetDirty()) << "the slot left for the reload kept its mark";

    // Removing and re-adding under the same id checks that a mark belongs to the slot's lifetime
    // and is not remembered by id.
    Send({{"type", "removeActivePreset"}, {"presetId", "c"}});
    EXPECT_EQ(unsaved(), json::array({"a"}));
    Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("c", "Amp c", 0.5)}});
    EXPECT_EQ(unsaved(), json::array({"a"})) << "added again, the slot starts as it was added";

    // A preset not in the mix replaces every slot: no mark is left.
    Send({{"type", "loadPreset"}, {"preset", GainPresetObject("d", "Amp d", 0.5)}});
    EXPECT_EQ(controller->GetActivePresetIds(), std::vector<std::string>{"d"});
    EXPECT_EQ(unsaved(), json::array());
}

// The kept text of each playing preset (what the host state, a focus and the usage walk
// read) follows the mixer: an apply of any road leaves the applied preset's text alone,
// as its mixer slot is the only one left.
TEST_F(ControllerMixing, AnApplyLeavesOnlyTheAppliedPresetsText) {
    // Three routes to the same result: a load message, a direct call and a new preset. An
    // assertion inside one of these functions returns from that function only, and the checks
    // after the call still run.
    struct Case {
        const char* name;
        std::function<void()> apply;
    } const cases[] = {
        {"LoadOfAPresetNotInTheMix", [&] { Send({{"type", "loadPreset"}, {"preset", GainPresetObject("d", "Amp d", 0.5)}}); }},
        {"ApplyItself", [&] { ASSERT_TRUE(controller->ApplyPreset(GainPreset(0.5), "d", "Amp d")); }},
        {"NewPreset", [&] { Send({{"type", "newPreset"}, {"configuration", "empty"}}); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Whatever the previous case left playing does not include "a", so this load replaces it
        // all, and the two adds bring the mixer to exactly three slots.
        Send({{"type", "loadPreset"}, {"preset", GainPresetObject("a", "Amp a", 0.5)}});
        Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("b", "Amp b", 0.5)}});
        Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("c", "Amp c", 0.5)}});
        ASSERT_EQ(controller->GetActivePresetIds().size(), 3u);
        // Each text must be present beforehand; otherwise the empty texts expected after the apply
        // would prove nothing.
        for (const char* id : {"a", "b", "c"}) ASSERT_FALSE(controller->ActivePresetJson(id).empty()) << id;
        k.apply();
        // The surviving id is read back instead of being written into the table, because newPreset
        // is not given one. It must match the active preset, and its kept text must equal the
        // working copy's.
        const std::vector<std::string> playing = controller->GetActivePresetIds();
        ASSERT_EQ(playing.size(), 1u);
        EXPECT_EQ(playing[0], controller->ActivePresetId());
        EXPECT_EQ(controller->ActivePresetJson(playing[0]), controller->WorkingCopyJson());
        for (const char* id : {"a", "b", "c"}) EXPECT_EQ(controller->ActivePresetJson(id), "") << id << " is not playing";
    }
}

// A session of three slots, two of them edited (one being edited, one left edited), saved
// and reopened: in a fresh plug-in instance from the host's state, and at the next start of
// the standalone program from the state it saved at quit. Every slot comes back with its
// balance, its edits and its mark, so a load over them asks and names both.
TEST_F(ControllerMixing, AReopenedSessionKeepsEverySlotWithItsEditsAndMarks) {
    Send({{"type", "loadPreset"}, {"preset", GainPresetObject("a", "Amp A", 0.5)}});
    Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("b", "Amp B", 0.5)}});
    Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("c", "Amp C", 0.5)}});
    // Takes the controller as a parameter because the same edit is made later on each reopened
    // instance.
    const auto edit = [&](PluginController& c, const char* id, double gain) {
        c.HandleUIMessage(json{{"type", "focusMixerPreset"}, {"presetId", id}}.dump());
        c.HandleUIMessage(
            json{{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gain"}, {"value", gain}}.dump());
    };
    // The order sets up the two kinds of edited slot: "b" is edited and then left, while "a" is
    // edited last and is still focused when the state is saved.
    edit(*controller, "b", 0.9);
    edit(*controller, "a", 0.7);
    Send({{"type", "setPresetMix"}, {"presetId", "c"}, {"value", 0.25}});
    Send({{"type", "setPresetPan"}, {"presetId", "b"}, {"value", -0.5}});
    Send({{"type", "setPresetMute"}, {"presetId", "c"}, {"value", true}});
    Send({{"type", "setPresetSolo"}, {"presetId", "b"}, {"value", true}});
    // No editor tick runs between the edits and this call, so the marks must already be right at
    // the moment of saving. A clean slot omits the member altogether instead of storing false.
    const std::string saved = controller->SerializeState();
    const json savedSlots = json::parse(saved)["mixer"]["presets"];
    EXPECT_EQ(savedSlots["a"].value("unsaved", false), true) << "the edited slot, saved right after its edit";
    EXPECT_EQ(savedSlots["b"].value("unsaved", false), true);
    EXPECT_FALSE(savedSlots["c"].contains("unsaved")) << "a clean slot carries no mark";

    struct Case {
        const char* name;
        bool standalone;
    } const cases[] = {{"FreshPluginInstance", false}, {"StandaloneRestart", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakePluginHost other;
        // Set before the controller is made, so that it starts up as a standalone program and not
        // as a plug-in.
        other.standalone = k.standalone;
        auto reopened = MakeController(other);
        reopened->Mixer().SetMultiCoreEnabled(false);
        reopened->PrepareToPlay(48000.0, kBlock);
        ASSERT_TRUE(reopened->DeserializeState(saved));
        // Runs whatever the restore posted to the host before the page connects, so the state read
        // below reflects a finished restore.
        other.RunPosted();
        reopened->HandleUIMessage(R"({"type":"uiReady"})");
        reopened->HandleUIMessage(R"({"type":"requestState"})");
        reopened->OnEditorTick();
        json state;
        for (const std::string& text : other.TakeSent())
            if (TypeOf(text) == "state") state = json::parse(text);
        ASSERT_TRUE(state.is_object());
        EXPECT_EQ(state["activePresetId"], "a");
        EXPECT_EQ(state["activePresetDirty"], true);
        EXPECT_EQ(state["mixer"]["activePresetIds"], json::array({"a", "b", "c"}));
        // Slot c is missing although its mix and mute were changed: balance settings are saved
        // with the session but do not count as unsaved preset edits.
        EXPECT_EQ(state["mixer"]["unsavedPresetIds"], json::array({"a", "b"})) << "what the page's ask names";
        const json slots = state["mixer"]["presets"];
        EXPECT_EQ(slots["b"]["pan"], -0.5);
        EXPECT_EQ(slots["b"]["solo"], true);
        EXPECT_EQ(slots["c"]["mix"], 0.25);
        EXPECT_EQ(slots["c"]["mute"], true);
        EXPECT_EQ(state["preset"]["scenes"][0]["graph"]["nodes"][1]["params"]["gain"], 0.7);
        // The slot left edited brings its edits and its mark back when it is edited again.
        edit(*reopened, "b", 0.9);
        EXPECT_TRUE(reopened->IsPresetDirty());
        EXPECT_TRUE(reopened->IsMixerSlotDirty("a"));
        EXPECT_FALSE(reopened->IsMixerSlotDirty("c"));
        ASSERT_TRUE(reopened->WorkingCopy());
        EXPECT_EQ(FindGraphNode(reopened->WorkingCopy()->graph, "g")->params.at("gain"), 0.9);
    }

    // An older state, without the marks, reads as clean.
    json older = json::parse(saved);
    // Erasing by key does nothing where the member is absent, so c's slot needs no special
    // handling. All three slots must still come back, just without marks.
    for (auto& [id, slot] : older["mixer"]["presets"].items()) slot.erase("unsaved");
    FakePluginHost third;
    auto plain = MakeController(third);
    ASSERT_TRUE(plain->DeserializeState(older.dump()));
    third.RunPosted();
    EXPECT_EQ(plain->GetActivePresetIds().size(), 3u);
    for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(plain->IsMixerSlotDirty(id)) << id;
}

// The standalone program reopens a saved session only when it has one to reopen: a state
// listing no slot, or one whose presets belonged to a preset archive session (gone with
// it), leaves the preset the start restored playing alone.
TEST_F(ControllerMixing, TheStandaloneProgramKeepsItsStartPresetWithoutASessionToReopen) {
    Send({{"type", "loadPreset"}, {"preset", GainPresetObject("a", "Amp A", 0.5)}});
    Send({{"type", "addActivePreset"}, {"preset", GainPresetObject("b", "Amp B", 0.5)}});
    const json saved = json::parse(controller->SerializeState());
    // Both the id list and the slot table are emptied, so no leftover entry could be taken for a
    // session.
    json noSlots = saved;
    noSlots["mixer"]["activePresetIds"] = json::array();
    noSlots["mixer"]["presets"] = json::object();
    json ofAnArchive = saved;
    // Only the second of the two ids is given the archive prefix; "a" stays an ordinary slot. The
    // expected result is still the start preset alone, so one archive slot is enough for the whole
    // session not to be reopened.
    ofAnArchive["mixer"]["activePresetIds"][1] = "preset-archive-session__b";
    ofAnArchive["mixer"]["presets"]["preset-archive-session__b"] = ofAnArchive["mixer"]["presets"]["b"];
    for (const auto& [name, state] : std::vector<std::pair<const char*, json>>{{"NoSlots", noSlots}, {"OfAnArchive", ofAnArchive}}) {
        SCOPED_TRACE(name);
        FakePluginHost app;
        app.standalone = true;
        auto started = MakeController(app);
        // Taken before the restore, as the comparison afterwards depends on it. It must also
        // differ from "a", or keeping the start preset would look the same as reopening the
        // session. DeserializeState is expected to return true even though no slot is taken over.
        const std::string startId = started->ActivePresetId();
        ASSERT_FALSE(startId.empty());
        ASSERT_NE(startId, "a");
        ASSERT_TRUE(started->DeserializeState(state.dump()));
        app.RunPosted();
        EXPECT_EQ(started->ActivePresetId(), startId);
        EXPECT_EQ(started->GetActivePresetIds(), std::vector<std::string>{startId});
    }
}

TEST_F(ControllerMixing, SwitchHandsOverOnHostTicksAndFreesTheOldInstanceOffTheAudioThread) {
    ASSERT_TRUE(controller->ApplyPreset(GainPreset(0.5), "p1", "Old"));
    const std::vector<float> inL = Tone(0.5f), inR = Tone(0.2f);
    std::vector<float> left, right;
    Settle(inL, inR, left, right);
    controller->OnHostTick();
    ASSERT_EQ(controller->Mixer().instanceList.CountLive(), 1u);

    // The count is not reset for this test, so only the difference from here on is meaningful. It
    // is read before the switch so that the old node's destruction cannot be missed.
    const int destroyedBefore = DestructionLog::Count().load();
    // Applying under the same id gives two instances for a while: the new one is live at once,
    // while the old one keeps fading and must not be destroyed yet.
    ASSERT_TRUE(controller->ApplyPreset(GainPreset(0.25), "p1", "New"));
    EXPECT_EQ(controller->Mixer().instanceList.CountFading(), 1u) << "the old instance fades out";
    EXPECT_EQ(controller->Mixer().instanceList.CountLive(), 1u);

    // Blocks and host ticks interleave until the old instance is gone and destroyed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((controller->Mixer().instanceList.CountFading() != 0 || DestructionLog::Count().load() == destroyedBefore) &&
           std::chrono::steady_clock::now() < deadline) {
        Block(inL, inR, left, right);
        controller->OnHostTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(controller->Mixer().instanceList.CountFading(), 0u);
    EXPECT_EQ(DestructionLog::Count().load(), destroyedBefore + 1) << "exactly the old gain node was destroyed";
    // This thread plays both the audio and the message role, so one comparison of thread ids
    // covers both.
    EXPECT_NE(DestructionLog::LastThread().load(), std::this_thread::get_id())
        << "the audio (and message) thread never frees the old instance";
    for (const auto& instance : controller->Mixer().instanceList.instances)
        EXPECT_TRUE(instance->executor.handOvers.empty()) << "host ticks complete the hand-overs";

    Settle(inL, inR, left, right);
    for (int i = 0; i < kBlock; ++i) {
        ASSERT_NEAR(left[i], inL[i] * 0.25 * kCentrePan, 1e-6) << i;
        ASSERT_NEAR(right[i], inR[i] * 0.25 * kCentrePan, 1e-6) << i;
    }
    EXPECT_EQ(controller->GetMixerSlotStates().at(0).name, "New");
}

TEST_F(ControllerMixing, HeldMutexGivesAnUnprocessedBlockThatLeavesTheMixerUntouched) {
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(0.5), "p1", "One"));
    // Minus 20 dB is a linear factor of 0.1, far enough from the starting gain that even one
    // processed block would move the current value. An unchanged value therefore shows the block
    // was refused before the mixer ran.
    controller->SetMixGain(-20.0); // a ramp that would move on every processed block
    const float rampBefore = controller->Mixer().mixGainCurrent;
    std::vector<float> left = Tone(0.5f), right = Tone(0.5f);
    const std::vector<float> before = left;
    {
        std::lock_guard<std::mutex> hold(controller->ControllerMutex());
        // The block runs on a second thread because a std::mutex must not be tried again by the
        // thread that already owns it. ProcessBlock has to return false and not wait: the lock is
        // held until after the join, so waiting for it would deadlock the test.
        std::thread audio([&] {
            StereoBlock block{left.data(), right.data()};
            AllocationGuard guard;
            EXPECT_FALSE(controller->ProcessBlock(block, block, kBlock));
        });
        audio.join();
    }
    EXPECT_EQ(left, before) << "the adapter silences a refused block; the controller writes nothing";
    EXPECT_EQ(controller->Mixer().mixGainCurrent, rampBefore);
}

TEST_F(ControllerMixing, GlobalChainAssignmentReachesTheEngine) {
    ASSERT_TRUE(controller->AddActivePreset(GainPreset(1.0), "p1", "One"));
    GlobalSignalChain chain = MakeDefaultGlobalSignalChain();
    GraphNode pre;
    pre.id = "pre_gain";
    pre.type = kMixerGainType;
    pre.params["gain"] = 2.0;
    // Placed in the chain ahead of the mixer, the node doubles the input before the preset sees
    // it. With the preset at gain 1, an input of 0.1 comes out as 0.1 * 2 * 0.7071 = 0.1414;
    // without the assignment it would be 0.0707.
    GlobalChainRuntime::InsertAfterNode(chain.preChainGraph, "global_transpose", pre);
    controller->SetGlobalChain(chain);
    const std::vector<float> inL = Tone(0.1f), inR = Tone(0.2f);
    std::vector<float> left, right;
    Settle(inL, inR, left, right);
    for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(left[i], inL[i] * 2.0 * kCentrePan, 1e-6) << i;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
