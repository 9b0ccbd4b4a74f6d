// JUCE's message manager lives for the whole test run, on the main (test) thread.

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include "tests/support/HeadlessDisplay.h"

namespace {

class JuceEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        tonewell::test::UseNoDisplay();
        initialiser_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { initialiser_.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

} // namespace
