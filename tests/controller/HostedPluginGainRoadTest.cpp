// The Plugin Host node's mix and gains moved through the page's road while it plays "Test
// Hosted Gain" (which halves the signal): a 1 kHz sine with "updateSignalPathNodeParam"
// moving one of them a step every block adds no line above -80 dB relative to the tone
// that the node does not show with the control held still (no zipper).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ClickAndZipperSupport.h"
#include "tests/controller/GraphEditSupport.h"

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
#include "tests/controller/RealPluginHostFixture.h"
#endif

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
using nlohmann::json;

struct HostedSweepCase {
    const char* key;
    double from, to;
};

class HostedPluginGainRoad : public WithRealPluginHost<GraphEditFixture>,
                             public ::testing::WithParamInterface<HostedSweepCase> {
protected:
    std::vector<double> Lines(const HostedSweepCase& c, bool sweep) {
        json node = {{"id", "n"},
                     {"type", JuceHostedPluginEffect::kTypeUuid},
                     {"params", {{c.key, sweep ? c.from : 0.5 * (c.from + c.to)}}},
                     {"resources", json::array({{{"resourceType", "plugin"},
                                                 {"filePath", std::string(TONEWELL_TEST_HOSTED_GAIN_VST3)}}})}};
        // As Load does, with the switch played out unguarded (see below).
        const json graph = {
            {"nodes", json::array({NodeJson("__input__", "input"), node, NodeJson("__output__", "output")})},
            {"edges", json::array({EdgeJson("__input__", "n"), EdgeJson("n", "__output__")})}};
        Send({{"type", "loadPreset"}, {"preset", {{"id", kEditPresetId}, {"name", "Edit"}, {"graph", graph}}}});
        EXPECT_EQ(controller->ActivePresetId(), kEditPresetId);
        PlaySine(*controller, 120, kBlock, kRate, GainSweep::kToneHz, 0.0f, {}, Guarded::No);
        controller->OnHostTick();
        host.TakeSent();
        EffectProcessor* live = controller->Mixer().FindInstanceNodeProcessor(kEditPresetId, "n");
        EXPECT_TRUE(live != nullptr && live->GetConfig("pluginName") == "Test Hosted Gain");
        // JUCE's hosting of the bundle allocates in its own block processing: no guard here.
        return GainSweep::Lines(*controller, kBlock, kRate, [&](const json& m) { Send(m); }, c.key, c.from, c.to,
                                sweep, Guarded::No);
    }
};

TEST_P(HostedPluginGainRoad, SweepAddsNoLineAboveMinus80DbRelativeToTheTone) {
    const HostedSweepCase& c = GetParam();
    const std::vector<double> held = Lines(c, false);
    const std::vector<double> swept = Lines(c, true);
    const NewLine line =
        StrongestNewLine(swept, held, GainSweep::kToneHz, GainSweep::kGuardHz, kRate, GainSweep::kWindow);
    EXPECT_EQ(line.db, -INFINITY) << c.key << ": a line at " << line.hz << " Hz, " << line.db << " dB";
}

INSTANTIATE_TEST_SUITE_P(Gains, HostedPluginGainRoad,
                         ::testing::Values(HostedSweepCase{"mix", 1.0, 0.2}, HostedSweepCase{"inputGain", 0.0, -12.0},
                                           HostedSweepCase{"outputGain", 0.0, -12.0}),
                         [](const ::testing::TestParamInfo<HostedSweepCase>& info) {
                             return std::string(info.param.key);
                         });
#endif

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
