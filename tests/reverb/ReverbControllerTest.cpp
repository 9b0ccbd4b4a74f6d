// Every reverb type on the road a user takes: a preset document holding it is stored,
// loaded by the page's "loadPreset" message, heard in the controller's blocks (each
// under the allocation guard), takes parameter changes through the mixer's node road,
// and keeps ringing after the input stops: the graph's long-tail flag holds the mixer's
// silence sleep off until the tail has died.

#include <cmath>
#include <numbers>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/reverb/ReverbTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/GainPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kControllerBlock = 512;

struct ControllerCase {
    std::string name;
    std::string typeId;
    Settings settings;    // in the preset document
    std::string changeId; // then changed through the node road
    double changeValue;
};

void PrintTo(const ControllerCase& c, std::ostream* os) { *os << c.name; }

class ReverbInController : public ControllerFixtureBase, public ::testing::WithParamInterface<ControllerCase> {
protected:
    std::unique_ptr<PluginController> Start(FakePluginHost& host, bool multiCore = false) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(multiCore);
        c->PrepareToPlay(kRate, kControllerBlock);
        RemoveAllActivePresets(*c);
        c->RunMixerHousekeeping();
        host.TakeSent();
        return c;
    }

    static std::string Document(const ControllerCase& c) {
        json params = json::object();
        for (const auto& [id, value] : c.settings) params[id] = value;
        const json doc = {{"id", "verb"},
                          {"name", "Verb"},
                          {"version", 2},
                          {"graph",
                           {{"nodes", {{{"id", "rv"}, {"type", c.typeId}, {"params", params}}}},
                            {"edges", {{{"from", "__input__"}, {"to", "rv"}}, {{"from", "rv"}, {"to", "__output__"}}}}}}};
        return doc.dump();
    }

    // One block of x (both channels) through the controller on the audio thread's terms.
    static std::vector<float> Block(PluginController& c, const std::vector<float>& x) {
        std::vector<float> left = x, right = x;
        StereoBlock io{left.data(), right.data()};
        AllocationGuard guard; // the audio thread's own heap use
        EXPECT_TRUE(c.ProcessBlock(io, io, kControllerBlock));
        return left;
    }

    static std::vector<float> Reference(EffectProcessor& fx, const std::vector<float>& x) {
        return test::Run(fx, x, x, kControllerBlock).left;
    }
};

std::vector<float> BurstBlock(unsigned seed) { return Noise(kControllerBlock, seed, 0.3f); }
std::vector<float> SilentBlock() { return std::vector<float>(kControllerBlock, 0.0f); }

TEST_P(ReverbInController, LoadedPresetPlaysTheReverbAndItsTailOutlivesTheInput) {
    const ControllerCase& p = GetParam();
    FakePluginHost host;
    auto c = Start(host);
    const auto document = PresetDocumentFromJson(Document(p));
    ASSERT_TRUE(document);
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), *document));
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"verb"})");
    ASSERT_EQ(c->ActivePresetId(), "verb");
    c->RunMixerHousekeeping();

    // The node is the registered reverb, and the graph knows it rings on.
    const auto& instances = c->Mixer().instanceList.instances;
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_TRUE(instances.front()->executor.longTail);
    EffectProcessor* node = c->Mixer().FindInstanceNodeProcessor("verb", "rv");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetTypeId(), p.typeId);

    auto reference = EffectRegistry::Instance().Create(EffectRegistry::Instance().ResolveAlias(p.typeId));
    ASSERT_NE(reference, nullptr);
    for (const auto& [id, value] : p.settings) reference->SetParameter(id, value);
    reference->Prepare(kRate, kControllerBlock);

    // Silence through the hand-over fade-in, then a burst, then silence: the controller's
    // output is the reverb's at the preset mixer's centre pan.
    std::size_t index = 0;
    for (; index < 8; ++index) Block(*c, SilentBlock()), Reference(*reference, SilentBlock());
    double tailEnergy = 0.0;
    for (; index < 120; ++index) {
        const std::vector<float> in = index < 12 ? BurstBlock(static_cast<unsigned>(index)) : SilentBlock();
        const std::vector<float> out = Block(*c, in);
        const std::vector<float> expected = Reference(*reference, in);
        for (int i = 0; i < kControllerBlock; ++i)
            ASSERT_NEAR(out[i], expected[i] * kCentrePan, 2e-5) << p.name << " block " << index << " sample " << i;
        if (index >= 60) tailEnergy += Rms(out, 0, out.size());
        EXPECT_FALSE(c->Mixer().sleeping) << "the mixer slept while the tail was ringing, block " << index;
    }
    EXPECT_GT(tailEnergy, 1e-4) << "nothing heard half a second after the input stopped";

    // A change through the node road reaches the node between blocks.
    {
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("verb", "rv", p.changeId, p.changeValue));
    }
    reference->SetParameter(p.changeId, p.changeValue);
    EXPECT_EQ(node->GetParameter(p.changeId), reference->GetParameter(p.changeId));
    for (const std::size_t end = index + 12; index < end; ++index) {
        const std::vector<float> in = index < end - 8 ? BurstBlock(static_cast<unsigned>(index)) : SilentBlock();
        const std::vector<float> out = Block(*c, in);
        const std::vector<float> expected = Reference(*reference, in);
        for (int i = 0; i < kControllerBlock; ++i)
            ASSERT_NEAR(out[i], expected[i] * kCentrePan, 2e-5) << p.name << " block " << index << " sample " << i;
    }
}

// The silence sleep waits the long hold after the tail has died away, never less.
TEST_P(ReverbInController, SilenceSleepWaitsTheLongHoldAfterTheTail) {
    const ControllerCase& p = GetParam();
    FakePluginHost host;
    auto c = Start(host);
    const auto document = PresetDocumentFromJson(Document(p));
    ASSERT_TRUE(document && StorePreset(c->GetJsonStore(), *document));
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"verb"})");
    c->RunMixerHousekeeping();
    for (int i = 0; i < 8; ++i) Block(*c, SilentBlock());
    for (int i = 0; i < 4; ++i) Block(*c, BurstBlock(static_cast<unsigned>(i)));

    const std::int64_t hold = c->Mixer().silenceHoldLong;
    std::int64_t sample = 0, lastAudible = 0;
    bool slept = false;
    const std::int64_t limit = static_cast<std::int64_t>(60 * kRate);
    while (sample < limit && !slept) {
        const std::vector<float> out = Block(*c, SilentBlock());
        sample += kControllerBlock;
        if (c->Mixer().sleeping) {
            slept = true;
            break;
        }
        if (Peak(out) >= 0.000015f) lastAudible = sample;
    }
    ASSERT_TRUE(slept) << "the tail never ended";
    EXPECT_GE(sample - lastAudible, hold) << p.name;
    EXPECT_GT(lastAudible, static_cast<std::int64_t>(0.5 * kRate)) << "the tail was cut short";
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReverbInController,
    ::testing::Values(ControllerCase{"room", "reverb_room", {{"decay", 0.5}, {"mix", 0.5}}, "damping", 0.9},
                      ControllerCase{"chamber", "reverb_chamber", {{"size", 0.8}, {"mix", 0.6}}, "tone", 0.1},
                      ControllerCase{"advanced", "reverb_advanced", {{"character", 2}, {"drive", 0.4}}, "width", 0.2},
                      ControllerCase{"spring", "reverb_spring", {{"decay", 0.6}, {"mix", 0.5}}, "drive", 0.9},
                      ControllerCase{"ambient", "reverb_ambient", {{"decay", 0.3}, {"mix", 0.5}, {"shimmer", 0.5}},
                                     "freeze", 1},
                      ControllerCase{"verbal", "reverb_verbal", {{"machine", 2}, {"decay", 1.5}, {"mix", 0.6}},
                                     "machine", 8}),
    [](const auto& info) { return info.param.name; });

// Two reverbs side by side in one graph (a split into the branch mixer): the executor
// runs the branches on its worker pool, and no thread touches the heap while it does.
TEST_F(ReverbInController, SplitReverbsRunOnTheWorkerPoolWithoutTouchingTheHeap) {
    FakePluginHost host;
    auto c = Start(host, true);
    const char* const text = R"({"id": "wide", "name": "Wide", "version": 2, "graph": {
        "nodes": [{"id": "split", "type": "splitter"},
                  {"id": "a", "type": "reverb_ambient", "params": {"mix": 0.7, "shimmer": 0.4}},
                  {"id": "b", "type": "reverb_verbal", "params": {"machine": 6, "mix": 0.7}},
                  {"id": "mix", "type": "mixer"}],
        "edges": [{"from": "__input__", "to": "split"}, {"from": "split", "to": "a"}, {"from": "split", "to": "b"},
                  {"from": "a", "to": "mix", "toPort": 0}, {"from": "b", "to": "mix", "toPort": 1},
                  {"from": "mix", "to": "__output__"}]}})";
    const auto document = PresetDocumentFromJson(text);
    ASSERT_TRUE(document && StorePreset(c->GetJsonStore(), *document));
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"wide"})");
    ASSERT_EQ(c->ActivePresetId(), "wide");
    c->RunMixerHousekeeping();
    ASSERT_EQ(c->Mixer().instanceList.instances.size(), 1u);
    EXPECT_TRUE(c->Mixer().instanceList.instances.front()->executor.multiCore);
    // The guard below counts every thread: what the load replaced is freed here and now
    // (stopping the retire thread frees its queue on this thread), and the restarted
    // thread has nothing to free while the blocks run.
    c->Mixer().retireQueue.Stop();
    c->Mixer().retireQueue.Start();
    ASSERT_EQ(c->Mixer().retireQueue.QueuedCount(), 0u);

    auto ambient = Prepared([] { return EffectRegistry::Instance().Create(EffectRegistry::Instance().ResolveAlias("reverb_ambient")); },
                            {{"mix", 0.7}, {"shimmer", 0.4}}, kRate, kControllerBlock);
    auto verbal = Prepared([] { return EffectRegistry::Instance().Create(EffectRegistry::Instance().ResolveAlias("reverb_verbal")); },
                           {{"machine", 6}, {"mix", 0.7}}, kRate, kControllerBlock);
    const float branchPan = static_cast<float>(std::cos(std::numbers::pi / 4.0));
    for (std::size_t index = 0; index < 40; ++index) {
        const std::vector<float> in = index >= 8 && index < 14 ? BurstBlock(static_cast<unsigned>(index)) : SilentBlock();
        std::vector<float> left = in, right = in;
        StereoBlock io{left.data(), right.data()};
        {
            AllocationGuard guard(AllocationGuard::Scope::AllThreads);
            ASSERT_TRUE(c->ProcessBlock(io, io, kControllerBlock));
        }
        const std::vector<float> a = Reference(*ambient, in), b = Reference(*verbal, in);
        for (int i = 0; i < kControllerBlock; ++i)
            ASSERT_NEAR(left[i], kCentrePan * branchPan * (a[i] + b[i]), 2e-5) << "block " << index << " sample " << i;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
