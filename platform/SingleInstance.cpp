/*
 * Lets the first copy of the program take a file lock and serve a local socket, and lets later
 * copies pass it a message. The first copy calls TryAcquire and then StartListening, whose thread
 * runs ListenLoop and hands one client at a time to ServeOne; a later copy calls Forward. On the
 * wire a message is a 4-byte length in the machine's own byte order, the bytes, and one
 * acknowledgement byte coming back. Descriptors hold -1 while closed, and lockFd_ also marks which
 * copy is first.
 */
#include "platform/SingleInstance.h"

#include "platform/UserFolders.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tonewell::platform {
namespace {

constexpr char kAck = 'K';

// Reads errno when called, so callers build the text before close or unlink can overwrite it.
std::string ErrnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminator needs a byte too: with Linux's 108-byte sun_path, 107 characters fit and 108
    // do not.
    if (text.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool PeerIsSameUser(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // The kernel supplies these credentials, not the peer. A failed query counts as a different
    // user.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

// Waits until fd is ready for events or the deadline passes.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as
        // expired. It is worked out anew on each pass, so interrupted polls do not extend the
        // wait.
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return (entry.revents & events) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool WriteAll(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline)
{
    while (size > 0) {
        if (!WaitFor(fd, POLLOUT, deadline))
            return false;
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE, which would end the process by default.
        const ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ReadAll(int fd, char* data, std::size_t size, std::chrono::steady_clock::time_point deadline)
{
    while (size > 0) {
        if (!WaitFor(fd, POLLIN, deadline))
            return false;
        const ssize_t got = recv(fd, data, size, 0);
        // The peer closed before all bytes came, so a partial message is a failure.
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool IsPrivateFolder(const std::filesystem::path& folder)
{
    struct stat info{};
    // lstat does not follow links, so a symbolic link to a folder fails the directory test. Mode
    // 0700 passes; 0750 fails because 0750 & 0077 is 0050.
    if (lstat(folder.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 0077) == 0;
}

} // namespace

std::filesystem::path SingleInstance::DefaultFolder()
{
    if (const auto runtime = GetEnv("XDG_RUNTIME_DIR")) {
        const std::filesystem::path folder(*runtime);
        if (folder.is_absolute() && IsPrivateFolder(folder))
            return folder;
    }
    return UserApplicationDataFolder() / "Quillvane Guitar";
}

SingleInstance::SingleInstance(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name))
{
}

SingleInstance::~SingleInstance()
{
    StopListening();
    if (lockFd_ >= 0) {
        // The socket is removed while the lock is still held, so a new copy never sees
        // its own fresh socket deleted by this one.
        close(lockFd_);
        lockFd_ = -1;
    }
}

bool SingleInstance::TryAcquire()
{
    if (lockFd_ >= 0)
        return true;
    std::error_code error;
    // The error is not examined here: if the folder is missing, the open below fails and sets
    // lastError_.
    std::filesystem::create_directories(folder_, error);
    // O_CLOEXEC: child processes (the browser's helpers) must not keep the lock alive.
    const int fd = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        lastError_ = ErrnoText("cannot open the lock file");
        return false;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. The lock file itself is not deleted
    // on release, as a copy could then lock a new file while another still holds the old one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        lastError_ = errno == EWOULDBLOCK ? "another copy holds the lock" : ErrnoText("flock");
        close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

bool SingleInstance::StartListening(MessageHandler handler)
{
    // The lock is required because the code below may delete an existing socket file.
    if (lockFd_ < 0) {
        lastError_ = "not the first copy";
        return false;
    }
    // A second call keeps the running listener and ignores the new handler.
    if (listenFd_ >= 0)
        return true;
    sockaddr_un address{};
    const auto path = SocketPath();
    if (!FillAddress(path, address)) {
        lastError_ = "socket path too long: " + path.string();
        return false;
    }
    // bind refuses a path that already exists, so a leftover has to go first.
    struct stat info{};
    if (lstat(path.c_str(), &info) == 0) {
        // Left by a copy that died: we hold the lock, so nobody else serves it. Anything
        // but our own socket is left alone.
        if (!S_ISSOCK(info.st_mode) || info.st_uid != getuid()) {
            lastError_ = "refusing to replace " + path.string() + ": not our socket";
            return false;
        }
        if (unlink(path.c_str()) != 0) {
            lastError_ = ErrnoText("cannot remove the stale socket");
            return false;
        }
    }
    // Non-blocking, so a client that disappears between poll and accept4 cannot stall the
    // listener.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        lastError_ = ErrnoText("socket");
        return false;
    }
    // The mode is set through the umask so the file never exists with wider rights.
    const mode_t previousMask = umask(0177);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    umask(previousMask);
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
        lastError_ = ErrnoText("cannot listen on the socket");
        close(fd);
        return false;
    }
    // The listener waits on this pipe along with the socket; StopListening writes to it to end the
    // loop.
    if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        lastError_ = ErrnoText("pipe");
        close(fd);
        unlink(path.c_str());
        return false;
    }
    listenFd_ = fd;
    ownsSocketFile_ = true;
    handler_ = std::move(handler);
    // Started last, because the loop reads the descriptors and the handler without a lock.
    listener_ = std::thread([this] { ListenLoop(); });
    return true;
}

void SingleInstance::ListenLoop()
{
    for (;;) {
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        const int ready = poll(entries, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the socket, so a stop request wins over clients still waiting.
        if (entries[1].revents != 0)
            return;
        if ((entries[0].revents & POLLIN) == 0)
            continue;
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0)
            continue;
        ServeOne(client);
        close(client);
    }
}

void SingleInstance::ServeOne(int clientFd)
{
    if (!PeerIsSameUser(clientFd))
        return;
    // One deadline covers reading and acknowledging, so a silent client holds up the others for
    // about two seconds at most before the handler runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::uint32_t length = 0;
    if (!ReadAll(clientFd, reinterpret_cast<char*>(&length), sizeof(length), deadline))
        return;
    // Checked before the string is allocated, so the length a client sends cannot demand more than
    // the limit.
    if (length > kMaxMessageBytes)
        return;
    std::string message(length, '\0');
    if (length > 0 && !ReadAll(clientFd, message.data(), length, deadline))
        return;
    if (handler_)
        handler_(std::move(message));
    // Sent only after the handler returns and under the same deadline: a handler that runs longer
    // than two seconds leaves the sender without an acknowledgement.
    WriteAll(clientFd, &kAck, 1, deadline);
}

bool SingleInstance::Forward(const std::string& message, std::chrono::milliseconds timeout)
{
    if (message.size() > kMaxMessageBytes) {
        lastError_ = "message too long";
        return false;
    }
    sockaddr_un address{};
    if (!FillAddress(SocketPath(), address)) {
        lastError_ = "socket path too long";
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lastError_ = ErrnoText("socket");
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool delivered = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        lastError_ = ErrnoText("nobody listens on the socket");
    } else if (!PeerIsSameUser(fd)) {
        lastError_ = "the socket belongs to another user";
    } else {
        const auto length = static_cast<std::uint32_t>(message.size());
        char ack = 0;
        // The chain stops at the first failure. An empty message sends only its length, since
        // WriteAll returns true at once for size 0.
        delivered = WriteAll(fd, reinterpret_cast<const char*>(&length), sizeof(length), deadline)
                    && WriteAll(fd, message.data(), message.size(), deadline)
                    && ReadAll(fd, &ack, 1, deadline) && ack == kAck;
        if (!delivered)
            lastError_ = "the running copy did not acknowledge";
    }
    close(fd);
    return delivered;
}

// Ends the thread before closing what it polls; otherwise it could go on using descriptor numbers
// already given to something else. The join also waits for a running handler, so the handler must
// not trigger this call. Closed descriptors return to -1, which makes a repeated call do nothing.
void SingleInstance::StopListening()
{
    if (listener_.joinable()) {
        const char wake = 1;
        [[maybe_unused]] const ssize_t ignored = write(wakeFds_[1], &wake, 1);
        listener_.join();
    }
    for (int& fd : wakeFds_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
    }
    // Only a socket file this object bound is removed; a copy that merely forwarded leaves the
    // first copy's file in place.
    if (ownsSocketFile_) {
        unlink(SocketPath().c_str());
        ownsSocketFile_ = false;
    }
}

} // namespace tonewell::platform
