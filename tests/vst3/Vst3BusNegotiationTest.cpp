// Hosts reach the plug-in's bus layout in an order of their own and then hand over buses
// with channel counts of their own: Ardour's mono track activates both buses, arranges a
// mono input with stereo output and then passes its input bus with two channels, the second
// silent. Whatever the order and the counts, a mono input plays the guitar on both outputs
// exactly as a stereo feed with identical channels does, a surplus input channel is not
// heard, and a mono output plays on every output channel the host gave. Driven through the
// SDK's interfaces alone (RawVst3Host.h), one host call at a time, rendering offline; every
// block under the allocation guard.

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AllocationGuard.h"
#include "tests/support/HostRoadSignals.h"
#include "tests/vst3/RawVst3Host.h"
#include "tests/vst3/Vst3TestSupport.h"

namespace {
namespace TONEWELL_UNITY_ID {

using namespace tonewell::test::vst3;
using tonewell::test::AllocationGuard;
using tonewell::test::GuitarSignal;
using tonewell::test::PeakDifferenceFrom;
using tonewell::test::RenderedChannels;
using tonewell::test::RenderedRmsDb;

constexpr int kBlocks = 40;

enum class Step { ActivateInput, ActivateOutput, DeactivateInput, Arrange };
// What the host puts in its input channels: the guitar alone, or the guitar and in the
// second channel silence, another signal or the guitar again; silence; or the guitar in
// channels it does not hand over: one input bus counted, no bus array given.
enum class Feed { Guitar, GuitarAndSilence, GuitarAndOther, GuitarOnBoth, Silence, NoInputArray };
// What the host's output channels must hold: the stereo render of the guitar on both
// inputs; the mono render (mono in and out) on every channel; the stereo render's left;
// the stereo render of silence.
enum class Expect { StereoFeed, MonoOutputOnEvery, LeftOfStereoFeed, SilenceFeed };

struct Negotiation {
    std::string name;
    std::vector<Step> order;
    int arrangedIn;
    int arrangedOut;
    int hostIn;
    int hostOut;
    Feed feed;
    Expect expect;
};

void PrintTo(const Negotiation& n, std::ostream* os) { *os << n.name; }

const GuitarSignal& Guitar()
{
    static const GuitarSignal guitar(TEST_DEMO_CLIP_PATH);
    return guitar;
}

// The host's output channels after kBlocks blocks of the feed, negotiated as given.
RenderedChannels Render(const Negotiation& n)
{
    RawVst3Module module;
    std::string error;
    if (!module.Load(TEST_VST3_LIBRARY_PATH, &error)) {
        ADD_FAILURE() << error;
        return {};
    }
    RawVst3Processor plugin;
    if (!plugin.Create(*module.Factory(), &error)) {
        ADD_FAILURE() << error;
        return {};
    }
    EXPECT_EQ(plugin.Setup(kRate, kBlock, true), Steinberg::kResultOk);
    for (const Step step : n.order) {
        switch (step) {
        case Step::ActivateInput: EXPECT_EQ(plugin.ActivateAudioBus(Steinberg::Vst::kInput, true), Steinberg::kResultOk); break;
        case Step::DeactivateInput: EXPECT_EQ(plugin.ActivateAudioBus(Steinberg::Vst::kInput, false), Steinberg::kResultOk); break;
        case Step::ActivateOutput: EXPECT_EQ(plugin.ActivateAudioBus(Steinberg::Vst::kOutput, true), Steinberg::kResultOk); break;
        case Step::Arrange: EXPECT_EQ(plugin.Arrange(n.arrangedIn, n.arrangedOut), Steinberg::kResultTrue); break;
        }
    }
    plugin.Start();
    RenderedChannels out(static_cast<std::size_t>(n.hostOut), std::vector<float>(static_cast<std::size_t>(kBlocks * kBlock)));
    std::vector<float> in[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
    std::vector<float> written[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
    float* const inputs[2] = {in[0].data(), in[1].data()};
    float* const outputs[2] = {written[0].data(), written[1].data()};
    for (int b = 0; b < kBlocks; ++b) {
        for (int i = 0; i < kBlock; ++i) {
            const long long t = static_cast<long long>(b) * kBlock + i;
            in[0][static_cast<std::size_t>(i)] = n.feed == Feed::Silence ? 0.0f : Guitar()(t);
            in[1][static_cast<std::size_t>(i)] = n.feed == Feed::GuitarOnBoth ? Guitar()(t)
                                                 : n.feed == Feed::GuitarAndOther ? Guitar()(t, true)
                                                                                  : 0.0f;
        }
        // Whatever the host's output buffers held before.
        std::fill(written[0].begin(), written[0].end(), 9.0f);
        std::fill(written[1].begin(), written[1].end(), 9.0f);
        {
            AllocationGuard guard;
            EXPECT_EQ(plugin.Process(inputs, n.hostIn, outputs, n.hostOut, kBlock, n.feed == Feed::NoInputArray),
                      Steinberg::kResultOk);
        }
        for (int c = 0; c < n.hostOut; ++c)
            std::copy(written[c].begin(), written[c].end(), out[static_cast<std::size_t>(c)].begin() + b * kBlock);
    }
    plugin.Stop();
    return out;
}

const RenderedChannels& Expected(Expect expect)
{
    static const RenderedChannels stereo = Render({"stereo feed",
                                                   {Step::ActivateInput, Step::ActivateOutput, Step::Arrange},
                                                   2, 2, 2, 2, Feed::GuitarOnBoth, Expect::StereoFeed});
    static const RenderedChannels mono = [] {
        const RenderedChannels one = Render({"mono in and out",
                                             {Step::ActivateInput, Step::ActivateOutput, Step::Arrange},
                                             1, 1, 1, 1, Feed::Guitar, Expect::MonoOutputOnEvery});
        return one.empty() ? one : RenderedChannels{one[0], one[0]};
    }();
    static const RenderedChannels left = stereo.empty() ? stereo : RenderedChannels{stereo[0]};
    static const RenderedChannels silence = Render({"stereo silence",
                                                    {Step::ActivateInput, Step::ActivateOutput, Step::Arrange},
                                                    2, 2, 2, 2, Feed::Silence, Expect::SilenceFeed});
    switch (expect) {
    case Expect::StereoFeed: return stereo;
    case Expect::MonoOutputOnEvery: return mono;
    case Expect::LeftOfStereoFeed: return left;
    case Expect::SilenceFeed: break;
    }
    return silence;
}

std::vector<Negotiation> Negotiations()
{
    std::vector<Negotiation> cases;
    // Every order of the three calls, with the mono input bus handed over as arranged and
    // as Ardour hands it (two channels, the second silent).
    std::vector<Step> order = {Step::ActivateInput, Step::ActivateOutput, Step::Arrange};
    do {
        std::string name;
        for (const Step step : order)
            name += step == Step::Arrange ? "Arrange" : step == Step::ActivateInput ? "Input" : "Output";
        cases.push_back({name + "_MonoBus", order, 1, 2, 1, 2, Feed::Guitar, Expect::StereoFeed});
        cases.push_back({name + "_TwoChannelBus", order, 1, 2, 2, 2, Feed::GuitarAndSilence, Expect::StereoFeed});
    } while (std::next_permutation(order.begin(), order.end()));
    const std::vector<Step> ardour = {Step::ActivateInput, Step::ActivateOutput, Step::Arrange};
    cases.push_back({"SurplusInputChannelIsNotHeard", ardour, 1, 2, 2, 2, Feed::GuitarAndOther, Expect::StereoFeed});
    cases.push_back({"InputSwitchedOffAndOnBeforeArranging",
                     {Step::DeactivateInput, Step::ActivateOutput, Step::ActivateInput, Step::Arrange},
                     1, 2, 2, 2, Feed::GuitarAndSilence, Expect::StereoFeed});
    cases.push_back({"StereoArrangedMonoBusIsAStereoFeedWithIdenticalChannels", ardour, 2, 2, 1, 2, Feed::Guitar,
                     Expect::StereoFeed});
    cases.push_back({"MonoOutputPlaysOnBothHostChannels", ardour, 1, 1, 1, 2, Feed::Guitar, Expect::MonoOutputOnEvery});
    cases.push_back({"StereoOutputIntoOneHostChannelKeepsTheLeft", ardour, 1, 2, 1, 1, Feed::Guitar,
                     Expect::LeftOfStereoFeed});
    // A host that counts an input bus and hands over no bus array is heard as silence.
    cases.push_back({"InputCountedWithoutItsBusArrayIsSilence", ardour, 2, 2, 2, 2, Feed::NoInputArray,
                     Expect::SilenceFeed});
    return cases;
}

class Vst3BusNegotiation : public ::testing::TestWithParam<Negotiation> {};

TEST_P(Vst3BusNegotiation, PlaysTheGuitarAsTheLayoutSays)
{
    ASSERT_TRUE(Guitar().Loaded());
    const RenderedChannels& expected = Expected(GetParam().expect);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(GetParam().hostOut));
    for (std::size_t c = 0; c < expected.size() && GetParam().expect != Expect::SilenceFeed; ++c)
        ASSERT_GT(RenderedRmsDb({expected[c]}), -40.0) << "the expected render of channel " << c << " is silent";
    const RenderedChannels got = Render(GetParam());
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t c = 0; c < got.size(); ++c)
        EXPECT_EQ(PeakDifferenceFrom({got[c]}, {expected[c]}), 0.0) << "output channel " << c;
}

INSTANTIATE_TEST_SUITE_P(Hosts, Vst3BusNegotiation, ::testing::ValuesIn(Negotiations()),
                         [](const ::testing::TestParamInfo<Negotiation>& info) { return info.param.name; });

} // namespace TONEWELL_UNITY_ID
} // namespace
