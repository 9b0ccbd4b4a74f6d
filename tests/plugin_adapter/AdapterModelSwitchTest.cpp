// A host restores a state whose amp names another capture while a note rings (a project's
// saved plug-in preset, the host's own preset browser): the instance moves from the first
// capture's level to the second's and never rises above both, and back again.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/controller/PresetGraphs.h"
#include "tests/plugin_adapter/AdapterTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/SwitchedCaptures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr int kBlock = 128;

// The saved state with its mixer list dropped, playing one preset whose amp loads model
// (and the case's delay after it).
std::string StateWithCapture(const std::string& savedState, const std::string& model, bool delayAfter)
{
    nlohmann::json state = nlohmann::json::parse(savedState);
    state.erase("mixer");
    state["presetId"] = "rig";
    std::vector<nlohmann::json> nodes{AmpNode("amp", model)};
    if (delayAfter)
        nodes.push_back(DelayAfterTheAmp());
    state["preset"] = ChainPresetObject("rig", nodes);
    return state.dump();
}

void Load(PluginProcessorAdapter& adapter, const std::string& state)
{
    adapter.setStateInformation(state.data(), static_cast<int>(state.size()));
}

// The note on both inputs, block after block, and the left output.
class HostNote {
public:
    explicit HostNote(PluginProcessorAdapter& adapter) : adapter_(adapter), buffer_(2, kBlock) { midi_.ensureSize(256); }
    std::vector<float> Play(double seconds)
    {
        const int blocks = static_cast<int>(std::lround(seconds * kCaptureRate / kBlock));
        std::vector<float> out;
        for (int b = 0; b < blocks; ++b) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                    buffer_.setSample(c, i, NoteSample(sample_ + i));
            sample_ += kBlock;
            midi_.clear();
            {
                AllocationGuard guard;
                adapter_.processBlock(buffer_, midi_);
            }
            const float* left = buffer_.getReadPointer(0);
            out.insert(out.end(), left, left + kBlock);
        }
        return out;
    }

private:
    PluginProcessorAdapter& adapter_;
    juce::AudioBuffer<float> buffer_;
    juce::MidiBuffer midi_;
    long long sample_ = 0;
};

class HostModelSwitch : public AdapterFixture, public ::testing::WithParamInterface<CaptureSwitchCase> {
protected:
    std::unique_ptr<PluginProcessorAdapter> Playing(const std::string& model)
    {
        auto adapter = MakeAdapter();
        Prepare(*adapter, kCaptureRate, kBlock);
        Load(*adapter, StateWithCapture(adapter->getController().SerializeState(), model, GetParam().delayAfter));
        return adapter;
    }
    double OwnLevel(const std::string& model)
    {
        auto adapter = Playing(model);
        HostNote note(*adapter);
        note.Play(kSettleSeconds);
        return PeakOf(note.Play(kSteadySeconds));
    }
};

TEST_P(HostModelSwitch, AStateNamingAnotherCaptureMovesBetweenTheTwoLevelsWithoutRisingAboveBoth)
{
    const CaptureSwitchCase& cs = GetParam();
    const std::string first = WriteCapture(Root() / "captures", cs.first).string();
    const std::string second = WriteCapture(Root() / "captures", cs.second).string();
    const double firstLevel = OwnLevel(first), secondLevel = OwnLevel(second);
    ASSERT_GT(std::fabs(20.0 * std::log10(firstLevel / secondLevel)), 1.0) << "the two captures differ in level";

    auto adapter = Playing(first);
    const std::string saved = adapter->getController().SerializeState();
    HostNote note(*adapter);
    note.Play(kSettleSeconds);
    EXPECT_NEAR(PeakOf(note.Play(kSteadySeconds)), firstLevel, firstLevel * 1e-3) << "the first capture plays";

    for (const SwitchLeg& leg : RoundTrip(first, firstLevel, second, secondLevel)) {
        Load(*adapter, StateWithCapture(saved, leg.model, cs.delayAfter));
        ExpectSwitchBetweenLevels(note, leg.from, leg.to, std::string(cs.name) + " " + leg.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, HostModelSwitch, ::testing::ValuesIn(CaptureSwitchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
