// The automation document as the controller keeps it (on disk in the data folder and in
// the host state) and the node bindings behind "node." addresses: what a fresh instance
// writes, what a stored document loads, what a bad one leaves alone, value snapshots,
// address parsing, the value mappings and the report ring with its overflow line.

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/automation/AutomationDocument.h"
#include "controller/automation/AutomationSlotTable.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// A type whose parameters take each mapping shape: logarithmic, stepped, labelled.
constexpr const char* kShapesType = "test_automation_shapes";

// The registry is one object for the whole test program, so the function-local static registers
// the type on the first call and later calls do nothing. Both the fixture and the plain
// NodeBinding test call it, in whatever order the tests run.
void RegisterShapesEffect() {
    static const bool once = [] {
        EffectTypeDescriptor descriptor;
        descriptor.uuid = kShapesType;
        descriptor.name = kShapesType;
        descriptor.category = "utility";
        // A taper of 1 comes back as curve 1 in the binding, and slot values then move in equal
        // ratios instead of equal steps. That needs a minimum above zero, here 20.
        EffectParameterDescriptor cutoff;
        cutoff.key = "cutoff";
        cutoff.min = 20.0;
        cutoff.max = 20000.0;
        cutoff.defaultValue = 1000.0;
        cutoff.taper = 1;
        EffectParameterDescriptor stepped;
        stepped.key = "stepped";
        stepped.min = 0.0;
        stepped.max = 10.0;
        stepped.step = 0.5;
        // Eleven labels cover 0 to 10 and no step is set. The labels alone make the binding round
        // to whole numbers, while its step stays 0.
        EffectParameterDescriptor choice;
        choice.key = "choice";
        choice.min = 0.0;
        choice.max = 10.0;
        for (int i = 0; i <= 10; ++i) choice.labels.push_back(std::to_string(i));
        descriptor.parameters = {cutoff, stepped, choice};
        EffectRegistry::Instance().Register(kShapesType, descriptor,
                                            [] { return std::make_unique<ScaleDelayEffect>(kShapesType); });
        return true;
    }();
    (void)once;
}

// With nothing stored this gives a null json, so a caller has to check for an object before it
// reads members.
json StoredAutomation(PluginController& c) {
    return c.GetJsonStore().GetJson("document", "automation").value_or(json());
}

class AutomationDocumentRoad : public ControllerFixtureBase {
protected:
    // The effect types are registered before the controller exists, so a document loaded at
    // start-up can already bind to them.
    void SetUp() override {
        RegisterMixerTestEffects();
        RegisterShapesEffect();
        controller = Make(host);
    }
    // Start-up runs as far as one editor tick, and what it sent is then dropped, so a test's first
    // TakeSent holds just the messages its own actions caused.
    std::unique_ptr<PluginController> Make(FakePluginHost& h) {
        auto c = MakeController(h);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(48000.0, 256);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        c->OnEditorTick();
        h.TakeSent();
        return c;
    }
    void Send(const json& message) { controller->HandleUIMessage(message.dump()); }
    // Asks as the page does and returns the slots of the newest reply, or null json when none
    // came. It empties the host's sent messages, so a test that wants to look at other replies
    // must take them before calling this.
    json Slots() {
        Send({{"type", "getAutomation"}});
        json last;
        // Earlier requests such as setAutomationSlot may have left their own "automation" replies
        // waiting. The loop keeps the last one, which answers the request just made.
        for (const std::string& text : host.TakeSent())
            if (TypeOf(text) == "automation") last = json::parse(text)["slots"];
        return last;
    }
    // A fresh instance on the same data folder, started with `document` stored.
    void RestartWith(const json& document) {
        // The store is reached through the running controller, so the document is written before
        // that controller goes. The old instance is then destroyed before the new one starts, and
        // what it sent up to its end is dropped.
        ASSERT_TRUE(controller->GetJsonStore().PutJson("document", "automation", document));
        controller.reset();
        host.TakeSent();
        controller = Make(host);
    }
    // Takes the current host state and swaps in the given document. Without `values` the state
    // keeps the values this instance has just saved. RunPosted carries out the work the restore
    // left with the host, so the slots are final on return.
    void Restore(const json& automation, const json* values = nullptr) {
        json state = json::parse(controller->SerializeState());
        state["automation"] = automation;
        if (values != nullptr) state["automationValues"] = *values;
        ASSERT_TRUE(controller->DeserializeState(state.dump()));
        host.RunPosted();
        host.TakeSent();
    }
    static std::vector<std::string> Ids(const json& slots) {
        std::vector<std::string> ids;
        for (const json& s : slots) ids.push_back(s["slotId"]);
        return ids;
    }

    // Members are destroyed in reverse order, so the controller, which was made on this host, goes
    // first. Keep the host declared above it.
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

TEST_F(AutomationDocumentRoad, TheFirstDocumentWrittenHoldsSeventeenEmptyOverridesAndNoPresetSlots) {
    // Removing a slot that does not exist still saves the document.
    Send({{"type", "removeAutomationSlot"}, {"slotId", "custom.none"}});
    // The size of 3 at the end, with the three members checked before it, rules out any further
    // member. An empty preset list is left out altogether, whereas an empty custom list is written
    // as an array.
    const json doc = StoredAutomation(*controller);
    ASSERT_TRUE(doc.is_object()) << doc.dump();
    EXPECT_EQ(doc["schemaVersion"], 1);
    ASSERT_TRUE(doc["defaultSlotOverrides"].is_object());
    EXPECT_EQ(doc["defaultSlotOverrides"].size(), 17u);
    // A default slot nobody changed still has its id in the document, with an empty object rather
    // than no entry.
    for (const auto& [id, value] : doc["defaultSlotOverrides"].items()) EXPECT_EQ(value, json::object()) << id;
    EXPECT_EQ(doc["customSlots"], json::array());
    EXPECT_FALSE(doc.contains("presetSlots"));
    EXPECT_EQ(doc.size(), 3u);
}

TEST_F(AutomationDocumentRoad, TwentyStoredCustomSlotsAllLoadWhileThePageMayAddNoMore) {
    // Twenty is above the 16 custom slots the page is told it may have, so this load passes the
    // limit and the later add runs into it.
    json custom = json::array();
    for (int i = 0; i < 20; ++i)
        custom.push_back({{"slotId", "custom." + std::to_string(i)}, {"label", "C"}, {"address", "global.outputTrim"}});
    RestartWith({{"schemaVersion", 1}, {"defaultSlotOverrides", json::object()}, {"customSlots", custom}});
    const json slots = Slots();
    // The 17 default slots come first, then the custom ones in stored order: 17 + 20 = 37, with
    // custom.0 at index 17 and custom.19 at index 36.
    ASSERT_EQ(slots.size(), 37u);
    EXPECT_EQ(slots[17]["slotId"], "custom.0");
    EXPECT_EQ(slots[36]["slotId"], "custom.19");
    Send({{"type", "setAutomationSlot"}, {"slotId", "custom.new"}, {"label", "N"}, {"address", "global.outputTrim"}});
    EXPECT_EQ(Slots().size(), 37u) << "the limit applies when the page adds a slot";
}

struct IgnoredCase {
    const char* name;
    // The whole stored document. The cases leave out schemaVersion and the lists they don't need,
    // and the rest must load all the same.
    json document;
    const char* slotId; // the slot to look at after the load
    const char* label;  // its label then; "" when the slot must be absent
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredMembers : public AutomationDocumentRoad, public ::testing::WithParamInterface<IgnoredCase> {};

// Members of the wrong kind where the document allows them are skipped; the rest loads.
TEST_P(IgnoredMembers, AreSkippedAndTheRestLoads) {
    const IgnoredCase& c = GetParam();
    RestartWith(c.document);
    const json slots = Slots();
    // Points into `slots`, which must outlive it. The search runs on to the end, so if two slots
    // carried the same id, the label checked would be that of the later one.
    const json* found = nullptr;
    for (const json& s : slots)
        if (s["slotId"] == c.slotId) found = &s;
    if (std::string(c.label).empty()) {
        EXPECT_EQ(found, nullptr) << slots.dump();
        return;
    }
    ASSERT_NE(found, nullptr) << slots.dump();
    EXPECT_EQ((*found)["label"], c.label);
    // This matters for MidiMapNotAnObject, which stores a text as midiMap and an object as keyMap.
    // Neither may show up in the slot.
    EXPECT_FALSE(found->contains("midiMap"));
    EXPECT_FALSE(found->contains("keyMap"));
}

// In these brace lists, a list whose entries are all pairs starting with a string becomes an
// object and other lists become arrays. So {{"k", 1}} is the object {"k":1}, a wrong kind for
// keyMap, and the list starting with 7 is an array whose first entry is no object. An override
// reaches default slots alone, so custom.a keeps "A", and a preset slot needs a presetId and an id
// not yet taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredMembers,
    ::testing::Values(
        IgnoredCase{"NumberLabel",
                    {{"defaultSlotOverrides", {{"default.bankUp", {{"label", 5}}}}}},
                    "default.bankUp",
                    "Bank Up"},
        IgnoredCase{"MidiMapNotAnObject",
                    {{"defaultSlotOverrides", {{"default.bankUp", {{"midiMap", "cc 5"}, {"keyMap", {{"k", 1}}}}}}}},
                    "default.bankUp",
                    "Bank Up"},
        IgnoredCase{"OverrideNamedAfterACustomSlot",
                    {{"defaultSlotOverrides", {{"custom.a", {{"label", "Changed"}}}}},
                     {"customSlots", {{{"slotId", "custom.a"}, {"label", "A"}, {"address", "global.outputTrim"}}}}},
                    "custom.a",
                    "A"},
        IgnoredCase{"PresetSlotNotAnObject",
                    {{"presetSlots", {7, {{"slotId", "preset.a"}, {"presetId", "p"}, {"label", "P"}, {"address", ""}}}}},
                    "preset.a",
                    "P"},
        IgnoredCase{"PresetSlotWithATakenId",
                    {{"customSlots", {{{"slotId", "custom.a"}, {"label", "A"}, {"address", ""}}}},
                     {"presetSlots", {{{"slotId", "custom.a"}, {"presetId", "p"}, {"label", "P"}, {"address", ""}}}}},
                    "custom.a",
                    "A"},
        IgnoredCase{"PresetSlotWithoutPreset",
                    {{"presetSlots", {{{"slotId", "preset.b"}, {"label", "P"}, {"address", ""}}}}},
                    "preset.b",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutomationDocumentRoad, AStringLabelOverridesTheDefaultAndIsWrittenBack) {
    RestartWith({{"defaultSlotOverrides", {{"default.bankUp", {{"label", "Next"}}}}},
                 {"customSlots",
                  {{{"slotId", "custom.a"}, {"label", "First"}, {"address", ""}},
                   {{"slotId", "custom.a"}, {"label", "Second"}, {"address", ""}}}}});
    // Index 8 is the place of default.bankUp among the defaults. An override changes the label and
    // leaves the slot where it was.
    const json slots = Slots();
    EXPECT_EQ(slots[8]["slotId"], "default.bankUp");
    EXPECT_EQ(slots[8]["label"], "Next");
    // 17 defaults and 2 custom slots make 19. Ids are not compared within the custom list at load,
    // unlike a preset slot, which is dropped when a custom slot already has its id.
    ASSERT_EQ(slots.size(), 19u) << "two custom slots with one id both load";
    EXPECT_EQ(slots[17]["label"], "First");
    EXPECT_EQ(slots[18]["label"], "Second");
    // Removing an unknown slot changes nothing but saves the document, which is how the test sees
    // what is written back. The override holds just the label, with no other member of the default
    // slot copied in.
    Send({{"type", "removeAutomationSlot"}, {"slotId", "custom.none"}});
    EXPECT_EQ(StoredAutomation(*controller)["defaultSlotOverrides"]["default.bankUp"], (json{{"label", "Next"}}));
}

// The parameter is the case name and one faulty entry, which the test appends to an otherwise good
// custom list.
class BadDocument : public AutomationDocumentRoad, public ::testing::WithParamInterface<std::pair<const char*, json>> {};

// A member of the wrong type where the document needs a given type: the document is not
// taken, the slots stay as they were and the log says why.
TEST_P(BadDocument, ChangesNoSlot) {
    Send({{"type", "setAutomationSlot"}, {"slotId", "custom.keep"}, {"label", "Keep"}, {"address", "global.outputTrim"}});
    // The value is part of what Slots returns, so comparing with `before` also shows that 0.25 was
    // kept.
    Send({{"type", "setAutomationValue"}, {"slotId", "custom.keep"}, {"value", 0.25}});
    const json before = Slots();
    ASSERT_EQ(before.size(), 18u);
    ClearSessionLog();
    // The good slot custom.new stands before the faulty entry. A loader that added slots while
    // still reading would leave custom.new in the table, so the document must be read completely
    // before any slot is replaced.
    json document = {{"schemaVersion", 1},
                     {"defaultSlotOverrides", json::object()},
                     {"customSlots", {{{"slotId", "custom.new"}, {"label", "New"}, {"address", ""}}}}};
    document["customSlots"].push_back(GetParam().second);
    // Restore itself expects DeserializeState to return true: a refused automation document does
    // not make the whole host state fail.
    Restore(document);
    EXPECT_EQ(Slots(), before);
    EXPECT_EQ(LogLinesContaining("[Automation] The automation document was not loaded").size(), 1u);
}

// Here the fault sits in a custom slot's required members or inside its maps. A midiMap that is a
// plain text is skipped in an override, but a midiMap object with a text channel refuses the
// document. In the same way a keyMap array is read, and an entry in it of the wrong type refuses
// everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDocument,
    ::testing::Values(std::pair<const char*, json>{"NumberSlotId", {{"slotId", 5}, {"label", "x"}}},
                      std::pair<const char*, json>{"NumberAddress", {{"slotId", "custom.x"}, {"address", 3}}},
                      std::pair<const char*, json>{"SlotNotAnObject", "custom.x"},
                      std::pair<const char*, json>{"TextChannel",
                                                   {{"slotId", "custom.x"}, {"midiMap", {{"channel", "one"}}}}},
                      std::pair<const char*, json>{"KeyNotAnObject", {{"slotId", "custom.x"}, {"keyMap", {"a"}}}},
                      std::pair<const char*, json>{"TextKeyValue",
                                                   {{"slotId", "custom.x"}, {"keyMap", {{{"key", "a"}, {"value", "1"}}}}}}),
    [](const auto& info) { return std::string(info.param.first); });

TEST_F(AutomationDocumentRoad, ASnapshotSetsEveryNamedNumberClampedAndEverythingElseToZero) {
    // These two slots get values other than zero first, so that the zeros expected later must come
    // from the snapshot and not from a fresh table.
    Send({{"type", "setAutomationValue"}, {"slotId", "default.bankSelect"}, {"value", 0.5}});
    Send({{"type", "setAutomationValue"}, {"slotId", "default.inputLevel"}, {"value", 0.75}});
    json state = json::parse(controller->SerializeState());
    state.erase("automation");
    // 1.7 is clamped to 1 and -2 to 0. The text "3" is not read as a number, so default.bankSelect
    // falls from 0.5 to 0, and default.inputLevel, which is not named at all, falls from 0.75 to
    // 0.
    state["automationValues"] = {{"default.scene2", 1.7}, {"default.bankSelect", "3"}, {"default.scene3", -2}};
    ASSERT_TRUE(controller->DeserializeState(state.dump()));
    host.RunPosted();
    for (const json& slot : Slots()) {
        const std::string id = slot["slotId"];
        EXPECT_EQ(slot["value"], id == "default.scene2" ? 1.0 : 0.0) << id;
    }
}

// Another instance on the same data folder changed the document: its slots are taken with
// the values this instance holds, and an empty document leaves the slots alone.
TEST_F(AutomationDocumentRoad, AnotherInstancesDocumentIsTakenKeepingTheCurrentValues) {
    Send({{"type", "setAutomationSlot"}, {"slotId", "custom.a"}, {"label", "A"}, {"address", "global.outputTrim"}});
    Send({{"type", "setAutomationValue"}, {"slotId", "custom.a"}, {"value", 0.25}});
    FakePluginHost otherHost;
    // The second instance starts after custom.a was saved, so it loads that slot. The document it
    // then writes holds both custom.a and custom.b.
    auto other = MakeController(otherHost);
    other->HandleUIMessage(json{{"type", "setAutomationSlot"}, {"slotId", "custom.b"}, {"label", "B"}, {"address", ""}}
                               .dump());
    // This request makes the first instance look at what others changed. Without it, it would
    // still answer with its own 18 slots.
    Send({{"type", "getSharedSyncState"}});
    json slots = Slots();
    ASSERT_EQ(Ids(slots).size(), 19u) << slots.dump();
    EXPECT_EQ(slots[17]["slotId"], "custom.a");
    EXPECT_EQ(slots[17]["value"], 0.25);
    EXPECT_EQ(slots[18]["slotId"], "custom.b");
    EXPECT_EQ(slots[18]["value"], 0.0);

    for (const json& empty : {json::object(), json::array(), json()}) {
        SCOPED_TRACE(empty.dump());
        ASSERT_TRUE(other->GetJsonStore().PutJson("document", "automation", empty));
        // The document was put straight into the store, not through a slot request, so the test
        // marks "automation" as changed itself. Otherwise the first instance would have no sign of
        // a change and the check would prove nothing.
        other->TouchSharedSyncState({"automation"});
        Send({{"type", "getSharedSyncState"}});
        EXPECT_EQ(Slots(), slots);
    }
}

TEST_F(AutomationDocumentRoad, MappingFloatsAreWrittenAsTheStoredSinglePrecisionValue) {
    // The midiMap names just the controller and the key has no mode. The stored document must
    // spell out the defaults: 0 for event type, channel and modes, and 0.1 for sensitivity and
    // pickup range.
    Send({{"type", "setAutomationSlot"},
          {"slotId", "custom.f"},
          {"label", "F"},
          {"address", "global.outputTrim"},
          {"midiMap", {{"controller", 7}}},
          {"keyMap", {{{"key", "q"}, {"value", 0.3}}}}});
    const json doc = StoredAutomation(*controller);
    ASSERT_EQ(doc["customSlots"].size(), 1u);
    const json& slot = doc["customSlots"][0];
    EXPECT_EQ(slot["midiMap"],
              json::parse(R"({"eventType":0,"channel":0,"controller":7,"mode":0,"sensitivity":0.10000000149011612,
                              "pickupRange":0.10000000149011612})"));
    // 0.1 held as a float and widened to double prints as 0.10000000149011612. The text is
    // searched as well, so the digits written to disk are fixed along with the parsed number.
    EXPECT_NE(slot["midiMap"].dump().find("\"sensitivity\":0.10000000149011612"), std::string::npos);
    EXPECT_EQ(slot["keyMap"], json::parse(R"([{"key":"q","mode":0,"value":0.30000001192092896}])"));
}

// ---- node addresses ------------------------------------------------------------------

struct AddressCase {
    const char* name;
    const char* address;
    // When false, no binding may be made, and the two expected names below are empty and not
    // compared.
    bool binds;
    const char* nodeType;
    const char* parameterId;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class NodeAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(NodeAddress, ParsesIntoSelectorAndParameter) {
    RegisterMixerTestEffects();
    const AddressCase& c = GetParam();
    AutomationSlotTable table;
    // The table is given the registry before it binds anything. The AliasResolved case depends on
    // this, as its selector must come back as kMixerAliasKey and not as it was written.
    table.RebindAll(&EffectRegistry::Instance());
    const NodeBindingPtr binding = table.BindAddress(c.address);
    ASSERT_EQ(binding != nullptr, c.binds) << c.address;
    // The cases that must not bind end here, because the checks below read through the pointer.
    if (!binding) return;
    EXPECT_EQ(binding->nodeType, c.nodeType);
    EXPECT_EQ(binding->parameterId, c.parameterId);
}

// The selector ends at the first dot after "node." and the rest is the parameter, dots included:
// "node.amp.eq.low" gives "amp" and "eq.low". Both parts must be non-empty.
INSTANTIATE_TEST_SUITE_P(Cases, NodeAddress,
                         ::testing::Values(AddressCase{"NoSecondDot", "node.amp", false, "", ""},
                                           AddressCase{"EmptySelector", "node..gain", false, "", ""},
                                           AddressCase{"EmptyParameter", "node.amp.", false, "", ""},
                                           AddressCase{"PrefixOnly", "node.", false, "", ""},
                                           AddressCase{"OtherPrefix", "nodes.amp.gain", false, "", ""},
                                           AddressCase{"Global", "global.outputTrim", false, "", ""},
                                           AddressCase{"DottedParameter", "node.amp.eq.low", true, "amp", "eq.low"},
                                           AddressCase{"AliasResolved", "node.test_mixer_aliased.gain", true,
                                                       kMixerAliasKey, "gain"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BindingCase {
    const char* address;
    bool bypassSwitch;
    // Tells which way a switch reads: for "enabled" the value 1 means on, for "bypass" and
    // "bypassed" it means bypassed.
    bool valueMeansEnabled;
    // False for switches and for parameters the type does not list. Their min and max are then 0
    // and 1, so the slot value passes through unscaled.
    bool hasRange;
    double min, max, step;
    bool wholeNumbers;
    int curve;
};

TEST(NodeBinding, TakesItsShapeFromTheParameterOrTheSwitchName) {
    RegisterMixerTestEffects();
    RegisterShapesEffect();
    AutomationSlotTable table;
    table.RebindAll(&EffectRegistry::Instance());
    // The input and output nodes have a fixed range of -24 to 24 dB. An unknown parameter of a
    // known type still binds, without a range: binding reads the address, and refusing a key that
    // names no control is left to the setAutomationSlot request.
    const BindingCase cases[] = {
        {"node.test_mixer_gain.bypass", true, false, false, 0, 1, 0, false, 0},
        {"node.test_mixer_gain.bypassed", true, false, false, 0, 1, 0, false, 0},
        {"node.test_mixer_gain.enabled", true, true, false, 0, 1, 0, false, 0},
        {"node.test_automation_shapes.cutoff", false, false, true, 20, 20000, 0, false, 1},
        {"node.test_automation_shapes.stepped", false, false, true, 0, 10, 0.5, false, 0},
        {"node.test_automation_shapes.choice", false, false, true, 0, 10, 0, true, 0},
        {"node.input.gainDb", false, false, true, -24, 24, 0, false, 0},
        {"node.output.gainDb", false, false, true, -24, 24, 0, false, 0},
        {"node.test_mixer_gain.unknown", false, false, false, 0, 1, 0, false, 0},
    };
    for (const BindingCase& c : cases) {
        SCOPED_TRACE(c.address);
        const NodeBindingPtr b = table.BindAddress(c.address);
        // Stops the whole table of cases at the first address that does not bind, since the lines
        // below read through the pointer.
        ASSERT_TRUE(b);
        EXPECT_EQ(b->bypassSwitch, c.bypassSwitch);
        EXPECT_EQ(b->valueMeansEnabled, c.valueMeansEnabled);
        EXPECT_EQ(b->hasRange, c.hasRange);
        EXPECT_EQ(b->min, c.min);
        EXPECT_EQ(b->max, c.max);
        EXPECT_EQ(b->step, c.step);
        EXPECT_EQ(b->wholeNumbers, c.wholeNumbers);
        EXPECT_EQ(b->curve, c.curve);
    }
}

// ---- value mappings through the page ---------------------------------------------------

struct MappingCase {
    const char* name;
    const char* parameter;
    // The slot's position from 0 to 1, as the page sends it.
    double value;
    // In the parameter's own units. The middle of cutoff is 20 x 1000^0.5 = 632.4555. For stepped,
    // 0.33 gives 3.3, which is 6.6 steps of 0.5, rounded to 7 steps or 3.5; 0.125 gives 2.5 steps,
    // rounded up to 3 or 1.5. For choice, 0.351 gives 3.51 and so 4.
    double expected;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class NodeMapping : public AutomationDocumentRoad, public ::testing::WithParamInterface<MappingCase> {
protected:
    void SetUp() override {
        // The base SetUp makes the controller that everything below works on, so it has to run
        // first.
        AutomationDocumentRoad::SetUp();
        RemoveAllActivePresets(*controller);
        PresetDocument preset;
        preset.id = "shapes";
        preset.name = "Shapes";
        // One node with id "s" is the single node of this type in play, so an address by type
        // reaches it and one update is the right count.
        preset.graph = ChainGraph({{"s", kShapesType}});
        ASSERT_TRUE(controller->AddActivePreset(preset, "shapes", "Shapes"));
        host.TakeSent();
    }
};

// A page value moves the node; the change comes back to the page at the next tick with
// the mapped value.
TEST_P(NodeMapping, MapsTheSlotValueIntoTheParameter) {
    const MappingCase& c = GetParam();
    Send({{"type", "setAutomationSlot"},
          {"slotId", "custom.shape"},
          {"label", "Shape"},
          {"address", std::string("node.") + kShapesType + "." + c.parameter}});
    // Drops the reply to the slot request, so the messages read after the tick belong to the value
    // change.
    host.TakeSent();
    Send({{"type", "setAutomationValue"}, {"slotId", "custom.shape"}, {"value", c.value}});
    controller->OnEditorTick();
    std::vector<json> updates;
    for (const std::string& text : host.TakeSent())
        if (TypeOf(text) == "signalPathNodeParamUpdated") updates.push_back(json::parse(text));
    // Exactly one update is expected: the change must be neither lost nor told twice.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["nodeId"], "s");
    EXPECT_EQ(updates[0]["key"], c.parameter);
    // The tolerance grows with the result, because the slot value has single precision: at 20000
    // it is 0.02, and for results up to 1 it stays at 1e-6.
    EXPECT_NEAR(updates[0]["value"].get<double>(), c.expected, 1e-6 * std::max(1.0, std::fabs(c.expected)));
}

// Page values arrive as single-precision slot values, hence the odd inputs (0.33f maps to
// 3.3000001 before rounding); 0.125 and 0.25 are exact and land on halves, which round up.
INSTANTIATE_TEST_SUITE_P(Cases, NodeMapping,
                         ::testing::Values(MappingCase{"LogBottom", "cutoff", 0.0, 20.0},
                                           MappingCase{"LogMiddle", "cutoff", 0.5, 632.455532},
                                           MappingCase{"LogTop", "cutoff", 1.0, 20000.0},
                                           MappingCase{"StepRoundsToHalves", "stepped", 0.33, 3.5},
                                           MappingCase{"StepRoundsDown", "stepped", 0.32, 3.0},
                                           MappingCase{"StepHalfRoundsUp", "stepped", 0.125, 1.5},
                                           MappingCase{"LabelsRoundToWhole", "choice", 0.351, 4.0},
                                           MappingCase{"LabelsRoundDown", "choice", 0.34, 3.0},
                                           MappingCase{"LabelsHalfRoundsUp", "choice", 0.25, 3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the report ring -------------------------------------------------------------------

std::shared_ptr<const NodeAddressBinding> Binding(const std::string& type, const std::string& parameter) {
    // Builds a binding by hand, without a table or registry, and leaves its other members at their
    // defaults. Every call returns a new object, so where two calls with the same names share one
    // report, they are matched by content and not by pointer.
    auto b = std::make_shared<NodeAddressBinding>();
    b->nodeType = type;
    b->parameterId = parameter;
    return b;
}

TEST(NodeReports, RepeatedChangesShareOneEntryWithTheLastValue) {
    AutomationSlotTable table;
    const auto gain = Binding("amp", "gain");
    const auto key = std::make_shared<const std::string>("n1");
    // Ten changes of one node and parameter take one entry, and the last, 10 x 0.1 = 1.0, is the
    // value kept.
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(table.RecordNodeReport(gain, key, i * 0.1));
    // Same node, other parameter; and two on/off switches of one type.
    EXPECT_TRUE(table.RecordNodeReport(Binding("amp", "bass"), std::make_shared<const std::string>("n1"), 0.5));
    // The switches carry no node key, so they speak for the type. "enabled" and "bypass" set the
    // same state in opposite senses, so they share one entry, and that entry takes over the later
    // one's parameter and value.
    EXPECT_TRUE(table.RecordNodeReport(Binding("amp", "enabled"), nullptr, 1.0));
    EXPECT_TRUE(table.RecordNodeReport(Binding("amp", "bypass"), nullptr, 0.0));
    EXPECT_TRUE(table.IsReportDirty());
    std::vector<AutomationNodeReport> reports;
    // Taking the reports also clears the dirty mark. The 13 calls above leave three entries, in
    // the order in which they were first recorded.
    table.TakeNodeReports(reports);
    EXPECT_FALSE(table.IsReportDirty());
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(*reports[0].nodeKey, "n1");
    EXPECT_EQ(reports[0].binding->parameterId, "gain");
    EXPECT_DOUBLE_EQ(reports[0].value, 1.0);
    EXPECT_EQ(reports[1].binding->parameterId, "bass");
    EXPECT_FALSE(reports[2].nodeKey);
    EXPECT_EQ(reports[2].value, 0.0) << "the last switch wins";
    // Changes merged into a held entry are not counted as lost.
    EXPECT_EQ(table.TakeReportOverflow(), 0u);
}

TEST_F(AutomationDocumentRoad, ReportsBeyondTheRingAreCountedAndLoggedOnce) {
    AutomationSlotTable& table = controller->Automation();
    const auto key = std::make_shared<const std::string>("nowhere");
    // The parameter names all differ, so nothing merges and the ring is filled to its last place.
    for (std::size_t i = 0; i < AutomationSlotTable::kReportRingSize; ++i)
        ASSERT_TRUE(table.RecordNodeReport(Binding("amp", "p" + std::to_string(i)), key, 0.5));
    // A full ring refuses a new entry and returns false. This one refusal is the "1" in the log
    // line expected below.
    EXPECT_FALSE(table.RecordNodeReport(Binding("amp", "one-too-many"), key, 0.5));
    EXPECT_TRUE(table.RecordNodeReport(Binding("amp", "p7"), key, 0.25)) << "a change of a held report still fits";
    ClearSessionLog();
    host.TakeSent();
    // The editor tick sends the held reports to the page and writes the overflow line.
    controller->OnEditorTick();
    const std::string line =
        "[Automation] 1 node changes arrived with no room to report them; the editor may show old values";
    EXPECT_EQ(LogLinesContaining(line).size(), 1u);
    // Every held report must reach the page once, so the count equals the ring size. The refused
    // change is not among them, and p7 arrives with its later value, 0.25.
    std::size_t updates = 0;
    for (const std::string& text : host.TakeSent())
        if (TypeOf(text) == "signalPathNodeParamUpdated") {
            ++updates;
            const json m = json::parse(text);
            if (m["key"] == "p7") {
                EXPECT_EQ(m["value"], 0.25);
            }
        }
    EXPECT_EQ(updates, AutomationSlotTable::kReportRingSize);
    // The log is not cleared before these ticks, so a count that is still 1 shows that neither the
    // editor tick nor the host tick wrote the line again.
    controller->OnEditorTick();
    controller->OnHostTick();
    EXPECT_EQ(LogLinesContaining("node changes arrived with no room").size(), 1u) << "the counter was taken";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
