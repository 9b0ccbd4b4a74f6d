// The VST3 plug-in, through JUCE's VST3 hosting, between blocks as a host drives it: a
// saved state sounds the same in another instance, the host's reset gives what a fresh
// activation gives, a sequence of host calls ends on the state given last, and the host's
// block size never changes the sound, also in real time while the plug-in's own message
// thread runs its ticks beside the blocks.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HostResetPresets.h"
#include "tests/support/HostRoadSignals.h"
#include "tests/support/StatefulPresetState.h"
#include "tests/vst3/Vst3TestSupport.h"

namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell::test::vst3;
using tonewell::test::ExpectPlaysAsFresh;
using tonewell::test::GuitarSignal;
using tonewell::test::HostBlockSizeSplits;
using tonewell::test::kResetPresets;
using tonewell::test::NeuralModelFiles;
using tonewell::test::PeakDifferenceFrom;
using tonewell::test::RenderedChannels;
using tonewell::test::RenderedFinite;
using tonewell::test::RenderedRmsDb;
using tonewell::test::RenderGuitarInBlocks;
using tonewell::test::ResetPreset;
using tonewell::test::ResetPresetName;
using tonewell::test::ResetPresetState;
using tonewell::test::StatefulPresetState;

// The crossfade into a restored state (1024 samples without latency) and the return of the
// gain that held its overlap level (at most 5 ms).
constexpr long long kCrossfadeOver = 1024 + 240;

const GuitarSignal& Guitar()
{
    static const GuitarSignal guitar(TEST_DEMO_CLIP_PATH);
    return guitar;
}

// total samples of the guitar on both inputs in blocks of the given sizes (cycled).
RenderedChannels Render(juce::AudioPluginInstance& instance, const std::vector<int>& sizes, long long total,
                        bool other = false)
{
    juce::MidiBuffer midi;
    return RenderGuitarInBlocks(Guitar(), sizes, total, other, [&](float* const* channels, long long, int n) {
        juce::AudioBuffer<float> view(channels, 2, n);
        midi.clear();
        instance.processBlock(view, midi);
    });
}

// Instances render offline (Make) but in the real-time road's own test below.
class Vst3HostRoad : public Vst3InstanceFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Guitar().Loaded());
        Vst3InstanceFixture::SetUp();
    }

    static void Activate(juce::AudioPluginInstance& instance, double rate = kRate, int block = kBlock)
    {
        instance.setPlayConfigDetails(2, 2, rate, block);
        instance.prepareToPlay(rate, block);
    }
};

// --- a saved state in another instance ---------------------------------------------------

// One instance restores a state and the host saves it; another gets what was saved. Fed the
// same guitar from the block after the load, both play the restored presets alone: from the
// first block when nothing played before the load, once the crossfade is over when
// the factory preset was playing.
TEST_F(Vst3HostRoad, ASavedStateSoundsTheSameInAnotherInstance)
{
    struct Case {
        const char* name;
        long long playedBefore;
    } const cases[] = {{"nothing played before the load", 0}, {"loaded while playing", 19000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long from = c.playedBefore > 0 ? kCrossfadeOver : 0;
        auto saver = Make();
        ASSERT_NE(saver, nullptr);
        Activate(*saver);
        if (c.playedBefore > 0)
            Render(*saver, {kBlock}, c.playedBefore, true);
        RestorePluginJson(*saver, StatefulPresetState(PluginJson(*saver).dump(), true));
        juce::MemoryBlock saved;
        saver->getStateInformation(saved);
        const auto first = Render(*saver, {kBlock}, 96000);

        auto loader = Make();
        ASSERT_NE(loader, nullptr);
        Activate(*loader);
        if (c.playedBefore > 0)
            Render(*loader, {kBlock}, c.playedBefore / 3, true);
        loader->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
        const auto second = Render(*loader, {kBlock}, 96000);

        EXPECT_TRUE(RenderedFinite(first) && RenderedFinite(second));
        EXPECT_GT(RenderedRmsDb(first), -50.0);
        EXPECT_LE(PeakDifferenceFrom(first, second, from), 1e-6);
        saver->releaseResources();
        loader->releaseResources();
    }
}

// --- reset -------------------------------------------------------------------------------

class Vst3HostReset : public Vst3HostRoad, public ::testing::WithParamInterface<ResetPreset> {
protected:
    NeuralModelFiles models_;
};

// JUCE's reset of a hosted VST3 is the interface's processing-off, deactivate, activate,
// processing-on: after it the instance plays what a freshly activated one plays with the
// same state, though it played the stateful presets (tails, LFOs, envelopes), or a neural
// amp or a model blend (the models' histories), before.
TEST_P(Vst3HostReset, ResetGivesWhatAFreshActivationGives)
{
    auto fresh = Make();
    ASSERT_NE(fresh, nullptr);
    const std::string base = PluginJson(*fresh).dump();
    const std::string state = ResetPresetState(base, models_, GetParam());
    RestorePluginJson(*fresh, state);
    Activate(*fresh);
    const auto expected = Render(*fresh, {kBlock}, 72000);

    auto used = Make();
    ASSERT_NE(used, nullptr);
    RestorePluginJson(*used, state);
    Activate(*used);
    Render(*used, {kBlock}, 30000, true);
    used->reset();
    const auto after = Render(*used, {kBlock}, 72000);
    ExpectPlaysAsFresh(expected, after);
    fresh->releaseResources();
    used->releaseResources();
}

INSTANTIATE_TEST_SUITE_P(Presets, Vst3HostReset, ::testing::ValuesIn(kResetPresets), ResetPresetName);

// --- sequences of host calls -------------------------------------------------------------

// Whatever the host did between blocks, the next block is finite and plays the state it
// gave last, as an instance given only that state and prepared the same way plays it.
TEST_F(Vst3HostRoad, EverySequenceOfHostCallsEndsOnTheLastStateGiven)
{
    struct Step {
        enum Kind { Activate, Release, LoadFirst, LoadSecond, Reset, Play } kind;
        double rate = kRate;
        int block = kBlock;
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
        long long settledFrom;
    } const sequences[] = {
        {"load, then activate", {{Step::LoadFirst}, {Step::Activate}}, 0},
        {"load while playing", {{Step::Activate}, {Step::Play}, {Step::LoadSecond}}, kCrossfadeOver},
        {"load during another load's crossfade",
         {{Step::Activate}, {Step::Play}, {Step::LoadFirst}, {Step::LoadSecond}}, kCrossfadeOver},
        {"load, play, reset", {{Step::Activate}, {Step::Play}, {Step::LoadFirst}, {Step::Play}, {Step::Reset}}, 0},
        {"deactivate, activate at another rate",
         {{Step::Activate}, {Step::LoadSecond}, {Step::Play}, {Step::Release}, {Step::Activate, 44100.0, 128}}, 0},
        {"load while deactivated",
         {{Step::Activate}, {Step::Play}, {Step::Release}, {Step::LoadFirst}, {Step::Activate, 96000.0, 1024}}, 0},
    };
    auto maker = Make();
    ASSERT_NE(maker, nullptr);
    const std::string base = PluginJson(*maker).dump();
    const std::string states[] = {StatefulPresetState(base, false), StatefulPresetState(base, true)};
    for (const auto& s : sequences) {
        SCOPED_TRACE(s.name);
        auto instance = Make();
        ASSERT_NE(instance, nullptr);
        const std::string* last = nullptr;
        double rate = kRate;
        int block = kBlock;
        bool active = false;
        for (const Step& step : s.steps) {
            switch (step.kind) {
            case Step::Activate:
                Activate(*instance, step.rate, step.block);
                rate = step.rate;
                block = step.block;
                active = true;
                break;
            case Step::Release:
                instance->releaseResources();
                active = false;
                break;
            case Step::LoadFirst:
            case Step::LoadSecond:
                last = &states[step.kind == Step::LoadFirst ? 0 : 1];
                RestorePluginJson(*instance, *last);
                break;
            case Step::Reset: instance->reset(); break;
            case Step::Play: Render(*instance, {block}, 12000, true); break;
            }
        }
        ASSERT_NE(last, nullptr);
        ASSERT_TRUE(active);
        const auto total = static_cast<long long>(rate);
        const auto out = Render(*instance, {block}, total);
        auto reference = Make();
        ASSERT_NE(reference, nullptr);
        RestorePluginJson(*reference, *last);
        Activate(*reference, rate, block);
        const auto expected = Render(*reference, {block}, total);
        EXPECT_TRUE(RenderedFinite(out));
        EXPECT_LE(PeakDifferenceFrom(expected, out, s.settledFrom), 1e-6);
        instance->releaseResources();
        reference->releaseResources();
    }
}

// --- block sizes -------------------------------------------------------------------------

// A validator's check: the same guitar through a fresh instance (its factory preset, which
// keeps state: compressor, chorus, reverb) in blocks of 1, 7, 32, 64, 511, 512, 4096 frames
// and random sizes gives what blocks of 512 give. Offline, so the ticks of the plug-in's
// message thread cannot take a block away.
TEST_F(Vst3HostRoad, TheBlockSizeNeverChangesTheSound)
{
    constexpr long long kTotal = 36000;
    auto reference = Make();
    ASSERT_NE(reference, nullptr);
    Activate(*reference, kRate, 4096);
    ASSERT_EQ(reference->getLatencySamples(), 0);
    const auto expected = Render(*reference, {512}, kTotal);
    ASSERT_GT(RenderedRmsDb(expected), -50.0);
    for (const auto& split : HostBlockSizeSplits()) {
        SCOPED_TRACE(split.name);
        auto instance = Make();
        ASSERT_NE(instance, nullptr);
        Activate(*instance, kRate, 4096);
        EXPECT_LE(PeakDifferenceFrom(expected, Render(*instance, split.sizes, kTotal)), 1e-6);
        instance->releaseResources();
    }
    reference->releaseResources();
}

// In real time, on a thread of the host's own, at 7 and 32 frames a block, while the
// plug-in's message thread runs its ticks: no block is given up (a given-up block is
// silence), so the output is the offline render's.
TEST_F(Vst3HostRoad, RealTimeBlocksOfSevenAndThirtyTwoFramesAreNeverGivenUpWhileTicksRun)
{
    constexpr long long kTotal = 48000;
    for (const int block : {7, 32}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        auto offline = Make(true);
        ASSERT_NE(offline, nullptr);
        Activate(*offline, kRate, block);
        const auto expected = Render(*offline, {block}, kTotal);

        auto live = Make(false);
        ASSERT_NE(live, nullptr);
        Activate(*live, kRate, block);
        RenderedChannels out;
        std::thread audio([&] { out = Render(*live, {block}, kTotal); });
        audio.join();
        EXPECT_LE(PeakDifferenceFrom(expected, out), 1e-6);
        offline->releaseResources();
        live->releaseResources();
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
