// A user's own effect, the way a user makes one: examples/custom-effect/soft_clip.c,
// compiled by clang for wasm32 when this binary is built (the README's command), put on a
// Custom Effect node through the page's messages. What the engine plays is checked sample
// by sample against the C formula; the parameters the C file declares reach the page and
// are set from it; a fault the user dials in stops the guest and the page is told why.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/graph/CustomEffectNodes.h"
#include "custom/wasm/WasmGuestDescriptor.h"
#include "storage/FileUtilities.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kNode = "b96693c3-b1f4-44f8-99b4-016620f89d95_" + std::to_string(kFixedTicks);

fs::path SoftClipModule() { return fs::path(TONEWELL_TEST_WASM_DIR) / "soft_clip.wasm"; }

// The C file's transfer, in the same single-precision steps.
float SoftClip(float x, float drive, float level) {
    const float driven = drive * x;
    return level * driven / (1.0f + std::fabs(driven));
}

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

struct Stereo {
    std::vector<float> left, right;
};

class UserEffectInC : public GraphEditFixture {
protected:
    void SetUp() override {
        GraphEditFixture::SetUp();
        SetCustomEffects(true);
        Load({{"nodes", json::array({NodeJson("__input__", "input"), NodeJson("__output__", "output")})},
              {"edges", json::array({EdgeJson("__input__", "__output__")})}});
        // What the program does around the chain (its output level) is one fixed gain,
        // taken from the empty chain and applied to the formula.
        Settle();
        Stereo dry;
        const Stereo through = Run(4, &dry);
        const std::size_t peak = static_cast<std::size_t>(kRate / 997.0 / 4.0);
        outputGain_ = through.left[peak] / dry.left[peak];
        ASSERT_GT(outputGain_, 0.5f) << "the empty chain is heard";
        for (std::size_t i = 0; i < dry.left.size(); ++i) {
            ASSERT_NEAR(through.left[i], outputGain_ * dry.left[i], 1e-6f) << "left " << i;
            ASSERT_NEAR(through.right[i], outputGain_ * dry.right[i], 1e-6f) << "right " << i;
        }
        // The page's road: add a Custom Effect after the input, then "Import module as
        // custom effect…" with the compiled file.
        Send({{"type", "addSignalPathNode"}, {"effectType", "wasm_host"}, {"insertAfter", "__input__"}});
        ImportModule();
    }

    // What the page sends for a module file the user picked, put on the node at once.
    void ImportModule() {
        host.TakeSent();
        Send({{"type", "importGeneratedCustomEffect"},
              {"nodeId", kNode},
              {"applyToNode", true},
              {"entry", {{"name", "My Soft Clip"}, {"description", ""}}},
              {"module",
               {{"data", Base64Encode(ReadFileToString(SoftClipModule()))},
                {"fileName", "soft_clip.wasm"},
                {"subfolder", "generated/soft_clip"},
                {"descriptorText", ""},
                {"specText", ""}}}});
        const Strings errors = TakeErrors();
        EXPECT_EQ(errors, Strings{});
        Settle();
    }

    void SetNodeParam(const std::string& key, double value) {
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", kNode}, {"paramKey", key}, {"value", value}});
    }

    // Lets edits, node swaps and parameter glides finish.
    void Settle() { Run(static_cast<int>(kRate * 0.5 / kBlock)); }

    // Blocks of two sines (left 0.9 at 997 Hz, right 0.3 at 331 Hz) through the
    // controller's block entry under the allocation guard: what went in and what came out.
    Stereo Run(int blocks, Stereo* input = nullptr) {
        Stereo out;
        std::vector<float> left(kBlock), right(kBlock);
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i) {
                const double t = static_cast<double>(sample_++) / kRate;
                left[static_cast<std::size_t>(i)] = static_cast<float>(0.9 * std::sin(kTwoPi * 997.0 * t));
                right[static_cast<std::size_t>(i)] = static_cast<float>(0.3 * std::sin(kTwoPi * 331.0 * t));
            }
            if (input != nullptr) {
                input->left.insert(input->left.end(), left.begin(), left.end());
                input->right.insert(input->right.end(), right.begin(), right.end());
            }
            StereoBlock block{left.data(), right.data()};
            {
                AllocationGuard guard;
                EXPECT_TRUE(controller->ProcessBlock(block, block, kBlock));
            }
            out.left.insert(out.left.end(), left.begin(), left.end());
            out.right.insert(out.right.end(), right.begin(), right.end());
        }
        return out;
    }

    // Plays a while and checks every sample against the C formula.
    void ExpectTransfer(float drive, float level) {
        Stereo in;
        const Stereo out = Run(8, &in);
        for (std::size_t i = 0; i < in.left.size(); ++i) {
            ASSERT_NEAR(out.left[i], outputGain_ * SoftClip(in.left[i], drive, level), 1e-6f) << "left " << i;
            ASSERT_NEAR(out.right[i], outputGain_ * SoftClip(in.right[i], drive, level), 1e-6f) << "right " << i;
        }
    }

    // The state the page gets on the next tick, unasked.
    json NextState() {
        controller->OnEditorTick();
        const std::vector<json> states = OfType(host.TakeSent(), "state");
        return states.empty() ? json::object() : states.back();
    }

    json PageState() {
        host.TakeSent();
        Send({{"type", "requestState"}});
        return NextState();
    }

    float outputGain_ = 1.0f;

    json PageNode() {
        const json state = PageState();
        const std::string scene = state.value("activeSceneId", "");
        for (const json& s : state["preset"].value("scenes", json::array())) {
            if (s.value("id", "") != scene) continue;
            for (const json& node : s["graph"]["nodes"])
                if (node.value("id", "") == kNode) return node;
        }
        ADD_FAILURE() << "the page's graph has no node " << kNode;
        return json::object();
    }

private:
    long long sample_ = 0;
};

TEST_F(UserEffectInC, TheCFilesParametersReachThePageWithTheirRangesAndDefaults) {
    const json node = PageNode();
    EXPECT_EQ(node["label"], "My Soft Clip") << "the name the user gave the import";
    EXPECT_EQ(node["category"], "drive");
    EXPECT_EQ(node["params"], (json{{"drive", 1.0}, {"fault", 0.0}, {"level", 1.0}, {"inputGainDb", 0.0}, {"mix", 1.0},
                                    {"outputGainDb", 0.0}}));
    EXPECT_FALSE(PageState()["nodeErrors"].contains(kNode));

    // The page draws the controls from the descriptor the node carries.
    const std::string cache = node["config"].value(kWasmDescriptorConfigKey, "");
    std::string error;
    const std::optional<WasmGuestDescriptor> descriptor = ParseWasmDescriptorConfig(cache, &error);
    ASSERT_TRUE(descriptor) << error;
    EXPECT_EQ(descriptor->name, "Soft Clip");
    EXPECT_EQ(descriptor->version, "1.0");
    ASSERT_EQ(descriptor->parameters.size(), 3u);
    const EffectParameterDescriptor& drive = descriptor->parameters[0].descriptor;
    EXPECT_EQ(drive.key, "drive");
    EXPECT_EQ(drive.name, "Drive");
    EXPECT_EQ(drive.min, 0.0);
    EXPECT_EQ(drive.max, 8.0);
    EXPECT_EQ(drive.unit, "x");
    EXPECT_EQ(descriptor->parameters[1].descriptor.key, "level");
    EXPECT_EQ(descriptor->parameters[1].slot, 1u);
    const EffectParameterDescriptor& fault = descriptor->parameters[2].descriptor;
    EXPECT_EQ(fault.key, "fault");
    EXPECT_EQ(fault.labels, (std::vector<std::string>{"none", "divide by zero", "trap"}));
    EXPECT_EQ(fault.unit, "enum");
}

TEST_F(UserEffectInC, TheEngineOutputIsTheCFormulaAndFollowsThePagesSliders) {
    ExpectTransfer(1.0f, 1.0f);

    SetNodeParam("drive", 4.0);
    SetNodeParam("level", 0.5);
    Settle();
    ExpectTransfer(4.0f, 0.5f);
    const json node = PageNode();
    EXPECT_EQ(node["params"]["drive"], 4.0);
    EXPECT_EQ(node["params"]["level"], 0.5);

    // The host's own controls sit around the guest: the mix at 0 is the dry input.
    SetNodeParam("mix", 0.0);
    Settle();
    Stereo in;
    const Stereo out = Run(4, &in);
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        ASSERT_NEAR(out.left[i], outputGain_ * in.left[i], 1e-6f) << i;
        ASSERT_NEAR(out.right[i], outputGain_ * in.right[i], 1e-6f) << i;
    }
}

struct FaultCase {
    const char* name;
    double fault;
    const char* error;
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class UserEffectFaults : public UserEffectInC, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UserEffectFaults, StopTheGuestTellThePageWhyAndPassTheInputThroughUntilTheModuleIsLoadedAgain) {
    const FaultCase& c = GetParam();
    SetNodeParam("drive", 4.0);
    Settle();
    controller->OnEditorTick();
    host.TakeSent();

    SetNodeParam("fault", c.fault);
    Settle();
    EXPECT_EQ(NextState()["nodeErrors"].value(kNode, ""), c.error);
    // Clipped no more: the input comes back, every sample finite.
    Stereo in;
    Stereo out = Run(4, &in);
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        ASSERT_NEAR(out.left[i], outputGain_ * in.left[i], 1e-6f) << i;
        ASSERT_NEAR(out.right[i], outputGain_ * in.right[i], 1e-6f) << i;
    }
    // Turning the fault off alone does not restart a stopped guest.
    SetNodeParam("fault", 0.0);
    Settle();
    out = Run(1, &in);
    EXPECT_NEAR(out.left.back(), outputGain_ * in.left.back(), 1e-6f);
    EXPECT_EQ(PageState()["nodeErrors"].value(kNode, ""), c.error);

    // Importing the module again does, and the error goes from the page.
    ImportModule();
    EXPECT_FALSE(PageState()["nodeErrors"].contains(kNode));
    ExpectTransfer(4.0f, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UserEffectFaults,
    ::testing::Values(FaultCase{"DivideByZero", 1.0, "WASM process trapped: integer divide by zero"},
                      FaultCase{"BuiltinTrap", 2.0, "WASM process trapped: unreachable executed"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
