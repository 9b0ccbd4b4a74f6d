#pragma once

// The program's only top-level window. Owns JUCE's standalone holder (audio device,
// processor player, the processor), shows the processor's editor, remembers its size and
// maximised state in window-state.json, honours "--fullscreen" and "--kiosk", wires the
// page's audio-device requests and title-bar colours into the adapter, and removes the
// launch curtain once the page is ready.
//
// Message thread only. Allocates.

#include "standalone/LaunchCurtain.h"
#include "standalone/StandaloneAudioSettings.h"
#include "standalone/StandaloneHolder.h"
#include "standalone/WindowState.h"

#include <memory>
#include <optional>
#include <string>

namespace tonewell::standalone {

class MainWindow final : public juce::DocumentWindow, private juce::Timer {
public:
    MainWindow(const juce::String& title, std::unique_ptr<juce::StandalonePluginHolder> holder,
               std::unique_ptr<LaunchCurtain> curtain);
    ~MainWindow() override;

    void resized() override;
    void closeButtonPressed() override;

    // Hides the curtain and destroys it through the message queue; harmless when repeated.
    void dismissLaunchCurtain();
    void saveWindowState();
    void updateWindowChrome(const WindowChrome& chrome);
    void onAudioDeviceRequest(const std::string& request);

    juce::StandalonePluginHolder& getHolder() noexcept { return *holder; }
    bool hasCustomCaption() const noexcept { return customCaption; }

private:
    // Wakes the event loop for X events left waiting in the client's queue.
    void timerCallback() override;
    void onWindowChromeMessage(const juce::var& message);
    void logBounds(const char* why);
    // Asks the window system again; then the same as isMaximised.
    bool refreshMaximised();
    // Maximised or full-screen: the window system's last answer when it gave one, else JUCE's flag.
    bool isMaximised() const;

    std::unique_ptr<juce::StandalonePluginHolder> holder;
    std::unique_ptr<StandaloneAudioSettings> audioSettings;
    std::unique_ptr<LaunchCurtain> curtain;
    juce::Rectangle<int> lastNormalBounds{0, 0, WindowState::kDefaultWidth, WindowState::kDefaultHeight};
    std::optional<WindowChrome> chrome;
    // Kept so that saving after the display has gone needs no X round trip.
    std::optional<bool> nativeMaximised;
    void* chromeWindowHandle = nullptr;
    bool customCaption = false;
    bool constructed = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE(MainWindow)
};

// The saved window state, cut to the main display's user area when there is one.
WindowState readWindowState();
juce::File windowStateFile();
// No native title-bar colouring exists for X11 windows managed by someone else's window
// manager, so this reports false (the page then keeps its own caption).
bool applyWindowChrome(juce::DocumentWindow& window, const WindowChrome& chrome);

} // namespace tonewell::standalone
