// Two instances on one data folder: the page of one changes the setlists while the other
// runs without an editor. The other's host program list follows from its host tick alone,
// and a program the host picks there loads the preset the list names.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using Strings = std::vector<std::string>;

// "gig": amber, blue; "practice": crimson, amber, blue.
json BothSetlists() {
    return json{{"type", "setSetlists"},
                {"setlists",
                 {{{"id", "gig"}, {"slots", {{{"presetId", "amber"}}, {{"presetId", "blue"}}}}},
                  {{"id", "practice"},
                   {"slots", {{{"presetId", "crimson"}}, {{"presetId", "amber"}}, {{"presetId", "blue"}}}}}}}};
}

class SharedSetlistPrograms : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        page = MakeController(pageHost);
        other = MakeController(otherHost);
        for (PluginController* c : {page.get(), other.get()}) {
            c->Mixer().SetMultiCoreEnabled(false);
            c->PrepareToPlay(48000.0, 256);
        }
        for (const auto& [id, gain] : {std::pair{"amber", 0.5}, {"blue", 0.25}, {"crimson", 0.125}})
            StorePreset(page->GetJsonStore(), GainPresetRecord(id, gain));
        page->HandleUIMessage(R"({"type":"uiReady"})");
        page->OnEditorTick();
        pageHost.TakeSent();
    }

    Strings OtherPrograms() const {
        Strings names;
        for (int i = 0; i < other->ReadActiveSetlistPrograms(); ++i) names.push_back(other->GetSetlistProgramName(i));
        return names;
    }

    // The host ticks the other instance (every 33 ms in a host) until its programs read
    // as expected or well past the once-a-second check (slow under sanitizers).
    Strings TickOtherUntil(const Strings& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            other->OnHostTick();
            const Strings names = OtherPrograms();
            if (names == expected || std::chrono::steady_clock::now() > deadline) return names;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    }

    FakePluginHost pageHost, otherHost;
    std::unique_ptr<PluginController> page, other;
};

TEST_F(SharedSetlistPrograms, AnotherInstancesSetlistChangeReachesTheHostProgramsWithoutAnEditor) {
    json shrunk = BothSetlists();
    shrunk["setlists"][1]["slots"] = json::array({{{"presetId", "blue"}}});
    shrunk["activeSetlistId"] = "practice";
    json emptied = {{"type", "setSetlists"}, {"setlists", json::array()}};
    struct Step {
        const char* name;
        json message;
        Strings programs;
    } const steps[] = {
        {"SetlistsStored", BothSetlists(), {"amber", "blue"}},
        {"LongerSetlistSelected", {{"type", "selectSetlist"}, {"setlistId", "practice"}}, {"crimson", "amber", "blue"}},
        {"ActiveSetlistShortened", shrunk, {"blue"}},
        {"OtherSetlistSelected", {{"type", "selectSetlist"}, {"setlistId", "gig"}}, {"amber", "blue"}},
        {"SetlistsEmptied", emptied, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        page->HandleUIMessage(step.message.dump());
        ASSERT_EQ(TickOtherUntil(step.programs), step.programs);
        // The host picks each program it lists: the preset of that name plays.
        for (int i = 0; i < static_cast<int>(step.programs.size()); ++i) {
            other->ApplySetlistPresetByIndex(i);
            EXPECT_EQ(other->GetActivePresetIds(), Strings{step.programs[i]}) << "program " << i;
            EXPECT_EQ(other->SetlistCursor(), i);
        }
        // One past the list: refused, what plays stays.
        const Strings before = other->GetActivePresetIds();
        const int cursor = other->SetlistCursor();
        other->ApplySetlistPresetByIndex(static_cast<int>(step.programs.size()));
        EXPECT_EQ(other->GetActivePresetIds(), before);
        EXPECT_EQ(other->SetlistCursor(), cursor);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
