/*
 * Reads a whole regular file into memory in pieces of up to 64 KiB, or reports why it did not.
 * Once the file is open, the checks use the descriptor and not the path, so a file swapped in at
 * that path cannot change what is read.
 */
#include "platform/BoundedFileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tonewell::platform {
namespace {

// The result starts with no bytes, so pieces gathered before a failed read are dropped with the
// caller's local vector.
BoundedFileRead Refused(FileReadRefusal refusal, int errorNumber = 0) {
    BoundedFileRead result;
    result.refusal = refusal;
    result.errorNumber = errorNumber;
    return result;
}

} // namespace

BoundedFileRead ReadBoundedFile(const std::filesystem::path& path, std::uint64_t maxBytes, EmptyFile empty) {
    if (path.empty()) return Refused(FileReadRefusal::Missing);
    // O_NONBLOCK: a FIFO opened for reading would otherwise wait for a writer forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        return code == ENOENT || code == ENOTDIR ? Refused(FileReadRefusal::Missing)
                                                 : Refused(FileReadRefusal::CannotOpen, code);
    }
    // Closes the descriptor on each return below and also when growing the vector throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Refused(FileReadRefusal::CannotRead, errno);
    if (!S_ISREG(info.st_mode)) return Refused(FileReadRefusal::NotRegular);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > maxBytes) return Refused(FileReadRefusal::TooLarge);

    BoundedFileRead result;
    result.bytes.reserve(static_cast<std::size_t>(size));
    std::uint8_t chunk[65536];
    // The size seen on opening only sets the reserve; the end of the file ends the loop. With
    // maxBytes 100000, a piece of 65536 fits, and a second one would make 131072 and is refused.
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Refused(FileReadRefusal::CannotRead, errno);
        }
        // The file may grow while it is read.
        if (result.bytes.size() + static_cast<std::uint64_t>(n) > maxBytes) return Refused(FileReadRefusal::TooLarge);
        result.bytes.insert(result.bytes.end(), chunk, chunk + n);
    }
    if (result.bytes.empty() && empty == EmptyFile::Refused) return Refused(FileReadRefusal::Empty);
    return result;
}

} // namespace tonewell::platform
