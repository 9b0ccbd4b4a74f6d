// Stand-in for the web view program in the tests of the editor's side: reports what it was
// given (arguments, environment, descriptors, signal state) and then behaves as told, so
// the tests can check how it is started and how it is ended.
//
//   WEBVIEW_PROBE_REPORT=<file>   where the report goes (optional)
//   WEBVIEW_PROBE_MODE=exit:N | until-eof | until-term | ignore-all | junk

#include "plugin/webview/WebViewProtocol.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Writes one "key: value" line per fact, so a test can compare whole lines. If the file cannot be
// opened the report is dropped and the probe still goes on to its mode.
void Report(const char* path, int argc, char** argv) {
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) return;
    for (int i = 0; i < argc; ++i) std::fprintf(out, "arg: %s\n", argv[i]);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "env: %s\n", *e);
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // The directory handle and the report file were opened by the probe itself, so both are
        // left out of the list.
        const int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own && fd != ::fileno(out)) std::fprintf(out, "fd: %d\n", fd);
        }
        ::closedir(dir);
    }
    struct stat info {};
    // The mode is read only if fstat succeeded; a closed descriptor 3 gives "no".
    std::fprintf(out, "fd3-socket: %s\n", ::fstat(3, &info) == 0 && S_ISSOCK(info.st_mode) ? "yes" : "no");
    char stdinTarget[256] = {};
    // readlink adds no terminating zero. The zeroed buffer and the byte held back supply it.
    const ssize_t n = ::readlink("/proc/self/fd/0", stdinTarget, sizeof stdinTarget - 1);
    std::fprintf(out, "stdin: %s\n", n > 0 ? stdinTarget : "?");
    // With a null new set, sigprocmask ignores its first argument and just reports the current
    // mask.
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    std::fprintf(out, "sigusr1-blocked: %s\n", ::sigismember(&mask, SIGUSR1) ? "yes" : "no");
    // A null action only queries. An ignored SIGPIPE would survive exec, so this shows whether the
    // starter reset it.
    struct sigaction pipe {};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    std::fprintf(out, "sigpipe-default: %s\n", pipe.sa_handler == SIG_DFL ? "yes" : "no");
    std::fprintf(out, "ppid: %ld\n", static_cast<long>(::getppid()));
    std::fclose(out);
}

void SendPacket(const std::vector<std::uint8_t>& bytes) { ::send(3, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

void ReadUntilEndOfFile() {
    std::vector<char> buffer(tonewell::webview::kMaxPacketBytes);
    for (;;) {
        const ssize_t got = ::recv(3, buffer.data(), buffer.size(), 0);
        // Zero is end of file. An interrupted call is repeated, and any other error also ends the
        // wait.
        if (got == 0 || (got < 0 && errno != EINTR)) return;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (const char* report = std::getenv("WEBVIEW_PROBE_REPORT")) Report(report, argc, argv);
    const std::string mode = std::getenv("WEBVIEW_PROBE_MODE") != nullptr ? std::getenv("WEBVIEW_PROBE_MODE") : "";
    // rfind from position 0 is a prefix test. For "exit:7", skipping five characters leaves "7".
    if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
    if (mode == "until-eof") {
        ReadUntilEndOfFile();
        // Differs from the 0 of the other endings, so a test can tell that end of file was seen.
        return 4;
    }
    if (mode == "until-term") {
        // pause returns after a handled signal, hence the loop. SIGTERM keeps its default action
        // and ends the process.
        for (;;) ::pause();
    }
    if (mode == "ignore-all") {
        ::signal(SIGTERM, SIG_IGN);
        // With SIGTERM ignored it takes a signal such as SIGKILL to end this.
        for (;;) ::pause();
    }
    if (mode == "junk") {
        // Two bad packets come first and a good one last, so a reader reaches "ok" only by
        // skipping the others.
        std::vector<std::uint8_t> oversized(tonewell::webview::kMaxPacketBytes + 10, 'L');
        SendPacket(oversized);
        SendPacket({'X', 1, 2, 3});
        SendPacket(*tonewell::webview::Encode(
            tonewell::webview::TextMessage(tonewell::webview::MessageType::PageFinished, "ok")));
        return 0;
    }
    return 0;
}
