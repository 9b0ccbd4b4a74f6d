/*
 * Holds a flock lock through an open descriptor, with fd_ at -1 while nothing is held. The lock
 * belongs to the open file and not to the process, so it moves along with fd_.
 */
#include "platform/ExclusiveFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tonewell::platform {

ExclusiveFileLock::~ExclusiveFileLock() { Release(); }

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool ExclusiveFileLock::TryAcquire(const std::filesystem::path& path) {
    // Runs before the new attempt, so false leaves nothing held. It also lets the same path be
    // taken again, which this object's own lock would otherwise block.
    Release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void ExclusiveFileLock::Release() noexcept {
    if (fd_ < 0) return;
    ::close(fd_); // closing the last descriptor drops the lock
    fd_ = -1;
}

bool ExclusiveFileLock::IsHeld(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    // Read before close, which may change errno. A free lock is taken here for a moment and
    // dropped by that close.
    const bool held = result != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

} // namespace tonewell::platform
