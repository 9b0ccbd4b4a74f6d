// A bounce through the plug-in, as a host makes one: a saved state loaded into a fresh
// instance, silence for however long the host runs it before the export (its transport
// stopped), then the take with the transport rolling from the take's position. With the
// modulators taking their phases from the transport, the take is the same whatever the
// pre-roll, a locate to the take plays it as a start there does, and the host's block size
// changes nothing; stopped, the modulators run free as they do in the standalone program.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/plugin_adapter/AdapterTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/HostRoadSignals.h"
#include "tests/support/StatefulPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 1024;              // what a host's export cycle holds
constexpr std::int64_t kTakeAt = 1234567; // the take's place on the timeline
constexpr long long kTake = 96000;

const GuitarSignal& Guitar()
{
    static const GuitarSignal guitar(TEST_DEMO_CLIP_PATH);
    return guitar;
}

// Where the host's transport stands for a block: rolling from a position, stopped at one,
// or no play head at all.
struct HostClock {
    // Junk: rolling at positions no host can be at (the largest and smallest counts, then
    // seconds that are not a number or endless), one after the other.
    enum class Mode { Rolling, Stopped, None, Junk } mode = Mode::None;
    std::int64_t position = 0;
};

struct StateCase {
    const char* name;
    // The two-slot state of modulators and tails (StatefulPresetState), else one preset
    // of these nodes in a row.
    bool stateful;
    std::vector<const char*> types;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class HostTransportBounce : public AdapterFixture, public ::testing::WithParamInterface<StateCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Guitar().Loaded());
        auto source = MakeAdapter(juce::AudioProcessor::wrapperType_VST3);
        juce::MemoryBlock block;
        source->getStateInformation(block);
        state_ = block.toString().toStdString();
        if (GetParam().stateful) {
            state_ = StatefulPresetState(state_, true);
            return;
        }
        nlohmann::json nodes = nlohmann::json::array();
        for (const char* type : GetParam().types)
            nodes.push_back(StatefulNode(type, type, nlohmann::json::object()));
        nlohmann::json state = nlohmann::json::parse(state_);
        state["presetId"] = "row";
        state["preset"] = StatefulPreset("row", "Row", nodes);
        state["mixer"] = {{"activePresetIds", {"row"}},
                          {"presets", {{"row", {{"name", "Row"}, {"mix", 1.0}, {"pan", 0.0}}}}},
                          {"presetData", nlohmann::json::object()}};
        state_ = state.dump();
    }

    // A fresh instance of the saved state: `preroll` samples of silence with the transport
    // as `before` has it, then the take in host blocks of `sizes` with the transport as
    // `during` has it (a rolling position counts on from the take's first sample). Every
    // block runs under the allocation guard.
    RenderedChannels Bounce(long long preroll, HostClock before, HostClock during, std::vector<int> sizes = {kBlock})
    {
        auto adapter = MakeAdapter(wrapper_);
        adapter->setStateInformation(state_.data(), static_cast<int>(state_.size()));
        adapter->setNonRealtime(true);
        Prepare(*adapter, kRate, kBlock);
        FakePlayHead head;
        juce::MidiBuffer midi;
        midi.ensureSize(8192);
        const auto place = [&](const HostClock& clock, long long done) {
            if (clock.mode == HostClock::Mode::None) {
                adapter->setPlayHead(nullptr);
                return;
            }
            juce::AudioPlayHead::PositionInfo info;
            info.setBpm(120.0);
            info.setIsPlaying(clock.mode != HostClock::Mode::Stopped);
            if (clock.mode == HostClock::Mode::Junk) {
                constexpr std::int64_t kSamples[] = {std::numeric_limits<std::int64_t>::max(),
                                                     std::numeric_limits<std::int64_t>::min()};
                constexpr double kSeconds[] = {std::numeric_limits<double>::quiet_NaN(),
                                               std::numeric_limits<double>::infinity(), -1.0e300};
                const auto k = static_cast<std::size_t>(done / kBlock) % 5;
                if (k < 2)
                    info.setTimeInSamples(kSamples[k]);
                else
                    info.setTimeInSeconds(kSeconds[k - 2]);
                head.position = info;
                adapter->setPlayHead(&head);
                return;
            }
            const std::int64_t at = clock.position + (clock.mode == HostClock::Mode::Rolling ? done : 0);
            info.setTimeInSamples(at);
            info.setTimeInSeconds(static_cast<double>(at) / kRate);
            head.position = info;
            adapter->setPlayHead(&head);
        };
        juce::AudioBuffer<float> silence(2, kBlock);
        for (long long done = 0; done < preroll;) {
            const int n = static_cast<int>(std::min<long long>(kBlock, preroll - done));
            juce::AudioBuffer<float> view(silence.getArrayOfWritePointers(), 2, n);
            view.clear();
            midi.clear();
            place(before, done);
            AllocationGuard guard;
            adapter->processBlock(view, midi);
            done += n;
        }
        const RenderedChannels take =
            RenderGuitarInBlocks(Guitar(), sizes, kTake, false, [&](float* const* channels, long long first, int n) {
                juce::AudioBuffer<float> view(channels, 2, n);
                midi.clear();
                place(during, first);
                AllocationGuard guard;
                adapter->processBlock(view, midi);
            });
        adapter->releaseResources();
        return take;
    }

    static HostClock StoppedAt(std::int64_t at) { return {HostClock::Mode::Stopped, at}; }
    static HostClock RollingFrom(std::int64_t at) { return {HostClock::Mode::Rolling, at}; }

    std::string state_;
    juce::AudioProcessor::WrapperType wrapper_ = juce::AudioProcessor::wrapperType_VST3;
};

// However long the host ran the instance on silence before the export, the take comes out
// the same, sample for sample (as ardour7-export runs a plug-in for its pre-roll and for
// however many cycles its engine ran before).
TEST_P(HostTransportBounce, TheTakeIsTheSameAfterAnyPreRoll)
{
    const RenderedChannels first = Bounce(48000, StoppedAt(kTakeAt), RollingFrom(kTakeAt));
    EXPECT_GT(RenderedRmsDb(first), -50.0) << "the state plays the take";
    EXPECT_TRUE(RenderedFinite(first));
    for (const long long preroll : {102144LL, 102144LL + 7 * kBlock + 333}) {
        SCOPED_TRACE(preroll);
        EXPECT_EQ(PeakDifferenceFrom(first, Bounce(preroll, StoppedAt(kTakeAt), RollingFrom(kTakeAt))), 0.0);
    }
}

// A locate while the transport rolls (the host played elsewhere, then jumped to the take)
// plays the take as a start there does.
TEST_P(HostTransportBounce, ALocateToTheTakePlaysItAsAStartThere)
{
    const RenderedChannels started = Bounce(60000, StoppedAt(kTakeAt), RollingFrom(kTakeAt));
    for (const std::int64_t elsewhere : {std::int64_t{0}, kTakeAt + 480000}) {
        SCOPED_TRACE(elsewhere);
        const RenderedChannels located = Bounce(60000 + 7 * kBlock + 333, RollingFrom(elsewhere), RollingFrom(kTakeAt));
        EXPECT_EQ(PeakDifferenceFrom(started, located), 0.0);
    }
}

// The host's block size moves no modulator: blocks of 333 and 4096 (run in pieces of the
// prepared 1024, each at its own position) play what blocks of 1024 play.
TEST_P(HostTransportBounce, TheHostsBlockSizeChangesNothing)
{
    const RenderedChannels expected = Bounce(30000, StoppedAt(kTakeAt), RollingFrom(kTakeAt));
    for (const std::vector<int>& sizes : {std::vector<int>{333}, std::vector<int>{4096}, RandomBlockSizes(89)}) {
        SCOPED_TRACE(sizes.front());
        EXPECT_LE(PeakDifferenceFrom(expected, Bounce(30000, StoppedAt(kTakeAt), RollingFrom(kTakeAt), sizes)), 1e-6);
    }
}

// Stopped, the modulators run free: the take is what the instance plays without any play
// head, and so it still depends on how long the instance ran before.
TEST_P(HostTransportBounce, StoppedTheModulatorsRunFree)
{
    const RenderedChannels stopped = Bounce(48000, StoppedAt(kTakeAt), StoppedAt(kTakeAt));
    EXPECT_EQ(PeakDifferenceFrom(stopped, Bounce(48000, {}, {})), 0.0);
    EXPECT_GT(PeakDifferenceFrom(stopped, Bounce(102144, StoppedAt(kTakeAt), StoppedAt(kTakeAt))), 1e-3);
}

// The standalone program has no host transport: whatever a play head there says, the
// modulators run free.
TEST_P(HostTransportBounce, InTheStandaloneProgramTheModulatorsRunFree)
{
    wrapper_ = juce::AudioProcessor::wrapperType_Standalone;
    const RenderedChannels rolling = Bounce(48000, StoppedAt(kTakeAt), RollingFrom(kTakeAt));
    EXPECT_EQ(PeakDifferenceFrom(rolling, Bounce(48000, {}, {})), 0.0);
}

// A position no host can be at is junk: the block plays, finite, with the modulators
// running free as without a play head.
TEST_P(HostTransportBounce, AJunkPositionLeavesTheModulatorsRunningFree)
{
    const RenderedChannels junk = Bounce(30000, {HostClock::Mode::Junk, 0}, {HostClock::Mode::Junk, 0});
    EXPECT_TRUE(RenderedFinite(junk));
    EXPECT_EQ(PeakDifferenceFrom(junk, Bounce(30000, {}, {})), 0.0);
}

INSTANTIATE_TEST_SUITE_P(States, HostTransportBounce,
                         ::testing::Values(StateCase{"ChorusAndRoom", false, {"chorus", "reverb_room"}},
                                           StateCase{"ModulatorsInTwoSlots", true, {}},
                                           StateCase{"SpinningAndSwept", false,
                                                     {"vibe", "rotary", "ring_mod", "flanger", "reverb_verbal"}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
