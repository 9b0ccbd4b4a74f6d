// The X headers only here: their macros (None, Bool, Status) clash with ordinary names.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "standalone/NativeWindowState.h"

namespace tonewell::standalone {

#if JUCE_LINUX || JUCE_BSD

namespace {

using juce::X11Symbols;
using juce::XWindowSystemUtilities::Atoms;
using juce::XWindowSystemUtilities::GetXProperty;

// The window a format-32 property of one window names, or 0.
::Window windowNamedBy(::Display* display, ::Window window, Atom property)
{
    GetXProperty named(display, window, property, 0, 1, false, XA_WINDOW);
    if (!named.success || named.actualType != XA_WINDOW || named.actualFormat != 32 || named.numItems != 1)
        return 0;
    return static_cast<::Window>(*reinterpret_cast<const unsigned long*>(named.data));
}

// A running EWMH window manager names its check window on the root and on that window
// itself; a name left behind by one that has gone no longer points back.
bool windowManagerKeepsWindowStates(::Display* display)
{
    const Atom check = Atoms::getIfExists(display, "_NET_SUPPORTING_WM_CHECK");
    if (check == None)
        return false;
    auto* x11 = X11Symbols::getInstance();
    const ::Window root = x11->xRootWindow(display, x11->xDefaultScreen(display));
    const ::Window checkWindow = windowNamedBy(display, root, check);
    return checkWindow != 0 && windowNamedBy(display, checkWindow, check) == checkWindow;
}

// JUCE's display connection, when there is one and a window to ask about.
::Display* displayFor(void* nativeWindowHandle)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr && nativeWindowHandle != nullptr ? windowSystem->getDisplay() : nullptr;
}

::Window windowOf(void* nativeWindowHandle)
{
    return static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(nativeWindowHandle));
}

} // namespace

std::optional<bool> nativeWindowMaximised(void* nativeWindowHandle)
{
    ::Display* display = displayFor(nativeWindowHandle);
    if (display == nullptr)
        return std::nullopt;
    const ::Window window = windowOf(nativeWindowHandle);

    juce::XWindowSystemUtilities::ScopedXLock lock;
    if (const Atom stateAtom = Atoms::getIfExists(display, "_NET_WM_STATE"); stateAtom != None) {
        GetXProperty state(display, window, stateAtom, 0, 1024, false, XA_ATOM);
        if (state.success && state.actualType == XA_ATOM && state.actualFormat == 32) {
            const Atom vertical = Atoms::getIfExists(display, "_NET_WM_STATE_MAXIMIZED_VERT");
            const Atom horizontal = Atoms::getIfExists(display, "_NET_WM_STATE_MAXIMIZED_HORZ");
            const Atom fullScreen = Atoms::getIfExists(display, "_NET_WM_STATE_FULLSCREEN");
            bool isVertical = false, isHorizontal = false, isFullScreen = false;
            const auto* atoms = reinterpret_cast<const unsigned long*>(state.data);
            for (unsigned long i = 0; i < state.numItems; ++i) {
                const auto atom = static_cast<Atom>(atoms[i]);
                if (atom == None)
                    continue;
                isVertical = isVertical || atom == vertical;
                isHorizontal = isHorizontal || atom == horizontal;
                isFullScreen = isFullScreen || atom == fullScreen;
            }
            // Maximised one way only (a window tiled to half the screen) is not maximised.
            return (isVertical && isHorizontal) || isFullScreen;
        }
    }
    // A window manager that keeps the state removes it from a window that is neither.
    if (windowManagerKeepsWindowStates(display))
        return false;
    return std::nullopt;
}

void wakeForQueuedEvents(void* nativeWindowHandle)
{
    ::Display* display = displayFor(nativeWindowHandle);
    if (display == nullptr)
        return;
    auto* x11 = X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    if (x11->xEventsQueued(display, QueuedAlready) == 0)
        return;
    // A type of our own, so no handler of JUCE's takes it for one of its messages.
    static const Atom wake = Atoms::getCreating(display, "_QUILLVANE_WAKE");
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = windowOf(nativeWindowHandle);
    event.xclient.message_type = wake;
    event.xclient.format = 32;
    x11->xSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    x11->xFlush(display);
}

#else

std::optional<bool> nativeWindowMaximised(void*)
{
    return std::nullopt;
}

void wakeForQueuedEvents(void*) {}

#endif

} // namespace tonewell::standalone
