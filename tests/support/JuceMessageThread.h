#pragma once

// For test programs that host plug-ins through JUCE: the main thread as JUCE's message
// thread.

#include <stdlib.h>

#include <juce_events/juce_events.h>

#include "tests/support/HeadlessDisplay.h"

namespace tonewell::test {

// Makes the calling (main) thread JUCE's message thread for the rest of the process, headless
// when there is no display. The pointer is volatile so the store is kept: an unread static may
// be optimised away, and the leak check then counts the initialiser as lost.
inline void EnsureJuceMessageThread() {
    static juce::ScopedJuceInitialiser_GUI* volatile initialiser = [] {
        if (::getenv("DISPLAY") == nullptr) UseNoDisplay();
        return new juce::ScopedJuceInitialiser_GUI();
    }();
    (void)initialiser;
}

} // namespace tonewell::test
