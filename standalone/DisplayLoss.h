#pragma once

// When the X display goes away (the X server ends or the connection breaks), Xlib calls its
// I/O error handler and then exits the process, and the exit runs static destructors with
// the display gone: the program aborted. This handler saves what the normal quit path saves,
// once, and ends the process at once with exit code 0.
//
// Install on the message thread after the window system is up (JUCE installs its own handler
// when it opens the display; this one replaces it). The save callback runs on whichever
// thread hit the broken connection, normally the message thread, and must not touch X.

#include <functional>

namespace tonewell::standalone {

void InstallDisplayLossHandler(std::function<void()> saveState);

} // namespace tonewell::standalone
