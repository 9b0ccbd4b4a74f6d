// The slot table on its own: how incoming MIDI moves slot values (modes, bank select,
// learn, preset precedence) and which built-in actions fire. The actions are recorded by
// the table's callbacks; no controller, no engine.

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "controller/automation/AutomationSlotTable.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// One raw MIDI message. The high nibble of the status is the kind and the low nibble the channel
// counted from 0, so 0xB1 is a control change on mapping channel 1. A program change has a single
// data byte; its data2 is filled with 0.
struct Msg {
    std::uint8_t status, data1, data2;
};

// What the built-in targets asked for, in order: ("slot", index), ("up", n), ("down", n),
// ("bank", n), ("scene", index).
using Actions = std::vector<std::pair<std::string, int>>;

// googletest builds a new fixture for each test, so slot values, held-control state and recorded
// actions never carry over. Tests attach a mapping, push messages through Send, then read the slot
// with Value or compare the recorded actions.
class SlotTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The callbacks only append to a vector reserved here, so the MIDI road stays
        // allocation free under the guard.
        actions.reserve(64);
        // The callbacks capture this, which is fine because table and actions belong to the same
        // fixture. setlistOffset answers 0, so the recorded slot indexes are not shifted.
        AutomationSlotTable::TargetCallbacks callbacks;
        callbacks.selectSetlistSlot = [this](int i) { actions.emplace_back("slot", i); };
        callbacks.bankUp = [this](int n) { actions.emplace_back("up", n); };
        callbacks.bankDown = [this](int n) { actions.emplace_back("down", n); };
        callbacks.setlistOffset = [] { return 0; };
        callbacks.selectBank = [this](int b) { actions.emplace_back("bank", b); };
        callbacks.selectScene = [this](int i) { actions.emplace_back("scene", i); };
        table.InitializeRegistry(nullptr, std::move(callbacks));
    }
    // The channel counts from 0 and -1 matches any channel. Sensitivity, pickup range and the like
    // keep the defaults of MidiMapping unless a test overwrites them.
    static MidiMapping Map(MidiEventType type, int channel, int number, MidiMapMode mode = MidiMapMode::Absolute) {
        MidiMapping m;
        m.eventType = type;
        m.channel = channel;
        m.controller = number;
        m.mode = mode;
        return m;
    }
    // A failed ASSERT leaves just this helper; the calling test runs on.
    void Custom(const std::string& id, const std::string& address, const MidiMapping& map) {
        ASSERT_TRUE(table.UpsertSlot(id, id, address, std::nullopt, map, std::nullopt));
    }
    // The built-in slots exist once the registry is initialized, so a test attaches a mapping
    // instead of creating a slot.
    void MapDefault(const std::string& id, const MidiMapping& map) {
        ASSERT_TRUE(table.UpdateDefaultSlot(id, std::nullopt, map, std::nullopt));
    }
    // The guard lives for the loop alone, so the strings and vectors built by the expectations
    // fall outside it. Callbacks do run under it: action names must stay short enough for
    // std::string's inline storage, and more than 64 recorded actions would make the vector grow.
    void Send(std::initializer_list<Msg> messages) {
        AllocationGuard guard;
        for (const Msg& m : messages) table.HandleMidiMessage(m.status, m.data1, m.data2);
    }
    // The id must name an existing slot, since the result of FindSlot is dereferenced unchecked.
    float Value(const std::string& id) { return table.FindSlot(id)->value.load(); }

    AutomationSlotTable table;
    Actions actions;
};

TEST_F(SlotTable, RelativeModeStepsBySensitivityAndPickupWaitsForTheControlToArrive) {
    Custom("custom.rel", "global.outputTrim", Map(MidiEventType::ControlChange, 0, 20, MidiMapMode::Relative));
    Custom("custom.pick", "global.inputTrim", Map(MidiEventType::ControlChange, 0, 21, MidiMapMode::Pickup));
    table.SetSlotValue("custom.rel", 0.5f);
    table.SetSlotValue("custom.pick", 0.5f);
    Send({{0xB0, 20, 127}});
    // A relative control counts from 64: data 127 is 63 steps up, scaled by 1/64 and by the
    // sensitivity of 0.1, so 0.5 becomes about 0.598.
    EXPECT_NEAR(Value("custom.rel"), 0.5 + 63.0 / 64.0 * 0.1, 1e-6);
    Send({{0xB0, 21, 20}});
    EXPECT_FLOAT_EQ(Value("custom.pick"), 0.5f) << "20/127 is outside the window around 0.5";
    // 60/127 is about 0.472, near enough to 0.5 to pick the slot up; from then on the slot takes
    // the control's own value.
    Send({{0xB0, 21, 60}});
    EXPECT_NEAR(Value("custom.pick"), 60.0 / 127.0, 1e-6);
}

TEST_F(SlotTable, ToggleOnAControlFlipsOncePerPressAndANoteOnWithoutVelocityIsARelease) {
    Custom("custom.cc", "global.outputTrim", Map(MidiEventType::ControlChange, 0, 30, MidiMapMode::Toggle));
    // Both values count as pressed, and there is no release between them, so the second must not
    // flip the slot back.
    Send({{0xB0, 30, 64}, {0xB0, 30, 127}});
    EXPECT_EQ(Value("custom.cc"), 1.0f) << "held: one toggle";
    Send({{0xB0, 30, 0}, {0xB0, 30, 64}});
    EXPECT_EQ(Value("custom.cc"), 0.0f) << "released and pressed again";

    Custom("custom.note", "global.inputTrim", Map(MidiEventType::NoteOn, 0, 60, MidiMapMode::Toggle));
    Send({{0x90, 60, 100}});
    EXPECT_EQ(Value("custom.note"), 1.0f);
    Send({{0x90, 60, 0}});
    EXPECT_EQ(Value("custom.note"), 1.0f) << "velocity 0 releases, it does not toggle";
    Send({{0x90, 60, 90}});
    EXPECT_EQ(Value("custom.note"), 0.0f);
}

// A slot value stays inside 0..1 whatever the mapping says: a pitch bend in pickup mode
// (data up to 16383) and a relative step with an endless sensitivity.
TEST_F(SlotTable, SlotValuesNeverLeaveZeroToOne) {
    MidiMapping bend = Map(MidiEventType::PitchBend, 0, 0, MidiMapMode::Pickup);
    // The jump from 0.5 to about 129 has to fall inside the pickup window, otherwise the message
    // would be ignored and the clamp not reached.
    bend.pickupRange = 1000.0f;
    Custom("custom.bend", "global.outputTrim", bend);
    MidiMapping wild = Map(MidiEventType::ControlChange, 0, 40, MidiMapMode::Relative);
    wild.sensitivity = std::numeric_limits<float>::infinity();
    Custom("custom.wild", "global.inputTrim", wild);
    table.SetSlotValue("custom.bend", 0.5f);
    // The two 7-bit halves join as 127 * 128 + 127 = 16383, and 16383/127 is 129.
    Send({{0xE0, 0x7F, 0x7F}});
    EXPECT_EQ(Value("custom.bend"), 1.0f) << "16383/127 is clamped";
    // With an infinite sensitivity, 127 and 65 step by plus infinity and 0 by minus infinity,
    // while 64 gives 0 times infinity, which is NaN. A plain clamp does not reliably catch NaN,
    // hence the isfinite check.
    for (std::uint8_t data : {127, 64, 0, 65}) {
        Send({{0xB0, 40, data}});
        const float v = Value("custom.wild");
        EXPECT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f) << "CC " << int(data) << " gave " << v;
    }
    // A value that is not finite is stored as 0 and not clamped to 1, unlike the finite 7.0 below.
    table.SetSlotValue("custom.bend", std::numeric_limits<float>::infinity());
    EXPECT_EQ(Value("custom.bend"), 0.0f);
    table.SetSlotValue("custom.bend", 7.0f);
    EXPECT_EQ(Value("custom.bend"), 1.0f);
}

// A fired trigger reads 0 and starts again from 0: a footswitch that sends 127 on every
// press and never a release steps a bank per press; values below 64 never fire.
TEST_F(SlotTable, EveryPressOfAControlOnATriggerStepsTheBank) {
    MapDefault("default.bankUp", Map(MidiEventType::ControlChange, 0, 80));
    Send({{0xB0, 80, 100}});
    EXPECT_EQ(actions, (Actions{{"up", 1}}));
    EXPECT_EQ(Value("default.bankUp"), 0.0f) << "a fired trigger reads 0";
    Send({{0xB0, 80, 127}, {0xB0, 80, 127}});
    EXPECT_EQ(actions, (Actions{{"up", 1}, {"up", 1}, {"up", 1}}));
    // 63/127 is about 0.496 and 64/127 about 0.504, so the firing point lies at the middle of the
    // range.
    Send({{0xB0, 80, 10}, {0xB0, 80, 63}});
    EXPECT_EQ(actions, (Actions{{"up", 1}, {"up", 1}, {"up", 1}}));
    Send({{0xB0, 80, 64}});
    EXPECT_EQ(actions.size(), 4u);
}

TEST_F(SlotTable, EveryNoteOrProgramOrValueOfOneOnATriggerFires) {
    // Scene 2 is reported as index 1. The second press comes on channel 3 with no note off in
    // between, so firing depends neither on the channel nor on a release.
    MapDefault("default.scene2", Map(MidiEventType::NoteOn, -1, 36));
    Send({{0x90, 36, 100}, {0x93, 36, 100}});
    EXPECT_EQ(actions, (Actions{{"scene", 1}, {"scene", 1}})) << "each press, any channel";
    actions.clear();
    // A key mapped to set the slot to 1 sends only that, press after press.
    table.SetSlotValue("default.bankDown", 1.0f);
    EXPECT_EQ(Value("default.bankDown"), 0.0f);
    table.SetSlotValue("default.bankDown", 1.0f);
    // 0.2 is too low to fire and 0.6 is enough, so the four writes record three actions.
    table.SetSlotValue("default.bankDown", 0.2f);
    table.SetSlotValue("default.bankDown", 0.6f);
    EXPECT_EQ(actions, (Actions{{"down", 1}, {"down", 1}, {"down", 1}}));
}

// The name becomes the test's suffix, so it must be unique and alphanumeric. The expected actions
// are compared in order: the bank has to come before the slot.
struct BankCase {
    const char* name;
    std::vector<Msg> messages;
    Actions expected;
};

class BankSelect : public SlotTable, public ::testing::WithParamInterface<BankCase> {};

// Program 3 on channel 2 picks setlist slot 1 (preset 2); the bank controllers sent before
// it choose the setlist first.
TEST_P(BankSelect, ProgramChangeCarriesTheBankOfItsChannel) {
    // Channel 1 and program 3 are the raw values in 0xC1, 3; neither is shifted by one.
    MapDefault("default.setlistPreset2", Map(MidiEventType::ProgramChange, 1, 3));
    // Messages go in one call each, so the table itself must remember a bank between calls.
    for (const Msg& m : GetParam().messages) Send({m});
    EXPECT_EQ(actions, GetParam().expected);
}

// With both halves non-zero the bank is MSB * 128 + LSB, so 1 and 2 give 130. With the LSB zero or
// not sent, the MSB is the bank number itself: 1 and 0 give 1, not 128. A bank belongs to its
// channel and is spent by the first program change.
INSTANTIATE_TEST_SUITE_P(
    Banks, BankSelect,
    ::testing::Values(BankCase{"MsbOnly", {{0xB1, 0, 1}, {0xB1, 32, 0}, {0xC1, 3, 0}}, {{"bank", 1}, {"slot", 1}}},
                      BankCase{"Fourteen", {{0xB1, 0, 1}, {0xB1, 32, 2}, {0xC1, 3, 0}}, {{"bank", 130}, {"slot", 1}}},
                      BankCase{"LsbAlone", {{0xB1, 32, 5}, {0xC1, 3, 0}}, {{"bank", 5}, {"slot", 1}}},
                      BankCase{"NoBank", {{0xC1, 3, 0}}, {{"slot", 1}}},
                      BankCase{"OtherChannelsBank", {{0xB0, 0, 4}, {0xC1, 3, 0}}, {{"slot", 1}}},
                      BankCase{"UsedOnce", {{0xB1, 0, 4}, {0xC1, 3, 0}, {0xC1, 3, 0}},
                               {{"bank", 4}, {"slot", 1}, {"slot", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlotTable, APresetSlotOfThePlayingPresetTakesTheMessageFromAGlobalSlot) {
    const MidiMapping map = Map(MidiEventType::ControlChange, 0, 11);
    Custom("custom.global", "global.outputTrim", map);
    ASSERT_TRUE(table.AddPresetSlot("preset.mine", "p", std::string("Mine"), std::string("global.inputTrim"), map));
    table.SetActivePresetId("p");
    Send({{0xB0, 11, 127}});
    EXPECT_EQ(Value("preset.mine"), 1.0f);
    EXPECT_EQ(Value("custom.global"), 0.0f);
    // With another preset active, the slot owned by "p" no longer claims the message: it keeps its
    // 1.0 and the global slot with the same mapping moves.
    table.SetActivePresetId("q");
    Send({{0xB0, 11, 64}});
    EXPECT_EQ(Value("preset.mine"), 1.0f);
    EXPECT_NEAR(Value("custom.global"), 64.0 / 127.0, 1e-6);
}

TEST_F(SlotTable, LearnSkipsBankControllersUnlessLearningBankSelectAndDrivesNothing) {
    Custom("custom.vol", "global.outputTrim", Map(MidiEventType::ControlChange, 0, 7));
    table.ArmMidiLearn("custom.vol");
    Send({{0xB0, 0, 3}, {0xB0, 32, 1}, {0x80, 50, 0}});
    EXPECT_FALSE(table.IsLearnCaptured()) << "bank controllers and note offs are not learned";
    Send({{0xB0, 7, 90}});
    EXPECT_EQ(Value("custom.vol"), 0.0f) << "while learning, the mapped control drives nothing";
    ASSERT_TRUE(table.IsLearnCaptured());
    const std::optional<MidiMapping> learned = table.TakeLearnedMapping();
    ASSERT_TRUE(learned);
    // The whole mapping is compared, so learning must also leave the mode and the other fields at
    // their defaults.
    EXPECT_EQ(*learned, Map(MidiEventType::ControlChange, 0, 7));
    EXPECT_FALSE(table.IsLearnArmed());

    // The same controller 32 that was skipped above is accepted when the armed slot is the bank
    // select; the channel 5 comes from the status 0xB5.
    table.ArmMidiLearn("default.bankSelect");
    Send({{0xB5, 32, 9}});
    const std::optional<MidiMapping> bank = table.TakeLearnedMapping();
    ASSERT_TRUE(bank);
    EXPECT_EQ(*bank, Map(MidiEventType::ControlChange, 5, 32));

    // Cancelling leaves nothing to take, and the next message drives the slot again through its
    // old mapping.
    table.ArmMidiLearn("custom.vol");
    table.CancelMidiLearn();
    Send({{0xB0, 7, 127}});
    EXPECT_FALSE(table.TakeLearnedMapping());
    EXPECT_EQ(Value("custom.vol"), 1.0f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
