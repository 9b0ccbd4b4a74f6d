// Setlists as the page, the host and the automation slots reach them: the requests, the
// host's program list and program change (measured on what plays), the picks sent to
// outboard gear as MIDI, and the bank and slot actions of the automation slots.

#include <cstdio>
#include <string>
#include <thread>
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
// A centred signal reaches each output side at 1/sqrt(2), so dividing a measured gain by this
// gives back the preset's own gain.
constexpr double kCentrePan = 0.70710678118654752;

// "gig" (bank 300): amber (gain 0.5), blue (gain 0.25); "practice" (bank 2): blue.
json TwoSetlists() {
    // Bank 300 needs two seven-bit halves (2 * 128 + 44), while bank 2 fits in one; the MIDI
    // expectations below depend on both numbers.
    return json{{"type", "setSetlists"},
                {"setlists",
                 {{{"id", "gig"}, {"name", "Gig"}, {"bank", 300}, {"slots", {{{"presetId", "amber"}}, {{"presetId", "blue"}}}}},
                  {{"id", "practice"}, {"bank", 2}, {"slots", {{{"presetId", "blue"}}}}}}}};
}

// Starts each test with two gain presets and two setlists stored and no setlist selected yet.
// Tests act through page messages, host calls or ticks, then read what the controller sent, plays
// or queued as MIDI.
class Setlists : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        controller = MakeController(host);
        controller->Mixer().SetMultiCoreEnabled(false);
        // The gains differ so that the measured output tells which preset is playing, not merely
        // which id is reported.
        StorePreset(controller->GetJsonStore(), GainPresetRecord("amber", 0.5));
        StorePreset(controller->GetJsonStore(), GainPresetRecord("blue", 0.25));
        controller->PrepareToPlay(AudioRoad::kRate, kBlock);
        Send({{"type", "uiReady"}});
        controller->OnEditorTick();
        Send(TwoSetlists());
        // Drops the messages caused by the setup, so that a test reads just what its own actions
        // send.
        host.TakeSent();
    }
    void Send(const json& message) { controller->HandleUIMessage(message.dump()); }
    // Runs eight quiet blocks through the controller and removes the centre pan: amber gives 0.5,
    // blue 0.25.
    double PlayedGain() {
        AudioRoad road(*controller, kBlock);
        EXPECT_TRUE(road.Run(8, 0.01f));
        return road.Gain() / kCentrePan;
    }
    // Empties the host's whole queue, whatever the type asked for, so a second call sees just the
    // messages sent since. Without a match the result is a null json, which a test can use to show
    // that nothing was sent.
    json LastOf(const std::string& type) {
        json last;
        for (const std::string& text : host.TakeSent())
            if (TypeOf(text) == type) last = json::parse(text);
        return last;
    }
    // The MIDI the next block sends out, as hex words "status data1 data2 length".
    Strings MidiOut() {
        ShortMidiMessage messages[8];
        std::size_t n = 0;
        {
            // The guard covers the take alone, the part that must not allocate; the strings built
            // afterwards do allocate.
            AllocationGuard guard;
            n = controller->TakePendingMidiOut(messages, 8);
        }
        Strings out;
        for (std::size_t i = 0; i < n; ++i) {
            char text[16];
            // The fourth byte holds the message length, hence the decimal: a program change prints
            // as "C9 01 00 2", its third byte being padding.
            std::snprintf(text, sizeof text, "%02X %02X %02X %d", messages[i].bytes[0], messages[i].bytes[1],
                          messages[i].bytes[2], messages[i].bytes[3]);
            out.push_back(text);
        }
        return out;
    }
    void SetSetting(const std::string& key, const json& value) {
        Send({{"type", "setSetting"}, {"key", key}, {"value", value}});
    }

    // Declared before the controller, so it is destroyed after it and outlives the controller's
    // use of it.
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

TEST_F(Setlists, ThePageGetsWhatItStoredAndTheHostSeesTheActiveSetlistAsPrograms) {
    Send({{"type", "getSetlists"}});
    const json reply = LastOf("setlists");
    ASSERT_EQ(reply["setlists"].size(), 2u);
    EXPECT_EQ(reply["setlists"][0]["name"], "Gig") << "the page's own members are kept";
    // No setlist has been selected, yet the program count below is 2: an empty id falls back to
    // the first setlist, "gig", with its two slots.
    EXPECT_EQ(reply["activeSetlistId"], "");
    EXPECT_EQ(controller->ReadActiveSetlistPrograms(), 2);

    Send({{"type", "selectSetlist"}, {"setlistId", "practice"}});
    EXPECT_EQ(LastOf("setlistCursorChanged").dump(),
              R"({"activeSetlistId":"practice","cursorIndex":0,"type":"setlistCursorChanged"})");
    EXPECT_EQ(controller->ReadActiveSetlistPrograms(), 1);
    // An unknown id is ignored without a reply, and no cursor message goes out.
    Send({{"type", "selectSetlist"}, {"setlistId", "nowhere"}});
    EXPECT_TRUE(host.TakeSent().empty());
}

// A page opened after a pick learns the cursor with the list, so the edit it sends back
// keeps the slot that plays.
TEST_F(Setlists, TheListCarriesTheCursorAPickMadeElsewhere) {
    controller->ApplySetlistPresetByIndex(1);
    // Throws away the pick's own cursor message, so the cursor can be learned just from the list
    // reply, as a page opened later would.
    host.TakeSent();
    Send({{"type", "getSetlists"}});
    const json reply = LastOf("setlists");
    // Must stop the test here: reading a missing key from a const json is undefined behaviour.
    ASSERT_TRUE(reply.contains("cursorIndex")) << reply.dump();
    EXPECT_EQ(reply["cursorIndex"], 1);
    json edited = TwoSetlists();
    edited["setlists"][0]["name"] = "Friday";
    // Sends the learned cursor back with the edit. The edited list still has "blue" at index 1, so
    // cursor and preset both stay.
    edited["cursorIndex"] = reply["cursorIndex"];
    Send(edited);
    EXPECT_EQ(controller->SetlistCursor(), 1);
    EXPECT_EQ(controller->GetActivePresetIds(), Strings{"blue"});
}

// The host's program change loads the slot's preset; from the host's own thread the load
// waits for the message thread.
TEST_F(Setlists, AHostProgramChangeLoadsThatPresetAndItPlays) {
    controller->ApplySetlistPresetByIndex(1);
    EXPECT_EQ(controller->GetActivePresetIds(), Strings{"blue"});
    EXPECT_EQ(controller->SetlistCursor(), 1);
    // Object keys are dumped in alphabetical order, which makes comparing whole strings stable.
    // Unlike a setlist selection, a pick also carries the presetId.
    EXPECT_EQ(LastOf("setlistCursorChanged").dump(),
              R"({"activeSetlistId":"","cursorIndex":1,"presetId":"blue","type":"setlistCursorChanged"})")
        << "the document's own (empty) id: the first setlist";
    EXPECT_NEAR(PlayedGain(), 0.25, 1e-4);

    std::thread hostThread([&] { controller->ApplySetlistPresetByIndex(0); });
    // Joining first makes sure the request has been posted before RunPosted carries it out on this
    // thread.
    hostThread.join();
    host.RunPosted();
    EXPECT_EQ(controller->GetActivePresetIds(), Strings{"amber"});
    EXPECT_NEAR(PlayedGain(), 0.5, 1e-4);

    // "gig" has indexes 0 and 1, so 5 is out of range and the cursor keeps the 0 set by the thread
    // above.
    controller->ApplySetlistPresetByIndex(5);
    EXPECT_EQ(controller->SetlistCursor(), 0) << "no such program: nothing changes";
    EXPECT_TRUE(MidiOut().empty()) << "a host pick is not sent out";
}

TEST_F(Setlists, APickInThePageGoesOutAsBankSelectAndProgramChange) {
    SetSetting("midi.setlistOut.enabled", true);
    SetSetting("midi.setlistOut.channel", 10);
    Send({{"type", "setSetlistCursor"}, {"cursorIndex", 1}});
    // Channel 10 is sent as nibble 9. Bank 300 splits into controller 0 with 2 and controller 32
    // (hex 20) with 44 (hex 2C), then the program change carries the zero-based slot 1.
    EXPECT_EQ(MidiOut(), (Strings{"B9 00 02 3", "B9 20 2C 3", "C9 01 00 2"}));
    EXPECT_TRUE(MidiOut().empty()) << "sent once";

    // Another setlist: its bank only.
    Send({{"type", "selectSetlist"}, {"setlistId", "practice"}});
    // Bank 2 has a high half of 0, which is still sent; no program change follows, as no slot was
    // picked.
    EXPECT_EQ(MidiOut(), (Strings{"B9 00 00 3", "B9 20 02 3"}));

    SetSetting("midi.setlistOut.bankSelect", "none");
    Send({{"type", "setSetlistCursor"}, {"cursorIndex", 0}});
    // With bank select off, the program change for slot 0 goes out alone.
    EXPECT_EQ(MidiOut(), (Strings{"C9 00 00 2"}));
}

TEST_F(Setlists, APickThatCannotBeSentIsLoggedAndSendsNothing) {
    SetSetting("midi.setlistOut.enabled", true);
    SetSetting("midi.setlistOut.channel", 10);
    // A single bank byte reaches 127 at most, so bank 300 cannot be expressed. The program change
    // is held back too, since alone it would pick a slot in whatever bank the gear is on.
    SetSetting("midi.setlistOut.bankSelect", "msb");
    Send({{"type", "setSetlistCursor"}, {"cursorIndex", 1}});
    EXPECT_TRUE(MidiOut().empty());
    EXPECT_EQ(LogLinesContaining("[MIDI out] Setlist pick not sent").back(),
              "[MIDI out] Setlist pick not sent: bank 300, slot 2 cannot be sent on channel 10 with this bank select "
              "setting");
    EXPECT_EQ(controller->GetActivePresetIds(), Strings{"blue"}) << "the pick itself was made";
}

// The automation slots' setlist actions, carried out by the next tick.
TEST_F(Setlists, SlotActionsPickStepAndSelectBanks) {
    // Slot names count from 1 and the cursor from 0, so setlistPreset2 gives cursor 1.
    Send({{"type", "setAutomationValue"}, {"slotId", "default.setlistPreset2"}, {"value", 1.0}});
    controller->OnHostTick();
    EXPECT_EQ(controller->GetActivePresetIds(), Strings{"blue"});
    EXPECT_EQ(controller->SetlistCursor(), 1);

    Send({{"type", "setAutomationValue"}, {"slotId", "default.bankUp"}, {"value", 1.0}});
    controller->OnHostTick();
    EXPECT_EQ(LastOf("setlistCursorChanged")["activeSetlistId"], "practice");
    // Back to 0 and up to 1 again makes a second press, and it must register although both values
    // arrive before one tick.
    Send({{"type", "setAutomationValue"}, {"slotId", "default.bankUp"}, {"value", 0.0}});
    Send({{"type", "setAutomationValue"}, {"slotId", "default.bankUp"}, {"value", 1.0}});
    controller->OnHostTick();
    EXPECT_TRUE(LastOf("setlistCursorChanged").is_null()) << "the last setlist: clamped";

    // Select Bank maps 0..1 to 0..127: 300 is out of its reach, so bank 2 is 2/127.
    Send({{"type", "setAutomationValue"}, {"slotId", "default.bankSelect"}, {"value", 0.0}});
    // Value 0 maps to bank 0, which neither setlist uses, so the request ends in a log line.
    controller->OnHostTick();
    EXPECT_FALSE(LogLinesContaining("Select Bank 0: no setlist mapped to this bank number").empty());
    EXPECT_TRUE(MidiOut().empty()) << "picks made by automation are not sent out";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
