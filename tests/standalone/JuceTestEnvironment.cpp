// JUCE's message manager for the whole test binary: timers, values and the device manager
// need it; no display is opened.
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/HeadlessDisplay.h"

namespace {
namespace TONEWELL_UNITY_ID {

class JuceEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        tonewell::test::UseNoDisplay();
        juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { juce_.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

} // namespace TONEWELL_UNITY_ID
} // namespace
