// What a plug-in host does to an instance between blocks, and what the instance then plays:
// a saved state loaded into another instance sounds the same, a reset gives what a fresh
// activation gives, every sequence of host calls ends on the state the host gave last, the
// host's block size never changes the sound, and the ticks the host's message thread runs
// beside real-time blocks never make one of them be given up.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/controller/SwitchTailPresets.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/HostResetPresets.h"
#include "tests/support/HostRoadSignals.h"
#include "tests/support/NeuralPresetState.h"
#include "tests/support/StatefulPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
// The crossfade into a restored state (1024 samples, its latency being 0) is over, and the
// gain that held its overlap level is back at unity (at most 5 ms later).
constexpr long long kSettled = 1024 + 240;
constexpr int kOutputLevel = 12;     // "Output Level"

using Channels = RenderedChannels;

const GuitarSignal& Guitar()
{
    static const GuitarSignal guitar(TEST_DEMO_CLIP_PATH);
    return guitar;
}

// total samples of the guitar from its first sample, in blocks of the sizes given (cycled),
// every block under the allocation guard; beforeBlock (when given) runs before each block
// with the block's first sample, outside the guard.
Channels Render(PluginProcessorAdapter& adapter, const std::vector<int>& sizes, long long total, bool other = false,
                const std::function<void(long long)>& beforeBlock = {})
{
    juce::MidiBuffer midi;
    midi.ensureSize(8192);
    return RenderGuitarInBlocks(Guitar(), sizes, total, other, [&](float* const* channels, long long first, int n) {
        juce::AudioBuffer<float> view(channels, 2, n);
        midi.clear();
        if (beforeBlock)
            beforeBlock(first);
        AllocationGuard guard;
        adapter.processBlock(view, midi);
    });
}

double PeakDifference(const Channels& a, const Channels& b, long long from = 0) { return PeakDifferenceFrom(a, b, from); }
double RmsDb(const Channels& a, long long from = 0) { return RenderedRmsDb(a, from); }
bool AllFinite(const Channels& a) { return RenderedFinite(a); }

std::string Saved(PluginProcessorAdapter& adapter)
{
    juce::MemoryBlock block;
    adapter.getStateInformation(block);
    return block.toString().toStdString();
}

void Load(PluginProcessorAdapter& adapter, const std::string& text)
{
    adapter.setStateInformation(text.data(), static_cast<int>(text.size()));
}

class HostRoad : public AdapterFixture {
protected:
    void SetUp() override { ASSERT_TRUE(Guitar().Loaded()); }

    // A plug-in instance as the CLAP wrapper sees it (no wrapper type of its own).
    std::unique_ptr<PluginProcessorAdapter> Make() { return MakeAdapter(juce::AudioProcessor::wrapperType_Undefined); }

    // The state the tests restore: the stateful preset, or the two-slot mixer of it.
    std::string StateOf(PluginProcessorAdapter& adapter, bool twoSlots) { return StatefulPresetState(Saved(adapter), twoSlots); }
};

// --- a saved state in another instance ---------------------------------------------------

struct IdentityCase {
    const char* name;
    bool preparedBeforeLoad;
    long long playedBeforeSave; // samples the saving instance played before its load
    long long playedBeforeLoad; // samples the loading instance played before its load
    bool twoSlots;
};

class HostStateIdentity : public HostRoad, public ::testing::WithParamInterface<IdentityCase> {};

// One instance loads a state and saves it; a fresh one loads what it saved. Fed the same
// guitar from the block after the load, both play the restored presets alone from the
// first block when nothing played before the load, and once the crossfade is over
// otherwise (never a preset switch's tail); a third that only ever had the state plays the
// same.
TEST_P(HostStateIdentity, TheSavedStateSoundsTheSameInAnotherInstance)
{
    const IdentityCase& c = GetParam();
    const long long from = c.playedBeforeSave > 0 || c.playedBeforeLoad > 0 ? kSettled : 0;
    constexpr long long kTotal = 96000;

    auto saver = Make();
    const std::string state = StateOf(*saver, c.twoSlots);
    if (c.preparedBeforeLoad)
        Prepare(*saver, kRate, kBlock);
    if (c.playedBeforeSave > 0)
        Render(*saver, {kBlock}, c.playedBeforeSave, true);
    Load(*saver, state);
    const std::string saved = Saved(*saver);
    if (!c.preparedBeforeLoad)
        Prepare(*saver, kRate, kBlock);
    const Channels first = Render(*saver, {kBlock}, kTotal);

    auto loader = Make();
    if (c.preparedBeforeLoad)
        Prepare(*loader, kRate, kBlock);
    if (c.playedBeforeLoad > 0)
        Render(*loader, {kBlock}, c.playedBeforeLoad, true);
    Load(*loader, saved);
    if (!c.preparedBeforeLoad)
        Prepare(*loader, kRate, kBlock);
    const Channels second = Render(*loader, {kBlock}, kTotal);

    auto only = Make();
    Load(*only, state);
    Prepare(*only, kRate, kBlock);
    const Channels reference = Render(*only, {kBlock}, kTotal);

    EXPECT_TRUE(AllFinite(first) && AllFinite(second));
    EXPECT_GT(RmsDb(reference), -50.0) << "the restored presets play";
    EXPECT_LE(PeakDifference(first, second, from), 1e-6);
    EXPECT_LE(PeakDifference(first, reference, from), 1e-6);
    EXPECT_LE(std::abs(RmsDb(first, from) - RmsDb(second, from)), 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostStateIdentity,
    ::testing::Values(IdentityCase{"LoadedBeforeActivation", false, 0, 0, false},
                      IdentityCase{"LoadedActiveBeforeTheFirstBlock", true, 0, 0, true},
                      IdentityCase{"LoadedWhilePlaying", true, 24000, 9000, false},
                      IdentityCase{"LoadedWhilePlayingTwoSlots", true, 7000, 30000, true},
                      IdentityCase{"OnlyTheLoaderPlayedBefore", true, 0, 12345, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- reset -------------------------------------------------------------------------------

using test::ResetPreset;

struct ResetCase {
    const char* name;
    ResetPreset preset;
    long long playedBefore;
    bool reloadJustBefore; // a state load whose crossfade still runs when the reset comes
    bool bypassedBefore;   // the host played the bypassed road just before
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class HostReset : public HostRoad, public ::testing::WithParamInterface<ResetCase> {
protected:
    std::string ResetStateOf(PluginProcessorAdapter& adapter, const ResetCase& c)
    {
        return test::ResetPresetState(Saved(adapter), models_, c.preset);
    }

private:
    NeuralModelFiles models_;
};

// After the host's reset the instance plays what a freshly activated one plays with the
// same state and input: every node of every preset, and the global chains, start from
// their just-prepared state, and no switch or fade goes on. The block after the reset runs
// under the allocation guard.
TEST_P(HostReset, GivesWhatAFreshActivationGives)
{
    const ResetCase& c = GetParam();
    constexpr long long kTotal = 72000;
    auto fresh = Make();
    const std::string state = ResetStateOf(*fresh, c);
    Load(*fresh, state);
    Prepare(*fresh, kRate, kBlock);
    const Channels expected = Render(*fresh, {kBlock}, kTotal);

    auto used = Make();
    Load(*used, state);
    Prepare(*used, kRate, kBlock);
    const Channels before = Render(*used, {kBlock}, c.playedBefore, true);
    if (c.reloadJustBefore) {
        Load(*used, state);
        Render(*used, {kBlock}, 256, true);
    }
    if (c.bypassedBefore) {
        juce::AudioBuffer<float> bypassed(2, kBlock);
        juce::MidiBuffer midi;
        used->processBlockBypassed(bypassed, midi);
    }
    used->reset();
    const Channels after = Render(*used, {kBlock}, kTotal);

    if (c.preset == ResetPreset::NeuralAmp || c.preset == ResetPreset::ModelBlend) {
        const EffectProcessor* amp = used->getController().Mixer().FindInstanceNodeProcessor("neural", "amp");
        EXPECT_TRUE(amp != nullptr && amp->IsReady()) << "the amp plays its models";
    }
    EXPECT_GT(RmsDb(before, c.playedBefore / 2), -50.0) << "the instance had something to forget";
    EXPECT_LE(PeakDifference(expected, after), 1e-6);
    EXPECT_LE(std::abs(RmsDb(expected) - RmsDb(after)), 0.001);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostReset,
                         ::testing::Values(
                             ResetCase{"AfterPlaying", ResetPreset::StatefulOneSlot, 48000, false, false},
                             ResetCase{"TwoSlotsAfterPlaying", ResetPreset::StatefulTwoSlots, 30000, false, false},
                             ResetCase{"DuringAStateCrossfade", ResetPreset::StatefulTwoSlots, 20000, true, false},
                             ResetCase{"AfterTheBypassedRoad", ResetPreset::StatefulOneSlot, 20000, false, true},
                             ResetCase{"NeuralAmpAfterPlaying", ResetPreset::NeuralAmp, 30000, false, false},
                             ResetCase{"ModelBlendAfterPlaying", ResetPreset::ModelBlend, 30000, false, false},
                             ResetCase{"ModelBlendDuringAStateCrossfade", ResetPreset::ModelBlend, 20000, true,
                                       false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- preset-switch tail ------------------------------------------------------------------

struct HostTempoCase {
    const char* name;
    double bpm; // the host's tempo from just before the switch
};

void PrintTo(const HostTempoCase& c, std::ostream* os) { *os << c.name; }

class HostTempoSwitchTail : public HostRoad, public ::testing::WithParamInterface<HostTempoCase> {};

// The tail in bars lasts its bars at the host's tempo as the switch starts, though the
// setting was applied at another: a preset whose delay repeats a tone is held for one bar
// after the page loads a plain one, then fades out over a quarter second.
TEST_P(HostTempoSwitchTail, LastsItsBarsAtTheHostTempoOfTheSwitch)
{
    const HostTempoCase& c = GetParam();
    auto adapter = Make();
    FakePlayHead head;
    juce::AudioPlayHead::PositionInfo position;
    position.setBpm(120.0);
    head.position = position;
    adapter->setPlayHead(&head);
    Prepare(*adapter, kRate, kBlock);
    PluginController& controller = adapter->getController();
    const auto send = [&](const nlohmann::json& m) { controller.HandleUIMessage(m.dump()); };
    send({{"type", "setSetting"}, {"key", "audio.presetSwitch.tailBars"}, {"value", 1}});
    send({{"type", "loadPreset"}, {"preset", RepeatingEchoPreset()}});
    ASSERT_EQ(controller.ActivePresetId(), "echo");

    std::vector<float> left, right;
    long long played = 0;
    juce::MidiBuffer midi;
    const auto play = [&](int blocks, float amplitude) {
        juce::AudioBuffer<float> buffer(2, kBlock);
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i) {
                const float x = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 * (played + i) / kRate));
                buffer.setSample(0, i, x);
                buffer.setSample(1, i, x);
            }
            {
                AllocationGuard guard;
                adapter->processBlock(buffer, midi);
            }
            left.insert(left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
            right.insert(right.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + kBlock);
            played += kBlock;
        }
    };
    play(48, 0.25f);
    position.setBpm(c.bpm);
    head.position = position;
    play(2, 0.25f);
    const long long switchAt = played;
    send({{"type", "loadPreset"}, {"preset", PlainPreset()}});
    ASSERT_EQ(controller.ActivePresetId(), "plain");
    play(static_cast<int>(8.0 * kRate / kBlock), 0.0f);
    adapter->setPlayHead(nullptr);

    const double bar = 4.0 * 60.0 / c.bpm;
    const double tail = static_cast<double>(LastAudibleSample(left, right) - switchAt) / kRate;
    // The hold, then the quarter-second fade-out (its last millisecond below the floor).
    EXPECT_GT(tail, bar + 0.2) << "held for " << tail << " s";
    EXPECT_LT(tail, bar + 0.26) << "held for " << tail << " s";
}

INSTANTIATE_TEST_SUITE_P(Tempos, HostTempoSwitchTail,
                         ::testing::Values(HostTempoCase{"SlowerThanWhenSet", 60.0},
                                           HostTempoCase{"FasterThanWhenSet", 200.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- sequences of host calls -------------------------------------------------------------

struct HostStep {
    enum Kind { Prepare, Release, LoadFirst, LoadSecond, Reset, Play, Flush, Param } kind;
    double rate = kRate;
    int block = kBlock;
    long long samples = 0;
    float value = 0.0f;
};

struct HostSequence {
    const char* name;
    std::vector<HostStep> steps;
    long long settledFrom; // where the instance must play as one that only had the last state
};

class HostCallSequence : public HostRoad, public ::testing::WithParamInterface<HostSequence> {};

// Whatever the host did between blocks, the next block is finite and plays the state the
// host gave last: the same as an instance that was given only that state (and the parameter
// values set since), prepared as the host last prepared.
TEST_P(HostCallSequence, EndsOnAFiniteBlockOfTheLastStateGiven)
{
    const HostSequence& s = GetParam();
    auto adapter = Make();
    const std::string firstState = StateOf(*adapter, false);
    const std::string secondState = StateOf(*adapter, true);
    const std::string* last = nullptr;
    std::vector<float> paramsSinceLoad;
    double rate = kRate;
    int block = kBlock;
    for (const HostStep& step : s.steps) {
        switch (step.kind) {
        case HostStep::Prepare:
            Prepare(*adapter, step.rate, step.block);
            rate = step.rate;
            block = step.block;
            break;
        case HostStep::Release: adapter->releaseResources(); break;
        case HostStep::LoadFirst:
        case HostStep::LoadSecond:
            last = step.kind == HostStep::LoadFirst ? &firstState : &secondState;
            Load(*adapter, *last);
            paramsSinceLoad.clear();
            break;
        case HostStep::Reset: adapter->reset(); break;
        case HostStep::Play: Render(*adapter, {block}, step.samples, true); break;
        case HostStep::Flush: {
            juce::AudioBuffer<float> empty(2, 0);
            juce::MidiBuffer midi;
            AllocationGuard guard;
            adapter->processBlock(empty, midi);
            break;
        }
        case HostStep::Param:
            adapter->getParameters()[kOutputLevel]->setValue(step.value);
            paramsSinceLoad.push_back(step.value);
            break;
        }
    }
    ASSERT_NE(last, nullptr);
    const long long total = static_cast<long long>(rate); // one second
    const Channels out = Render(*adapter, {block}, total);

    auto reference = Make();
    Load(*reference, *last);
    for (const float value : paramsSinceLoad)
        reference->getParameters()[kOutputLevel]->setValue(value);
    Prepare(*reference, rate, block);
    const Channels expected = Render(*reference, {block}, total);

    EXPECT_TRUE(AllFinite(out));
    EXPECT_GT(RmsDb(expected), -50.0);
    EXPECT_LE(PeakDifference(expected, out, s.settledFrom), 1e-6);
}

using S = HostStep;
const HostSequence kSequences[] = {
    {"LoadThenActivate", {{S::LoadFirst}, {S::Prepare}}, 0},
    {"ActivateThenLoad", {{S::Prepare}, {S::LoadSecond}}, 0},
    {"LoadWhilePlaying", {{S::Prepare}, {S::Play, kRate, kBlock, 24000}, {S::LoadFirst}}, kSettled},
    {"LoadDuringTheCrossfadeOfAnother",
     {{S::Prepare}, {S::Play, kRate, kBlock, 9000}, {S::LoadSecond}, {S::Play, kRate, kBlock, 300}, {S::LoadFirst}},
     kSettled},
    {"LoadThenReset", {{S::Prepare}, {S::Play, kRate, kBlock, 24000}, {S::LoadSecond}, {S::Play, kRate, kBlock, 2048}, {S::Reset}}, 0},
    {"ResetThenLoad", {{S::Prepare}, {S::Play, kRate, kBlock, 24000}, {S::Reset}, {S::LoadFirst}}, 0},
    {"DeactivateAndActivateAtAnotherRate",
     {{S::Prepare}, {S::LoadFirst}, {S::Play, kRate, kBlock, 24000}, {S::Release}, {S::Prepare, 44100.0, 128}}, 0},
    {"LoadWhileDeactivatedThenActivateAtAnotherRate",
     {{S::Prepare}, {S::Play, kRate, kBlock, 24000}, {S::Release}, {S::LoadSecond}, {S::Prepare, 96000.0, 1024}}, 0},
    {"ParameterFlushedBeforeTheFirstBlock", {{S::Prepare}, {S::LoadFirst}, {S::Param, kRate, kBlock, 0, 0.75f}, {S::Flush}}, 0},
    {"FlushAfterALoadWhilePlaying", {{S::Prepare}, {S::Play, kRate, kBlock, 24000}, {S::LoadSecond}, {S::Flush}}, kSettled},
    {"PrepareTwiceWithoutRelease",
     {{S::Prepare}, {S::LoadFirst}, {S::Play, kRate, kBlock, 9000}, {S::Prepare, 48000.0, 256}}, 0},
};

INSTANTIATE_TEST_SUITE_P(Sequences, HostCallSequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// --- block sizes -------------------------------------------------------------------------

struct BlockSizeCase {
    const char* name;
    bool factoryPreset; // the preset a fresh instance plays; else the two-slot state
    bool offline;       // the host renders offline (a bounce)
};

class HostBlockSizes : public HostRoad, public ::testing::WithParamInterface<BlockSizeCase> {};

// The same input, state and preparation give the same output in blocks of any size: what
// changes the sound (a switch, a fade, a parameter glide) happens at its sample, never at
// whichever block boundary comes first.
TEST_P(HostBlockSizes, GiveTheSameOutput)
{
    const BlockSizeCase& c = GetParam();
    constexpr long long kTotal = 36000;
    const auto make = [&] {
        auto adapter = Make();
        if (!c.factoryPreset)
            Load(*adapter, StateOf(*adapter, true));
        adapter->setNonRealtime(c.offline);
        Prepare(*adapter, kRate, 4096);
        return adapter;
    };
    auto reference = make();
    if (c.factoryPreset) {
        ASSERT_FALSE(reference->getController().ActivePresetId().empty());
    }
    const Channels expected = Render(*reference, {512}, kTotal);
    ASSERT_GT(RmsDb(expected), -50.0);
    for (const auto& split : HostBlockSizeSplits()) {
        SCOPED_TRACE(split.name);
        auto adapter = make();
        EXPECT_LE(PeakDifference(expected, Render(*adapter, split.sizes, kTotal)), 1e-6);
        EXPECT_EQ(adapter->getController().BlocksGivenUp(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostBlockSizes,
                         ::testing::Values(BlockSizeCase{"FactoryPresetRealTime", true, false},
                                           BlockSizeCase{"TwoStatefulSlotsOffline", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the message thread beside real-time blocks ------------------------------------------

// Real-time blocks of 7 and 32 frames on an audio thread while the message thread runs the
// host's ticks as fast as it can: none is given up, and the output is what an offline render
// of the same input gives. The first ticks after a state load, or after another instance in
// the process registered its types, find their work done or needing no lock.
struct TickCase {
    const char* name;
    bool loadJustBefore;
    bool anotherInstanceJustBefore;
};

class HostTicks : public HostRoad, public ::testing::WithParamInterface<TickCase> {};

TEST_P(HostTicks, NeverMakeARealTimeBlockBeGivenUp)
{
    const TickCase& c = GetParam();
    constexpr long long kTotal = 48000;
    for (const int block : {7, 32}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        const auto make = [&](bool offline) {
            auto adapter = Make();
            if (c.loadJustBefore)
                Load(*adapter, StateOf(*adapter, true));
            adapter->setNonRealtime(offline);
            Prepare(*adapter, kRate, block);
            return adapter;
        };
        auto offline = make(true);
        const Channels expected = Render(*offline, {block}, kTotal);

        auto live = make(false);
        std::unique_ptr<PluginProcessorAdapter> another;
        if (c.anotherInstanceJustBefore)
            another = Make();
        Channels out;
        std::atomic<bool> done{false};
        std::atomic<bool> running{false};
        std::thread audio([&] {
            out = Render(*live, {block}, kTotal, false, [&](long long at) { running = at > 0; });
            done = true;
        });
        // The ticks start once blocks run, so their first ones (the work a load or another
        // instance left) meet the blocks too.
        while (!running.load() && !done.load())
            std::this_thread::yield();
        int ticks = 0;
        while (!done.load() || ticks < 50) {
            live->getController().OnHostTick();
            ++ticks;
        }
        audio.join();
        EXPECT_EQ(live->getController().BlocksGivenUp(), 0u) << ticks << " ticks";
        EXPECT_LE(PeakDifference(expected, out), 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostTicks,
                         ::testing::Values(TickCase{"FreshInstance", false, false},
                                           TickCase{"StateLoadedJustBefore", true, false},
                                           TickCase{"AnotherInstanceCreatedJustBefore", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// In an offline render a block that meets the controller busy waits for it: none is given
// up, a host parameter change is heard from the block it came with, and the bounce is what
// an undisturbed one gives. Another thread takes the controller lock as each block starts
// and keeps it a while.
TEST_F(HostRoad, AnOfflineBlockWaitsForABusyControllerInsteadOfBeingGivenUp)
{
    constexpr long long kTotal = 48000;
    constexpr long long kChangeAt = 20 * kBlock;
    const auto make = [&] {
        auto adapter = Make();
        Load(*adapter, StateOf(*adapter, false));
        adapter->setNonRealtime(true);
        Prepare(*adapter, kRate, kBlock);
        return adapter;
    };
    const auto changeAt = [&](PluginProcessorAdapter& adapter, long long at) {
        if (at == kChangeAt)
            adapter.getParameters()[kOutputLevel]->setValue(0.9f);
    };
    auto quiet = make();
    const Channels expected = Render(*quiet, {kBlock}, kTotal, false, [&](long long at) { changeAt(*quiet, at); });

    auto busy = make();
    // Block k starts only once the other thread holds the lock for it, and that thread
    // lets go a while later, while the block waits (or, were it given up, long after).
    std::atomic<int> requested{0};
    std::atomic<int> held{0};
    std::atomic<bool> done{false};
    std::thread holder([&] {
        for (int k = 1;; ++k) {
            while (requested.load() < k && !done.load())
                std::this_thread::yield();
            if (done.load())
                return;
            std::lock_guard<std::mutex> hold(busy->getController().ControllerMutex());
            held = k;
            for (int i = 0; i < 2000; ++i)
                std::this_thread::yield();
        }
    });
    const Channels out = Render(*busy, {kBlock}, kTotal, false, [&](long long at) {
        changeAt(*busy, at);
        const int k = requested.load() + 1;
        requested = k;
        while (held.load() < k)
            std::this_thread::yield();
    });
    done = true;
    holder.join();
    EXPECT_EQ(busy->getController().BlocksGivenUp(), 0u);
    EXPECT_GT(PeakDifference(Render(*make(), {kBlock}, kTotal), expected, kChangeAt), 1e-3) << "the change is heard";
    EXPECT_LE(PeakDifference(expected, out), 1e-6);
}

// A project reopened in the host: the state an instance saved, with two of its three mixer
// slots edited and only one of them being edited, is given to a fresh instance, whose slots
// then hold the same unsaved marks (what the page's ask before a load names), also for the
// slot left edited once it is edited again.
TEST_F(HostRoad, AFreshInstanceKeepsTheUnsavedMarkOfEveryMixerSlot)
{
    auto saved = MakeAdapter();
    Prepare(*saved, kRate, kBlock);
    PluginController& c = saved->getController();
    const auto preset = [](const std::string& id, double gainDb) {
        return nlohmann::json{{"id", id}, {"name", id},
            {"graph", {{"nodes", {{{"id", "g"}, {"type", "gain"}, {"params", {{"gainDb", gainDb}}}}}},
                          {"edges", {{{"from", "__input__"}, {"to", "g"}}, {{"from", "g"}, {"to", "__output__"}}}}}}};
    };
    const auto send = [](PluginController& to, const nlohmann::json& message) { to.HandleUIMessage(message.dump()); };
    const auto edit = [&](PluginController& to, const char* id) {
        send(to, {{"type", "focusMixerPreset"}, {"presetId", id}});
        send(to, {{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gainDb"}, {"value", -9.0}});
    };
    send(c, {{"type", "loadPreset"}, {"preset", preset("lead", -3.0)}});
    send(c, {{"type", "addActivePreset"}, {"preset", preset("rhythm", -3.0)}});
    send(c, {{"type", "addActivePreset"}, {"preset", preset("clean", -3.0)}});
    edit(c, "rhythm");
    edit(c, "lead");
    PumpMessages();
    juce::MemoryBlock state;
    saved->getStateInformation(state);

    auto fresh = MakeAdapter();
    Prepare(*fresh, kRate, kBlock);
    fresh->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    PumpMessages();
    PluginController& r = fresh->getController();
    ASSERT_EQ(r.GetActivePresetIds(), (std::vector<std::string>{"lead", "rhythm", "clean"}));
    EXPECT_EQ(r.ActivePresetId(), "lead");
    EXPECT_TRUE(r.IsPresetDirty());
    for (const auto& [id, marked] : std::vector<std::pair<std::string, bool>>{{"lead", true}, {"rhythm", true}, {"clean", false}})
        EXPECT_EQ(r.IsMixerSlotDirty(id), marked) << id;
    edit(r, "rhythm");
    EXPECT_TRUE(r.IsPresetDirty()) << "the slot left edited is marked when it is edited again";
    EXPECT_TRUE(r.IsMixerSlotDirty("lead"));
    send(r, {{"type", "focusMixerPreset"}, {"presetId", "clean"}});
    EXPECT_FALSE(r.IsPresetDirty());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
