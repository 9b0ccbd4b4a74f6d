#pragma once

// A controller that plays one stored preset document, block by block, with the same
// signal on both channels; and a standalone chain of the same effects to compare with.
// The family suites use it to follow a node along the road a user takes: the page's
// "loadPreset", the controller's block output, the mixer's node-parameter road.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/GainPresetState.h"

namespace tonewell::test {

class ChainInController : public ControllerFixtureBase, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int kBlock = 512;
    static constexpr double kRate = 48000.0;

    // Starts a controller (single or multi-core by the test parameter), stores the
    // document and loads it through the page's message.
    std::unique_ptr<PluginController> StartWith(FakePluginHost& host, const char* document, const std::string& id) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(GetParam());
        c->PrepareToPlay(kRate, kBlock);
        RemoveAllActivePresets(*c);
        c->RunMixerHousekeeping();
        host.TakeSent();
        const auto parsed = PresetDocumentFromJson(document);
        EXPECT_TRUE(parsed);
        if (!parsed) return c;
        EXPECT_TRUE(StorePreset(c->GetJsonStore(), *parsed));
        c->HandleUIMessage(R"({"type":"loadPreset","presetId":")" + id + R"("})");
        EXPECT_EQ(c->ActivePresetId(), id);
        c->RunMixerHousekeeping();
        return c;
    }

    // One block through the controller, the audio thread's own heap use guarded (the
    // mixer's retire thread may free replaced presets meanwhile, as it should).
    static std::vector<float> Block(PluginController& c, const std::vector<float>& in) {
        std::vector<float> left = in, right = in;
        StereoBlock io{left.data(), right.data()};
        AllocationGuard guard;
        EXPECT_TRUE(c.ProcessBlock(io, io, static_cast<int>(in.size())));
        return left;
    }

    // The same effects, made by the registry and prepared as the executor does.
    struct Chain {
        std::vector<std::unique_ptr<EffectProcessor>> nodes;

        void Add(const std::string& type, const std::vector<std::pair<std::string, double>>& settings) {
            auto fx = EffectRegistry::Instance().Create(type);
            for (const auto& [k, v] : settings) fx->SetParameter(k, v);
            fx->Prepare(kRate, kBlock);
            nodes.push_back(std::move(fx));
        }
        std::vector<float> Block(const std::vector<float>& in) {
            std::vector<float> l = in, r = in, nl(in.size()), nr(in.size());
            for (auto& fx : nodes) {
                const float* ins[2] = {l.data(), r.data()};
                float* outs[2] = {nl.data(), nr.data()};
                fx->Process(ins, outs, static_cast<int>(in.size()));
                std::swap(l, nl);
                std::swap(r, nr);
            }
            return l;
        }
        void Set(std::size_t node, const std::string& id, double value) { nodes[node]->SetParameter(id, value); }
    };
};

inline std::string CoresName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "MultiCore" : "SingleCore";
}

} // namespace tonewell::test
