#pragma once

// One whole-file read with a size bound, for every loader of a file named by the user or a
// document (riff takes, demo clips, click samples, impulse responses). Each refusal comes
// back as a reason the caller turns into its own message; nothing is partly returned.
//
// The file is opened non-blocking, so a FIFO or a device is refused without waiting for a
// writer, and its type and size are taken from the open descriptor, so what is checked is
// what is read. The bound also holds when the file grows while it is read.
//
// Any thread but the audio thread: allocates up to the bound and reads the file. Throws
// std::bad_alloc when the bytes do not fit in memory, nothing else.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tonewell::platform {

enum class FileReadRefusal {
    None,       // read
    Missing,    // an empty path, or no such file (ENOENT, ENOTDIR)
    CannotOpen, // open failed for another reason (permission, a socket); errorNumber says which
    NotRegular, // a folder, FIFO or device
    CannotRead, // fstat or read failed; errorNumber says why
    Empty,      // no bytes, when the caller refuses an empty file
    TooLarge,   // more than maxBytes, by its size on opening or by what the read delivered
};

enum class EmptyFile { Refused, Accepted };

struct BoundedFileRead {
    std::vector<std::uint8_t> bytes; // empty unless refusal is None
    FileReadRefusal refusal = FileReadRefusal::None;
    int errorNumber = 0; // the errno behind CannotOpen and CannotRead, else 0

    bool ok() const noexcept { return refusal == FileReadRefusal::None; }
};

// The whole regular file at path when it holds at most maxBytes bytes.
BoundedFileRead ReadBoundedFile(const std::filesystem::path& path, std::uint64_t maxBytes, EmptyFile empty);

} // namespace tonewell::platform
