#pragma once

// One running copy of the program per user. The first start holds an exclusive flock on
// "<name>.lock" and listens on the Unix-domain socket "<name>.sock" (mode 0600) in the same
// per-user folder; a later start finds the lock taken and hands its command line to the
// running copy through the socket. Both ends check the other side's user id
// (SO_PEERCRED), so another account can neither receive nor inject a command line.
//
// A socket file left behind by a crashed copy is replaced: the lock dies with its process,
// so whoever holds the lock owns the socket path.
//
// Threads: every method on one thread (the program's main thread); the handler given to
// StartListening runs on the listener's own thread. All methods allocate.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tonewell::platform {

class SingleInstance {
public:
    // Receives each forwarded message; listener thread; may allocate, must not block long.
    using MessageHandler = std::function<void(std::string message)>;

    static constexpr std::size_t kMaxMessageBytes = 64 * 1024;

    // $XDG_RUNTIME_DIR when it is an absolute folder owned by this user and closed to
    // others, else the per-user data folder's "Quillvane Guitar". Throws std::runtime_error
    // when neither can be determined.
    static std::filesystem::path DefaultFolder();

    // Nothing is opened yet. name: file base name without folder ("QuillvaneGuitarStandaloneApp").
    SingleInstance(std::filesystem::path folder, std::string name);
    // Stops the listener, removes the socket file it made and releases the lock.
    ~SingleInstance();

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock without waiting. True: this is the first copy. False: another copy
    // holds it, or the lock file could not be opened (see LastError).
    bool TryAcquire();
    bool IsPrimary() const noexcept { return lockFd_ >= 0; }

    // Primary only: binds the socket (replacing a stale one) and starts the listener
    // thread. False with LastError when the socket cannot be made.
    bool StartListening(MessageHandler handler);

    // Secondary: sends message to the running copy and waits up to timeout for its
    // acknowledgement. False when nobody answers, the peer is another user, or the message
    // is longer than kMaxMessageBytes.
    bool Forward(const std::string& message, std::chrono::milliseconds timeout);

    const std::string& LastError() const noexcept { return lastError_; }
    std::filesystem::path LockPath() const { return folder_ / (name_ + ".lock"); }
    std::filesystem::path SocketPath() const { return folder_ / (name_ + ".sock"); }

private:
    void ListenLoop();
    void ServeOne(int clientFd);
    void StopListening();

    std::filesystem::path folder_;
    std::string name_;
    std::string lastError_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    bool ownsSocketFile_ = false;
    MessageHandler handler_;
    std::thread listener_;
};

} // namespace tonewell::platform
