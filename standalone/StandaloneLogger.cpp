/*
 * Routes framework log lines to stderr and the startup log through one static logger, which the
 * install and uninstall functions share.
 */
#include "standalone/StandaloneLogger.h"

#include "storage/StartupLog.h"

#include <cstdio>

namespace tonewell::standalone {

void StandaloneLogger::logMessage(const juce::String& message)
{
    const char* text = message.toRawUTF8();
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    if (StartupLog::IsForwarding())
        return;
    try {
        StartupLog::AppendIn(StartupLog::Folder(), text);
    } catch (...) {
        // No per-user folder: stderr only.
    }
}

namespace {
StandaloneLogger& TheStandaloneLogger()
{
    static StandaloneLogger logger;
    return logger;
}
} // namespace

void InstallStandaloneLogger() { juce::Logger::setCurrentLogger(&TheStandaloneLogger()); }

void UninstallStandaloneLogger()
{
    // JUCE holds a bare pointer, so the address comparison leaves a logger that other code set
    // later in place.
    if (juce::Logger::getCurrentLogger() == &TheStandaloneLogger())
        juce::Logger::setCurrentLogger(nullptr);
}

} // namespace tonewell::standalone
