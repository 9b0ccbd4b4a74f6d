/*
 * Drives the controller's periodic duties by hand: instead of waiting for a timer, the tests call
 * the editor tick, the host tick or the rebuild step themselves and then look at the effect. The
 * fixture starts a controller on a fake host, stores one preset without loading it, and throws
 * away the start-up messages, so what a test reads next comes from its own steps. Effects are
 * observed as JSON messages held by the host, as audio levels from processed blocks, as queued
 * SysEx bytes or as the controller's own state. Reading the host's messages empties it, so the
 * order of ticks and reads decides what each check sees.
 */
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetSources.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/GraphBuilders.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// The smallest preset that carries sound: one edge leads straight from graph input to graph
// output. Tests that need effects put their own nodes and edges in place of it.
Preset PassThrough(const std::string& id, const std::string& name) {
    Preset p;
    p.id = id;
    p.name = name;
    p.graph.edges = {MakeEdge(kGraphInputNodeId, kGraphOutputNodeId)};
    return p;
}

class TickSteps : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        controller = MakeController(host);
        // Storing does not make the preset active; tests that need it playing call
        // LoadPresetById("user-a") themselves.
        StorePreset(controller->GetJsonStore(), PassThrough("user-a", "Amber"));
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        controller->OnEditorTick();
        host.TakeSent();
    }
    // Empties the host: messages of other types are discarded along with the ones returned, and a
    // second call sees only what was sent in between. A test that needs several types from one
    // tick has to take the raw list once.
    std::vector<json> Sent(const std::string& type) { return OfType(host.TakeSent(), type); }
    // One short MIDI message through the audio road: queued, then taken by a block.
    void Midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
        MidiEvent event;
        event.status = status;
        event.data1 = data1;
        event.data2 = data2;
        controller->QueueIncomingMidi(event);
        float left[64] = {}, right[64] = {};
        StereoBlock block{left, right};
        ASSERT_TRUE(controller->ProcessBlock(block, block, 64));
    }
    // Declared before the controller, which is built on it, so that it is destroyed after the
    // controller.
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

// The ticks look for graph rebuilds under the controller mutex, which every audio block
// tries to take: with nothing to rebuild that look must be quick and never touch the heap.
TEST_F(TickSteps, LookingForGraphRebuildsWithNothingPendingDoesNotAllocate) {
    controller->PrepareToPlay(48000.0, 128);
    // This first call works off whatever preparing queued; only the second, made while the guard
    // is alive, is measured as the idle case.
    controller->RunPendingGraphRebuilds();
    ASSERT_FALSE(controller->GetActivePresetIds().empty()) << "the new preset's amp node is in the mixer";
    AllocationGuard guard;
    controller->RunPendingGraphRebuilds();
}

// With no rebuild queued the ticks must not even take the controller mutex: a block
// that try-locks it meanwhile would be lost for nothing.
TEST_F(TickSteps, TicksWithNothingQueuedLeaveTheControllerMutexAlone) {
    controller->PrepareToPlay(48000.0, 128);
    controller->RunPendingGraphRebuilds(); // whatever start-up queued is done now
    // Held by the test thread while the ticks run on another one. A std::mutex must not be locked
    // twice by the same thread, so calling the ticks right here could not test this properly.
    std::unique_lock<std::mutex> held(controller->ControllerMutex());
    auto ticks = std::async(std::launch::async, [this] {
        controller->RunPendingGraphRebuilds();
        controller->OnHostTick();
    });
    // Only a guard against a hang: a tick that waits for the mutex never gets it here.
    const bool returned = ticks.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before get(): a tick that did wait for the mutex can then finish, and the test
    // fails on the saved result instead of hanging.
    held.unlock();
    ticks.get();
    EXPECT_TRUE(returned) << "a tick with nothing queued waited for the controller mutex";
}

// A rebuild the page's parameter change queues is still built and reaches the sound.
TEST_F(TickSteps, ARebuildQueuedByAParameterChangeStillRunsAndIsHeard) {
    Preset p = PassThrough("user-g", "Gain");
    // The gain node sits alone between input and output, so the output level shows its gain
    // directly.
    p.graph.nodes = {MakeNode(kGraphInputNodeId, kGraphInputNodeType), MakeNode("g", kMixerGainType),
                     MakeNode(kGraphOutputNodeId, kGraphOutputNodeType)};
    p.graph.edges = {MakeEdge(kGraphInputNodeId, "g"), MakeEdge("g", kGraphOutputNodeId)};
    StorePreset(controller->GetJsonStore(), p);
    controller->PrepareToPlay(48000.0, 512);
    RemoveAllActivePresets(*controller);
    ASSERT_TRUE(controller->LoadPresetById("user-g"));
    controller->RunMixerHousekeeping();
    controller->RunPendingGraphRebuilds();
    // Twelve blocks of 512 are 6144 samples, 128 ms at 48 kHz. The level reached is the reference
    // for the later checks, which is why they compare ratios and not fixed values.
    const float before = SettledLevel(*controller, 12);
    ASSERT_GT(before, 0.1f);

    // No tick runs between this message and the measurement, so the level can only triple if
    // handling the request also carries out the rebuild it queued.
    controller->HandleUIMessage(
        json{{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "rebuildGain"}, {"value", 3.0}}.dump());
    EXPECT_NEAR(SettledLevel(*controller), 3.0f * before, 1e-4) << "the rebuilt gain is committed at once";

    // Queued outside a request, it waits for the next tick.
    {
        // Calling the mixer directly goes round the message handling that would have run the
        // rebuild. The lock ends with this scope, before SettledLevel, because the audio blocks
        // try to take the same mutex.
        std::lock_guard<std::mutex> lock(controller->ControllerMutex());
        ASSERT_TRUE(controller->Mixer().SetInstanceNodeParameter("user-g", "g", "rebuildGain", 0.5));
    }
    EXPECT_NEAR(SettledLevel(*controller), 3.0f * before, 1e-4);
    controller->OnHostTick();
    // Half the reference, not half of the tripled level: the parameter replaces the earlier 3.0
    // and does not multiply it.
    EXPECT_NEAR(SettledLevel(*controller), 0.5f * before, 1e-4);
}

TEST_F(TickSteps, DirtyFlagFollowsTheWorkingCopyAtMostEveryFourTenths) {
    ASSERT_TRUE(controller->LoadPresetById("user-a"));
    host.TakeSent();
    controller->OnEditorTick();
    EXPECT_TRUE(Sent("presetDirtyChanged").empty()) << "a fresh load is clean";

    controller->EditWorkingCopy([](Preset& p) { p.description = "edited"; });
    // Longer than the 400 ms between two dirty checks, so the next tick is free to compare again.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    controller->OnEditorTick();
    auto changes = Sent("presetDirtyChanged");
    ASSERT_EQ(changes.size(), 1u);
    // The JSON library keeps object keys sorted, so comparing the whole text is stable and also
    // proves that there are no further members.
    EXPECT_EQ(changes[0].dump(), R"({"dirty":true,"type":"presetDirtyChanged"})");

    // Puts the description back as it was loaded, so the working copy equals the loaded preset
    // again. The tick that follows falls inside the 400 ms window and stays silent; the change to
    // clean is not lost but reported by the first tick after the wait.
    controller->EditWorkingCopy([](Preset& p) { p.description.clear(); });
    controller->OnEditorTick();
    EXPECT_TRUE(Sent("presetDirtyChanged").empty()) << "throttled";
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    controller->OnEditorTick();
    changes = Sent("presetDirtyChanged");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["dirty"], false);
}

TEST_F(TickSteps, HostedStateBlobsAndModificationTimeNeverMakeAPresetDirty) {
    Preset p = PassThrough("x", "X");
    p.graph.nodes.push_back(MakeNode("h", "t"));
    // The edits below reach into scenes[0], so the scenes must exist before the copy is made.
    p.EnsureScenes();
    const std::string base = PluginController::CanonicalPresetText(p);
    Preset changed = p;
    changed.modifiedAt = "2030-01-01";
    changed.scenes[0].graph.nodes.back().config["pluginStateBase64"] = "AAAA";
    changed.scenes[0].graph.nodes.back().config["pluginStateBase64Length"] = "3";
    changed.graph.nodes.clear(); // a stale top-level graph
    EXPECT_EQ(PluginController::CanonicalPresetText(changed), base);
    // The counter-check: an ordinary config key on the same node does change the text, so just the
    // hosted state keys are left out and not the whole config.
    changed.scenes[0].graph.nodes.back().config["other"] = "1";
    EXPECT_NE(PluginController::CanonicalPresetText(changed), base);
}

TEST_F(TickSteps, APresetThatBecameActiveElsewhereStartsCleanAndEntersTheRecents) {
    StorePreset(controller->GetJsonStore(), PassThrough("user-b", "Blue"));
    // Applied directly instead of loaded by id, so it is the tick that has to notice the new
    // active preset and send the recents.
    ASSERT_TRUE(controller->ApplyPreset(PassThrough("user-b", "Blue"), "user-b", "Blue"));
    controller->OnEditorTick();
    auto recents = Sent("presetRecents");
    ASSERT_EQ(recents.size(), 1u);
    EXPECT_EQ(recents[0]["presetIds"].dump(), R"(["user-b"])");
    // Starting from [user-b], the list grows to [e,d,c,user-b]; "f" pushes out user-b and gives
    // [f,e,d,c]. The second "e" is already listed, so it neither moves to the front nor appears
    // twice.
    for (const char* id : {"c", "d", "e", "f", "e"}) controller->RecordPresetRecent(id);
    controller->HandleUIMessage(R"({"type":"getPresetRecents"})");
    recents = Sent("presetRecents");
    ASSERT_FALSE(recents.empty());
    EXPECT_EQ(recents.back()["presetIds"].dump(), R"(["f","e","d","c"])") << "four kept, newest first, a repeat not moved";
}

TEST_F(TickSteps, ControllerDisplayGetsThePresetNameOnce) {
    ASSERT_TRUE(controller->LoadPresetById("user-a"));
    std::uint8_t buffer[64];
    controller->OnEditorTick();
    // Taking the message also removes it from the queue, so the next call returns 0 unless a later
    // tick queued a new one.
    const std::size_t first = controller->TakePendingSysEx(buffer, sizeof buffer);
    EXPECT_GT(first, 0u) << "the name is queued for the audio thread";
    controller->OnEditorTick();
    EXPECT_EQ(controller->TakePendingSysEx(buffer, sizeof buffer), 0u) << "an unchanged name is not sent again";
    // Switched off before the rename: the new name would otherwise be a reason to send, so the 0
    // below comes from the setting and not from an unchanged name.
    controller->HandleUIMessage(R"({"type":"setSetting","key":"midi.controllerDisplay.presetName","value":false})");
    controller->EditWorkingCopy([](Preset& p) { p.name = "Other"; });
    controller->OnEditorTick();
    EXPECT_EQ(controller->TakePendingSysEx(buffer, sizeof buffer), 0u) << "switched off";
}

TEST_F(TickSteps, MidiLearnCaptureIsSavedAndSent) {
    controller->PrepareToPlay(48000.0, 64);
    controller->HandleUIMessage(R"({"type":"armMidiLearn","slotId":"default.bankUp"})");
    // The status byte holds two values: 0xC0 is program change and the low four bits, 2, are the
    // channel counted from zero. Hence "channel":2 in the capture, with the program number 74
    // reported as "controller".
    Midi(0xC2, 74, 0); // program change 74 on the third channel
    controller->OnEditorTick();
    // Taken raw and only once, because the test also checks which message directly follows the
    // capture.
    const std::vector<std::string> sent = host.TakeSent();
    std::vector<std::string> types = TypesOf(sent);
    auto capture = std::find(types.begin(), types.end(), "midiLearnCapture");
    ASSERT_NE(capture, types.end());
    EXPECT_EQ(sent[capture - types.begin()],
              R"({"channel":2,"controller":74,"eventType":1,"slotId":"default.bankUp","type":"midiLearnCapture"})");
    ASSERT_NE(capture + 1, types.end());
    EXPECT_EQ(*(capture + 1), "automation");
    EXPECT_FALSE(controller->Automation().IsLearnArmed());
    const json saved = json::parse(controller->SerializeState())["automation"];
    EXPECT_EQ(saved["schemaVersion"], 1);
    EXPECT_EQ(saved["defaultSlotOverrides"]["default.bankUp"]["midiMap"]["controller"], 74);
    // A missing document becomes a null value here, so the comparison fails cleanly instead of
    // reading an empty optional.
    EXPECT_EQ(saved, controller->GetJsonStore().GetJson("document", "automation").value_or(json()))
        << "the capture is saved as automation.json";
    controller->OnEditorTick();
    EXPECT_TRUE(Sent("midiLearnCapture").empty()) << "one capture, one message";
}

// The automation duties of the ticks: the playing preset for preset slots, bindings made
// stale by a new effect type, and engine changes reported by the host tick without an
// editor (once).
TEST_F(TickSteps, AutomationDutiesFollowThePresetTheRegistryAndTheEngine) {
    ASSERT_TRUE(controller->LoadPresetById("user-a"));
    controller->PrepareToPlay(48000.0, 64);
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->OnEditorTick();
    EXPECT_EQ(Sent("state").size(), 1u);
    EXPECT_EQ(controller->Automation().ActivePresetId(), "user-a") << "the automation context follows the active preset";

    // Registering a type is enough to make the bindings stale; no preset has to use it.
    EffectTypeDescriptor descriptor;
    descriptor.uuid = "tick-test-type";
    EffectRegistry::Instance().Register("tick-test-type", descriptor, {});
    EXPECT_TRUE(controller->Automation().IsBindingStale());
    controller->OnHostTick();
    EXPECT_FALSE(controller->Automation().IsBindingStale()) << "the host tick rebuilt the bindings";
    // The registry is shared by the whole process, so the type is taken out again to keep it from
    // later tests.
    EffectRegistry::Instance().Unregister("tick-test-type");

    controller->HandleUIMessage(
        R"({"type":"setAutomationSlot","slotId":"custom.in","label":"In","address":"node.input.gainDb"})");
    host.TakeSent();
    // The slot value 0.75 comes back below as 12.0, in the parameter's own unit, and the address
    // part "input" as the node id "__input__".
    controller->HandleUIMessage(R"({"type":"setAutomationValue","slotId":"custom.in","value":0.75})");
    controller->OnHostTick();
    const auto updates = Sent("signalPathNodeParamUpdated");
    ASSERT_EQ(updates.size(), 1u) << "the host tick reports without an editor";
    EXPECT_EQ(updates[0].dump(), R"({"key":"gainDb","nodeId":"__input__","type":"signalPathNodeParamUpdated","value":12.0})");
    controller->OnHostTick();
    EXPECT_TRUE(Sent("signalPathNodeParamUpdated").empty()) << "nothing pending, nothing reported";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
