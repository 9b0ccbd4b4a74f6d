/*
 * Moves and syncs files through a replaceable table of functions that return 0 or an errno value.
 * The operations fetch the table through Current(), which fills null entries with the defaults.
 */
#include "platform/FileSystemOps.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tonewell::platform {
namespace {

int DefaultMoveNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // File systems without the flag (some network and FUSE mounts): check, then move.
        // Another writer slipping in between is replaced, as with any later writer.
        struct stat st {};
        // lstat does not follow links, so a symbolic link whose target is gone still counts as an
        // existing file.
        if (::lstat(to, &st) == 0) {
            return EEXIST;
        }
        return ::rename(from, to) == 0 ? 0 : errno;
    }
    return err;
}

int DefaultMoveReplace(const char* from, const char* to) {
    // Across file systems rename gives EXDEV, which ClassifyMoveError puts under Fatal.
    return ::rename(from, to) == 0 ? 0 : errno;
}

int DefaultSyncFile(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

std::mutex& OpsMutex() {
    static std::mutex m;
    return m;
}

FileSystemOps& Ops() {
    static FileSystemOps ops;
    return ops;
}

// Returns a copy, so the mutex is free again before the chosen function runs. A slow sync then
// holds up no other thread, and a replacement may itself call SetFileSystemOps.
FileSystemOps Current() {
    std::lock_guard<std::mutex> lock(OpsMutex());
    FileSystemOps ops = Ops();
    if (ops.moveNoReplace == nullptr) ops.moveNoReplace = &DefaultMoveNoReplace;
    if (ops.moveReplace == nullptr) ops.moveReplace = &DefaultMoveReplace;
    if (ops.syncFile == nullptr) ops.syncFile = &DefaultSyncFile;
    return ops;
}

} // namespace

MoveErrorClass ClassifyMoveError(int errorNumber) {
    switch (errorNumber) {
    case 0:
        return MoveErrorClass::None;
    case EEXIST:
    case ENOTEMPTY:
        return MoveErrorClass::TargetExists;
    // Permission errors share a class with the busy ones. A lasting one gives Retry each time, so
    // a caller that loops on it needs its own limit.
    case EBUSY:
    case ETXTBSY:
    case EACCES:
    case EPERM:
    case EAGAIN:
        return MoveErrorClass::Retry;
    default:
        return MoveErrorClass::Fatal;
    }
}

std::string SystemErrorMessage(int errorNumber) {
    return std::system_category().message(errorNumber);
}

// Hands back the table as it was stored, null entries included, so passing it in again restores
// the earlier state exactly.
FileSystemOps SetFileSystemOps(FileSystemOps ops) {
    std::lock_guard<std::mutex> lock(OpsMutex());
    FileSystemOps previous = Ops();
    Ops() = ops;
    return previous;
}

int MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return Current().moveNoReplace(from.c_str(), to.c_str());
}

int MoveReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return Current().moveReplace(from.c_str(), to.c_str());
}

int SyncFile(int fd) {
    return Current().syncFile(fd);
}

void BeforeMoveHook(const std::filesystem::path& temp, const std::filesystem::path& target) {
    FileSystemOps ops = Current();
    // This entry has no default, so null means there is nothing to call.
    if (ops.beforeMove != nullptr) {
        ops.beforeMove(temp.c_str(), target.c_str());
    }
}

// Syncing a file does not make its name in the folder durable; after a move the folder needs a
// sync of its own. An empty folder, as parent_path() gives for "a.txt", means the current
// directory.
int SyncDirectory(const std::filesystem::path& folder) {
    const std::filesystem::path& dir = folder.empty() ? std::filesystem::path(".") : folder;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int rc = SyncFile(fd);
    ::close(fd);
    return rc;
}

} // namespace tonewell::platform
