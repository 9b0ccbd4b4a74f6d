// Test entry of the editor tests. JUCE's web browser on Linux runs WebKit in a child
// process: in a program it counts as standalone it re-executes the program with
// "--juce-gtkwebkitfork-child", which must be handed to JUCE before anything else; in
// any other process it only forks, and the child then shares the parent's X connection.
// So this program answers the child's command line and counts itself standalone.

#include <juce_events/juce_events.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <gtest/gtest.h>

#include <cstring>

namespace juce {
int juce_gtkWebkitMain(int argc, const char* argv[]);
} // namespace juce

namespace {
// Never called: only its presence matters to the framework.
juce::JUCEApplicationBase* NoApplication() { return nullptr; }
} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--juce-gtkwebkitfork-child") == 0)
        return juce::juce_gtkWebkitMain(argc, const_cast<const char**>(argv));
    juce::JUCEApplicationBase::createInstance = &NoApplication;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
