#pragma once

#include <stdlib.h>

namespace tonewell::test {

// JUCE connects to ":0.0" when DISPLAY is unset. Tests that need a display start their own
// virtual servers side by side, so ":0" may be another test's server, and when it exits JUCE
// ends this process. Test programs that open no window point DISPLAY at a display no server
// holds, so JUCE runs headless as on a machine without X.
inline void UseNoDisplay() { ::setenv("DISPLAY", ":65000", 1); }

} // namespace tonewell::test
