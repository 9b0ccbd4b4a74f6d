// A capture switched for another on the neural amp pedal while a note rings, as the page
// picks one ("updateNodeResource"): the output moves from the first capture's level to the
// second's and never rises above both, whatever the two captures' architectures, and a
// delay after the amp has no swell to repeat. Captures are small model files of different
// level and character made here: WaveNets with random weights (which rest on an offset of
// their own, as many captures do), an LSTM and a ConvNet.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/SwitchedCaptures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr int kBlock = 128;

// A steady 110 Hz note on both inputs, block after block, and what the engine gave back.
class RingingNote {
public:
    explicit RingingNote(PluginController& c) : c_(c) {}
    std::vector<float> Play(double seconds) {
        const int blocks = static_cast<int>(std::lround(seconds * kCaptureRate / kBlock));
        std::vector<float> out;
        std::vector<float> left(kBlock), right(kBlock);
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i)
                left[static_cast<std::size_t>(i)] = NoteSample(sample_ + i);
            right = left;
            sample_ += kBlock;
            StereoBlock io{left.data(), right.data()};
            {
                AllocationGuard guard;
                EXPECT_TRUE(c_.ProcessBlock(io, io, kBlock));
            }
            out.insert(out.end(), left.begin(), left.end());
        }
        return out;
    }

private:
    PluginController& c_;
    long long sample_ = 0;
};

class ModelSwitchLevel : public ControllerFixtureBase, public ::testing::WithParamInterface<CaptureSwitchCase> {
protected:
    std::unique_ptr<PluginController> Start(const std::string& model, FakePluginHost& host) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(kCaptureRate, kBlock);
        RemoveAllActivePresets(*c);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        std::vector<json> nodes{AmpNode("amp", model)};
        if (GetParam().delayAfter) nodes.push_back(DelayAfterTheAmp());
        c->HandleUIMessage(json{{"type", "loadPreset"}, {"preset", ChainPresetObject("rig", nodes)}}.dump());
        return c;
    }
    // The capture's own level: a controller that played nothing else, settled.
    double OwnLevel(const std::string& model) {
        FakePluginHost host;
        auto c = Start(model, host);
        RingingNote note(*c);
        note.Play(kSettleSeconds);
        return PeakOf(note.Play(kSteadySeconds));
    }
};

// Round trip first -> second -> first, the note ringing throughout.
TEST_P(ModelSwitchLevel, ASwitchWhileANoteRingsMovesBetweenTheTwoLevelsWithoutRisingAboveBoth) {
    const CaptureSwitchCase& cs = GetParam();
    const std::string first = WriteCapture(Root() / "captures", cs.first).string();
    const std::string second = WriteCapture(Root() / "captures", cs.second).string();
    const double firstLevel = OwnLevel(first), secondLevel = OwnLevel(second);
    ASSERT_GT(std::fabs(20.0 * std::log10(firstLevel / secondLevel)), 1.0) << "the two captures differ in level";

    FakePluginHost host;
    auto c = Start(first, host);
    RingingNote note(*c);
    note.Play(kSettleSeconds);
    EXPECT_NEAR(PeakOf(note.Play(kSteadySeconds)), firstLevel, firstLevel * 1e-3) << "the first capture plays";

    for (const SwitchLeg& leg : RoundTrip(first, firstLevel, second, secondLevel)) {
        c->HandleUIMessage(
            json{{"type", "updateNodeResource"}, {"nodeId", "amp"}, {"resourceType", "nam"}, {"filePath", leg.model}}.dump());
        ExpectSwitchBetweenLevels(note, leg.from, leg.to, std::string(cs.name) + " " + leg.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, ModelSwitchLevel, ::testing::ValuesIn(CaptureSwitchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
