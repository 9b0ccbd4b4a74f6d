#pragma once

// What the window system itself says about a top-level window, for the states that JUCE's
// peer flags do not follow. On X11 the window manager's maximise and restore buttons change
// the window's _NET_WM_STATE but never JUCE's full-screen flag, which only moves with JUCE's
// own setFullScreen.
//
// Message thread only; one round trip to the X server per call.

#include <optional>

namespace tonewell::standalone {

// Whether the native window (a peer's native handle) is maximised in both directions or
// full-screen. No answer when the window system keeps no such state for it: no X display,
// or neither a _NET_WM_STATE on the window nor a window manager that would keep one (then
// nobody but JUCE changes the state, and JUCE's own flag is the answer). On other systems
// JUCE's peer already asks the system, so there is never an answer here.
std::optional<bool> nativeWindowMaximised(void* nativeWindowHandle);

// JUCE takes X events only when the connection's socket is readable, so events that a round
// trip made outside its loop (ours, or JUCE's own) has read into Xlib's queue wait there
// until another event arrives: a window manager's resize could go unnoticed, the page left at
// the old size. When events wait, this sends the window a client message of its own, whose
// arrival wakes the loop to take them all. No round trip (but one, to name the message, on
// the first call); nothing at all when no event waits. Does nothing without an X display.
void wakeForQueuedEvents(void* nativeWindowHandle);

} // namespace tonewell::standalone
