#pragma once

// Opening a web address in the user's browser without a shell. The address is checked
// first (http or https, a host, no spaces or control characters, bounded length) and then
// handed as one argument to the desktop's opener ("xdg-open", found on PATH) started with
// posix_spawnp: no shell ever parses it. The child is reaped, so no zombie stays behind.
//
// Message thread (any thread but the audio thread): spawning allocates and makes a
// system call; the call does not wait for the browser unless asked to.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tonewell::platform {

inline constexpr std::size_t kMaxBrowserUrlLength = 8192;
inline constexpr const char* kBrowserOpenerProgram = "xdg-open";

// Nothing when the address may be opened, else the reason (plain English). Accepted:
// exactly "http://" or "https://" (lower case) followed by an authority whose host is not
// empty; no byte below 0x21 or equal to 0x7F anywhere; at most kMaxBrowserUrlLength bytes.
std::optional<std::string> CheckBrowserUrl(std::string_view url);

enum class BrowserLaunchWait {
    // A detached reaper thread collects the opener's exit status.
    Detached,
    // Wait here until the opener exits (tests, command-line tools).
    UntilOpenerExits,
};

// Checks the address and starts the opener with it. False (and one "[UrlLauncher]" log
// line) when the address is refused or the opener cannot be started; with
// UntilOpenerExits also when the opener exits with a failure status.
bool OpenUrlInBrowser(std::string_view url, BrowserLaunchWait wait = BrowserLaunchWait::Detached);

} // namespace tonewell::platform
