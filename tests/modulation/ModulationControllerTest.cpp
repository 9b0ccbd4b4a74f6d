// The modulation family on the road a user takes: one preset holding all nine types in a
// chain, loaded by "loadPreset", heard in the controller's blocks exactly as the same
// chain run standalone; the host's tempo reaches the synced nodes through the executor,
// a node parameter changes through the mixer's node road, the spatial node's latency
// reaches the host, and the effect catalogue carries every type with its presets.

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/modulation/Spatial3DEffect.h"
#include "tests/modulation/ControllerChainSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

const std::vector<ChainNode> kChain = {
    // "control" marks the current wah layout; without it the reader converts an old auto-wah.
    {"wah", "auto_wah", {{"control", 0}, {"position", 0.6}}},
    {"chorus", "chorus", {{"syncMode", 1}, {"syncDivision", 7}, {"mix", 0.5}}},
    {"phaser", "phaser", {{"rate", 0.7}}},
    {"tremolo", "tremolo", {{"mode", 0}, {"rate", 5}, {"depth", 0.5}}},
    {"vibe", "vibe", {{"intensity", 0.6}}},
    {"rotary", "rotary", {{"speed", 1}}},
    {"ring", "ring_mod", {{"mix", 0.3}, {"frequency", 300}}},
    {"flanger", "flanger", {{"syncMode", 1}, {"syncDivision", 2}}},
    {"spatial", "spatial_3d", {{"azimuth", 40}, {"motionMode", 1}, {"syncMode", 1}}},
};

class ModulationInController : public TimeEffectControllerFixture {
protected:
    static Signal Input(std::size_t index, unsigned channel) {
        const Signal tone = Add(Sine(220.0, kRate, kBlock, 0.2, 0.01 * index), Noise(kBlock, 0.05, 7u + index + channel));
        return tone;
    }
    void ExpectBlocksMatch(PluginController& c, ReferenceChain& reference, std::size_t& index, std::size_t count) {
        TimeEffectControllerFixture::ExpectBlocksMatch(c, reference, index, count, &Input);
    }
};

TEST_P(ModulationInController, ChainPlaysAsStandaloneAndFollowsHostTempoAndParameters) {
    TempoHost host;
    host.bpm = 97.0;
    auto c = Start(host);
    Load(*c, "modulation-chain", kChain);
    ReferenceChain reference(kChain, kRate, kBlock, 97.0);
    std::size_t index = 0;
    // Through the hand-over fade-in.
    for (; index < 8; ++index) {
        ControllerBlock(*c, Input(index, 0), Input(index, 1));
        reference.Block(Input(index, 0), Input(index, 1));
    }
    ExpectBlocksMatch(*c, reference, index, 12);

    EffectProcessor* chorus = c->Mixer().FindInstanceNodeProcessor("modulation-chain", "chorus");
    ASSERT_NE(chorus, nullptr);
    EXPECT_EQ(chorus->GetParameter("bpm"), 97.0);
    EXPECT_NEAR(chorus->GetParameter("effectiveRate"), 97.0 / 60.0 / 0.5, 1e-5);

    // The host changes tempo: the executor passes it on before the next block.
    host.bpm = 140.0;
    reference.SetTempo(140.0);
    ExpectBlocksMatch(*c, reference, index, 8);
    EXPECT_NEAR(chorus->GetParameter("effectiveRate"), 140.0 / 60.0 / 0.5, 1e-5);
    EXPECT_NEAR(c->Mixer().FindInstanceNodeProcessor("modulation-chain", "spatial")->GetParameter("effectiveRate"),
                140.0 / 60.0 / 4.0, 1e-9);

    // A parameter change through the mixer's node road.
    {
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("modulation-chain", "tremolo", "depth", 0.9));
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("modulation-chain", "wah", "position", 0.2));
    }
    reference.Node(3).SetParameter("depth", 0.9);
    reference.Node(0).SetParameter("position", 0.2);
    ExpectBlocksMatch(*c, reference, index, 8);

    // The spatial node delays both of its paths; the host hears of it.
    c->UpdateHostLatency();
    ASSERT_FALSE(host.latencies.empty());
    EXPECT_EQ(host.latencies.back(), reference.Node(8).GetLatencySamples());
    EXPECT_GT(host.latencies.back(), 0);
}

TEST_P(ModulationInController, EffectCatalogMessageCarriesEveryTypeWithItsPresets) {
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
        {"decdd132-029a-46a5-a362-edcde007a450", "Chorus", 7, 7},
        {"1a3f3793-7e80-4e3d-ab7b-3ce3ce032fe7", "Flanger", 7, 7},
        {"3aa9dc81-31c2-40d5-9b1b-b0b9d1295e9b", "Phaser", 6, 0},
        {"c9debb02-d7e7-43e3-8330-b387be46dcf4", "Tremolo", 9, 10},
        {"fa81f9aa-5bd6-4726-baff-bb3df65a77da", "Vibe", 7, 7},
        {"b1d69469-4d71-47df-8404-d25bdc29a577", "Rotary", 10, 7},
        {"c13068c1-9c50-4c7c-be9e-eef808990651", "Ring Modulator", 15, 9},
        {"8ae7a185-8075-466f-a83b-72f8dfa50af0", "Wah", 18, 34},
        {"a3196960-a89b-4388-829e-cbf8d8dd91c3", "Spatial 3D", 19, 11},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const json* entry = nullptr;
        for (const json& candidate : message.at("catalog"))
            if (candidate.at("type") == e.uuid) entry = &candidate;
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->at("name"), e.name);
        EXPECT_EQ(entry->at("category"), "modulation");
        EXPECT_EQ(entry->at("parameters").size(), e.parameters);
        const json presets = entry->value("presets", json::array());
        ASSERT_EQ(presets.size(), e.presets);
        for (const json& preset : presets) {
            EXPECT_EQ(preset.at("source"), "factory");
            EXPECT_EQ(preset.at("parameters").size(), preset.at("parameterOrder").size()) << preset.at("id");
        }
    }
}

// A node's tempo switch moved from the page: anything short of 1 leaves the rate free, so
// the node keeps its own rate; 1 follows the host's tempo.
TEST_P(ModulationInController, ATempoSwitchShortOfOneLeavesTheRateFree) {
    TempoHost host;
    host.bpm = 97.0;
    auto c = Start(host);
    const std::vector<ChainNode> chain = {
        {"chorus", "chorus", {{"rate", 2.0}, {"syncDivision", 7}}},
        {"flanger", "flanger", {{"rate", 0.5}, {"syncDivision", 2}}},
        {"phaser", "phaser", {{"rate", 0.7}, {"syncDivision", 4}}},
        {"tremolo", "tremolo", {{"rate", 5.0}, {"syncDivision", 4}}},
    };
    Load(*c, "sync-switches", chain);
    for (const ChainNode& node : chain) {
        SCOPED_TRACE(node.id);
        EffectProcessor* fx = c->Mixer().FindInstanceNodeProcessor("sync-switches", node.id);
        ASSERT_NE(fx, nullptr);
        const double freeRate = fx->GetParameter("effectiveRate");
        for (const double value : {0.5, 0.9, 0.99, 1.0}) {
            c->HandleUIMessage(json{{"type", "updateSignalPathNodeParam"},
                                    {"nodeId", node.id},
                                    {"paramKey", "syncMode"},
                                    {"value", value}}
                                   .dump());
            c->RunMixerHousekeeping();
            fx = c->Mixer().FindInstanceNodeProcessor("sync-switches", node.id);
            ASSERT_NE(fx, nullptr);
            ControllerBlock(*c, Input(0, 0), Input(0, 1));
            EXPECT_EQ(fx->GetParameter("syncMode"), value < 1.0 ? 0.0 : 1.0) << value;
            if (value < 1.0)
                EXPECT_NEAR(fx->GetParameter("effectiveRate"), freeRate, 1e-6) << value;
            else
                EXPECT_GT(std::fabs(fx->GetParameter("effectiveRate") - freeRate), 1e-3) << "synced at 97 bpm";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, ModulationInController, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "MultiCore" : "SingleCore"); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
