// The Quillvane Guitar CLAP plug-in between blocks, as a CLAP host drives it: a saved state
// sounds the same in another instance, reset (on the audio thread) gives what a fresh
// activation gives, a sequence of host calls ends on the state given last, and the host's
// block size never changes the sound, in real time too while the host's main loop runs the
// plug-in's timers beside the blocks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/clap/ClapTestHost.h"
#include "tests/clap/LoadedClapFixture.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/HostResetPresets.h"
#include "tests/support/HostRoadSignals.h"
#include "tests/support/StatefulPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr uint32_t kFrames = 512;
constexpr long long kCrossfadeOver = 960; // 20 ms at 48 kHz
constexpr clap_id kOutputLevel = 12;      // "Output Level"

const GuitarSignal& Guitar()
{
    static const GuitarSignal guitar(TEST_DEMO_CLIP_PATH);
    return guitar;
}

class ClapHostRoad : public LoadedClapFixture {
protected:
    void SetUp() override
    {
        LoadedClapFixture::SetUp();
        ASSERT_TRUE(Guitar().Loaded());
    }
    static bool Offline(const clap_plugin_t* p)
    {
        const auto* render = ClapTestHost::Extension<clap_plugin_render_t>(p, CLAP_EXT_RENDER);
        return render != nullptr && !render->has_hard_realtime_requirement(p) && render->set(p, CLAP_RENDER_OFFLINE);
    }
    static std::string SavedText(const clap_plugin_t* p)
    {
        const std::vector<uint8_t> bytes = Saved(p);
        return std::string(bytes.begin(), bytes.end());
    }
    static std::string StateOf(const clap_plugin_t* p, bool twoSlots) { return StatefulPresetState(SavedText(p), twoSlots); }

    // total samples of the guitar on both inputs in blocks of the given sizes (cycled),
    // every process call under the allocation guard.
    // inputChannels: the channel count of the host's input port (1: a mono feed, its first
    // channel alone).
    static RenderedChannels Render(const clap_plugin_t* p, const std::vector<int>& sizes, long long total,
                                   bool other = false, uint32_t inputChannels = 2)
    {
        ClapStereoBlock block(static_cast<uint32_t>(*std::max_element(sizes.begin(), sizes.end())));
        block.inBuffer.channel_count = inputChannels;
        ClapInputEvents in;
        ClapOutputEvents events(64);
        return RenderGuitarInBlocks(Guitar(), sizes, total, other, [&](float* const* channels, long long, int n) {
            block.frames = static_cast<uint32_t>(n);
            for (int c = 0; c < 2; ++c)
                std::copy_n(channels[c], n, block.in[c].begin());
            auto proc = block.Make(in.List(), events.List());
            clap_process_status status;
            {
                AllocationGuard guard;
                status = p->process(p, &proc);
            }
            EXPECT_NE(status, CLAP_PROCESS_ERROR);
            events.Clear();
            for (int c = 0; c < 2; ++c)
                std::copy_n(block.out[c].begin(), n, channels[c]);
        });
    }
};

// --- a saved state in another instance ---------------------------------------------------

// One instance loads the two-slot state and the host saves it; another loads what it saved.
// Fed the same guitar from the block after the load, both play the restored presets alone:
// from the first block when nothing played, once the 20 ms crossfade is over otherwise.
TEST_F(ClapHostRoad, ASavedStateSoundsTheSameInAnotherInstance)
{
    struct Case {
        const char* name;
        long long playedBefore;
    } const cases[] = {{"nothing played before the load", 0}, {"loaded while playing", 21000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long from = c.playedBefore > 0 ? kCrossfadeOver : 0;
        const clap_plugin_t* saver = Created();
        ASSERT_NE(saver, nullptr);
        ASSERT_TRUE(Start(saver));
        if (c.playedBefore > 0)
            Render(saver, {kFrames}, c.playedBefore, true);
        ASSERT_TRUE(Load(saver, StateOf(saver, true)));
        const std::string saved = SavedText(saver);
        const auto first = Render(saver, {kFrames}, 96000);

        const clap_plugin_t* loader = Created();
        ASSERT_NE(loader, nullptr);
        ASSERT_TRUE(Start(loader));
        if (c.playedBefore > 0)
            Render(loader, {kFrames}, c.playedBefore / 2, true);
        ASSERT_TRUE(Load(loader, saved));
        const auto second = Render(loader, {kFrames}, 96000);

        EXPECT_TRUE(RenderedFinite(first) && RenderedFinite(second));
        EXPECT_GT(RenderedRmsDb(first), -50.0);
        EXPECT_LE(PeakDifferenceFrom(first, second, from), 1e-6);
    }
}

// --- input channels ----------------------------------------------------------------------

// One channel on the host's stereo input port is a mono feed: it plays on both outputs as
// a stereo feed with the guitar on both channels does (the VST3 repeats it alike).
TEST_F(ClapHostRoad, AMonoFeedOnTheStereoPortPlaysAsTheGuitarOnBothChannels)
{
    constexpr long long kTotal = 48000;
    const auto render = [&](uint32_t inputs) {
        const clap_plugin_t* p = Created();
        EXPECT_NE(p, nullptr);
        if (p == nullptr)
            return RenderedChannels{};
        EXPECT_TRUE(Offline(p));
        EXPECT_TRUE(Start(p));
        return Render(p, {static_cast<int>(kFrames)}, kTotal, false, inputs);
    };
    const RenderedChannels expected = render(2);
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_GT(RenderedRmsDb({expected[1]}), -50.0);
    const RenderedChannels mono = render(1);
    ASSERT_EQ(mono.size(), 2u);
    std::printf("mono feed: left %.1f dBFS, right %.1f dBFS (stereo feed: %.1f, %.1f)\n", RenderedRmsDb({mono[0]}),
                RenderedRmsDb({mono[1]}), RenderedRmsDb({expected[0]}), RenderedRmsDb({expected[1]}));
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_EQ(PeakDifferenceFrom({mono[c]}, {expected[c]}), 0.0) << "output channel " << c;
}

// --- reset -------------------------------------------------------------------------------

class ClapHostReset : public ClapHostRoad, public ::testing::WithParamInterface<ResetPreset> {
protected:
    NeuralModelFiles models_;
};

// CLAP's reset comes on the audio thread and must not allocate; after it the instance plays
// what a freshly activated one plays with the same state and input: the stateful presets'
// tails, LFOs and envelopes, and a neural amp's or a model blend's model histories, start
// again from their just-prepared state.
TEST_P(ClapHostReset, ResetOnTheAudioThreadGivesWhatAFreshActivationGives)
{
    const clap_plugin_t* fresh = Created();
    ASSERT_NE(fresh, nullptr);
    const std::string state = ResetPresetState(SavedText(fresh), models_, GetParam());
    ASSERT_TRUE(Load(fresh, state));
    ASSERT_TRUE(Start(fresh));
    const auto expected = Render(fresh, {kFrames}, 72000);

    const clap_plugin_t* used = Created();
    ASSERT_NE(used, nullptr);
    ASSERT_TRUE(Load(used, state));
    ASSERT_TRUE(Start(used));
    Render(used, {kFrames}, 36000, true);
    {
        AllocationGuard guard;
        used->reset(used);
    }
    const auto after = Render(used, {kFrames}, 72000);
    ExpectPlaysAsFresh(expected, after);
}

INSTANTIATE_TEST_SUITE_P(Presets, ClapHostReset, ::testing::ValuesIn(kResetPresets), ResetPresetName);

// --- sequences of host calls -------------------------------------------------------------

// Whatever the host did between blocks (loads, resets, deactivation and activation at
// another rate, parameter flushes), the next block is finite and plays the state it gave
// last, as an instance given only that state (and the parameter values flushed since) does.
TEST_F(ClapHostRoad, EverySequenceOfHostCallsEndsOnTheLastStateGiven)
{
    struct Step {
        enum Kind { Start, Stop, LoadFirst, LoadSecond, Reset, Play, Flush } kind;
        double rate = kRate;
        uint32_t frames = kFrames;
        double value = 0.0;
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
        long long settledFrom;
    } const sequences[] = {
        {"load, then activate", {{Step::LoadFirst}, {Step::Start}}, 0},
        {"load while processing", {{Step::Start}, {Step::Play}, {Step::LoadSecond}}, kCrossfadeOver},
        {"load, play, reset", {{Step::Start}, {Step::Play}, {Step::LoadFirst}, {Step::Play}, {Step::Reset}}, 0},
        {"reset, then load", {{Step::Start}, {Step::Play}, {Step::Reset}, {Step::LoadSecond}}, 0},
        {"deactivate, activate at another rate",
         {{Step::Start}, {Step::LoadFirst}, {Step::Play}, {Step::Stop}, {Step::Start, 44100.0, 128}}, 0},
        {"load while deactivated",
         {{Step::Start}, {Step::Play}, {Step::Stop}, {Step::LoadSecond}, {Step::Start, 96000.0, 1024}}, 0},
        {"flush while deactivated, then activate",
         {{Step::LoadFirst}, {Step::Flush, kRate, kFrames, 0.75}, {Step::Start}}, 0},
    };
    const clap_plugin_t* maker = Created();
    ASSERT_NE(maker, nullptr);
    const std::string states[] = {StateOf(maker, false), StateOf(maker, true)};
    for (const auto& s : sequences) {
        SCOPED_TRACE(s.name);
        const clap_plugin_t* p = Created();
        ASSERT_NE(p, nullptr);
        const std::string* last = nullptr;
        std::vector<double> flushed;
        double rate = kRate;
        uint32_t frames = kFrames;
        for (const Step& step : s.steps) {
            switch (step.kind) {
            case Step::Start:
                ASSERT_TRUE(Start(p, step.rate, step.frames));
                rate = step.rate;
                frames = step.frames;
                break;
            case Step::Stop: Stop(p); break;
            case Step::LoadFirst:
            case Step::LoadSecond:
                last = &states[step.kind == Step::LoadFirst ? 0 : 1];
                ASSERT_TRUE(Load(p, *last));
                flushed.clear();
                break;
            case Step::Reset: p->reset(p); break;
            case Step::Play: Render(p, {static_cast<int>(frames)}, 12000, true); break;
            case Step::Flush:
                Flush(p, {{kOutputLevel, step.value}});
                flushed.push_back(step.value);
                break;
            }
        }
        ASSERT_NE(last, nullptr);
        const auto total = static_cast<long long>(rate);
        const auto out = Render(p, {static_cast<int>(frames)}, total);

        const clap_plugin_t* reference = Created();
        ASSERT_NE(reference, nullptr);
        ASSERT_TRUE(Load(reference, *last));
        for (const double value : flushed)
            Flush(reference, {{kOutputLevel, value}});
        ASSERT_TRUE(Start(reference, rate, frames));
        const auto expected = Render(reference, {static_cast<int>(frames)}, total);
        EXPECT_TRUE(RenderedFinite(out));
        EXPECT_GT(RenderedRmsDb(expected), -50.0);
        EXPECT_LE(PeakDifferenceFrom(expected, out, s.settledFrom), 1e-6);
    }
}

// --- block sizes -------------------------------------------------------------------------

struct ClapBlockSizeCase {
    const char* name;
    bool factoryPreset; // the preset a fresh instance plays; else the two-slot state
    bool offline;       // rendered offline through the render extension the plug-in offers
};

class ClapHostBlockSizes : public ClapHostRoad, public ::testing::WithParamInterface<ClapBlockSizeCase> {};

// The same guitar through a fresh instance (its factory preset keeps state: compressor,
// chorus, reverb) in real time, and through the two stateful slots offline, in blocks of 1,
// 7, 32, 64, 511, 512, 4096 frames and random sizes gives what blocks of 512 give.
TEST_P(ClapHostBlockSizes, GiveTheSameOutput)
{
    const ClapBlockSizeCase& c = GetParam();
    constexpr long long kTotal = 36000;
    const auto make = [&] {
        const clap_plugin_t* p = Created();
        EXPECT_NE(p, nullptr);
        if (p == nullptr)
            return p;
        if (!c.factoryPreset) {
            EXPECT_TRUE(Load(p, StateOf(p, true)));
        }
        if (c.offline) {
            EXPECT_TRUE(Offline(p));
        }
        EXPECT_TRUE(Start(p, kRate, 4096));
        return p;
    };
    const clap_plugin_t* reference = make();
    ASSERT_NE(reference, nullptr);
    const auto expected = Render(reference, {512}, kTotal);
    ASSERT_GT(RenderedRmsDb(expected), -50.0);
    for (const auto& split : HostBlockSizeSplits()) {
        SCOPED_TRACE(split.name);
        const clap_plugin_t* p = make();
        ASSERT_NE(p, nullptr);
        EXPECT_LE(PeakDifferenceFrom(expected, Render(p, split.sizes, kTotal)), 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClapHostBlockSizes,
                         ::testing::Values(ClapBlockSizeCase{"FactoryPresetRealTime", true, false},
                                           ClapBlockSizeCase{"TwoStatefulSlotsOffline", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// In real time, on an audio thread of the host's, at 7 and 32 frames a block, while the
// host's main loop runs the plug-in's timers (its ticks): no block is given up (a given-up
// block is silence), so the output is the offline render's.
TEST_F(ClapHostRoad, RealTimeBlocksOfSevenAndThirtyTwoFramesAreNeverGivenUpWhileTicksRun)
{
    constexpr long long kTotal = 48000;
    for (const int frames : {7, 32}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << frames);
        const clap_plugin_t* offline = Created();
        ASSERT_NE(offline, nullptr);
        ASSERT_TRUE(Offline(offline));
        ASSERT_TRUE(Start(offline, kRate, static_cast<uint32_t>(frames)));
        const auto expected = Render(offline, {frames}, kTotal);

        const clap_plugin_t* live = Created();
        ASSERT_NE(live, nullptr);
        ASSERT_TRUE(Start(live, kRate, static_cast<uint32_t>(frames)));
        const int timerCallsBefore = host_.Record(live).onTimerCalls;
        RenderedChannels out;
        std::atomic<bool> done{false};
        std::thread audio([&] {
            out = Render(live, {frames}, kTotal);
            done = true;
        });
        // The main loop goes on until the blocks are done and a few timer rounds have run.
        host_.RunMainLoopUntil([&] { return done.load() && host_.Record(live).onTimerCalls >= timerCallsBefore + 3; },
                               std::chrono::seconds(30));
        audio.join();
        EXPECT_GE(host_.Record(live).onTimerCalls, timerCallsBefore + 3);
        EXPECT_LE(PeakDifferenceFrom(expected, out), 1e-6);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
