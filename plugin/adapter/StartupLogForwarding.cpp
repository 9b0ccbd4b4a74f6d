#include "plugin/adapter/StartupLogForwarding.h"

#include "storage/StartupLog.h"

#include <juce_core/juce_core.h>

#include <string_view>

namespace tonewell {

namespace {
void ForwardStartupLogLine(std::string_view text)
{
    juce::Logger::writeToLog(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
}
} // namespace

void InstallStartupLogForwarding() noexcept { StartupLog::SetForwarder(&ForwardStartupLogLine); }

} // namespace tonewell
