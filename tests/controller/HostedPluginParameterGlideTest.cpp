// The sweep table of every registered type (ParameterGlideTest), for the Plugin Host
// node: its mix and gains swept while it plays "Test Hosted Gain" (which halves the
// signal). JUCE's hosting of a real bundle allocates in its own block processing, so
// these blocks run without the allocation guard.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/controller/ParameterSweepTable.h"

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
#include "hosted/JuceHostedPluginEffect.h"
#include "tests/support/JuceMessageThread.h"
#endif

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
// The main thread is JUCE's message thread from the suite's start to the end of the process.
class HostedPluginParameterGlide : public ParameterSweepTable {
public:
    static void SetUpTestSuite() { EnsureJuceMessageThread(); }

protected:
    void SetUp() override {
        if (!std::filesystem::is_directory(TONEWELL_TEST_HOSTED_GAIN_VST3)) GTEST_SKIP() << "test plug-in not built";
        // As the plug-in deliverables do; left as it is when another suite registered it.
        if (!EffectRegistry::Instance().IsRegistered(JuceHostedPluginEffect::kTypeUuid)) RegisterJuceHostedPluginEffect();
        ParameterSweepTable::SetUp();
    }
    nlohmann::json Resources(const EffectTypeDescriptor& d) override {
        if (d.resourceType != "plugin") return ParameterSweepTable::Resources(d);
        return nlohmann::json::array(
            {{{"resourceType", "plugin"}, {"filePath", std::string(TONEWELL_TEST_HOSTED_GAIN_VST3)}}});
    }
    Guarded BlocksGuarded() const override { return Guarded::No; }
};

TEST_F(HostedPluginParameterGlide, SweepLeavesNoLineOnTheBlockGridBeyondTheHeldSound) {
    SweepEveryContinuousParameter(JuceHostedPluginEffect::kTypeUuid);
    EffectProcessor* live = controller->Mixer().FindInstanceNodeProcessor(kEditPresetId, "n");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->GetConfig("pluginName"), "Test Hosted Gain") << "the table swept the plug-in, not a stand-in";
}
#endif

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
