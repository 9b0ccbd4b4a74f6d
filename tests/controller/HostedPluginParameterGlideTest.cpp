// The sweep table of every registered type (ParameterGlideTest), for the Plugin Host
// node: its mix and gains swept while it plays "Test Hosted Gain" (which halves the
// signal). JUCE's hosting of a real bundle allocates in its own block processing, so
// these blocks run without the allocation guard.

#include <string>

#include <gtest/gtest.h>

#include "tests/controller/ParameterSweepTable.h"

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
#include "tests/controller/RealPluginHostFixture.h"
#endif

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
class HostedPluginParameterGlide : public WithRealPluginHost<ParameterSweepTable> {
protected:
    nlohmann::json Resources(const EffectTypeDescriptor& d) override {
        if (d.resourceType != "plugin") return ParameterSweepTable::Resources(d);
        return nlohmann::json::array(
            {{{"resourceType", "plugin"}, {"filePath", std::string(TONEWELL_TEST_HOSTED_GAIN_VST3)}}});
    }
    Guarded BlocksGuarded() const override { return Guarded::No; }
};

TEST_F(HostedPluginParameterGlide, SweepLeavesNoLineBeyondTheHeldSound) {
    SweepEveryContinuousParameter(JuceHostedPluginEffect::kTypeUuid);
    EffectProcessor* live = controller->Mixer().FindInstanceNodeProcessor(kEditPresetId, "n");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->GetConfig("pluginName"), "Test Hosted Gain") << "the table swept the plug-in, not a stand-in";
}
#endif

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
