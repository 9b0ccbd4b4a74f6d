#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/GraphBuilders.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {

using nlohmann::json;

// Records what the ticks ask of the automation table; can be told to throw.
class FakeAutomationSlots final : public IAutomationSlots {
public:
    bool IsReportPending() const override { return reportPending; }
    void ReportNodeChanges() override {
        ++reports;
        if (throwOnReport) throw std::runtime_error("report broke");
        reportPending = false;
    }
    bool IsMidiLearnArmed() const override { return armed; }
    std::optional<MidiLearnCapture> TakeMidiLearnCapture() override {
        armed = false;
        return std::exchange(capture, std::nullopt);
    }
    json SerializeDocument() const override { return json{{"schemaVersion", 1}, {"customSlots", json::array()}}; }
    void SyncActivePresetId(const std::string& id) override { presetId = id; }
    void RefreshBindings() override { ++bindingRefreshes; }

    bool reportPending = false;
    bool throwOnReport = false;
    bool armed = false;
    std::optional<MidiLearnCapture> capture;
    std::string presetId;
    int reports = 0;
    int bindingRefreshes = 0;
};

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
        controller->SetAutomationSlots(&slots);
        StorePreset(controller->GetJsonStore(), PassThrough("user-a", "Amber"));
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        controller->OnEditorTick();
        host.TakeSent();
    }
    void TearDown() override { controller->SetAutomationSlots(nullptr); }
    std::vector<json> Sent(const std::string& type) {
        std::vector<json> out;
        for (const std::string& text : host.TakeSent())
            if (TypeOf(text) == type) out.push_back(json::parse(text));
        return out;
    }
    FakePluginHost host;
    FakeAutomationSlots slots;
    std::unique_ptr<PluginController> controller;
};

// The ticks look for graph rebuilds under the controller mutex, which every audio block
// tries to take: with nothing to rebuild that look must be quick and never touch the heap.
TEST_F(TickSteps, LookingForGraphRebuildsWithNothingPendingDoesNotAllocate) {
    controller->PrepareToPlay(48000.0, 128);
    controller->RunPendingGraphRebuilds();
    ASSERT_FALSE(controller->GetActivePresetIds().empty()) << "the new preset's amp node is in the mixer";
    AllocationGuard guard;
    controller->RunPendingGraphRebuilds();
}

TEST_F(TickSteps, DirtyFlagFollowsTheWorkingCopyAtMostEveryFourTenths) {
    ASSERT_TRUE(controller->LoadPresetById("user-a"));
    host.TakeSent();
    controller->OnEditorTick();
    EXPECT_TRUE(Sent("presetDirtyChanged").empty()) << "a fresh load is clean";

    controller->EditWorkingCopy([](Preset& p) { p.description = "edited"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    controller->OnEditorTick();
    auto changes = Sent("presetDirtyChanged");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].dump(), R"({"dirty":true,"type":"presetDirtyChanged"})");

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
    p.EnsureScenes();
    const std::string base = PluginController::CanonicalPresetText(p);
    Preset changed = p;
    changed.modifiedAt = "2030-01-01";
    changed.scenes[0].graph.nodes.back().config["pluginStateBase64"] = "AAAA";
    changed.scenes[0].graph.nodes.back().config["pluginStateBase64Length"] = "3";
    changed.graph.nodes.clear(); // a stale top-level graph
    EXPECT_EQ(PluginController::CanonicalPresetText(changed), base);
    changed.scenes[0].graph.nodes.back().config["other"] = "1";
    EXPECT_NE(PluginController::CanonicalPresetText(changed), base);
}

TEST_F(TickSteps, APresetThatBecameActiveElsewhereStartsCleanAndEntersTheRecents) {
    StorePreset(controller->GetJsonStore(), PassThrough("user-b", "Blue"));
    ASSERT_TRUE(controller->ApplyPreset(PassThrough("user-b", "Blue"), "user-b", "Blue"));
    controller->OnEditorTick();
    auto recents = Sent("presetRecents");
    ASSERT_EQ(recents.size(), 1u);
    EXPECT_EQ(recents[0]["presetIds"].dump(), R"(["user-b"])");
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
    const std::size_t first = controller->TakePendingSysEx(buffer, sizeof buffer);
    EXPECT_GT(first, 0u) << "the name is queued for the audio thread";
    controller->OnEditorTick();
    EXPECT_EQ(controller->TakePendingSysEx(buffer, sizeof buffer), 0u) << "an unchanged name is not sent again";
    controller->HandleUIMessage(R"({"type":"setSetting","key":"midi.controllerDisplay.presetName","value":false})");
    controller->EditWorkingCopy([](Preset& p) { p.name = "Other"; });
    controller->OnEditorTick();
    EXPECT_EQ(controller->TakePendingSysEx(buffer, sizeof buffer), 0u) << "switched off";
}

TEST_F(TickSteps, MidiLearnCaptureIsSavedAndSent) {
    slots.armed = true;
    slots.capture = MidiLearnCapture{"slot-7", 1, 2, 74};
    controller->OnEditorTick();
    const std::vector<std::string> sent = host.TakeSent();
    std::vector<std::string> types = TypesOf(sent);
    auto capture = std::find(types.begin(), types.end(), "midiLearnCapture");
    ASSERT_NE(capture, types.end());
    EXPECT_EQ(sent[capture - types.begin()],
              R"({"channel":2,"controller":74,"eventType":1,"slotId":"slot-7","type":"midiLearnCapture"})");
    EXPECT_EQ(*(capture + 1), "automation");
    EXPECT_FALSE(slots.armed);
    EXPECT_EQ(json::parse(controller->SerializeState())["automation"]["schemaVersion"], 1);
    controller->OnEditorTick();
    EXPECT_TRUE(Sent("midiLearnCapture").empty()) << "one capture, one message";
}

TEST_F(TickSteps, AFailingStepIsLoggedAndTheOthersStillRun) {
    ASSERT_TRUE(controller->LoadPresetById("user-a"));
    slots.reportPending = true;
    slots.throwOnReport = true;
    const int refreshes = slots.bindingRefreshes;
    controller->HandleUIMessage(R"({"type":"requestState"})");
    controller->OnEditorTick();
    EXPECT_EQ(Sent("state").size(), 1u) << "steps before and after the failing one ran";
    EXPECT_EQ(slots.bindingRefreshes, refreshes + 1);
    EXPECT_EQ(slots.presetId, "user-a") << "the automation context follows the active preset";
    EXPECT_FALSE(LogLinesContaining("Tick step automationNodeChanges failed: report broke").empty());
    EXPECT_FALSE(LogLinesContaining("Tick step automationReport failed: report broke").empty());

    slots.throwOnReport = false;
    const int reports = slots.reports;
    controller->OnHostTick();
    EXPECT_EQ(slots.reports, reports + 1) << "the host tick reports without an editor";
    EXPECT_FALSE(slots.reportPending);
    controller->OnHostTick();
    EXPECT_EQ(slots.reports, reports + 1) << "nothing pending, nothing reported";
}

} // namespace
} // namespace tonewell::test
