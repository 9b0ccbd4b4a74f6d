/*
 * Vets a web address, then starts the desktop's opener with it as one argv entry and collects the
 * child's exit status. OpenUrlInBrowser runs CheckBrowserUrl before any process is made, so a
 * refused address costs one log line. The waiting is a single lambda, run on a detached thread or
 * on the caller's, and just the second way lets the opener's exit status decide the result.
 */
#include "platform/UrlLauncher.h"

#include "platform/Log.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tonewell::platform {
namespace {

std::optional<std::string> CheckAuthority(std::string_view rest)
{
    // With "user@host:80/x" after the scheme, the authority is "user@host:80" and the host "host".
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    // Credentials before '@' are not the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return "the address has an unterminated IPv6 host";
        // "[::1]:80" gives "::1"; "[]" gives an empty host, refused below.
        host = host.substr(1, close - 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty())
        return "the address names no host";
    return std::nullopt;
}

} // namespace

std::optional<std::string> CheckBrowserUrl(std::string_view url)
{
    if (url.size() > kMaxBrowserUrlLength)
        return "the address is longer than " + std::to_string(kMaxBrowserUrlLength) + " bytes";
    for (const char c : url) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the <= 0x20
        // test.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F)
            return "the address contains a space or a control character";
    }
    std::string_view rest;
    if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else if (url.rfind("http://", 0) == 0)
        rest = url.substr(7);
    else
        return "only http:// and https:// addresses are opened";
    return CheckAuthority(rest);
}

bool OpenUrlInBrowser(std::string_view url, BrowserLaunchWait wait)
{
    if (const auto reason = CheckBrowserUrl(url)) {
        LogLine("[UrlLauncher] refused to open an address: " + *reason);
        return false;
    }
    std::string program(kBrowserOpenerProgram);
    std::string argument(url);
    std::vector<char*> argv{program.data(), argument.data(), nullptr};

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns the error number itself, so errno is not read here.
    if (rc != 0) {
        LogLine(std::string("[UrlLauncher] could not start ") + kBrowserOpenerProgram + ": " + std::strerror(rc));
        return false;
    }

    // pid is captured by value because the detached thread can outlive this frame.
    auto reap = [pid]() -> int {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return -1;
        }
        return status;
    };
    if (wait == BrowserLaunchWait::Detached) {
        try {
            std::thread(reap).detach();
        } catch (const std::system_error&) {
            // No thread for the reaper: wait here rather than leave a zombie.
            reap();
        }
        return true;
    }
    const int status = reap();
    // WEXITSTATUS has a meaning only after WIFEXITED; a child killed by a signal counts as a
    // failure.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        LogLine(std::string("[UrlLauncher] ") + kBrowserOpenerProgram + " reported a failure");
        return false;
    }
    return true;
}

} // namespace tonewell::platform
