/*
 * Runs the program from start-up to exit and decides whether this process may open a window at
 * all. Start-up goes through logger, signals, display check and single-instance lock, and then
 * builds curtain, holder and main window, each handed on to the next owner. Signals and messages
 * from later starts look the application up again when they run, so a late one finds null instead
 * of a dead object. The saving paths put the plugin state into the settings first and write the
 * settings file afterwards.
 */
#include "standalone/QuillvaneGuitarApplication.h"

#include "platform/UserFolders.h"
#include "standalone/DeepLinkQuery.h"
#include "standalone/DisplayLoss.h"
#include "standalone/StandaloneLogger.h"
#include "standalone/StandalonePaths.h"
#include "standalone/TerminationSignals.h"

#if QUILLVANE_WEB_EDITOR
#include "plugin/editor/QuillvaneEditorBase.h"
#endif

#include <chrono>
#include <exception>

namespace tonewell::standalone {
namespace {

void logLine(const juce::String& line)
{
    juce::Logger::writeToLog(line);
}

// XDG config home + "Quillvane Guitar": the per-user settings folder on Linux.
juce::String settingsFolder()
{
    // An unset, empty or relative XDG_CONFIG_HOME falls through to ~/.config. With /srv/cfg the
    // folder is "/srv/cfg/Quillvane Guitar".
    if (const auto config = platform::GetEnv("XDG_CONFIG_HOME"); config && juce::File::isAbsolutePath(*config))
        return juce::File(juce::String(*config)).getChildFile("Quillvane Guitar").getFullPathName();
    return juce::File("~/.config").getChildFile("Quillvane Guitar").getFullPathName();
}

QuillvaneGuitarApplication* currentApplication()
{
    return dynamic_cast<QuillvaneGuitarApplication*>(juce::JUCEApplicationBase::getInstance());
}

} // namespace

QuillvaneGuitarApplication::QuillvaneGuitarApplication()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Quillvane Guitar";
    options.filenameSuffix = ".settings";
    // An absolute path, which JUCE uses as it stands instead of placing it under the home folder.
    options.folderName = settingsFolder();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // A change may wait three seconds before it is written, so the exits below call saveIfNeeded
    // rather than rely on this delay.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    properties.setStorageParameters(options);
}

QuillvaneGuitarApplication::~QuillvaneGuitarApplication()
{
    // Runs after shutdown, so the lock is held until the settings have been written.
    singleInstance.reset();
}

// True means carry on starting, which includes the case where no lock could be set up. On false
// the caller must return at once, since a quit is already under way or will follow the message
// box.
bool QuillvaneGuitarApplication::takeSingleInstanceLock(const juce::String& commandLine)
{
    try {
        singleInstance = std::make_unique<platform::SingleInstance>(platform::SingleInstance::DefaultFolder(), kLockName);
    } catch (const std::exception& error) {
        logLine(juce::String("[app] no per-user folder for the single-instance lock: ") + error.what());
        return true;
    }
    if (singleInstance->TryAcquire()) {
        // The message is copied and posted, so anotherInstanceStarted runs on the message thread
        // whichever thread received it. Failing to listen costs only the forwarding; the lock is
        // still held and the start goes on.
        if (!singleInstance->StartListening([](std::string message) {
                const juce::String text(message);
                juce::MessageManager::callAsync([text] {
                    if (auto* app = currentApplication())
                        app->anotherInstanceStarted(text);
                });
            }))
            logLine("[app] later starts cannot reach this one: " + juce::String(singleInstance->LastError()));
        return true;
    }
    // Waits up to 3000 ms for the running copy to take the command line; only when that fails does
    // the refusal below apply.
    if (singleInstance->Forward(commandLine.toStdString(), std::chrono::milliseconds(3000))) {
        logLine("[app] already running; handed the command line to the running copy");
        quit();
        return false;
    }
    logLine("[app] already running and not answering (" + juce::String(singleInstance->LastError())
            + "); refusing to start");
    // The refusal is not a successful start.
    setApplicationReturnValue(1);
    // Shown asynchronously because the message loop is not running yet during initialise. The
    // process stays alive until the box is closed, and its callback then quits.
    juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                     .withIconType(juce::MessageBoxIconType::WarningIcon)
                                     .withTitle(getApplicationName())
                                     .withMessage(kAlreadyRunningText)
                                     .withButton("OK"),
                                 [](int) { juce::JUCEApplicationBase::quit(); });
    return false;
}

void QuillvaneGuitarApplication::initialise(const juce::String& commandLine)
{
    // First: every line from here on reaches the startup log as well as stderr.
    InstallStandaloneLogger();
    InstallTerminationSignals([] {
        if (auto* app = currentApplication())
            app->systemRequestedQuit();
    });

    auto& desktop = juce::Desktop::getInstance();
    // Comes before the lock, so a run without a display neither takes it nor forwards its command
    // line. The message loop keeps running until something asks it to quit.
    if (desktop.getDisplays().displays.isEmpty()) {
        logLine("[app] no display; running without a window");
        return;
    }
    if (!takeSingleInstanceLock(commandLine))
        return;
    // Reached only by a copy that goes on to open a window.
    InstallDisplayLossHandler([this] { saveForDisplayLoss(); });

    const WindowState state = readWindowState();
    // Matches where the main window will open. In a 1920 x 1040 area at the origin, a 1200 x 800
    // window gets x = 960 - 600 = 360 and y = 520 - 400 = 120. Without a primary display it stays
    // at 0, 0.
    juce::Rectangle<int> curtainBounds(0, 0, state.width, state.height);
    if (const auto* display = desktop.getDisplays().getPrimaryDisplay()) {
        const auto area = display->userArea;
        if (state.maximized || hasCommandLineArgument("--fullscreen"))
            curtainBounds = area;
        else
            curtainBounds = {area.getX() + area.getWidth() / 2 - state.width / 2,
                             area.getY() + area.getHeight() / 2 - state.height / 2, state.width, state.height};
    }
    auto curtain = std::make_unique<LaunchCurtain>(curtainBounds, true);

    // The settings file still belongs to properties, so the holder must be gone before properties
    // is.
    auto holder = std::make_unique<juce::StandalonePluginHolder>(
        properties.getUserSettings(), false, juce::String(), nullptr,
        juce::Array<juce::StandalonePluginHolder::PluginInOuts>(), false);

    mainWindow = std::make_unique<MainWindow>(getApplicationName(), std::move(holder), std::move(curtain));
}

void QuillvaneGuitarApplication::shutdown()
{
    // The window goes first, because its destructor saves the window state and still logs. The
    // logger goes last so that the closing line is written. After an early return from initialise
    // the pointer is null and this does nothing.
    mainWindow.reset();
    properties.saveIfNeeded();
    UninstallTerminationSignals();
    logLine("[app] shut down");
    UninstallStandaloneLogger();
}

void QuillvaneGuitarApplication::systemRequestedQuit()
{
    if (mainWindow != nullptr)
        mainWindow->getHolder().savePluginState();
    // Cancelled modal boxes need the message loop to finish closing, so the quit is tried again
    // after 100 ms. This repeats, saving each time, until no modal component is left to cancel.
    if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents()) {
        juce::Timer::callAfterDelay(100, [] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
        return;
    }
    quit();
}

void QuillvaneGuitarApplication::saveForDisplayLoss()
{
    // What closing the window and shutting down save, without touching the dead display.
    if (mainWindow != nullptr) {
        // Writes the last stored maximised answer; refreshing it would need the lost display.
        mainWindow->saveWindowState();
        mainWindow->getHolder().savePluginState();
    }
    properties.saveIfNeeded();
    logLine("[app] the display went away; state saved, exiting");
}

void QuillvaneGuitarApplication::suspended()
{
    if (mainWindow != nullptr)
        mainWindow->getHolder().savePluginState();
    // Must follow savePluginState, which only changes the settings in memory.
    properties.saveIfNeeded();
}

void QuillvaneGuitarApplication::anotherInstanceStarted(const juce::String& commandLine)
{
    const juce::String query = deepLinkQueryFromCommandLine(commandLine);
    // A later start without a deep link has no effect here, and one that arrives before the window
    // exists is dropped.
    if (query.isEmpty() || mainWindow == nullptr)
        return;
#if QUILLVANE_WEB_EDITOR
    if (auto* editor = dynamic_cast<quillvane::editor::QuillvaneEditorBase*>(mainWindow->getContentComponent())) {
        logLine("[app] deep link for the editor: " + query);
        // The editor may be deleted before the posted call runs; the safe pointer then reads null
        // and the link is dropped.
        juce::Component::SafePointer<quillvane::editor::QuillvaneEditorBase> target(editor);
        juce::MessageManager::callAsync([target, query] {
            if (auto* live = target.getComponent())
                live->handleDeepLink(query);
        });
        return;
    }
#endif
    logLine("[app] deep link ignored, no web editor: " + query);
}

} // namespace tonewell::standalone
