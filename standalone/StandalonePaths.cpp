/*
 * Works out the program's data and browser-profile folders from the environment and tests its
 * command-line switches. The profile folder name depends on the browser arguments: they are
 * trimmed, hashed and appended in hex, so a different argument set normally gets its own folder.
 * Both folder lookups return an invalid file when no base folder is known.
 */
#include "standalone/StandalonePaths.h"

#include "platform/UserFolders.h"
#include "storage/AppDataPaths.h"

#include <juce_events/juce_events.h>

#include <exception>

namespace tonewell::standalone {

juce::File getUserAppDataFolder()
{
    try {
        return juce::File(juce::String(tonewell::GetAppBaseDirectory().string()));
    } catch (const std::exception& error) {
        juce::Logger::writeToLog(juce::String("[app] no per-user folder: ") + error.what());
        return {};
    }
}

std::uint32_t profileArgumentsHash(const juce::String& text)
{
    std::uint32_t h = 0;
    // For "ab" this gives 97 * 31 + 98 = 3105, hex c21, so the folder becomes "WebView2-c21".
    for (auto p = text.getCharPointer(); !p.isEmpty();)
        h = h * 31u + static_cast<std::uint32_t>(p.getAndAdvance());
    return h;
}

juce::String webViewProfileFolderName(const juce::String& browserArguments)
{
    const juce::String args = browserArguments.trim();
    if (args.isEmpty())
        return "WebView2";
    return "WebView2-" + juce::String::toHexString(static_cast<juce::int64>(profileArgumentsHash(args)));
}

juce::File webViewUserDataFolder()
{
    juce::File base;
    const auto cache = platform::GetEnv("XDG_CACHE_HOME");
    // A relative value is passed over in favour of HOME, because a relative path would depend on
    // the working folder.
    if (cache && juce::File::isAbsolutePath(*cache)) {
        base = juce::File(juce::String(*cache));
    } else if (const auto home = platform::GetEnv("HOME"); home && juce::File::isAbsolutePath(*home)) {
        base = juce::File(juce::String(*home)).getChildFile(".cache");
    }
    const auto args = platform::GetEnv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS").value_or("");
    if (base == juce::File())
        return {};
    const juce::File folder = base.getChildFile(kProductFolderName).getChildFile(webViewProfileFolderName(args));
    folder.createDirectory();
    return folder;
}

bool hasArgumentIn(const juce::StringArray& argumentsWithoutProgram, const juce::String& argument)
{
    for (const auto& each : argumentsWithoutProgram)
        if (each == argument)
            return true;
    return false;
}

bool hasCommandLineArgument(const juce::String& argument)
{
    return hasArgumentIn(juce::JUCEApplicationBase::getCommandLineParameterArray(), argument);
}

} // namespace tonewell::standalone
