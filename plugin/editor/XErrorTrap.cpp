// The X headers only here: their macros (None, Bool, Status) clash with ordinary names.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/editor/XErrorTrap.h"

namespace tonewell {
namespace {

int IgnoreXError(::Display*, XErrorEvent*) { return 0; }

} // namespace

void RunIgnoringXErrors(const std::function<void()>& work) {
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr) {
        work();
        return;
    }
    auto* x = juce::X11Symbols::getInstance();
    x->xSync(display, False);
    const XErrorHandler previous = x->xSetErrorHandler(&IgnoreXError);
    work();
    x->xSync(display, False);
    x->xSetErrorHandler(previous);
}

} // namespace tonewell
