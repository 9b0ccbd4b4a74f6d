#pragma once

// The few file-system calls that the atomic file writer and the store recovery need,
// behind a replaceable table so tests can inject failures (CI runs as root, so refused
// permissions cannot be produced with chmod) or stop the process at a chosen point.
//
// Any thread. The table is read once per call under a mutex; the functions themselves
// do not allocate beyond what the path conversions need.

#include <filesystem>
#include <string>

namespace tonewell::platform {

// How a failed move should be treated by its caller.
enum class MoveErrorClass {
    None,        // no error
    TargetExists,// the target exists and was not replaced
    Retry,       // the target is held by someone else; worth trying again shortly
    Fatal,       // anything else
};

// Maps an errno value to its class.
MoveErrorClass ClassifyMoveError(int errorNumber);

// The system's message for an errno value.
std::string SystemErrorMessage(int errorNumber);

struct FileSystemOps {
    // Moves from onto to and fails with EEXIST when to exists. Returns 0 or an errno.
    int (*moveNoReplace)(const char* from, const char* to) = nullptr;
    // Moves from onto to, replacing it. Returns 0 or an errno.
    int (*moveReplace)(const char* from, const char* to) = nullptr;
    // Flushes an open descriptor to stable storage. Returns 0 or an errno.
    int (*syncFile)(int fd) = nullptr;
    // Called after the temporary file is complete and before it is moved into place.
    void (*beforeMove)(const char* tempPath, const char* targetPath) = nullptr;
};

// Installs a table (null members mean the default); returns the previous one.
FileSystemOps SetFileSystemOps(FileSystemOps ops);

// Keeps a table installed for one scope, then restores the previous one.
class ScopedFileSystemOps {
public:
    explicit ScopedFileSystemOps(FileSystemOps ops) : previous_(SetFileSystemOps(ops)) {}
    ~ScopedFileSystemOps() { SetFileSystemOps(previous_); }
    ScopedFileSystemOps(const ScopedFileSystemOps&) = delete;
    ScopedFileSystemOps& operator=(const ScopedFileSystemOps&) = delete;

private:
    FileSystemOps previous_;
};

// Entry points used by the writers; each goes through the installed table.
int MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
int MoveReplace(const std::filesystem::path& from, const std::filesystem::path& to);
int SyncFile(int fd);
void BeforeMoveHook(const std::filesystem::path& temp, const std::filesystem::path& target);

// Flushes a folder's entry list so a rename inside it survives a power cut.
// Returns 0 or an errno.
int SyncDirectory(const std::filesystem::path& folder);

} // namespace tonewell::platform
