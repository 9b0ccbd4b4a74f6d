#pragma once

// SIGTERM, SIGINT and SIGHUP become a quit request on the message thread, so a session
// manager or `kill` ends the program through its normal save-and-shutdown path.
//
// Install and Uninstall: message thread. The signal handler only writes one byte to a pipe.

#include <functional>

namespace tonewell::standalone {

// onSignal runs on the message thread once per received signal.
void InstallTerminationSignals(std::function<void()> onSignal);
void UninstallTerminationSignals();

} // namespace tonewell::standalone
