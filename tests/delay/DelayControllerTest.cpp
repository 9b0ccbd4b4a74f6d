// The delay family on the road a user takes: one preset holding the four delays in a
// chain, loaded by "loadPreset", heard in the controller's blocks exactly as the same
// chain run standalone; the host's tempo reaches the synced delays through the
// executor and the repeat is heard after the division; a node parameter changes through
// the mixer's node road; the effect catalogue carries every type with its presets.

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/modulation/ControllerChainSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Plays one node list through the controller and through a ReferenceChain, with the same input
// blocks, and compares the two while tempo and parameters change. Delay lines carry state from
// block to block, so each change has to reach both sides between the same two blocks, and one
// running index picks the input for both. The other tests need no second chain: one looks for the
// echo of a click in the collected output, one reads the JSON message the host received.
const std::vector<ChainNode> kChain = {
    {"digital", "delay_digital", {{"syncMode", 1}, {"syncDivision", 4}, {"mix", 0.4}, {"stereoMode", 1}}},
    {"analog", "delay_analog", {{"time", 180}, {"mix", 0.3}}},
    {"tape", "delay_tape", {{"syncMode", 1}, {"syncDivision", 7}, {"mix", 0.3}}},
    {"doubler", "delay_doubler", {{"time", 8}}},
};

class DelaysInController : public TimeEffectControllerFixture {
protected:
    // A block depends on nothing but its index and channel, so the controller and the standalone
    // chain can each ask for it and get the same samples.
    static Signal Input(std::size_t index, unsigned channel) {
        return Add(Sine(330.0, kRate, kBlock, 0.2, 0.02 * index), Noise(kBlock, 0.05, 3u + index + channel));
    }
    // Fixes the input source for the comparison. This name hides the base class's version inside
    // the class, so the call has to be qualified. The index is passed by reference and carries on
    // from one comparison to the next.
    void ExpectBlocksMatch(PluginController& c, ReferenceChain& reference, std::size_t& index, std::size_t count) {
        TimeEffectControllerFixture::ExpectBlocksMatch(c, reference, index, count, &Input);
    }
};

TEST_P(DelaysInController, ChainPlaysAsStandaloneAndFollowsHostTempoAndParameters) {
    TempoHost host;
    host.bpm = 97.0;
    auto c = Start(host);
    Load(*c, "delay-chain", kChain);
    ReferenceChain reference(kChain, kRate, kBlock, 97.0);
    std::size_t index = 0;
    // These eight blocks go through both sides without a comparison, since the controller fades a
    // new preset in. The standalone chain must still hear them, or its delay lines would hold
    // different audio later.
    for (; index < 8; ++index) {
        ControllerBlock(*c, Input(index, 0), Input(index, 1));
        reference.Block(Input(index, 0), Input(index, 1));
    }
    ExpectBlocksMatch(*c, reference, index, 250); // past the longest repeat (1/4 at 97 bpm)

    EffectProcessor* digital = c->Mixer().FindInstanceNodeProcessor("delay-chain", "digital");
    ASSERT_NE(digital, nullptr);
    EXPECT_EQ(digital->GetParameter("bpm"), 97.0);
    // Division 4 lasts one beat, 60000 / 97 = 618.56 ms.
    EXPECT_NEAR(digital->GetParameter("effectiveTimeMs"), 60000.0 / 97.0, 1e-9);

    // Both tempos change before the next block is run. With a block in between, the two chains
    // would start moving their delay times at different points.
    host.bpm = 132.0;
    reference.SetTempo(132.0);
    ExpectBlocksMatch(*c, reference, index, 60);
    EXPECT_NEAR(digital->GetParameter("effectiveTimeMs"), 60000.0 / 132.0, 1e-9);
    // Division 7 lasts half a beat, 30000 / 132 = 227.27 ms, so the new tempo has reached a second
    // synced node too.
    EXPECT_NEAR(c->Mixer().FindInstanceNodeProcessor("delay-chain", "tape")->GetParameter("effectiveTimeMs"),
                30000.0 / 132.0, 1e-9);

    {
        // The lock covers both parameter changes and is released at the end of this scope, before
        // the next blocks are played.
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("delay-chain", "analog", "feedback", 0.7));
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("delay-chain", "digital", "direction", 1));
    }
    // Nodes are numbered in the order of kChain: 1 is the analog delay and 0 the digital one.
    reference.Node(1).SetParameter("feedback", 0.7);
    reference.Node(0).SetParameter("direction", 1);
    ExpectBlocksMatch(*c, reference, index, 60);
}

TEST_P(DelaysInController, HostTempoSetsTheRepeatHeardInTheOutput) {
    TempoHost host;
    host.bpm = 97.0;
    auto c = Start(host);
    Load(*c, "sync-echo", {{"echo", "delay_digital", {{"syncMode", 1}, {"syncDivision", 7}, {"mix", 1}, {"feedback", 0},
                                                       {"highCut", 20000}}}});
    // Past the preset's fade-in, a click; the echo comes one eighth at 97 bpm later.
    for (int k = 0; k < 8; ++k) ControllerBlock(*c, Signal(kBlock, 0.0f), Signal(kBlock, 0.0f));
    Signal heard;
    for (int k = 0; k < 80; ++k) {
        Signal in(kBlock, 0.0f);
        if (k == 0) in[10] = 1.0f;
        const Stereo out = ControllerBlock(*c, in, in);
        heard.insert(heard.end(), out.left.begin(), out.left.end());
    }
    // The strict comparison keeps the earliest of equal peaks. With mix 1 and feedback 0 the
    // single repeat is the largest thing in the output.
    std::size_t peak = 0;
    for (std::size_t i = 1; i < heard.size(); ++i)
        if (std::fabs(heard[i]) > std::fabs(heard[peak])) peak = i;
    // The click went in at sample 10, so that is taken off the peak position. Half a beat at 97
    // bpm is 0.309 s, and one sample of tolerance covers a delay that falls between two samples.
    EXPECT_NEAR(static_cast<double>(peak) - 10.0, 0.5 * 60.0 / 97.0 * kRate, 1.0);
}

TEST_P(DelaysInController, EffectCatalogMessageCarriesEveryTypeWithItsPresets) {
    TempoHost host;
    auto c = Start(host);
    c->SendEffectCatalog();
    const std::vector<std::string> sent = host.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    const json message = json::parse(sent[0]);
    struct Expected {
        const char* uuid;
        const char* name;
        std::size_t parameters;
        std::size_t presets;
    };
    const Expected expected[] = {
        {"673d3e7a-e9ef-4c5d-a4c4-619dff3355ed", "Digital Delay", 14, 9},
        {"5c3965fc-cf52-4d14-9e5a-8a7120a9aae4", "Analog Delay", 16, 5},
        {"c46cecdc-d800-416e-a9cf-b9a13bd3ab35", "Tape Echo", 17, 5},
        {"778aaef4-40e3-4efa-8782-6a8bfa1d1661", "Doubler", 2, 0},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const json* entry = nullptr;
        for (const json& candidate : message.at("catalog"))
            if (candidate.at("type") == e.uuid) entry = &candidate;
        // A type missing from the catalogue leaves the pointer null, and the test has to stop here
        // before it is read.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->at("name"), e.name);
        EXPECT_EQ(entry->at("category"), "delay");
        EXPECT_EQ(entry->at("parameters").size(), e.parameters);
        // A missing "presets" key counts as an empty list, which is what the Doubler's 0 allows.
        const json presets = entry->value("presets", json::array());
        ASSERT_EQ(presets.size(), e.presets);
        for (const json& preset : presets) {
            EXPECT_EQ(preset.at("source"), "factory");
            EXPECT_EQ(preset.at("parameters").size(), preset.at("parameterOrder").size()) << preset.at("id");
        }
        // The labels of the choice rows come with them ("stages", "headMode", the sync pair).
        for (const json& p : entry->at("parameters"))
            if (p.at("unit") == "enum") {
                EXPECT_FALSE(p.value("labels", json::array()).empty()) << p.at("key");
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, DelaysInController, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "MultiCore" : "SingleCore"); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
