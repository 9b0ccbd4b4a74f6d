// Test entry of the editor tests. GTK 2 is loaded into the process first, as a GTK 2 host
// (Ardour) has it: the editor must never bring GTK 3 into such a process, and every test
// here runs that way. The web view itself is a separate program beside this one.
//
// The tests put the editor on the desktop as its own top-level window, as the standalone
// program does; like the standalone program, this one counts as a JUCE application so that
// JUCE installs its X error handlers (without a window manager some window properties are
// refused, which Xlib's default handler would turn into an exit).

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>

#include "tests/support/TempFolder.h"

namespace {
// Never called: only its presence matters to the framework.
juce::JUCEApplicationBase* NoApplication() { return nullptr; }
} // namespace

int main(int argc, char** argv) {
    if (::dlopen("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::fprintf(stderr, "editor tests: GTK 2 (Debian package libgtk2.0-0) is needed: %s\n", ::dlerror());
        return 1;
    }
    // The web view program keeps its cache and site data under the XDG folders it inherits:
    // those of a throw-away folder, not the user's.
    const tonewell::test::TempFolder folder("qv-editor-tests");
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
        ::setenv(name, (folder / name).c_str(), 1);
    juce::JUCEApplicationBase::createInstance = &NoApplication;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
