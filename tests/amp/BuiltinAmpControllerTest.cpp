// The built-in amplifier on the road a user takes: a preset document that holds it is
// stored, loaded by the page's "loadPreset" message, runs in the controller's blocks and
// takes a parameter change through the mixer's node-parameter road.

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/amp/AmpTestSupport.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/GainPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

const char* const kPresetDocument = R"({
    "id": "amp-lead", "name": "Amp Lead", "version": 2,
    "graph": {
        "nodes": [{"id": "amp", "type": "amp_builtin", "params": {"gain": 0.7, "stageCount": 3, "treble": 0.65}}],
        "edges": [{"from": "__input__", "to": "amp"}, {"from": "amp", "to": "__output__"}]
    }
})";

class AmpInController : public ControllerFixtureBase, public ::testing::WithParamInterface<bool> {
protected:
    std::unique_ptr<PluginController> Start(FakePluginHost& host) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(GetParam());
        c->PrepareToPlay(kRate, kBlock);
        RemoveAllActivePresets(*c);
        c->RunMixerHousekeeping();
        host.TakeSent();
        return c;
    }

    // One block through the controller (both channels the same signal) and, for
    // comparison, through a standalone amp fed the same blocks.
    std::vector<float> Block(PluginController& c, std::size_t index) {
        const Signal x = MultiTone(kRate, kBlock * (index + 1), 0.2);
        std::vector<float> left(x.end() - kBlock, x.end()), right = left;
        StereoBlock io{left.data(), right.data()};
        // The audio thread's own heap use; the mixer's retire thread may free replaced
        // presets meanwhile, as it should.
        AllocationGuard guard;
        EXPECT_TRUE(c.ProcessBlock(io, io, kBlock));
        return left;
    }
    static Signal ReferenceBlock(BuiltinAmpEffect& amp, std::size_t index) {
        const Signal x = MultiTone(kRate, kBlock * (index + 1), 0.2);
        return RunStereo(amp, Signal(x.end() - kBlock, x.end()), kBlock);
    }
};

TEST_P(AmpInController, LoadedPresetPlaysTheAmpAndTakesParameterChanges) {
    FakePluginHost host;
    auto c = Start(host);
    const auto document = PresetDocumentFromJson(kPresetDocument);
    ASSERT_TRUE(document);
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), *document));
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"amp-lead"})");
    ASSERT_EQ(c->ActivePresetId(), "amp-lead");
    c->RunMixerHousekeeping();

    auto reference = MakeAmp(kRate, {{"gain", 0.7}, {"stageCount", 3}, {"treble", 0.65}}, kBlock);
    std::size_t index = 0;
    // Through the hand-over fade-in.
    for (; index < 8; ++index) {
        Block(*c, index);
        ReferenceBlock(*reference, index);
    }
    // The controller's output is the amp's, at the preset mixer's centre pan.
    for (; index < 12; ++index) {
        const std::vector<float> out = Block(*c, index);
        const Signal expected = ReferenceBlock(*reference, index);
        for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(out[i], expected[i] * kCentrePan, 1e-5) << index << " " << i;
    }

    // A parameter change through the mixer's node road reaches the node between blocks.
    auto unchanged = MakeAmp(kRate, {{"gain", 0.7}, {"stageCount", 3}, {"treble", 0.65}}, kBlock);
    for (std::size_t k = 0; k < index; ++k) ReferenceBlock(*unchanged, k);
    {
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("amp-lead", "amp", "gain", 0.95));
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("amp-lead", "amp", "stageCount", 4));
    }
    reference->SetParameter("gain", 0.95);
    reference->SetParameter("stageCount", 4);
    double moved = 0.0;
    for (const std::size_t end = index + 6; index < end; ++index) {
        const std::vector<float> out = Block(*c, index);
        const Signal expected = ReferenceBlock(*reference, index);
        const Signal before = ReferenceBlock(*unchanged, index);
        for (int i = 0; i < kBlock; ++i) {
            ASSERT_NEAR(out[i], expected[i] * kCentrePan, 1e-5) << index << " " << i;
            moved = std::max(moved, std::fabs(static_cast<double>(expected[i]) - before[i]));
        }
    }
    EXPECT_GT(moved, 0.01) << "the change is audible";

    // The host hears of the resampler's delay.
    c->UpdateHostLatency();
    ASSERT_FALSE(host.latencies.empty());
    EXPECT_EQ(host.latencies.back(), 48);
}

TEST_P(AmpInController, EffectCatalogMessageCarriesTheAmpWithEveryPresetComplete) {
    FakePluginHost host;
    auto c = Start(host);
    c->SendEffectCatalog();
    const std::vector<std::string> sent = host.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    const json message = json::parse(sent[0]);
    ASSERT_EQ(message.at("type"), "effectCatalog");
    const json* amp = nullptr;
    for (const json& entry : message.at("catalog"))
        if (entry.at("type") == "1460a632-6690-4fef-ac6d-6432e3b983f8") amp = &entry;
    ASSERT_NE(amp, nullptr);
    EXPECT_EQ(amp->at("name"), "Heavy American");
    EXPECT_EQ(amp->at("category"), "amp");
    EXPECT_EQ(amp->at("requiresResource"), false);
    ASSERT_EQ(amp->at("parameters").size(), 19u);
    ASSERT_EQ(amp->at("presets").size(), 8u);
    EXPECT_EQ(amp->at("presets")[0].at("id"), "clean-channel");
    for (const json& preset : amp->at("presets")) {
        EXPECT_EQ(preset.at("source"), "factory");
        EXPECT_EQ(preset.at("parameters").size(), 19u) << preset.at("id");
        EXPECT_EQ(preset.at("parameterOrder").size(), 19u) << preset.at("id");
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, AmpInController, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "MultiCore" : "SingleCore"); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
