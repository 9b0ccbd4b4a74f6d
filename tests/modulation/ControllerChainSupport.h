#pragma once

// A graph of time-based effects on the road a user takes: a preset document holding a
// chain is stored, loaded by the page's "loadPreset" message and played by the
// controller's blocks; the same chain built from standalone effects is the reference.
// A host whose tempo the test sets stands in for the plug-in host.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/modulation/TimeEffectTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/GainPresetState.h"

namespace tonewell::test {

struct ChainNode {
    std::string id;
    std::string type;
    std::vector<Setting> params;
};

class TempoHost : public FakePluginHost {
public:
    double bpm = 120.0;
    double GetHostBpm() const override { return bpm; }
};

// A preset document: __input__ → nodes in order → __output__.
inline std::string ChainPresetJson(const std::string& id, const std::vector<ChainNode>& nodes) {
    nlohmann::json graph;
    graph["nodes"] = nlohmann::json::array();
    graph["edges"] = nlohmann::json::array();
    std::string previous = "__input__";
    for (const ChainNode& n : nodes) {
        nlohmann::json params = nlohmann::json::object();
        for (const auto& [key, value] : n.params) params[key] = value;
        graph["nodes"].push_back({{"id", n.id}, {"type", n.type}, {"params", params}});
        graph["edges"].push_back({{"from", previous}, {"to", n.id}});
        previous = n.id;
    }
    graph["edges"].push_back({{"from", previous}, {"to", "__output__"}});
    return nlohmann::json{{"id", id}, {"name", id}, {"version", 2}, {"graph", graph}}.dump();
}

// The chain run standalone, block by block, with the tempo the executor would send.
class ReferenceChain {
public:
    ReferenceChain(const std::vector<ChainNode>& nodes, double rate, int block, double bpm) {
        for (const ChainNode& n : nodes) {
            std::vector<Setting> settings = n.params;
            auto fx = MakeEffect(n.type, settings, rate, block);
            if (EffectRegistry::Instance().FindDescriptor(n.type)->receivesTempo) fx->SetParameter("bpm", bpm);
            effects_.push_back(std::move(fx));
        }
    }
    EffectProcessor& Node(std::size_t i) { return *effects_[i]; }
    void SetTempo(double bpm) {
        for (std::size_t i = 0; i < effects_.size(); ++i) effects_[i]->SetParameter("bpm", bpm);
    }
    Stereo Block(const Signal& left, const Signal& right) {
        Stereo x{left, right};
        for (auto& fx : effects_) {
            Stereo y{Signal(left.size()), Signal(left.size())};
            const float* ins[2] = {x.left.data(), x.right.data()};
            float* outs[2] = {y.left.data(), y.right.data()};
            fx->Process(ins, outs, static_cast<int>(left.size()));
            x = std::move(y);
        }
        return x;
    }

private:
    std::vector<std::unique_ptr<EffectProcessor>> effects_;
};

class TimeEffectControllerFixture : public ControllerFixtureBase, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int kBlock = 256;
    static constexpr double kRate = 48000.0;

    std::unique_ptr<PluginController> Start(TempoHost& host) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(GetParam());
        c->PrepareToPlay(kRate, kBlock);
        RemoveAllActivePresets(*c);
        c->RunMixerHousekeeping();
        host.TakeSent();
        return c;
    }

    void Load(PluginController& c, const std::string& presetId, const std::vector<ChainNode>& nodes) {
        const auto document = PresetDocumentFromJson(ChainPresetJson(presetId, nodes));
        ASSERT_TRUE(document);
        ASSERT_TRUE(StorePreset(c.GetJsonStore(), *document));
        c.HandleUIMessage(nlohmann::json{{"type", "loadPreset"}, {"presetId", presetId}}.dump());
        ASSERT_EQ(c.ActivePresetId(), presetId);
        c.RunMixerHousekeeping();
    }

    // One block of the controller, in place, under the allocation guard.
    static Stereo ControllerBlock(PluginController& c, const Signal& left, const Signal& right) {
        Stereo io{left, right};
        StereoBlock block{io.left.data(), io.right.data()};
        AllocationGuard guard;
        EXPECT_TRUE(c.ProcessBlock(block, block, static_cast<int>(left.size())));
        return io;
    }

    // Plays `count` blocks from `index` on (input(index, channel) each) through the controller
    // and the reference chain, and checks they agree through the mixer's centre pan.
    template <typename Input>
    void ExpectBlocksMatch(PluginController& c, ReferenceChain& reference, std::size_t& index, std::size_t count,
                           Input input) {
        for (const std::size_t end = index + count; index < end; ++index) {
            const Signal left = input(index, 0), right = input(index, 1);
            const Stereo out = ControllerBlock(c, left, right);
            const Stereo expected = reference.Block(left, right);
            for (int i = 0; i < kBlock; ++i) {
                ASSERT_NEAR(out.left[i], expected.left[i] * kCentrePan, 2e-5) << index << " " << i;
                ASSERT_NEAR(out.right[i], expected.right[i] * kCentrePan, 2e-5) << index << " " << i;
            }
        }
    }
};

} // namespace tonewell::test
