#pragma once

// An advisory lock on one file, held until it is released, the object is destroyed or the
// process ends. Another process, or another open of the same file in this process, cannot
// take it meanwhile: a folder in use can carry one so that other instances leave it alone.
//
// Threads: one object on one thread at a time. Not for the audio thread (system calls).

#include <filesystem>

namespace tonewell::platform {

class ExclusiveFileLock {
public:
    ExclusiveFileLock() = default;
    ~ExclusiveFileLock();
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Creates the file when it is missing and takes the lock without waiting (a lock held
    // before is released first). False when someone else holds it or the file cannot be
    // opened.
    bool TryAcquire(const std::filesystem::path& path);
    void Release() noexcept;
    bool Held() const noexcept { return fd_ >= 0; }

    // True while someone holds the lock on the file; a missing file is not held.
    static bool IsHeld(const std::filesystem::path& path);

private:
    int fd_ = -1;
};

} // namespace tonewell::platform
