// The drive, equaliser and gate families on the road a user takes: a preset document
// holding a gate, the three pedals and both equalisers is stored, loaded by the page's
// "loadPreset" message, heard in the controller's blocks (the audio thread's own heap
// use guarded), takes parameter changes through the mixer's node-parameter road, and
// keeps its output finite when the input carries non-finite samples. The catalogue
// message carries the five types with their presets.

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "effects/amp/dynamics/NoiseGateEffect.h"
#include "effects/amp/eq/GraphicEQEffect.h"
#include "effects/amp/eq/ParametricEQEffect.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/drive/SignalTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/GainPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Serves as the prepared maximum and as the length of each block, for the controller and the
// reference alike.
constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

// The edges form one straight line from input to output. The node ids are used again below to
// address parameter changes, and the types and values must agree with ReferenceChain, or the
// sample comparison fails.
const char* const kPresetDocument = R"({
    "id": "tone-chain", "name": "Tone Chain", "version": 2,
    "graph": {
        "nodes": [
            {"id": "gate", "type": "gate_noise", "params": {"threshold": -50, "hold": 20}},
            {"id": "od", "type": "overdrive", "params": {"model": 2, "drive": 0.4}},
            {"id": "dist", "type": "distortion", "params": {"model": 1, "drive": 0.5, "mix": 0.7}},
            {"id": "fuzz", "type": "fuzz", "params": {"model": 1, "drive": 0.3, "mix": 0.4, "level": -6}},
            {"id": "peq", "type": "eq_parametric", "params": {"lowMidGain": -4, "highGain": 3}},
            {"id": "geq", "type": "eq_graphic", "params": {"band3Gain": 5, "band5Gain": -6}}
        ],
        "edges": [
            {"from": "__input__", "to": "gate"}, {"from": "gate", "to": "od"}, {"from": "od", "to": "dist"},
            {"from": "dist", "to": "fuzz"}, {"from": "fuzz", "to": "peq"}, {"from": "peq", "to": "geq"},
            {"from": "geq", "to": "__output__"}
        ]
    }
})";

// The same chain built from the effect classes, fed the same blocks.
struct ReferenceChain {
    // In the order of the preset's edges: 0 gate, 1 overdrive, 2 distortion, 3 fuzz, 4 parametric,
    // 5 graphic. The test reaches nodes by these indexes, so the order must not change on its own.
    std::vector<std::unique_ptr<EffectProcessor>> nodes;

    ReferenceChain() {
        nodes.push_back(std::make_unique<NoiseGateEffect>());
        nodes.push_back(std::make_unique<OverdriveEffect>());
        nodes.push_back(std::make_unique<DistortionEffect>());
        nodes.push_back(std::make_unique<FuzzEffect>());
        nodes.push_back(std::make_unique<ParametricEQEffect>());
        nodes.push_back(std::make_unique<GraphicEQEffect>());
        // Row i belongs to nodes[i] and repeats the params of the preset document. Parameters that
        // are not listed stay at the effect's defaults on both sides.
        const std::vector<std::vector<std::pair<const char*, double>>> params = {
            {{"threshold", -50}, {"hold", 20}},
            {{"model", 2}, {"drive", 0.4}},
            {{"model", 1}, {"drive", 0.5}, {"mix", 0.7}},
            {{"model", 1}, {"drive", 0.3}, {"mix", 0.4}, {"level", -6}},
            {{"lowMidGain", -4}, {"highGain", 3}},
            {{"band3Gain", 5}, {"band5Gain", -6}}};
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            // Values are set before Prepare, so the chain starts from them and not from a change
            // made while it plays.
            for (const auto& [id, v] : params[i]) nodes[i]->SetParameter(id, v);
            nodes[i]->Prepare(kRate, kBlock);
        }
    }

    // The nodes keep their filter, envelope and glide state between calls, so the reference must
    // get each block once and in the controller's order. Both channels carry the same signal and
    // the left one is returned.
    Signal Run(const Signal& x) {
        Signal l = x, r = x, nl(x.size()), nr(x.size());
        for (auto& node : nodes) {
            const float* in[2] = {l.data(), r.data()};
            float* out[2] = {nl.data(), nr.data()};
            node->Process(in, out, static_cast<int>(x.size()));
            // The swap makes this node's output the next node's input and reuses the old buffers
            // as scratch. After the last node the final output is therefore in l, not in nl.
            std::swap(l, nl);
            std::swap(r, nr);
        }
        return l;
    }
};

// Each call builds the sines from sample 0 and keeps the last block, so consecutive indexes join
// without a phase jump: index 2 gives samples 1024 to 1535. The result depends on the index alone,
// so several chains can ask for the same block and get identical input.
Signal InputBlock(std::size_t index) {
    const Signal x = Sine(233.0, kRate, kBlock * (index + 1), 0.2);
    Signal b(x.end() - kBlock, x.end());
    const Signal y = Sine(1410.0, kRate, kBlock * (index + 1), 0.05);
    for (int i = 0; i < kBlock; ++i) b[i] += y[y.size() - kBlock + i];
    return b;
}

// The bool parameter switches the mixer's multi-core mode, so every test here runs once with it
// off and once with it on.
class ToneChainInController : public ControllerFixtureBase, public ::testing::WithParamInterface<bool> {
protected:
    std::unique_ptr<PluginController> Start(FakePluginHost& host) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(GetParam());
        c->PrepareToPlay(kRate, kBlock);
        // Presets already active would be mixed into the output and spoil the comparison with a
        // single chain, so they are removed before the test loads its own.
        RemoveAllActivePresets(*c);
        c->RunMixerHousekeeping();
        // Takes out the messages sent during set-up, so that the catalogue test can expect exactly
        // one.
        host.TakeSent();
        return c;
    }

    // Processes in place: the same StereoBlock is input and output, and the left channel is
    // returned. The copies are made before the guard starts, because their own allocations would
    // otherwise count against the audio call.
    static Signal Block(PluginController& c, const Signal& input) {
        Signal left = input, right = input;
        StereoBlock io{left.data(), right.data()};
        AllocationGuard guard;
        EXPECT_TRUE(c.ProcessBlock(io, io, kBlock));
        return left;
    }
};

TEST_P(ToneChainInController, LoadedPresetPlaysTheChainAndTakesParameterChanges) {
    FakePluginHost host;
    auto c = Start(host);
    const auto document = PresetDocumentFromJson(kPresetDocument);
    ASSERT_TRUE(document);
    // The message carries only an id, so the document must be in the store before it is sent.
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), *document));
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"tone-chain"})");
    ASSERT_EQ(c->ActivePresetId(), "tone-chain");
    c->RunMixerHousekeeping();

    ReferenceChain reference;
    std::size_t index = 0;
    // Eight blocks are 4096 samples, about 85 ms. Nothing is compared yet because the fade scales
    // the controller's output, but the reference runs too, so that both chains have the same
    // history when the comparison starts.
    for (; index < 8; ++index) { // through the hand-over fade-in
        Block(*c, InputBlock(index));
        reference.Run(InputBlock(index));
    }
    for (; index < 12; ++index) {
        const Signal out = Block(*c, InputBlock(index));
        const Signal expected = reference.Run(InputBlock(index));
        // The mixer applies its centre pan gain to the instance, while the bare reference chain
        // has none, so the expected value is scaled here.
        for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(out[i], expected[i] * kCentrePan, 1e-5) << index << " " << i;
    }

    // One change per family through the node-parameter road.
    ReferenceChain unchanged;
    // This chain never gets the changes. It is first run through the 12 blocks already played, so
    // that any later difference from the reference comes from the parameters and not from its
    // history.
    for (std::size_t k = 0; k < index; ++k) unchanged.Run(InputBlock(k));
    {
        // The controller's mutex is held around the mixer's parameter calls, and the braces
        // release it before the next block is processed.
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("tone-chain", "dist", "model", 3));
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("tone-chain", "peq", "highMidGain", 9));
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("tone-chain", "geq", "band4Gain", -8));
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("tone-chain", "gate", "threshold", -10));
    }
    // The same four changes, with no block in between, so that both chains start their glides at
    // the same sample.
    reference.nodes[2]->SetParameter("model", 3);
    reference.nodes[4]->SetParameter("highMidGain", 9);
    reference.nodes[5]->SetParameter("band4Gain", -8);
    reference.nodes[0]->SetParameter("threshold", -10);
    double moved = 0.0;
    // The end is fixed on entry because index itself advances: blocks 12 to 19 are compared,
    // including the first ones, where the changes are still in transition.
    for (const std::size_t end = index + 8; index < end; ++index) {
        const Signal out = Block(*c, InputBlock(index));
        const Signal expected = reference.Run(InputBlock(index));
        const Signal before = unchanged.Run(InputBlock(index));
        for (int i = 0; i < kBlock; ++i) {
            ASSERT_NEAR(out[i], expected[i] * kCentrePan, 1e-5) << index << " " << i;
            // If the changes hardly altered the sound, a controller that ignored them would still
            // pass the comparison above. This measures how far the changed reference departs from
            // the unchanged one.
            moved = std::max(moved, std::fabs(static_cast<double>(expected[i]) - before[i]));
        }
    }
    EXPECT_GT(moved, 0.01) << "the changes are audible";

    // Non-finite input: the output stays finite and the chain plays on.
    Signal poisoned = InputBlock(index++);
    // Every 17th sample is replaced, 31 of the 512. Even positions such as 0 and 34 get infinity
    // and odd ones such as 17 get NaN, so both kinds occur in one block.
    for (int i = 0; i < kBlock; i += 17) poisoned[i] = (i % 2) ? NAN : INFINITY;
    EXPECT_TRUE(AllFinite(Block(*c, poisoned)));
    // The reference did not get the poisoned block, so its history no longer matches and samples
    // aren't compared. Four clean blocks must stay finite, and their peak shows that the chain has
    // not fallen silent for good.
    double level = 0.0;
    for (int k = 0; k < 4; ++k) {
        const Signal out = Block(*c, InputBlock(index++));
        ASSERT_TRUE(AllFinite(out));
        level = std::max<double>(level, Peak(out.data(), out.size()));
    }
    EXPECT_GT(level, 0.01);
}

TEST_P(ToneChainInController, EffectCatalogCarriesTheFiveTypesWithTheirPresets) {
    FakePluginHost host;
    auto c = Start(host);
    c->SendEffectCatalog();
    const std::vector<std::string> sent = host.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    const json message = json::parse(sent[0]);
    struct Expected {
        const char* uuid;
        const char* name;
        const char* category;
        std::size_t parameters;
        std::size_t presets;
        // Empty when the type has no default preset to find.
        const char* defaultPreset;
    };
    const Expected expected[] = {
        {"fa9e05a8-168a-4293-aa91-6b770de3da1d", "Overdrive", "drive", 7, 0, ""},
        {"686773c9-30ac-4f33-b0f8-9222146d45b1", "Distortion", "drive", 11, 0, ""},
        {"3a38b19c-1d97-4989-b5bb-12bcc59d1e6b", "Fuzz", "drive", 7, 0, ""},
        {"4b4025ca-64cd-4180-be79-81873b618dba", "Parametric EQ", "eq", 14, 8, "flat"},
        {"ef8240ba-c973-4e09-ab65-4faf56a8ecbf", "Graphic Equalizer", "eq", 42, 6, "general-5"},
        {"e8388de1-d262-4123-a123-8dbc56f657bc", "Noise Gate", "dynamics", 9, 8, "standard-gate"},
    };
    for (const Expected& e : expected) {
        // Points into message, which must stay alive while entry is used. It stays null when the
        // type is absent, and the assertion then stops the test before it is dereferenced.
        const json* entry = nullptr;
        for (const json& candidate : message.at("catalog"))
            if (candidate.at("type") == e.uuid) entry = &candidate;
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_EQ(entry->at("name"), e.name);
        EXPECT_EQ(entry->at("category"), e.category);
        EXPECT_EQ(entry->at("parameters").size(), e.parameters) << e.name;
        // An entry without a "presets" key reads as an empty array, so it counts as zero presets
        // instead of throwing.
        EXPECT_EQ(entry->value("presets", json::array()).size(), e.presets) << e.name;
        for (const json& p : entry->value("presets", json::array())) {
            EXPECT_EQ(p.at("source"), "factory");
            EXPECT_EQ(p.at("parameters").size(), p.at("parameterOrder").size()) << e.name;
        }
        // The default preset is looked up through the registry's descriptor and not in the
        // message, so the row is checked against both sources.
        const auto descriptor = EffectRegistry::Instance().FindDescriptor(e.uuid);
        ASSERT_TRUE(descriptor);
        const FactoryPreset* preset = FindDefaultFactoryPreset(descriptor->presets);
        EXPECT_EQ(preset ? preset->id : std::string(), e.defaultPreset) << e.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, ToneChainInController, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "MultiCore" : "SingleCore"); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
