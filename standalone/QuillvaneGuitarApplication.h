#pragma once

// The standalone program's JUCE application: per-user settings file, one running copy per
// user, a start-up order that puts the launch curtain on screen before anything slow,
// deep links from later starts, and state saved on close, quit, suspend and the loss of the
// X display.
//
// Message thread only, except where noted. Allocates.

#include "platform/SingleInstance.h"
#include "standalone/MainWindow.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace tonewell::standalone {

class QuillvaneGuitarApplication final : public juce::JUCEApplication {
public:
    static constexpr const char* kLockName = "QuillvaneGuitarStandaloneApp";
    static constexpr const char* kAlreadyRunningText =
        "Quillvane Guitar or Quillvane Guitar Tiko is already running.\n\n"
        "They share one profile and one audio device, so only one can run at a time. Close the other one, then "
        "start this again.";

    QuillvaneGuitarApplication();
    ~QuillvaneGuitarApplication() override;

    const juce::String getApplicationName() override { return "Quillvane Guitar"; }
    const juce::String getApplicationVersion() override { return "1.7.3"; }
    // JUCE's own guard shares one lock among all users on Linux and cannot forward a command
    // line here; the per-user guard in initialise does both.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;
    void suspended() override;
    void resumed() override {}
    void anotherInstanceStarted(const juce::String& commandLine) override;

    juce::ApplicationProperties& getProperties() noexcept { return properties; }

private:
    // False when another copy runs: the command line went to it, or the refusal box shows.
    bool takeSingleInstanceLock(const juce::String& commandLine);
    // The X display is gone: the window state, "filterState" and the settings file are
    // written as on a normal quit; the process ends right after.
    void saveForDisplayLoss();

    juce::ApplicationProperties properties;
    std::unique_ptr<platform::SingleInstance> singleInstance;
    std::unique_ptr<MainWindow> mainWindow;
};

} // namespace tonewell::standalone
