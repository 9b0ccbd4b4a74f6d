#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/StandInPresetMixer.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {

constexpr int kBlock = 512;

std::vector<float> Ramp(float scale) {
    std::vector<float> v(kBlock);
    for (int i = 0; i < kBlock; ++i) v[i] = scale * std::sin(0.01f * static_cast<float>(i));
    return v;
}

SignalGraph PassThroughGraph() {
    SignalGraph g;
    GraphNode node;
    node.id = "through";
    node.type = "passthrough";
    g.nodes.push_back(node);
    g.edges.push_back({"__input__", "through"});
    g.edges.push_back({"through", "__output__"});
    return g;
}

class ControllerBlocks : public ControllerFixtureBase {
protected:
    void SetUp() override {
        auto owned = std::make_unique<StandInPresetMixer>();
        mixer = owned.get();
        controller = MakeController(host, std::move(owned));
        mixer->SetPresetGraph(PassThroughGraph());
        controller->PrepareToPlay(48000.0, kBlock);
        host.TakeSent();
    }
    bool Run(std::vector<float>& left, std::vector<float>& right) {
        StereoBlock block{left.data(), right.data()};
        return controller->ProcessBlock(block, block, kBlock);
    }
    FakePluginHost host;
    StandInPresetMixer* mixer = nullptr;
    std::unique_ptr<PluginController> controller;
};

TEST_F(ControllerBlocks, PassThroughPresetGivesInputTimesGainWithoutTouchingTheHeap) {
    struct Case {
        const char* name;
        double masterGain;
        double mixGainDb;
    } const cases[] = {{"Unity", 1.0, 0.0}, {"HalfMaster", 0.5, 0.0}, {"MinusSixDb", 1.0, -6.0}};
    for (const Case& c : cases) {
        controller->HandleUIMessage(nlohmann::json{{"type", "setMasterGain"}, {"gain", c.masterGain}}.dump());
        controller->HandleUIMessage(nlohmann::json{{"type", "setMixGain"}, {"gainDb", c.mixGainDb}}.dump());
        const std::vector<float> inL = Ramp(0.5f), inR = Ramp(-0.25f);
        std::vector<float> left = inL, right = inR;
        bool processed = false;
        {
            AllocationGuard guard;
            processed = Run(left, right);
        }
        ASSERT_TRUE(processed) << c.name;
        const double gain = c.masterGain * std::pow(10.0, c.mixGainDb / 20.0);
        for (int i = 0; i < kBlock; ++i) {
            ASSERT_NEAR(left[i], inL[i] * gain, 1e-6) << c.name << " sample " << i;
            ASSERT_NEAR(right[i], inR[i] * gain, 1e-6) << c.name << " sample " << i;
        }
    }
}

TEST_F(ControllerBlocks, BusyMutexGivesUnprocessedBlockAndMidiWaitsForTheNext) {
    std::vector<float> left = Ramp(1.0f), right = Ramp(1.0f);
    const std::vector<float> before = left;
    {
        std::lock_guard<std::mutex> hold(controller->ControllerMutex());
        std::thread audio([&] {
            AllocationGuard guard;
            controller->QueueIncomingMidi(MidiEvent{0xB0, 7, 100, 0});
            controller->QueueIncomingMidi(MidiEvent{0x90, 60, 90, 12});
            EXPECT_FALSE(Run(left, right));
        });
        audio.join();
    }
    EXPECT_EQ(left, before) << "a refused block leaves the buffer for the adapter to silence";
    EXPECT_EQ(controller->MidiEventsHandled(), 0u);
    {
        AllocationGuard guard;
        EXPECT_TRUE(Run(left, right));
    }
    EXPECT_EQ(controller->MidiEventsHandled(), 2u);
}

TEST_F(ControllerBlocks, OfflineRenderingWaitsForTheMutex) {
    controller->SetNonRealtime(true);
    std::vector<float> left = Ramp(1.0f), right = Ramp(1.0f);
    std::atomic<bool> done{false};
    std::unique_lock<std::mutex> hold(controller->ControllerMutex());
    std::thread audio([&] {
        EXPECT_TRUE(Run(left, right));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "the block must wait, not give up";
    hold.unlock();
    audio.join();
    EXPECT_TRUE(done.load());
}

TEST_F(ControllerBlocks, MidiQueueKeepsTheFirst256EventsOfABlock) {
    std::vector<float> left(kBlock), right(kBlock);
    {
        AllocationGuard guard;
        for (int i = 0; i < 300; ++i) controller->QueueIncomingMidi(MidiEvent{0xB0, 1, static_cast<std::uint8_t>(i & 0x7F), i});
        EXPECT_TRUE(Run(left, right));
    }
    EXPECT_EQ(controller->MidiEventsHandled(), 256u);
    {
        AllocationGuard guard;
        EXPECT_TRUE(Run(left, right));
    }
    EXPECT_EQ(controller->MidiEventsHandled(), 256u) << "the dropped events never come back";
}

TEST_F(ControllerBlocks, PendingSysExWaitsForABufferThatHoldsItWhole) {
    controller->Display().SendPresetName("Clean Machine", true);
    std::uint8_t small[8] = {};
    std::uint8_t full[39] = {};
    std::size_t taken = 0;
    {
        AllocationGuard guard;
        EXPECT_EQ(controller->TakePendingSysEx(small, sizeof small), 0u);
        taken = controller->TakePendingSysEx(full, sizeof full);
    }
    std::uint8_t expected[39] = {};
    const std::size_t length = ControllerDisplay::BuildPresetNameSysEx(0, "Clean Machine", expected);
    ASSERT_GT(length, sizeof small);
    EXPECT_EQ(taken, length);
    EXPECT_TRUE(std::equal(full, full + length, expected));
    EXPECT_EQ(controller->TakePendingSysEx(full, sizeof full), 0u) << "taken once";
}

TEST_F(ControllerBlocks, ShortMidiOutWaitsUntilAllPendingMessagesFit) {
    for (std::uint8_t cc : {1, 2, 3}) ASSERT_TRUE(controller->MidiOutbox().Push(ShortMidiMessage{{0xB0, cc, 64, 0}}));
    EXPECT_FALSE(controller->MidiOutbox().Push(ShortMidiMessage{{0xB0, 4, 64, 0}})) << "room for three";
    ShortMidiMessage out[3];
    {
        AllocationGuard guard;
        EXPECT_EQ(controller->TakePendingMidiOut(out, 2), 0u);
        EXPECT_EQ(controller->TakePendingMidiOut(out, 3), 3u);
        EXPECT_EQ(controller->TakePendingMidiOut(out, 3), 0u);
    }
    EXPECT_EQ(out[2].bytes[1], 3);
}

TEST_F(ControllerBlocks, PrepareReportsLatencyOnlyWhenItChangesAndMapsMonoBus) {
    EXPECT_EQ(host.latencies, std::vector<int>{0});
    controller->PrepareToPlay(48000.0, kBlock);
    EXPECT_EQ(host.latencies, std::vector<int>{0}) << "unchanged latency is not reported again";
    host.channels = {0, 1};
    controller->PrepareToPlay(44100.0, 256);
    EXPECT_EQ(mixer->GetChannelCounts(), (std::pair<int, int>{1, 1}));
}

TEST_F(ControllerBlocks, MonoBusBlockIsProcessedInPlace) {
    host.channels = {1, 1};
    controller->PrepareToPlay(48000.0, kBlock);
    const std::vector<float> in = Ramp(0.3f);
    std::vector<float> mono = in;
    StereoBlock block{mono.data(), nullptr};
    {
        AllocationGuard guard;
        ASSERT_TRUE(controller->ProcessBlock(block, block, kBlock));
    }
    for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(mono[i], in[i], 1e-6);
}

} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {

TEST(HostPrograms, ComeFromTheActiveSetlistAndAreReadWithoutTheHeap) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path());
    struct Case {
        const char* name;
        const char* setlists;
        std::vector<std::string> programs;
        int cursor;
    } const cases[] = {
        {"NoDocument", "", {}, 0},
        {"FirstWhenNoActiveId", R"({"setlists":[{"id":"a","slots":[{"presetId":"p-1"},{"presetId":"p-2"}]},)"
                                R"({"id":"b","slots":[{"presetId":"q"}]}],"cursorIndex":1})",
         {"p-1", "p-2"}, 1},
        {"NamedActive", R"({"activeSetlistId":"b","setlists":[{"id":"a","slots":[{"presetId":"p"}]},)"
                        R"({"id":"b","slots":[{"presetId":"q"},{},{"presetId":7}]}]})",
         {"q", "", ""}, 0},
        {"UnknownActive", R"({"activeSetlistId":"zz","setlists":[{"id":"a","slots":[{"presetId":"p"}]}]})", {}, 0},
    };
    for (const Case& c : cases) {
        FakePluginHost host;
        host.userDataFolder = temp.path() / "user";
        {
            // Each case starts from its own stored document.
            PluginController writer(host);
            writer.Initialize();
            if (std::string(c.setlists).empty())
                writer.GetJsonStore().Remove("document", "setlists");
            else
                writer.GetJsonStore().Put("document", "setlists", c.setlists);
        }
        PluginController controller(host);
        controller.Initialize();
        std::vector<std::string> names;
        int count = 0;
        {
            AllocationGuard guard;
            count = controller.ReadActiveSetlistPrograms();
        }
        for (int i = 0; i < count; ++i) names.push_back(controller.GetSetlistProgramName(i));
        EXPECT_EQ(names, c.programs) << c.name;
        EXPECT_EQ(controller.SetlistCursor(), c.cursor) << c.name;
        char buffer[8];
        {
            AllocationGuard guard;
            EXPECT_EQ(controller.CopySetlistProgramName(count, buffer, sizeof buffer), 0u) << c.name;
        }
    }
}

} // namespace
} // namespace tonewell::test
