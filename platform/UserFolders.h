#pragma once

// Per-user folders of the host OS. On Linux the application-data folder is
// $XDG_DATA_HOME (default $HOME/.local/share); when neither variable is usable the home
// folder comes from the password database, never from the working folder.
//
// Any thread. Allocates. The environment and password-database reads go through a
// replaceable seam so tests can run without touching the real user folder.

#include <filesystem>
#include <optional>
#include <string>

namespace tonewell::platform {

struct UserFolderSeams {
    // Returns the variable's value, or nothing when unset. Default: std::getenv.
    std::optional<std::string> (*getEnv)(const char* name) = nullptr;
    // Returns the current user's home folder from the account database, or nothing.
    // Default: getpwuid_r(getuid()).
    std::optional<std::string> (*homeFromAccount)() = nullptr;
};

// Installs seams (null members mean the default); returns the previous set. Not for
// production code paths; intended for tests.
UserFolderSeams SetUserFolderSeams(UserFolderSeams seams);

// Environment variable through the seam; nothing when unset.
std::optional<std::string> GetEnv(const char* name);

// The user's application-data folder (XDG data home). Throws std::runtime_error with a
// message when no absolute folder can be determined.
std::filesystem::path UserApplicationDataFolder();

// The temporary folder: $TMPDIR when set and absolute, else the system temp folder.
// Nothing when neither can be determined.
std::optional<std::filesystem::path> UserTemporaryFolder();

} // namespace tonewell::platform
