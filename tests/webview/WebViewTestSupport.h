#pragma once

// Helpers for the web view tests: a throw-away folder, waiting for one message from the
// program with a time limit, and reading a probe report.

#include "plugin/webview/WebViewChild.h"
#include "tests/support/TempFolder.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tonewell::webview::test {

using TempFolder = tonewell::test::TempFolder;

// The next well-formed message, or nothing when the time is up or the stream ended.
// Malformed packets are skipped; closed is set when the stream ended.
inline std::optional<Message> NextMessage(WebViewChild& child, std::chrono::milliseconds limit,
                                          bool* closed = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Message m;
        switch (child.ReceiveOne(m)) {
        case WebViewChild::ReadResult::Message: return m;
        case WebViewChild::ReadResult::Malformed: continue;
        case WebViewChild::ReadResult::Closed:
            if (closed != nullptr) *closed = true;
            return std::nullopt;
        case WebViewChild::ReadResult::WouldBlock: break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{child.SocketFd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// The next message of the given type, skipping others.
inline std::optional<Message> NextOfType(WebViewChild& child, MessageType type, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        bool closed = false;
        auto m = NextMessage(child, left, &closed);
        if (closed) return std::nullopt;
        if (m && m->type == type) return m;
    }
    return std::nullopt;
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// True when the process is gone or only a zombie waiting for a reaper that is not us.
inline bool ProcessEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

} // namespace tonewell::webview::test
