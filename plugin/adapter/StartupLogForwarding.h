#pragma once

// Points the startup log's forwarder (storage, which does not link JUCE) at JUCE's logger,
// so each startup log line also reaches juce::Logger::writeToLog: the host's logger in a
// plug-in, the program's own in the standalone program. Idempotent; any thread.

namespace tonewell {

void InstallStartupLogForwarding() noexcept;

} // namespace tonewell
