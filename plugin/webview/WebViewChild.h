#pragma once

// The editor's side of the web view program: finds it beside the module, starts it with
// posix_spawn (the host's code never runs in the child: it is a fresh program with its own
// X connection and its own GTK 3), talks to it over one SOCK_SEQPACKET socket, and ends it
// without ever waiting unboundedly or spinning.
//
// The child ends by itself when this process dies (it sets PR_SET_PDEATHSIG and checks its
// parent) or when its socket reaches end of file. The death signal is tied to the thread
// that starts the child, so start it from the thread that lives as long as the editor (the
// message thread).
//
// One owner thread (the message thread): every call. Start and Stop allocate and make
// system calls; Send and ReceiveOne never wait.

#include "plugin/webview/WebViewProtocol.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tonewell::webview {

inline constexpr const char* kHelperFileName = "quillvane-webview";

// The helper in the folder of moduleFile; empty when it is not there as an executable
// regular file. Never looks anywhere else (no PATH, no working folder).
std::filesystem::path FindHelperBeside(const std::filesystem::path& moduleFile);

class WebViewChild {
public:
    struct Options {
        std::filesystem::path program;
        std::string userAgent; // empty: the web view's own
    };

    enum class ReadResult { Message, Malformed, WouldBlock, Closed };

    // Nothing, with the reason in error, when the program cannot be started.
    static std::unique_ptr<WebViewChild> Start(const Options& options, std::string& error);

    // Stop() with the default grace period.
    ~WebViewChild();

    WebViewChild(const WebViewChild&) = delete;
    WebViewChild& operator=(const WebViewChild&) = delete;

    pid_t Pid() const noexcept { return pid; }
    // Readable when a packet or the end of the stream is waiting; -1 once stopped.
    int SocketFd() const noexcept { return socket; }

    // Queues one message without waiting. False when it cannot be encoded, the socket is
    // full (the child is not reading) or the child is gone.
    bool Send(const Message& message);

    // Takes one packet without waiting.
    ReadResult ReceiveOne(Message& out);

    // Ends the child: asks it to quit, closes the socket, waits up to grace for it to exit,
    // then sends SIGTERM and waits up to grace again, then SIGKILL, and reaps it. Every wait
    // sleeps in poll on a process descriptor (or in short sleeps where there is none); the
    // whole call returns within about 2 x grace + 1 s. Idempotent.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

    // Reaps the child without waiting when it has already exited; true once it is gone.
    bool HasExited();

    // "exit code N", "signal N" or "still running" (for logs).
    std::string ExitDescription() const;

private:
    WebViewChild() = default;
    // True once reaped (or reaped by someone else); waits at most timeout.
    bool WaitForExit(std::chrono::milliseconds timeout);
    void Signal(int signal);

    pid_t pid = -1;
    int socket = -1;
    int pidfd = -1;
    bool reaped = false;
    int status = 0;
    std::vector<std::uint8_t> buffer;
};

} // namespace tonewell::webview
