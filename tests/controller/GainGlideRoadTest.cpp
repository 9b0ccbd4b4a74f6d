// Gains a user drags or automates, moved through the page's road: a 1 kHz sine plays
// through a preset of one node while "updateSignalPathNodeParam" moves one of the node's
// gains a step every block. A gain that jumps once per block puts lines at the block
// rate around the tone (zipper noise); a smoothed one adds nothing above -80 dB relative
// to the tone that the node does not show with the control held still.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ClickAndZipperSupport.h"
#include "tests/controller/GlideTestIrs.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

enum class Node { Cabinet, Reverb, Custom };

struct SweepCase {
    const char* name;
    Node node;
    const char* key;
    double from, to;
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c) { return os << c.name; }

class GainGlideRoad : public GraphEditFixture, public ::testing::WithParamInterface<SweepCase> {
protected:
    void SetUp() override {
        GraphEditFixture::SetUp();
        Send({{"type", "setSetting"}, {"key", "features.customEffects.enabled"}, {"value", true}});
        host.TakeSent();
    }

    // The node under test with the control at `value`: two different short cabinets (so
    // wet and dry, A and B, and the two pan sides all differ), a decaying reverb, or the
    // custom gain module at half gain.
    json NodeAt(const SweepCase& c, double value) {
        json node;
        if (c.node == Node::Cabinet) {
            const std::string a = WriteMonoWav(Root(), "a.wav", ShortLowPassIr());
            const std::string b = WriteMonoWav(Root(), "b.wav", LateInvertedIr());
            node = {{"id", "n"},
                    {"type", "cab_ir"},
                    {"params", {{"irBlend", 0.5}, {"slotAPan", 0.3}, {"slotBPan", -0.3}}},
                    {"resources", json::array({{{"resourceType", "ir"}, {"filePath", a}},
                                               {{"resourceType", "ir"}, {"filePath", b}}})}};
        } else if (c.node == Node::Reverb) {
            const std::string room = WriteMonoWav(Root(), "room.wav", DecayingRoomIr());
            // Mostly wet, so the output level (which only the wet part hears) moves the most.
            node = {{"id", "n"},
                    {"type", "reverb_ir"},
                    {"params", {{"mix", 0.8}}},
                    {"resources", json::array({{{"resourceType", "ir"}, {"filePath", room}}})}};
        } else {
            const std::string module = (fs::path(TONEWELL_TEST_WASM_DIR) / "gain_module.wasm").string();
            node = {{"id", "n"},
                    {"type", "wasm_host"},
                    {"params", {{"gain", 0.5}}},
                    {"resources", json::array({{{"resourceType", "wasm"}, {"filePath", module}}})}};
        }
        node["params"][c.key] = value;
        return {{"nodes", json::array({NodeJson("__input__", "input"), node, NodeJson("__output__", "output")})},
                {"edges", json::array({EdgeJson("__input__", "n"), EdgeJson("n", "__output__")})}};
    }

    // The lines with the control held at its middle value, or swept from `from` to `to`.
    std::vector<double> Lines(const SweepCase& c, bool sweep) {
        Load(NodeAt(c, sweep ? c.from : 0.5 * (c.from + c.to)));
        const std::vector<double> lines = GainSweep::Lines(
            *controller, kBlock, kRate, [&](const json& m) { Send(m); }, c.key, c.from, c.to, sweep);
        EXPECT_EQ(TakeErrors(), Strings{});
        return lines;
    }
};

TEST_P(GainGlideRoad, SweepAddsNoLineAboveMinus80DbRelativeToTheTone) {
    const SweepCase& c = GetParam();
    const std::vector<double> held = Lines(c, false);
    const std::vector<double> swept = Lines(c, true);
    const NewLine line =
        StrongestNewLine(swept, held, GainSweep::kToneHz, GainSweep::kGuardHz, kRate, GainSweep::kWindow);
    EXPECT_EQ(line.db, -INFINITY) << c.name << ": a line at " << line.hz << " Hz, " << line.db << " dB";
}

INSTANTIATE_TEST_SUITE_P(
    Gains, GainGlideRoad,
    ::testing::Values(SweepCase{"CabinetMix", Node::Cabinet, "mix", 1.0, 0.2},
                      SweepCase{"CabinetOutput", Node::Cabinet, "outputGain", 0.0, -12.0},
                      SweepCase{"CabinetSlotALevel", Node::Cabinet, "slotAGain", 0.0, -12.0},
                      SweepCase{"CabinetSlotBLevel", Node::Cabinet, "slotBGain", 0.0, -12.0},
                      SweepCase{"CabinetBlend", Node::Cabinet, "irBlend", 0.1, 0.9},
                      SweepCase{"CabinetSlotAPan", Node::Cabinet, "slotAPan", 0.1, 0.9},
                      SweepCase{"CabinetSlotBPan", Node::Cabinet, "slotBPan", -0.1, -0.9},
                      SweepCase{"ReverbMix", Node::Reverb, "mix", 0.2, 0.8},
                      SweepCase{"ReverbOutput", Node::Reverb, "outputGain", 0.0, -12.0},
                      SweepCase{"CustomMix", Node::Custom, "mix", 1.0, 0.2},
                      SweepCase{"CustomInputGain", Node::Custom, "inputGainDb", 0.0, -12.0},
                      SweepCase{"CustomOutputGain", Node::Custom, "outputGainDb", 0.0, -12.0}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
