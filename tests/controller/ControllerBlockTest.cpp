/*
 * Plays blocks through a controller built on a fake host and checks what comes back: sample
 * values, refused blocks, MIDI counts, outgoing messages, latency reports and setlist program
 * names. The ControllerBlocks fixture prepares it at 48 kHz for 512 samples with a single gain
 * preset, so the expected output is the input times a known product of gains. Calls that have to
 * stay off the heap run inside an AllocationGuard scope. The last test builds its own controllers,
 * since it needs a stored setlist document before start-up.
 */
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ControllerTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr int kBlock = 512;

std::vector<float> Ramp(float scale) {
    std::vector<float> v(kBlock);
    for (int i = 0; i < kBlock; ++i) v[i] = scale * std::sin(0.01f * static_cast<float>(i));
    return v;
}

// Equal-power centre pan of the mixer: cos(pi/4) on each side.
constexpr double kCentrePan = 0.70710678118654752;
constexpr double kPresetGain = 0.5;

class ControllerBlocks : public ControllerFixtureBase {
protected:
    // Taking out the presets that are active at start leaves p1 as the only source, so nothing
    // else adds to the measured samples.
    void SetUp() override {
        RegisterMixerTestEffects();
        controller = MakeController(host);
        controller->Mixer().SetMultiCoreEnabled(false);
        controller->PrepareToPlay(48000.0, kBlock);
        RemoveAllActivePresets(*controller);
        ASSERT_TRUE(controller->AddActivePreset(GainPreset(kPresetGain), "p1", "One"));
        host.TakeSent();
    }
    // Input and output are the same block, so the samples are overwritten and must be refilled
    // before the next measured run. Both vectors need at least kBlock samples. The result is false
    // when the controller refuses the block.
    bool Run(std::vector<float>& left, std::vector<float>& right) {
        StereoBlock block{left.data(), right.data()};
        return controller->ProcessBlock(block, block, kBlock);
    }
    // Runs blocks until fades and gain ramps have settled, then one measured block.
    bool RunSettled(const std::vector<float>& inL, const std::vector<float>& inR, std::vector<float>& left,
                    std::vector<float>& right) {
        for (int i = 0; i < 4; ++i) {
            left = inL;
            right = inR;
            // The guard starts after the copies because assigning to a still empty vector
            // allocates. It ends with the pass, which keeps the next copies outside it.
            AllocationGuard guard;
            if (!Run(left, right)) return false;
        }
        left = inL;
        right = inR;
        AllocationGuard guard;
        return Run(left, right);
    }
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

TEST_F(ControllerBlocks, GainPresetGivesInputTimesPresetPanMixAndMasterGainsWithoutTouchingTheHeap) {
    struct Case {
        const char* name;
        double masterGain;
        double mixGainDb;
        double mix;
    } const cases[] = {{"Unity", 1.0, 0.0, 1.0}, {"HalfMaster", 0.5, 0.0, 1.0}, {"MinusSixDb", 1.0, -6.0, 1.0},
                       {"QuarterMix", 1.0, 0.0, 0.25}};
    for (const Case& c : cases) {
        // Each case sets all three values, so nothing carries over from the case before.
        controller->HandleUIMessage(nlohmann::json{{"type", "setMasterGain"}, {"gain", c.masterGain}}.dump());
        controller->HandleUIMessage(nlohmann::json{{"type", "setMixGain"}, {"gainDb", c.mixGainDb}}.dump());
        controller->HandleUIMessage(nlohmann::json{{"type", "setPresetMix"}, {"value", c.mix}}.dump());
        const std::vector<float> inL = Ramp(0.5f), inR = Ramp(-0.25f);
        std::vector<float> left, right;
        ASSERT_TRUE(RunSettled(inL, inR, left, right)) << c.name;
        // The mix is a plain factor and no dry input is added: QuarterMix gives 0.5 * 0.7071 *
        // 0.25 = 0.0884. MinusSixDb gives 0.5 * 0.7071 * 0.5012 = 0.1772.
        const double gain = kPresetGain * kCentrePan * c.mix * c.masterGain * std::pow(10.0, c.mixGainDb / 20.0);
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
        // The test thread owns the mutex, so the block must run on a second thread: a std::mutex
        // may not be locked or tried again by its owner. Queueing has to finish without this mutex
        // too, or the join below would never return.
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
    // This wait cannot cause a false failure: a block held up by the mutex cannot set done,
    // however slow the machine is.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "the block must wait, not give up";
    // Unlocking has to come before the join, since the thread cannot finish while the mutex is
    // held.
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
    // 44 of the 300 events found no room. The count is a running total, so 256 again after the
    // second block means that block handled nothing.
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
        // A buffer that is too small gets 0 bytes, not a cut-off part, and the message stays
        // pending for the next call.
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
        // Room for two of the three messages gives none at all; the next call, with room for
        // three, gets them in push order.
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
    // A channel count of 0 still gives the mixer one channel.
    host.channels = {0, 1};
    controller->PrepareToPlay(44100.0, 256);
    EXPECT_EQ(controller->Mixer().hostInputChannels, 1);
    EXPECT_EQ(controller->Mixer().hostOutputChannels, 1);
}

TEST_F(ControllerBlocks, MonoBusBlockIsProcessedInPlace) {
    host.channels = {1, 1};
    controller->PrepareToPlay(48000.0, kBlock);
    const std::vector<float> in = Ramp(0.3f);
    std::vector<float> mono = in;
    // The mono block has no right channel. Both sides carry the input times 0.5 * 0.7071, so their
    // average is the input times 0.3536; a sum would give twice that.
    StereoBlock block{mono.data(), nullptr};
    {
        AllocationGuard guard;
        ASSERT_TRUE(controller->ProcessBlock(block, block, kBlock));
    }
    // The mono input feeds both sides of the preset; the mono output averages them back.
    for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(mono[i], in[i] * kPresetGain * kCentrePan, 1e-6) << i;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(HostPrograms, ComeFromTheActiveSetlistAndAreReadWithoutTheHeap) {
    TempFolder temp;
    ScopedUserFolders folders(temp.path());
    // An active id that matches no setlist gives no programs, while a missing id falls back to the
    // first setlist. Slots without a text presetId keep their place, so NamedActive counts three
    // programs.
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
            // Initialize opens the store that the writer then edits. The inner scope destroys the
            // writer before the second controller starts from the stored document.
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
            // count is one past the last valid index, so there is nothing to copy.
            EXPECT_EQ(controller.CopySetlistProgramName(count, buffer, sizeof buffer), 0u) << c.name;
        }
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
