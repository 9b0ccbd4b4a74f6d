// Automation as the page, the host and a MIDI controller reach it: the slot requests and
// their replies, host parameter values and MIDI moving what the engine plays, MIDI learn
// through the ticks, and slots and values through a save and a fresh instance.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetSources.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using Strings = std::vector<std::string>;

constexpr int kBlock = 256;
constexpr double kCentrePan = 0.70710678118654752; // a centred slot, each side
// The test gain's range: a slot value v sets gain -100 + 200 v.
double GainFor(float v) { return -100.0 + 200.0 * static_cast<double>(v); }
double TrimDbFor(float v) { return -40.0 + 60.0 * static_cast<double>(v); }

class AutomationRoad : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        controller = Make(host);
    }
    std::unique_ptr<PluginController> Make(FakePluginHost& h) {
        auto c = MakeController(h);
        c->Mixer().SetMultiCoreEnabled(false);
        RemoveAllActivePresets(*c);
        PresetDocument preset = GainPreset(1.0);
        // Not "p1": that mixer slot follows the edited preset on a restore.
        preset.id = "gain-one";
        preset.name = "One";
        EXPECT_TRUE(c->AddActivePreset(preset, "gain-one", "One"));
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        c->OnEditorTick();
        h.TakeSent();
        return c;
    }
    void Send(const json& message) { controller->HandleUIMessage(message.dump()); }
    // Gain of the engine on a 997 Hz sine after a few blocks.
    double PlayedGain() {
        AudioRoad road(*controller, kBlock);
        EXPECT_TRUE(road.Run(6, 0.01f));
        return road.Gain() / kCentrePan;
    }
    // One short MIDI message, taken by the next block.
    void Midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
        MidiEvent event;
        event.status = status;
        event.data1 = data1;
        event.data2 = data2;
        controller->QueueIncomingMidi(event);
        AudioRoad road(*controller, kBlock);
        ASSERT_TRUE(road.RunSilence(1));
    }
    json LastAutomation() {
        json last;
        for (const std::string& text : host.TakeSent())
            if (TypeOf(text) == "automation") last = json::parse(text);
        return last;
    }
    static const json* SlotIn(const json& reply, const std::string& id) {
        for (const json& slot : reply["slots"])
            if (slot.value("slotId", "") == id) return &slot;
        return nullptr;
    }

    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

struct RequestCase {
    const char* name;
    std::vector<json> before;
    json request;
    Strings replies;
};

class AutomationRequests : public AutomationRoad, public ::testing::WithParamInterface<RequestCase> {};

// Every request of the family, through the dispatcher: the replies the page gets. None of
// them is logged as unknown or not built.
TEST_P(AutomationRequests, AnswerThePage) {
    ClearSessionLog();
    for (const json& m : GetParam().before) Send(m);
    host.TakeSent();
    Send(GetParam().request);
    EXPECT_EQ(TypesOf(host.TakeSent()), GetParam().replies);
    EXPECT_TRUE(LogLinesContaining("UI message type=").empty());
}

const json kVolumeSlot = {{"type", "setAutomationSlot"}, {"slotId", "custom.vol"}, {"label", "Volume"},
                          {"address", "global.outputTrim"}};

INSTANTIATE_TEST_SUITE_P(
    Family, AutomationRequests,
    ::testing::Values(
        RequestCase{"Get", {}, {{"type", "getAutomation"}}, {"automation"}},
        RequestCase{"AddCustom", {}, kVolumeSlot, {"automation"}},
        RequestCase{"Remove", {kVolumeSlot}, {{"type", "removeAutomationSlot"}, {"slotId", "custom.vol"}}, {"automation"}},
        RequestCase{"SetWithoutId", {}, {{"type", "setAutomationSlot"}, {"label", "x"}}, {}},
        RequestCase{"Value", {kVolumeSlot}, {{"type", "setAutomationValue"}, {"slotId", "custom.vol"}, {"value", 0.5}}, {}},
        RequestCase{"Arm", {}, {{"type", "armMidiLearn"}, {"slotId", "default.bankUp"}}, {}},
        RequestCase{"ArmForNoSlot", {}, {{"type", "armMidiLearn"}, {"slotId", "custom.none"}}, {"automation"}},
        RequestCase{"Cancel", {}, {{"type", "cancelMidiLearn"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutomationRoad, TheStateListsTheDefaultSlotsTheTargetsAndTheLimits) {
    Send({{"type", "getAutomation"}});
    const json reply = LastAutomation();
    ASSERT_EQ(reply["slots"].size(), 17u);
    EXPECT_EQ(reply["slots"][12]["slotId"], "default.outputLevel");
    EXPECT_EQ(reply["maxCustomSlots"], 16);
    EXPECT_EQ(reply["maxPresetSlots"], 16);
    bool trim = false;
    for (const json& target : reply["registry"])
        if (target["address"] == "global.outputTrim") trim = target["min"] == -40.0 && target["max"] == 20.0;
    EXPECT_TRUE(trim) << reply["registry"].dump();
}

TEST_F(AutomationRoad, ASeventeenthCustomSlotIsRefusedAndRemovingADefaultDoesNothing) {
    for (int i = 0; i < 17; ++i)
        Send({{"type", "setAutomationSlot"}, {"slotId", "custom.s" + std::to_string(i)}, {"address", "global.inputTrim"}});
    Send({{"type", "removeAutomationSlot"}, {"slotId", "default.bankUp"}});
    const json reply = LastAutomation();
    EXPECT_EQ(reply["slots"].size(), 17u + 16u);
    EXPECT_EQ(SlotIn(reply, "custom.s16"), nullptr);
    EXPECT_NE(SlotIn(reply, "default.bankUp"), nullptr);
}

// A slot's key must name a control: one that names none is refused with the page's words,
// for a new slot of every preset, a new slot of one preset and an existing slot alike, and
// the table (and its document) keep what they had; a key that names one is taken.
struct KeyCase {
    const char* name;
    std::string address;
    const char* refusal; // the start of the words refusing it; null when it is taken
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class SlotKeys : public AutomationRoad, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(SlotKeys, ThatNameNoControlAreRefusedWithAWord) {
    const KeyCase& k = GetParam();
    Send({{"type", "setAutomationSlot"}, {"slotId", "custom.held"}, {"label", "Held"}, {"address", "global.outputTrim"}});
    host.TakeSent();
    const json storedBefore = controller->GetJsonStore().GetJson("document", "automation").value_or(json());
    const json requests[] = {
        {{"type", "setAutomationSlot"}, {"slotId", "custom.new"}, {"label", "New"}, {"address", k.address}},
        {{"type", "setAutomationSlot"}, {"slotId", "preset.new"}, {"presetId", "gain-one"}, {"address", k.address}},
        {{"type", "setAutomationSlot"}, {"slotId", "custom.held"}, {"label", "Renamed"}, {"address", k.address}},
    };
    for (const json& request : requests) {
        SCOPED_TRACE(request.dump());
        Send(request);
        const Strings sent = host.TakeSent();
        const std::string slotId = request["slotId"];
        const AutomationSlot* slot = controller->Automation().FindSlot(slotId);
        if (k.refusal == nullptr) {
            EXPECT_EQ(TypesOf(sent), Strings{"automation"});
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(slot->address, k.address);
            continue;
        }
        ASSERT_EQ(TypesOf(sent), (Strings{"automationSlotSaveFailed", "automation"}));
        const json refusal = json::parse(sent[0]);
        EXPECT_EQ(refusal["slotId"], slotId);
        EXPECT_EQ(refusal["address"], k.address);
        EXPECT_EQ(refusal["message"].get<std::string>().rfind(k.refusal, 0), 0u) << refusal["message"];
        if (slotId == "custom.held") {
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(slot->address, "global.outputTrim");
            EXPECT_EQ(slot->label, "Held") << "nothing of a refused request is taken";
        } else {
            EXPECT_EQ(slot, nullptr);
        }
        EXPECT_EQ(controller->GetJsonStore().GetJson("document", "automation").value_or(json()), storedBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SlotKeys,
    ::testing::Values(
        KeyCase{"ABuiltInTarget", "global.inputTrim", nullptr},
        KeyCase{"AParameterOfTheEffect", std::string("node.") + kMixerGainType + ".gain", nullptr},
        KeyCase{"AParameterThroughAnAlias", std::string("node.") + kMixerAliasId + ".gain", nullptr},
        KeyCase{"TheEffectsSwitch", std::string("node.") + kMixerGainType + ".bypass", nullptr},
        KeyCase{"TheInputsGain", "node.input.gainDb", nullptr},
        KeyCase{"AnyParameterOfACustomEffect", "node.b96693c3-b1f4-44f8-99b4-016620f89d95.cutoff", nullptr},
        KeyCase{"ATargetNobodyHas", "global.nowhere", "\u201cglobal.nowhere\u201d names no control"},
        KeyCase{"ANodeKeyWithoutAParameter", "node.amp", "\u201cnode.amp\u201d names no control"},
        KeyCase{"AnEffectNobodyHas", "node.nothing.gain", "No effect \u201cnothing\u201d is known"},
        KeyCase{"AParameterTheEffectLacks", std::string("node.") + kMixerGainType + ".volume",
                "test_mixer_gain has no control \u201cvolume\u201d"},
        KeyCase{"AnInputControlThatIsNotItsGain", "node.input.level", "The input has no control \u201clevel\u201d"}),
    [](const auto& info) { return std::string(info.param.name); });

// A model blend captured along a named parameter moves by that parameter's value, which the
// registry cannot list: a slot may drive a parameter a blend of the library names (a pedal
// sweeping "drive" across the captures), and a name no blend has is still refused.
TEST_F(AutomationRoad, ASlotDrivesANamedParameterOfABlendInTheLibrary) {
    const json mapping = json::array({{{"id", "crunch-2"}, {"parameters", {{"drive", 2.0}}}},
                                      {{"id", "crunch-8"}, {"parameterId", "drive"}, {"parameterValue", 8.0}}});
    Send({{"type", "saveBlendDefinition"}, {"blend", {{"id", "sweep"}, {"name", "Sweep"}, {"modelMappings", mapping}}}});
    host.TakeSent();
    for (const char* selector : {"amp_nam_blend", "8a22c0f8-413b-42c1-b9ba-d543cf011d9e"}) {
        SCOPED_TRACE(selector);
        const std::string address = std::string("node.") + selector + ".drive";
        Send({{"type", "setAutomationSlot"}, {"slotId", "custom.sweep"}, {"label", "Sweep"}, {"address", address}});
        EXPECT_EQ(TypesOf(host.TakeSent()), Strings{"automation"});
        const AutomationSlot* slot = controller->Automation().FindSlot("custom.sweep");
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->address, address);
    }
    Send({{"type", "setAutomationSlot"}, {"slotId", "custom.typo"}, {"label", "Typo"}, {"address", "node.amp_nam_blend.drvie"}});
    const Strings sent = host.TakeSent();
    ASSERT_EQ(TypesOf(sent), (Strings{"automationSlotSaveFailed", "automation"}));
    EXPECT_NE(json::parse(sent[0])["message"].get<std::string>().find("\u201cdrvie\u201d"), std::string::npos);
    EXPECT_EQ(controller->Automation().FindSlot("custom.typo"), nullptr);
}

// A mapping the page sets by hand: its scope, mode, step and window decide what a message
// does to the input trim, measured on the output. "@playing" stands for the preset the
// engine plays; a preset slot for it takes the message from a slot for every preset.
struct MappingCase {
    const char* name;
    std::vector<json> slots;                       // setAutomationSlot members, "type" added
    std::vector<std::pair<std::string, double>> values;
    std::vector<std::array<std::uint8_t, 3>> midi;
    double trimDb;
};

class PageMappings : public AutomationRoad, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(PageMappings, DriveTheTrimAsScopeAndModeSay) {
    ASSERT_TRUE(controller->FocusMixerPreset("gain-one")) << "the page edits the preset it plays";
    for (json slot : GetParam().slots) {
        slot["type"] = "setAutomationSlot";
        if (slot.value("presetId", "") == "@playing") slot["presetId"] = controller->ActivePresetId();
        Send(slot);
    }
    controller->OnEditorTick(); // the table learns which preset plays
    for (const auto& [slotId, value] : GetParam().values)
        Send({{"type", "setAutomationValue"}, {"slotId", slotId}, {"value", value}});
    for (const auto& m : GetParam().midi) Midi(m[0], m[1], m[2]);
    EXPECT_NEAR(controller->Mixer().globalChain.chain.inputGain, GetParam().trimDb, 1e-4);
    EXPECT_NEAR(PlayedGain(), DbToGain(GetParam().trimDb), 1e-3);
}

const json kRelativeAnyChannel = {{"slotId", "default.inputLevel"},
                                  {"midiMap", {{"eventType", 0}, {"channel", -1}, {"controller", 20}, {"mode", 1},
                                               {"sensitivity", 0.5}}}};
const json kPickupNarrow = {{"slotId", "default.inputLevel"},
                            {"midiMap", {{"eventType", 0}, {"channel", 0}, {"controller", 20}, {"mode", 3},
                                         {"pickupRange", 0.05}}}};
json PresetLift(const char* presetId) {
    return {{"slotId", "preset.lift"}, {"presetId", presetId}, {"label", "Lift"}, {"address", "global.inputTrim"},
            {"midiMap", {{"eventType", 0}, {"channel", -1}, {"controller", 30}, {"mode", 0}}}};
}
const json kRoomForEveryPreset = {{"slotId", "custom.room"}, {"label", "Room"}, {"address", "global.inputTrim"},
                                  {"midiMap", {{"eventType", 0}, {"channel", -1}, {"controller", 30}, {"mode", 1},
                                               {"sensitivity", 0.1}}}};

INSTANTIATE_TEST_SUITE_P(
    Family, PageMappings,
    ::testing::Values(
        // From 0.5, 96 is half way up: +0.5 x 0.5 = 0.75.
        MappingCase{"RelativeStepOnAnyChannel", {kRelativeAnyChannel}, {{"default.inputLevel", 0.5}},
                    {{0xB5, 20, 96}}, TrimDbFor(0.75f)},
        // 64 (0.504) is outside 0.05 of 0.75 and ignored; 95 (0.748) is inside and taken.
        MappingCase{"PickupWaitsInsideItsWindow", {kPickupNarrow}, {{"default.inputLevel", 0.75}},
                    {{0xB0, 20, 64}, {0xB0, 20, 95}}, TrimDbFor(95.0f / 127.0f)},
        MappingCase{"PickupOutsideItsWindowMovesNothing", {kPickupNarrow}, {{"default.inputLevel", 0.75}},
                    {{0xB0, 20, 64}}, TrimDbFor(0.75f)},
        // Room comes later in the table, so had it moved too the trim would be its step.
        MappingCase{"ThePlayingPresetsSlotWins", {PresetLift("@playing"), kRoomForEveryPreset}, {},
                    {{0xB0, 30, 127}}, TrimDbFor(1.0f)},
        MappingCase{"AnotherPresetsSlotYields", {PresetLift("not-playing"), kRoomForEveryPreset}, {},
                    {{0xB0, 30, 127}}, TrimDbFor(63.0f / 64.0f * 0.1f)}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys are stored as the page sent them and come back in the reply and the saved document;
// a preset slot keeps none.
TEST_F(AutomationRoad, KeysComeBackAsSentAndPresetSlotsKeepNone) {
    const json keys = json::array({{{"key", "k"}, {"mode", 0}, {"value", 0.25}}, {{"key", " "}, {"mode", 2}, {"value", 1.0}}});
    Send({{"type", "setAutomationSlot"}, {"slotId", "default.bankUp"}, {"keyMap", keys}});
    Send({{"type", "setAutomationSlot"}, {"slotId", "preset.lift"}, {"presetId", "p9"}, {"address", "global.inputTrim"},
          {"keyMap", keys}});
    const json reply = LastAutomation();
    ASSERT_NE(SlotIn(reply, "default.bankUp"), nullptr);
    EXPECT_EQ((*SlotIn(reply, "default.bankUp"))["keyMap"], keys);
    ASSERT_NE(SlotIn(reply, "preset.lift"), nullptr);
    EXPECT_FALSE(SlotIn(reply, "preset.lift")->contains("keyMap"));
    EXPECT_EQ((*SlotIn(reply, "preset.lift"))["presetId"], "p9");
    const json stored = controller->GetJsonStore().GetJson("document", "automation").value_or(json());
    EXPECT_EQ(stored["defaultSlotOverrides"]["default.bankUp"]["keyMap"], keys);

    Send({{"type", "setAutomationSlot"}, {"slotId", "default.bankUp"}, {"keyMap", nullptr}});
    EXPECT_FALSE(SlotIn(LastAutomation(), "default.bankUp")->contains("keyMap"));
}

// A custom slot bound to a node parameter: the page's value, then a host parameter applied
// on the audio thread without blocking, each measured on the output.
TEST_F(AutomationRoad, HostParameterAndPageValueMoveTheBoundNodeOnTheOutput) {
    Send({{"type", "setAutomationSlot"},
          {"slotId", "custom.drive"},
          {"label", "Drive"},
          {"address", std::string("node.") + kMixerGainType + ".gain"}});
    host.TakeSent();
    EXPECT_NEAR(PlayedGain(), 1.0, 1e-4);

    Send({{"type", "setAutomationValue"}, {"slotId", "custom.drive"}, {"value", 0.5025}});
    EXPECT_NEAR(PlayedGain(), GainFor(0.5025f), 1e-3);

    const std::vector<std::string> ids = controller->ListAutomationSlotIds();
    ASSERT_EQ(ids.size(), 18u);
    ASSERT_EQ(ids[17], "custom.drive");
    controller->BindAutomationHostParameters(ids);
    const std::pair<int, float> change[] = {{17, 0.505f}};
    {
        AllocationGuard guard;
        ASSERT_TRUE(controller->ApplyHostAutomationValues(change, ids, false));
    }
    EXPECT_NEAR(PlayedGain(), GainFor(0.505f), 1e-3);
    EXPECT_FLOAT_EQ(controller->GetAutomationHostValue(17), 0.505f) << "the host reads back its value";

    // Busy: nothing applied, the caller keeps the change for its next block.
    const std::pair<int, float> later[] = {{17, 0.51f}};
    {
        std::lock_guard<std::mutex> lock(controller->ControllerMutex());
        AllocationGuard guard;
        EXPECT_FALSE(controller->ApplyHostAutomationValues(later, ids, false));
    }
    EXPECT_NEAR(PlayedGain(), GainFor(0.505f), 1e-3);
}

// Endless or huge values from the page reach the trim as its own limits.
TEST_F(AutomationRoad, TrimsStayWithinTheirRangeWhateverTheValue) {
    struct Case {
        double value;
        double db;
    } const cases[] = {{1e300, 20.0}, {-5.0, -40.0}, {0.5, -10.0}};
    for (const Case& c : cases) {
        Send({{"type", "setAutomationValue"}, {"slotId", "default.outputLevel"}, {"value", c.value}});
        EXPECT_NEAR(PlayedGain(), DbToGain(c.db), 1e-4) << c.value;
        EXPECT_EQ(controller->Mixer().globalChain.chain.outputGain, c.db);
    }
}

// Arm, move a controller: the binding is made, saved and told; the next move drives the
// slot. A cancelled learn captures nothing.
TEST_F(AutomationRoad, MidiLearnBindsTheNextControllerAndItThenMovesTheTrim) {
    Send({{"type", "armMidiLearn"}, {"slotId", "default.inputLevel"}});
    Midi(0xB2, 7, 100);
    EXPECT_EQ(controller->Mixer().globalChain.chain.inputGain, 0.0) << "the learned message moves nothing";
    controller->OnEditorTick();
    const Strings sent = host.TakeSent();
    ASSERT_FALSE(sent.empty());
    const Strings types = TypesOf(sent);
    const auto capture = std::find(types.begin(), types.end(), "midiLearnCapture");
    ASSERT_NE(capture, types.end());
    EXPECT_EQ(sent[static_cast<std::size_t>(capture - types.begin())],
              R"({"channel":2,"controller":7,"eventType":0,"slotId":"default.inputLevel","type":"midiLearnCapture"})");
    const json stored = controller->GetJsonStore().GetJson("document", "automation").value_or(json());
    EXPECT_EQ(stored["defaultSlotOverrides"]["default.inputLevel"]["midiMap"]["controller"], 7);

    Midi(0xB2, 7, 127);
    EXPECT_NEAR(PlayedGain(), DbToGain(20.0), 1e-3);
    Midi(0xB3, 7, 0);
    EXPECT_NEAR(PlayedGain(), DbToGain(20.0), 1e-3) << "another channel is another controller";

    Send({{"type", "armMidiLearn"}, {"slotId", "default.outputLevel"}});
    Send({{"type", "cancelMidiLearn"}});
    Midi(0xB0, 9, 5);
    controller->OnEditorTick();
    const Strings after = TypesOf(host.TakeSent());
    EXPECT_EQ(std::find(after.begin(), after.end(), "midiLearnCapture"), after.end());
    EXPECT_EQ(controller->Automation().FindSlot("default.outputLevel")->midiMap, std::nullopt);
}

// The ways the slot learn is armed for stops being in the table.
enum class SlotGone { RemoveRequest, PresetDeleted, HostStateWithoutIt, NeverAdded, RemovedAfterTheCapture };

struct LearnGoneCase {
    const char* name;
    SlotGone road;
};

class LearnForAGoneSlot : public AutomationRoad, public ::testing::WithParamInterface<LearnGoneCase> {};

// Learn ends with its slot: nothing is reported learned or stored, and the next controller
// move does what it does with no learn armed (here CC 7 maps the input trim).
TEST_P(LearnForAGoneSlot, EndsAndTheNextControllerDrivesItsMapping) {
    const std::string slotId = "custom.gone";
    Send({{"type", "setAutomationSlot"},
          {"slotId", "default.inputLevel"},
          {"midiMap", {{"eventType", 0}, {"channel", -1}, {"controller", 7}, {"mode", 0}}}});
    const std::string withoutSlot = controller->SerializeState();
    const SlotGone road = GetParam().road;
    if (road == SlotGone::PresetDeleted) {
        PresetDocument stored = GainPreset(0.5);
        stored.id = "stored";
        stored.name = "Stored";
        ASSERT_TRUE(StorePreset(controller->GetJsonStore(), stored));
        Send({{"type", "setAutomationSlot"},
              {"slotId", slotId},
              {"presetId", "stored"},
              {"address", "global.outputTrim"}});
    } else if (road != SlotGone::NeverAdded) {
        Send({{"type", "setAutomationSlot"}, {"slotId", slotId}, {"address", "global.outputTrim"}});
    }
    host.TakeSent();

    Send({{"type", "armMidiLearn"}, {"slotId", slotId}});
    if (road == SlotGone::RemovedAfterTheCapture) Midi(0xB0, 7, 0);
    switch (road) {
    case SlotGone::RemoveRequest:
    case SlotGone::RemovedAfterTheCapture: Send({{"type", "removeAutomationSlot"}, {"slotId", slotId}}); break;
    case SlotGone::PresetDeleted: Send({{"type", "deletePreset"}, {"presetId", "stored"}}); break;
    case SlotGone::HostStateWithoutIt:
        ASSERT_TRUE(controller->DeserializeState(withoutSlot));
        host.RunPosted();
        break;
    case SlotGone::NeverAdded: break;
    }
    ASSERT_EQ(controller->Automation().FindSlot(slotId), nullptr);
    EXPECT_FALSE(controller->Automation().IsLearnArmed());

    Midi(0xB0, 7, 127);
    controller->OnEditorTick();
    const Strings sent = host.TakeSent();
    const Strings types = TypesOf(sent);
    EXPECT_EQ(std::find(types.begin(), types.end(), "midiLearnCapture"), types.end());
    const auto told = std::find(types.begin(), types.end(), "automation");
    ASSERT_NE(told, types.end()) << "the page sees the table without the slot";
    EXPECT_EQ(SlotIn(json::parse(sent[static_cast<std::size_t>(told - types.begin())]), slotId), nullptr);

    for (const AutomationSlot& slot : controller->Automation().Slots())
        EXPECT_EQ(slot.midiMap.has_value(), slot.slotId == "default.inputLevel") << slot.slotId;
    const json stored = controller->GetJsonStore().GetJson("document", "automation").value_or(json());
    Strings storedMaps;
    const json overrides = stored.value("defaultSlotOverrides", json::object());
    for (const auto& [id, entry] : overrides.items())
        if (entry.contains("midiMap")) storedMaps.push_back(id);
    for (const char* list : {"customSlots", "presetSlots"}) {
        const json entries = stored.value(list, json::array());
        for (const json& entry : entries)
            if (entry.contains("midiMap")) storedMaps.push_back(entry.value("slotId", ""));
    }
    EXPECT_EQ(storedMaps, Strings{"default.inputLevel"}) << stored.dump();
    EXPECT_EQ(controller->Mixer().globalChain.chain.inputGain, 20.0);
    EXPECT_NEAR(PlayedGain(), DbToGain(20.0), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Roads, LearnForAGoneSlot,
                         ::testing::Values(LearnGoneCase{"RemoveRequest", SlotGone::RemoveRequest},
                                           LearnGoneCase{"PresetDeleted", SlotGone::PresetDeleted},
                                           LearnGoneCase{"HostStateWithoutIt", SlotGone::HostStateWithoutIt},
                                           LearnGoneCase{"NeverAdded", SlotGone::NeverAdded},
                                           LearnGoneCase{"RemovedAfterTheCapture", SlotGone::RemovedAfterTheCapture}),
                         [](const auto& info) { return std::string(info.param.name); });

// The slots, their bindings and values travel in the host state; a fresh instance plays
// and answers as the saved one did.
TEST_F(AutomationRoad, SlotsMappingsAndValuesSurviveSaveAndReload) {
    Send({{"type", "setAutomationSlot"},
          {"slotId", "custom.drive"},
          {"label", "Drive"},
          {"address", std::string("node.") + kMixerGainType + ".gain"},
          {"midiMap", {{"eventType", 0}, {"channel", 0}, {"controller", 21}, {"mode", 3}, {"pickupRange", 0.2}}}});
    Send({{"type", "setAutomationValue"}, {"slotId", "custom.drive"}, {"value", 0.5025}});
    Send({{"type", "setAutomationValue"}, {"slotId", "default.inputLevel"}, {"value", 0.75}});
    const std::string saved = controller->SerializeState();
    const json doc = json::parse(saved);
    EXPECT_FLOAT_EQ(doc["automationValues"]["custom.drive"].get<float>(), 0.5025f);
    EXPECT_EQ(doc["automation"]["customSlots"][0]["midiMap"]["controller"], 21);

    FakePluginHost other;
    auto fresh = Make(other);
    ASSERT_TRUE(fresh->DeserializeState(saved));
    other.RunPosted();
    const AutomationSlot* slot = fresh->Automation().FindSlot("custom.drive");
    ASSERT_NE(slot, nullptr);
    EXPECT_FLOAT_EQ(slot->value.load(), 0.5025f);
    ASSERT_TRUE(slot->midiMap);
    EXPECT_EQ(slot->midiMap->mode, MidiMapMode::Pickup);
    EXPECT_FLOAT_EQ(slot->midiMap->pickupRange, 0.2f);
    const json again = json::parse(fresh->SerializeState());
    EXPECT_EQ(again["automation"], doc["automation"]);
    EXPECT_EQ(again["automationValues"], doc["automationValues"]);
    EXPECT_EQ(fresh->Mixer().globalChain.chain.inputGain, 0.0) << "a restore stores values, it drives no target";
    // The restored mapping answers: CC 21 at 64 is within 0.2 of 0.5025.
    controller.swap(fresh);
    EXPECT_NEAR(PlayedGain(), 1.0, 1e-4) << "the restored preset plays as saved";
    Midi(0xB0, 21, 64);
    EXPECT_NEAR(controller->Automation().FindSlot("custom.drive")->value.load(), 64.0 / 127.0, 1e-6);
    EXPECT_TRUE(controller->Automation().FindSlot("custom.drive")->binding != nullptr);
    EXPECT_NEAR(PlayedGain(), GainFor(64.0f / 127.0f), 1e-3);
    controller.swap(fresh);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
