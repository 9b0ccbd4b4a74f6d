/*
 * Works out per-user folders from environment variables, with the account database as the second
 * source for the home folder. These reads go through two function pointers kept in one
 * process-wide set behind a mutex. Callers take a copy of the set with CurrentSeams and call the
 * pointers after the lock is released, so a seam may itself call back into these functions.
 */
#include "platform/UserFolders.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tonewell::platform {
namespace {

std::optional<std::string> DefaultGetEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> DefaultHomeFromAccount() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (true) {
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means the buffer was too small: from 16384 bytes it doubles up to 1 MiB, after
        // which the error ends the search.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        // pw_dir points into buffer, so the text is copied out before buffer goes.
        return std::string(result->pw_dir);
    }
}

std::mutex& SeamMutex() {
    static std::mutex m;
    return m;
}

UserFolderSeams& Seams() {
    static UserFolderSeams seams;
    return seams;
}

UserFolderSeams CurrentSeams() {
    std::lock_guard<std::mutex> lock(SeamMutex());
    UserFolderSeams s = Seams();
    // Defaults go into the copy alone, so SetUserFolderSeams hands back the null members it was
    // given.
    if (s.getEnv == nullptr) s.getEnv = &DefaultGetEnv;
    if (s.homeFromAccount == nullptr) s.homeFromAccount = &DefaultHomeFromAccount;
    return s;
}

// Nothing, an empty string and a relative path count as unset.
bool IsUsableAbsolute(const std::optional<std::string>& value) {
    return value && !value->empty() && std::filesystem::path(*value).is_absolute();
}

} // namespace

UserFolderSeams SetUserFolderSeams(UserFolderSeams seams) {
    std::lock_guard<std::mutex> lock(SeamMutex());
    UserFolderSeams previous = Seams();
    Seams() = seams;
    return previous;
}

std::optional<std::string> GetEnv(const char* name) {
    return CurrentSeams().getEnv(name);
}

std::filesystem::path UserApplicationDataFolder() {
    UserFolderSeams s = CurrentSeams();
    // The XDG rules say relative values are invalid and must be ignored.
    std::optional<std::string> xdg = s.getEnv("XDG_DATA_HOME");
    if (IsUsableAbsolute(xdg)) {
        return std::filesystem::path(*xdg);
    }
    std::optional<std::string> home = s.getEnv("HOME");
    if (!IsUsableAbsolute(home)) {
        home = s.homeFromAccount();
    }
    if (!IsUsableAbsolute(home)) {
        throw std::runtime_error(
            "cannot determine the user's data folder: XDG_DATA_HOME and HOME are unset and the "
            "account database names no home folder");
    }
    return std::filesystem::path(*home) / ".local" / "share";
}

std::optional<std::filesystem::path> UserTemporaryFolder() {
    std::optional<std::string> tmp = CurrentSeams().getEnv("TMPDIR");
    if (IsUsableAbsolute(tmp)) {
        return std::filesystem::path(*tmp);
    }
    // This overload reports failure through ec instead of throwing.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::temp_directory_path(ec);
    if (ec || p.empty()) {
        return std::nullopt;
    }
    return p;
}

} // namespace tonewell::platform
