// JUCE's message manager lives for the whole test run, on the main (test) thread.

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

#include "tests/support/HeadlessDisplay.h"

namespace {
namespace TONEWELL_UNITY_ID {

// Never called: only its presence matters to JUCE.
juce::JUCEApplicationBase* NoApplication() { return nullptr; }

class JuceEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // The dialog tests run once more under a virtual display of their own. As in a
        // standalone program JUCE then installs its X error handlers: without a window
        // manager some window properties are refused, which Xlib's default handler turns
        // into an exit.
        if (::getenv("TONEWELL_REQUIRE_DISPLAY") != nullptr)
            juce::JUCEApplicationBase::createInstance = &NoApplication;
        else
            tonewell::test::UseNoDisplay();
        initialiser_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { initialiser_.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

} // namespace TONEWELL_UNITY_ID
} // namespace
