// Stand-in for the web view program beside a copy of the standalone program, so that a
// browser of the test's own shows the page: it prints the address it is told to show (token
// included) as "START_URL <address>" on the standard output it shares with the program,
// answers that the page finished loading, and ends with the program (end of its socket, a
// quit message or the program's death). It shows no window.

#include "plugin/webview/WebViewProtocol.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

bool Send(int socket, const tonewell::webview::Message& message) {
    const auto bytes = tonewell::webview::Encode(message);
    return bytes && ::send(socket, bytes->data(), bytes->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes->size());
}

} // namespace

int main(int argc, char** argv) {
    int socket = -1;
    pid_t parent = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--socket-fd") == 0) socket = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--parent-pid") == 0) parent = static_cast<pid_t>(std::atoi(argv[i + 1]));
    }
    if (socket < 0) return 2;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (parent != 0 && ::getppid() != parent) return 0;

    std::vector<std::uint8_t> buffer(tonewell::webview::kMaxPacketBytes);
    for (;;) {
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        const auto message =
            tonewell::webview::Decode(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
        if (!message) continue;
        if (message->type == tonewell::webview::MessageType::Quit) return 0;
        if (message->type != tonewell::webview::MessageType::Load) continue;
        std::printf("START_URL %s\n", message->text.c_str());
        std::fflush(stdout);
        Send(socket, tonewell::webview::TextMessage(tonewell::webview::MessageType::PageFinished, message->text));
    }
}
