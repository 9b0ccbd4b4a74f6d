#pragma once

// Shared helpers for the storage tests: a private temporary folder per test, the user
// folder seams pointed into it, file reading and the sqlite3 command-line tool.

#include "platform/UserFolders.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tests/support/TextFiles.h"

namespace tonewell::test {

// Points XDG_DATA_HOME, HOME and TMPDIR of the user-folder seam at folders below root,
// so nothing reaches the real user folder. Restores the previous seams on destruction.
class ScopedUserFolders {
public:
    explicit ScopedUserFolders(const std::filesystem::path& root, bool withXdg = true, bool withHome = true,
                               std::optional<std::string> accountHome = std::nullopt)
        : previousValues_(State()) {
        State().xdg = withXdg ? std::optional<std::string>((root / "xdg").string()) : std::nullopt;
        State().home = withHome ? std::optional<std::string>((root / "home").string()) : std::nullopt;
        State().tmp = (root / "tmp").string();
        State().account = accountHome;
        platform::UserFolderSeams seams;
        seams.getEnv = &GetEnv;
        seams.homeFromAccount = &Account;
        previous_ = platform::SetUserFolderSeams(seams);
    }
    ~ScopedUserFolders() {
        platform::SetUserFolderSeams(previous_);
        State() = previousValues_;
    }
    ScopedUserFolders(const ScopedUserFolders&) = delete;
    ScopedUserFolders& operator=(const ScopedUserFolders&) = delete;

private:
    struct Values {
        std::optional<std::string> xdg, home, tmp, account;
    };
    static Values& State() {
        static Values v;
        return v;
    }
    static std::optional<std::string> GetEnv(const char* name) {
        std::string n(name);
        if (n == "XDG_DATA_HOME") return State().xdg;
        if (n == "HOME") return State().home;
        if (n == "TMPDIR") return State().tmp;
        return std::nullopt;
    }
    static std::optional<std::string> Account() { return State().account; }

    Values previousValues_;
    platform::UserFolderSeams previous_;
};

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs SQL through the sqlite3 command-line tool and returns its standard output.
inline std::string Sqlite(const std::filesystem::path& db, const std::string& sql) {
    std::string cmd = "sqlite3 " + ShellQuote(db.string()) + " " + ShellQuote(sql) + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

} // namespace tonewell::test
