// The X headers only here: their macros (None, Bool, Status) clash with ordinary names.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "standalone/DisplayLoss.h"

#include <atomic>
#include <unistd.h>

namespace tonewell::standalone {
namespace {

std::function<void()>& SaveState() {
    static std::function<void()> save;
    return save;
}

std::atomic<bool> handling{false};

int OnDisplayLost(::Display*) {
    // A second broken request while saving (or from another thread) ends the process too.
    if (!handling.exchange(true)) {
        if (auto& save = SaveState()) save();
    }
    // No static destructors and no atexit work: much of it would talk to the dead display.
    ::_exit(0);
}

} // namespace

void InstallDisplayLossHandler(std::function<void()> saveState) {
    if (juce::XWindowSystem::getInstanceWithoutCreating() == nullptr) return;
    SaveState() = std::move(saveState);
    juce::X11Symbols::getInstance()->xSetIOErrorHandler(&OnDisplayLost);
}

} // namespace tonewell::standalone
