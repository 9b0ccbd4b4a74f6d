#pragma once

// Reading zip archives held in memory (libzip over a buffer; nothing touches the disk).
// Archives come from outside: a page upload, a downloaded pack, a file beside the
// program. Every extraction is bounded: an entry may expand to at most maxEntryBytes,
// all extractions of one reader together to maxTotalBytes, and an entry that expands
// more than maxRatio times its stored size (beyond ratioFloor bytes) is refused as a
// zip bomb. The bytes are read in chunks and counted as they come, so a size the
// archive lies about cannot make a larger buffer. Entry names are only looked up,
// never turned into paths.
//
// Threading: one reader per thread; no state is shared. Allocates.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/FileUtilities.h"

struct zip;

namespace tonewell {

struct ZipLimits {
    std::uint64_t maxArchiveBytes = 512ull << 20;
    std::uint64_t maxEntries = 4096;
    std::uint64_t maxEntryBytes = 96ull << 20;
    std::uint64_t maxTotalBytes = 384ull << 20;
    std::uint64_t ratioFloor = 1ull << 20;
    double maxRatio = 1024.0;
};

struct ZipEntryBytes {
    std::string name; // as stored
    ByteBuffer bytes;
};

class ZipArchiveReader;
std::optional<ZipEntryBytes> ReadFirstZipEntryWithSuffix(ByteView zipBytes, const std::vector<std::string>& suffixes);

class ZipArchiveReader {
public:
    // Nothing (and error set) when the bytes are no zip archive, are too large or hold
    // too many entries. The bytes must outlive the reader.
    static std::unique_ptr<ZipArchiveReader> Open(ByteView bytes, std::string& error, ZipLimits limits = {});
    ~ZipArchiveReader();
    ZipArchiveReader(const ZipArchiveReader&) = delete;
    ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;

    // Whether an entry with that name exists, ASCII letter case ignored.
    bool Contains(const std::string& name) const;
    // The entry's bytes; nothing with error set when it is missing, a directory, larger
    // than a limit allows, damaged (CRC) or cannot be read.
    std::optional<ByteBuffer> Extract(const std::string& name, std::string& error);
    // Entry names in archive order, as stored.
    std::vector<std::string> EntryNames() const;
    // Bytes extracted so far by this reader.
    std::uint64_t ExtractedBytes() const { return extracted_; }
    // Whether the last failed Extract was refused by a size or ratio limit (rather than
    // a missing or damaged entry).
    bool LastRefusalWasALimit() const { return refusedByLimit_; }

private:
    ZipArchiveReader(zip* archive, ZipLimits limits) : archive_(archive), limits_(limits) {}
    std::optional<ByteBuffer> ExtractIndex(std::uint64_t index, std::string& error);
    friend std::optional<ZipEntryBytes> ReadFirstZipEntryWithSuffix(ByteView, const std::vector<std::string>&);

    zip* archive_ = nullptr;
    ZipLimits limits_;
    std::uint64_t extracted_ = 0;
    bool refusedByLimit_ = false;
};

// One entry, looked up ignoring letter case; nothing when the bytes are no zip, the entry
// is absent or cannot be extracted within the limits.
std::optional<ByteBuffer> ReadZipEntry(ByteView zipBytes, const std::string& name);

// The first file entry in archive order whose lower-cased name ends with one of the
// suffixes; the search stops there even when its extraction fails (then nothing).
std::optional<ZipEntryBytes> ReadFirstZipEntryWithSuffix(ByteView zipBytes, const std::vector<std::string>& suffixes);

} // namespace tonewell
