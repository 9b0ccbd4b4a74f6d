#pragma once

// For controller suites that play the built "Test Hosted Gain" plug-in (its bundle is
// TONEWELL_TEST_HOSTED_GAIN_VST3) through the real Plugin Host node: the main thread is JUCE's
// message thread from the suite's start to the end of the process, and a test skips when the
// plug-in was not built.

#include <filesystem>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "hosted/JuceHostedPluginEffect.h"
#include "tests/support/JuceMessageThread.h"

namespace tonewell::test {

template <typename Fixture>
class WithRealPluginHost : public Fixture {
public:
    static void SetUpTestSuite() { EnsureJuceMessageThread(); }

protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_directory(TONEWELL_TEST_HOSTED_GAIN_VST3)) << "the test plug-in was not built";
        // As the plug-in deliverables do; left as it is when another suite registered it.
        if (!EffectRegistry::Instance().IsRegistered(JuceHostedPluginEffect::kTypeUuid)) RegisterJuceHostedPluginEffect();
        Fixture::SetUp();
    }
};

} // namespace tonewell::test
