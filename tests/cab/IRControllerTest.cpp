// The impulse-response effects on the road a user takes: a preset document whose node
// names an impulse file is stored, loaded by the page's "loadPreset" message and heard in
// the controller's blocks; a quality change through the mixer's node-parameter road is
// rebuilt by the controller's rebuild pass and crossfaded; a missing or broken file
// leaves the node passing audio through with its last error telling why. The audio
// thread's blocks run under the allocation guard.

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/cab/IRTestSupport.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/GainPresetState.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr int kBlock = 512;

enum class Outcome { Plays, PassesThrough };

struct RoadCase {
    const char* name;
    const char* type;
    const char* file; // "good", "missing" or "broken"
    nlohmann::json params;
    Outcome outcome;
    const char* lastError; // start of the node's last error when it passes through
};

std::ostream& operator<<(std::ostream& os, const RoadCase& c) { return os << c.name; }

class IRInController : public ControllerFixtureBase, public ::testing::WithParamInterface<RoadCase> {
protected:
    ScratchFolder folder;
    const std::vector<float> impulse = DecayingImpulse(6000, 3, 40, 0.0015);
    std::filesystem::path File(const std::string& kind) {
        if (kind == "good") return WriteImpulse(folder, "room.wav", impulse, DecayingImpulse(6000, 4, 40, 0.0015));
        if (kind == "broken") return folder.Write("broken.wav", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
        return folder.path() / "missing.wav";
    }

    std::unique_ptr<PluginController> Start(FakePluginHost& host) {
        auto c = MakeController(host);
        c->PrepareToPlay(kRate, kBlock);
        RemoveAllActivePresets(*c);
        c->RunMixerHousekeeping();
        host.TakeSent();
        return c;
    }

    static std::vector<float> Input(std::size_t index) {
        std::vector<float> x = Noise(kBlock, static_cast<std::uint32_t>(100 + index), 0.3f);
        return x;
    }

    // One block through the controller, both channels the same signal.
    static std::vector<float> Block(PluginController& c, std::size_t index) {
        std::vector<float> left = Input(index), right = left;
        StereoBlock io{left.data(), right.data()};
        // The audio thread's own heap use; the mixer's retire thread may free meanwhile.
        AllocationGuard guard;
        EXPECT_TRUE(c.ProcessBlock(io, io, kBlock));
        return left;
    }
    static std::vector<float> Reference(EffectProcessor& fx, std::size_t index) {
        const std::vector<float> x = Input(index);
        // This thread only: the retire thread may still free the preset the load replaced.
        return RunBlocks(fx, x, x, kBlock, AllocationGuard::Scope::ThisThread).left;
    }
};

TEST_P(IRInController, PresetNamingAnImpulseFilePlaysItOrPassesThroughWithTheReason) {
    const RoadCase& c = GetParam();
    FakePluginHost host;
    auto controller = Start(host);
    const std::filesystem::path file = File(c.file);
    nlohmann::json node = {{"id", "ir"}, {"type", c.type}, {"params", c.params},
                           {"resources", {{{"resourceType", "ir"}, {"filePath", file.string()}}}}};
    const nlohmann::json document = {
        {"id", "ir-preset"}, {"name", "IR"}, {"version", 2},
        {"graph", {{"nodes", {node}}, {"edges", {{{"from", "__input__"}, {"to", "ir"}}, {{"from", "ir"}, {"to", "__output__"}}}}}}};
    const auto preset = PresetDocumentFromJson(document.dump());
    ASSERT_TRUE(preset);
    ASSERT_TRUE(StorePreset(controller->GetJsonStore(), *preset));
    controller->HandleUIMessage(R"({"type":"loadPreset","presetId":"ir-preset"})");
    ASSERT_EQ(controller->ActivePresetId(), "ir-preset");
    controller->RunMixerHousekeeping();

    EffectProcessor* processor = controller->Mixer().FindInstanceNodeProcessor("ir-preset", "ir");
    ASSERT_NE(processor, nullptr);
    ASSERT_EQ(processor->GetTypeId(), c.type);

    // The same effect outside the controller, fed the same blocks.
    std::unique_ptr<EffectProcessor> reference;
    if (std::string(c.type) == "cab_ir") {
        auto cab = std::make_unique<IRCabEffect>();
        for (auto& [id, value] : c.params.items()) cab->SetParameter(id, value.get<double>());
        cab->LoadResources({SlotResource(file, 0)}, {file});
        reference = std::move(cab);
    } else {
        auto reverb = std::make_unique<IRReverbEffect>();
        for (auto& [id, value] : c.params.items()) reverb->SetParameter(id, value.get<double>());
        reverb->LoadResource(file);
        reference = std::move(reverb);
    }
    reference->Prepare(kRate, kBlock);

    const auto lastError = [&]() -> std::string {
        if (auto* cab = dynamic_cast<IRCabEffect*>(processor)) return cab->GetLastError();
        return dynamic_cast<IRReverbEffect*>(processor)->GetLastError();
    };
    if (c.outcome == Outcome::PassesThrough) {
        EXPECT_FALSE(processor->IsReady());
        EXPECT_EQ(lastError().rfind(c.lastError, 0), 0u) << lastError();
        EXPECT_NE(lastError().find(file.string()), std::string::npos);
    } else {
        EXPECT_TRUE(processor->IsReady()) << lastError();
        EXPECT_TRUE(lastError().empty()) << lastError();
    }

    std::size_t index = 0;
    for (; index < 8; ++index) { // through the hand-over fade-in
        Block(*controller, index);
        Reference(*reference, index);
    }
    double level = 0.0;
    for (; index < 12; ++index) {
        const std::vector<float> out = Block(*controller, index);
        const std::vector<float> expected = Reference(*reference, index);
        const std::vector<float> dry = Input(index);
        for (int i = 0; i < kBlock; ++i) {
            ASSERT_NEAR(out[i], expected[i] * kCentrePan, 2e-5) << index << " " << i;
            if (c.outcome == Outcome::PassesThrough) {
                ASSERT_NEAR(out[i], dry[i] * kCentrePan, 1e-6);
            }
            level = std::max(level, std::fabs(static_cast<double>(expected[i]) - dry[i]));
        }
    }
    if (c.outcome == Outcome::PassesThrough) return;
    EXPECT_GT(level, 0.01) << "the impulse is audible";

    // Quality through the node-parameter road: pending until the controller's rebuild
    // pass, then a 30 ms crossfade.
    {
        std::lock_guard<std::mutex> lock(controller->ControllerMutex());
        ASSERT_TRUE(controller->Mixer().SetInstanceNodeParameter("ir-preset", "ir", "quality", 0));
    }
    reference->SetParameter("quality", 0);
    controller->RunPendingGraphRebuilds();
    auto job = reference->CreateDeferredRebuild();
    ASSERT_NE(job, nullptr);
    job->Run();
    reference->CommitDeferredRebuild(job.get());
    EXPECT_EQ(processor->GetParameter("quality"), 0.0);
    for (const std::size_t end = index + 6; index < end; ++index) {
        const std::vector<float> out = Block(*controller, index);
        const std::vector<float> expected = Reference(*reference, index);
        for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(out[i], expected[i] * kCentrePan, 2e-5) << index << " " << i;
    }
    EXPECT_EQ(processor->CreateDeferredRebuild(), nullptr) << "the controller committed it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IRInController,
    ::testing::Values(RoadCase{"CabinetPlaysItsImpulse", "cab_ir", "good", {{"mix", 0.8}, {"quality", 3}}, Outcome::Plays, ""},
                      RoadCase{"ReverbPlaysItsImpulse", "reverb_ir", "good", {{"mix", 0.5}, {"tone", 0.7}}, Outcome::Plays, ""},
                      RoadCase{"CabinetWithMissingFilePassesThrough", "cab_ir", "missing", {}, Outcome::PassesThrough,
                               "IR A file not found: "},
                      RoadCase{"CabinetWithBrokenFilePassesThrough", "cab_ir", "broken", {}, Outcome::PassesThrough,
                               "Failed to load IR A: "},
                      RoadCase{"ReverbWithMissingFilePassesThrough", "reverb_ir", "missing", {}, Outcome::PassesThrough,
                               "IR file not found: "},
                      RoadCase{"ReverbWithBrokenFilePassesThrough", "reverb_ir", "broken", {}, Outcome::PassesThrough,
                               "Failed to load/parse IR WAV file: "}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
