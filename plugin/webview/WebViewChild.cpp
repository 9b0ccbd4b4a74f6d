#include "plugin/webview/WebViewChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace tonewell::webview {
namespace {

using Clock = std::chrono::steady_clock;

// Process descriptors through the system calls themselves: the C library's declarations of
// these are not usable from C++ in every version.
int OpenProcessDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int SignalThroughDescriptor(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

// The child's end of the socket always arrives as this descriptor.
constexpr int kChildSocketFd = 3;

// Variables a host sets for its own bundled copies of the loader, GTK 2 and GLib. Passed on,
// they would make the web view load the host's toolkit modules into GTK 3.
constexpr std::string_view kDroppedVariables[] = {
    "LD_PRELOAD",      "LD_LIBRARY_PATH",  "GTK_PATH",         "GTK_MODULES",
    "GTK_EXE_PREFIX",  "GTK_DATA_PREFIX",  "GTK2_RC_FILES",    "GTK_RC_FILES",
    "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR", "GIO_MODULE_DIR", "GDK_BACKEND",
};

bool IsDropped(std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    for (const auto dropped : kDroppedVariables)
        if (name == dropped) return true;
    return false;
}

std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!IsDropped(*e)) out.emplace_back(*e);
    // WebKitGTK embedded into an X11 window needs the X11 backend of GDK.
    out.emplace_back("GDK_BACKEND=x11");
    return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string Errno(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

} // namespace

std::filesystem::path FindHelperBeside(const std::filesystem::path& moduleFile) {
    if (moduleFile.empty()) return {};
    const std::filesystem::path candidate = moduleFile.parent_path() / kHelperFileName;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    if (::access(candidate.c_str(), X_OK) != 0) return {};
    return candidate;
}

std::unique_ptr<WebViewChild> WebViewChild::Start(const Options& options, std::string& error) {
    if (options.program.empty() || !options.program.is_absolute()) {
        error = "no web view program";
        return nullptr;
    }
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = Errno("socketpair", errno);
        return nullptr;
    }
    // Keep the child's end clear of the descriptor it is moved to, so the move always
    // happens and always clears close-on-exec.
    int childEnd = pair[1];
    if (childEnd <= kChildSocketFd) {
        childEnd = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kChildSocketFd + 1);
        ::close(pair[1]);
        if (childEnd < 0) {
            error = Errno("fcntl", errno);
            ::close(pair[0]);
            return nullptr;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kChildSocketFd);
    // Nothing else of the host's reaches the child (host sockets, pipes, its X connection).
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildSocketFd + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = {options.program.string(), "--socket-fd", std::to_string(kChildSocketFd),
                                     "--parent-pid", std::to_string(::getpid())};
    if (!options.userAgent.empty()) {
        args.emplace_back("--user-agent");
        args.push_back(options.userAgent);
    }
    std::vector<std::string> env = ChildEnvironment();
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    pid_t child = -1;
    const int rc = ::posix_spawn(&child, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(childEnd);
    if (rc != 0) {
        error = Errno("cannot start the web view program", rc);
        ::close(pair[0]);
        return nullptr;
    }

    std::unique_ptr<WebViewChild> self(new WebViewChild());
    self->pid = child;
    self->socket = pair[0];
    self->pidfd = OpenProcessDescriptor(child); // -1 on old kernels: short sleeps instead
    self->buffer.resize(kMaxPacketBytes);
    const int flags = ::fcntl(self->socket, F_GETFL);
    ::fcntl(self->socket, F_SETFL, flags | O_NONBLOCK);
    return self;
}

WebViewChild::~WebViewChild() { Stop(); }

bool WebViewChild::Send(const Message& message) {
    if (socket < 0) return false;
    const auto bytes = Encode(message);
    if (!bytes) return false;
    for (;;) {
        const ssize_t sent = ::send(socket, bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return static_cast<std::size_t>(sent) == bytes->size();
        if (errno != EINTR) return false;
    }
}

WebViewChild::ReadResult WebViewChild::ReceiveOne(Message& out) {
    if (socket < 0) return ReadResult::Closed;
    for (;;) {
        // MSG_TRUNC reports the packet's real length, so an oversized one is seen as such.
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::WouldBlock;
            return ReadResult::Closed;
        }
        // The child never sends an empty packet: zero bytes is the end of the stream.
        if (got == 0) return ReadResult::Closed;
        if (static_cast<std::size_t>(got) > buffer.size()) return ReadResult::Malformed;
        auto decoded = Decode(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
        if (!decoded) return ReadResult::Malformed;
        out = std::move(*decoded);
        return ReadResult::Message;
    }
}

void WebViewChild::Signal(int signal) {
    if (reaped || pid <= 0) return;
    // Through the process descriptor the signal can never reach a reused process id.
    if (pidfd >= 0) {
        SignalThroughDescriptor(pidfd, signal);
        return;
    }
    ::kill(pid, signal);
}

bool WebViewChild::HasExited() {
    if (reaped || pid <= 0) return true;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD: the host reaped it (a SIGCHLD handler of its own, or SIGCHLD ignored).
    if (r == pid || (r < 0 && errno == ECHILD)) {
        if (r < 0) status = 0;
        reaped = true;
    }
    return reaped;
}

bool WebViewChild::WaitForExit(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        if (HasExited()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

void WebViewChild::Stop(std::chrono::milliseconds grace) {
    if (socket >= 0) {
        Message quit;
        quit.type = MessageType::Quit;
        Send(quit);
        ::close(socket); // end of file for the child even if it missed the quit
        socket = -1;
    }
    if (pid > 0 && !reaped) {
        if (!WaitForExit(grace)) {
            Signal(SIGTERM);
            if (!WaitForExit(grace)) {
                Signal(SIGKILL);
                WaitForExit(std::chrono::milliseconds(1000));
            }
        }
    }
    if (pidfd >= 0) {
        ::close(pidfd);
        pidfd = -1;
    }
}

std::string WebViewChild::ExitDescription() const {
    if (!reaped) return "still running";
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

} // namespace tonewell::webview
