/*
 * Builds the main window around the processor's editor and takes it apart again in a fixed order.
 * The constructor starts the curtain's fallback, mounts the editor, restores the saved size, then
 * connects the adapter's handlers to methods here; the destructor undoes those links before the
 * holder goes. Resizes feed the last normal size, queries to the window system feed a stored
 * maximised answer, and saving writes both with the title-bar colours. Code that saves while the
 * display is alive therefore refreshes the stored answer first.
 */
#include "standalone/MainWindow.h"

#include "plugin/adapter/PluginProcessorAdapter.h"
#include "standalone/NativeWindowState.h"
#include "standalone/QuillvaneGuitarApplication.h"
#include "standalone/StandalonePaths.h"

#if QUILLVANE_WEB_EDITOR
#include "plugin/editor/QuillvaneEditorBase.h"
#endif

namespace tonewell::standalone {
namespace {

// How often the message thread looks for X events left waiting in the client's queue: the
// longest a window manager's resize can wait to be seen.
constexpr int kQueuedEventsCheckMs = 100;

// Without a primary display there is no area to give, and readWindowStateFile gets an empty
// optional.
std::optional<juce::Rectangle<int>> mainUserArea()
{
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        return display->userArea;
    return std::nullopt;
}

// Null when the holder has no processor or one of another type; callers then skip the adapter's
// wiring.
PluginProcessorAdapter* adapterOf(juce::StandalonePluginHolder& holder)
{
    return dynamic_cast<PluginProcessorAdapter*>(holder.processor.get());
}

} // namespace

juce::File windowStateFile()
{
    return windowStateFileIn(getUserAppDataFolder());
}

WindowState readWindowState()
{
    return readWindowStateFile(windowStateFile(), mainUserArea());
}

// False on both paths, with a log line only once a native window exists. The caller keeps the
// result as customCaption, which is what the page is told.
bool applyWindowChrome(juce::DocumentWindow& window, const WindowChrome& chrome)
{
    if (window.getPeer() == nullptr || window.getWindowHandle() == nullptr)
        return false;
    juce::Logger::writeToLog(juce::String("[window] title-bar colours are the window manager's here; caption is ")
                             + (isDarkCaption(chrome.caption) ? "dark" : "light"));
    return false;
}

// holderToOwn must not be null, because the body and the destructor dereference it unchecked;
// curtainToOwn may be null. Calls to resized made from this body already reach MainWindow's
// override, so sizes are recorded before the window is shown.
MainWindow::MainWindow(const juce::String& title, std::unique_ptr<juce::StandalonePluginHolder> holderToOwn,
                       std::unique_ptr<LaunchCurtain> curtainToOwn)
    : juce::DocumentWindow(title,
                           juce::LookAndFeel::getDefaultLookAndFeel().findColour(
                               juce::ResizableWindow::backgroundColourId),
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::maximiseButton
                               | juce::DocumentWindow::closeButton,
                           true),
      holder(std::move(holderToOwn)), curtain(std::move(curtainToOwn))
{
    const WindowState state = readWindowState();

    if (curtain != nullptr) {
        // Set before startFallback so that the timeout has something to call. A plain this is
        // enough, because the window owns the curtain and destroys it in its own destructor.
        curtain->onTimeout = [this] {
            juce::Logger::writeToLog("[curtain] page not ready in time; dismissing");
            dismissLaunchCurtain();
        };
        curtain->startFallback();
    }

    setUsingNativeTitleBar(true);
    setResizable(true, true);
    setResizeLimits(WindowState::kMinWidth, WindowState::kMinHeight, WindowState::kMaxSize, WindowState::kMaxSize);

    bool waitsForPage = false;
    if (auto* processor = holder->processor.get()) {
        juce::AudioProcessorEditor* editor = processor->hasEditor() ? processor->createEditorIfNeeded() : nullptr;
        if (editor == nullptr)
            editor = new juce::GenericAudioProcessorEditor(*processor);
        // The window now owns the editor and takes on its size, so the saved size can only be
        // applied further down.
        setContentOwned(editor, true);
        setResizable(editor->isResizable(), true);
        // The window's limits hold whatever the editor's are.
        setResizeLimits(WindowState::kMinWidth, WindowState::kMinHeight, WindowState::kMaxSize, WindowState::kMaxSize);
#if QUILLVANE_WEB_EDITOR
        if (auto* webEditor = dynamic_cast<quillvane::editor::QuillvaneEditorBase*>(editor)) {
            // Weak, so that a ready report arriving after the window has gone does nothing.
            juce::WeakReference<MainWindow> self(this);
            webEditor->setReadyToShowCallback([self] {
                if (auto* window = self.get())
                    window->dismissLaunchCurtain();
            });
            waitsForPage = true;
        }
#endif
    }
    // A generic editor or a missing processor never reports ready; without this the curtain would
    // stay until its fallback.
    if (!waitsForPage)
        dismissLaunchCurtain();

    // The normal size goes in before full screen so that it is recorded first: with 1200 x 800
    // saved as maximised, lastNormalBounds takes 1200 x 800 here, ahead of any full-screen size.
    centreWithSize(state.width, state.height);
    if (state.maximized || hasCommandLineArgument("--fullscreen"))
        setFullScreen(true);
    if (hasCommandLineArgument("--kiosk"))
        juce::Desktop::getInstance().setKioskModeComponent(this, false);

    holder->player.setProcessor(holder->processor.get());

    if (auto* adapter = adapterOf(*holder)) {
        juce::WeakReference<PluginProcessorAdapter> weakAdapter(adapter);
        audioSettings = std::make_unique<StandaloneAudioSettings>(*holder, [weakAdapter](const juce::String& text) {
            if (auto* target = weakAdapter.get())
                target->SendMessageToUI(text.toStdString());
        });
        // These three handlers capture this, so the destructor has to clear them while the window
        // is still whole.
        adapter->setAudioDeviceRequestHandler([this](const std::string& request) { onAudioDeviceRequest(request); });
        adapter->setWindowChromeHandler([this](const juce::var& message) { onWindowChromeMessage(message); });
        // Counts active channels, inputs first: two inputs and two outputs switched on give {2,
        // 2}. With no open device the answer is empty rather than {0, 0}.
        adapter->setDeviceChannelQuery([this]() -> std::optional<std::pair<int, int>> {
            if (auto* device = holder->deviceManager.getCurrentAudioDevice())
                return std::make_pair(device->getActiveInputChannels().countNumberOfSetBits(),
                                      device->getActiveOutputChannels().countNumberOfSetBits());
            return std::nullopt;
        });
    }

    if (state.chrome)
        updateWindowChrome(*state.chrome);

    setVisible(true);
    // Until this is set, resized does not log, so the constructor's own resizes stay out of the
    // log.
    constructed = true;
    refreshMaximised();
    logBounds("shown");
    startTimer(kQueuedEventsCheckMs);
}

void MainWindow::timerCallback()
{
    if (getPeer() != nullptr)
        wakeForQueuedEvents(getWindowHandle());
}

MainWindow::~MainWindow()
{
    stopTimer();
    if (auto* adapter = adapterOf(*holder)) {
        adapter->setAudioDeviceRequestHandler({});
        adapter->setWindowChromeHandler({});
        adapter->setDeviceChannelQuery({});
    }
    audioSettings.reset();
    // Asked while the native window still exists, as saveWindowState relies on the stored answer.
    refreshMaximised();
    saveWindowState();
    // The processor keeps a pointer to its active editor, so it must hear of the deletion before
    // clearContentComponent destroys that editor.
    if (auto* processor = holder->processor.get())
        if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*>(getContentComponent()))
            processor->editorBeingDeleted(editor);
    clearContentComponent();
    // The player has to let go of the processor before the holder destroys it.
    holder->player.setProcessor(nullptr);
    curtain.reset();
    holder.reset();
    // Weak references still held by queued callbacks read null from here on.
    masterReference.clear();
}

void MainWindow::resized()
{
    juce::DocumentWindow::resized();
    // Only a normal size is kept: a 1200 x 800 window maximised to 1920 x 1080 still saves 1200 x
    // 800, with the maximised flag beside it.
    if (!refreshMaximised())
        lastNormalBounds = getBounds();
    if (constructed)
        logBounds("resized");
}

// Quitting is left to the application, which saves the plugin state once more and deals with open
// modal boxes.
void MainWindow::closeButtonPressed()
{
    refreshMaximised();
    saveWindowState();
    holder->savePluginState();
    if (auto* app = dynamic_cast<QuillvaneGuitarApplication*>(juce::JUCEApplication::getInstance()))
        app->systemRequestedQuit();
}

void MainWindow::dismissLaunchCurtain()
{
    if (curtain == nullptr)
        return;
    // The curtain cannot be destroyed on the spot, because the timeout call comes from the curtain
    // itself. The posted completion does it later, and the weak reference covers a window that has
    // gone by then.
    juce::WeakReference<MainWindow> self(this);
    curtain->dismiss([self] {
        if (auto* window = self.get()) {
            window->curtain.reset();
            juce::Logger::writeToLog("[curtain] dismissed");
        }
    });
}

void MainWindow::saveWindowState()
{
    // No X traffic here: this also runs after the display has gone.
    writeWindowStateFile(windowStateFile(), lastNormalBounds.getWidth(), lastNormalBounds.getHeight(), isMaximised(),
                         chrome);
}

bool MainWindow::refreshMaximised()
{
    // JUCE's full-screen flag follows only its own setFullScreen; the window manager's
    // maximise and restore buttons show in the window system's state instead.
    nativeMaximised = getPeer() != nullptr ? nativeWindowMaximised(getWindowHandle()) : std::nullopt;
    return isMaximised();
}

bool MainWindow::isMaximised() const
{
    auto* peer = getPeer();
    const bool juceFlag = isOnDesktop() && peer != nullptr ? peer->isFullScreen() : isFullScreen();
    // A stored false beats JUCE's flag: after the window manager's restore button the flag can
    // still be true, and the result is false.
    return nativeMaximised.value_or(juceFlag);
}

void MainWindow::updateWindowChrome(const WindowChrome& newChrome)
{
    void* handle = getPeer() != nullptr ? getWindowHandle() : nullptr;
    // Equal colours are skipped only for the same native window; a changed handle means they must
    // be applied again.
    if (chrome && *chrome == newChrome && handle == chromeWindowHandle)
        return;
    // Recorded whatever applyWindowChrome returns, since saveWindowState writes the colours out.
    chrome = newChrome;
    chromeWindowHandle = handle;
    customCaption = applyWindowChrome(*this, newChrome);
}

void MainWindow::onWindowChromeMessage(const juce::var& message)
{
    // A message that does not parse leaves the colours alone, yet the reply still goes out.
    if (const auto parsed = parseWindowChrome(message))
        updateWindowChrome(*parsed);
    if (auto* adapter = adapterOf(*holder))
        adapter->SendMessageToUI(customCaption ? R"({"type":"windowChromeState","customCaption":true})"
                                               : R"({"type":"windowChromeState","customCaption":false})");
}

void MainWindow::onAudioDeviceRequest(const std::string& request)
{
    // Null when the processor is not our adapter; the request is then dropped.
    if (audioSettings != nullptr)
        audioSettings->handleAudioDeviceRequest(request);
}

void MainWindow::logBounds(const char* why)
{
    // One line the start-up checks and support logs can read.
    const auto bounds = getBounds();
    // The constructor's setResizeLimits gave the window a constrainer, so getConstrainer can be
    // dereferenced here.
    juce::Logger::writeToLog(juce::String("[window] ") + why + " x=" + juce::String(bounds.getX())
                             + " y=" + juce::String(bounds.getY()) + " width=" + juce::String(bounds.getWidth())
                             + " height=" + juce::String(bounds.getHeight())
                             + " fullscreen=" + (isMaximised() ? "true" : "false") + " kiosk="
                             + (juce::Desktop::getInstance().getKioskModeComponent() == this ? "true" : "false")
                             + " limits=" + juce::String(getConstrainer()->getMinimumWidth()) + "x"
                             + juce::String(getConstrainer()->getMinimumHeight()) + "-"
                             + juce::String(getConstrainer()->getMaximumWidth()) + "x"
                             + juce::String(getConstrainer()->getMaximumHeight()));
}

} // namespace tonewell::standalone
