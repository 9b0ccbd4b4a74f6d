// The standalone program's framework logger: its own lines ("[curtain] ...", "[window] ...")
// reach the startup log file, and startup log lines handed over to the framework's logger
// are in the file once, not twice.

#include "standalone/StandaloneLogger.h"
#include "storage/StartupLog.h"
#include "tests/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tonewell::standalone {
namespace {
namespace TONEWELL_UNITY_ID {

void ForwardToJuceLogger(std::string_view text)
{
    juce::Logger::writeToLog(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(StandaloneLogger, FrameworkLinesReachTheStartupLogAndForwardedOnesAreWrittenOnce)
{
    test::TempFolder temp;
    test::ScopedUserFolders folders(temp.path());
    InstallStandaloneLogger();
    StartupLog::SetForwarder(&ForwardToJuceLogger);
    juce::Logger::writeToLog("[curtain] shown at 0 0 1280 800");
    juce::Logger::writeToLog("[window] shown x=0 y=0");
    StartupLog::Append("[PluginEditor] goToURL: http://127.0.0.1/");
    UninstallStandaloneLogger();
    juce::Logger::writeToLog("[curtain] after the logger is gone");
    StartupLog::SetForwarder(nullptr);
    EXPECT_EQ(juce::Logger::getCurrentLogger(), nullptr);

    const std::string text = test::ReadText(StartupLog::Folder() / "quillvane-startup.log");
    EXPECT_EQ(Count(text, "  [curtain] shown at 0 0 1280 800\n"), 1) << text;
    EXPECT_EQ(Count(text, "  [window] shown x=0 y=0\n"), 1) << text;
    EXPECT_EQ(Count(text, "[PluginEditor] goToURL: http://127.0.0.1/"), 1) << text;
    EXPECT_EQ(Count(text, "after the logger is gone"), 0) << text;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::standalone
