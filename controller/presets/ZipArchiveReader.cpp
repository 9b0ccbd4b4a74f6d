/*
 * Reads entries of a zip archive held in memory through libzip, under limits on archive size,
 * entry count, entry size, total output and expansion ratio. Open checks the archive as a whole;
 * extraction by name finds an index and goes on to ExtractIndex, where the per-entry limits are
 * applied. The output total accumulates over the reader's life, and refusedByLimit_ tells a
 * refusal by limit from a missing or damaged entry. The two free functions open a reader for a
 * single call.
 */
#include "controller/presets/ZipArchiveReader.h"
#include "controller/ControllerHelpers.h"

#include <algorithm>
#include <cctype>

#include <zip.h>

namespace tonewell {

namespace {

// Whole MiB where the size is one, else bytes: limits are set in both.
std::string SizeText(std::uint64_t bytes) {
    // 2097152 gives "2 MiB" and 1500000 gives "1500000 bytes". The first test keeps 0 from reading
    // as "0 MiB".
    if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

} // namespace

std::unique_ptr<ZipArchiveReader> ZipArchiveReader::Open(ByteView bytes, std::string& error, ZipLimits limits) {
    if (bytes.empty()) {
        error = "Invalid zip archive";
        return nullptr;
    }
    if (bytes.size() > limits.maxArchiveBytes) {
        error = "Archive is larger than " + SizeText(limits.maxArchiveBytes);
        return nullptr;
    }
    zip_error_t zerror;
    zip_error_init(&zerror);
    // The 0 tells libzip not to free the buffer, and it makes no copy either, so the caller's
    // bytes must stay alive and unchanged as long as the reader does.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerror);
    if (source == nullptr) {
        zip_error_fini(&zerror);
        error = "Invalid zip archive";
        return nullptr;
    }
    // Once opened, the archive owns the source. On failure the source still belongs to this
    // function, which is why it is freed below. ZIP_CHECKCONS makes libzip refuse an archive whose
    // headers disagree with each other.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zerror);
    zip_error_fini(&zerror);
    if (archive == nullptr) {
        zip_source_free(source);
        error = "Invalid zip archive";
        return nullptr;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.maxEntries) {
        // Discarding the archive frees its source as well; freeing the source here too would be a
        // double free.
        zip_discard(archive);
        error = "Archive holds more than " + std::to_string(limits.maxEntries) + " entries";
        return nullptr;
    }
    return std::unique_ptr<ZipArchiveReader>(new ZipArchiveReader(archive, limits));
}

ZipArchiveReader::~ZipArchiveReader() {
    // Read-only: nothing to write back; discard also frees the source.
    if (archive_ != nullptr) zip_discard(archive_);
}

bool ZipArchiveReader::Contains(const std::string& name) const {
    // The lookup ignores case, as Extract does, so a name found here is found there as well.
    return zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE) >= 0;
}

std::vector<std::string> ZipArchiveReader::EntryNames() const {
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    // Names are returned as their stored bytes, without conversion. An entry whose name cannot be
    // read is skipped, so a position in the list need not be the entry's index in the archive.
    for (zip_int64_t i = 0; i < count; ++i)
        if (const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)) names.push_back(name);
    return names;
}

std::optional<ByteBuffer> ZipArchiveReader::Extract(const std::string& name, std::string& error) {
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    // Cleared before the missing-entry return, so that an earlier refusal by limit is not taken
    // for the reason of this failure.
    refusedByLimit_ = false;
    if (index < 0) {
        error = "Archive entry missing: " + name;
        return std::nullopt;
    }
    return ExtractIndex(static_cast<std::uint64_t>(index), error);
}

std::optional<ByteBuffer> ZipArchiveReader::ExtractIndex(std::uint64_t index, std::string& error) {
    refusedByLimit_ = false;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0) {
        error = "Archive entry cannot be read";
        return std::nullopt;
    }
    const std::string name = (stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr ? stat.name : "";
    if (!name.empty() && name.back() == '/') {
        error = "Archive entry is a folder: " + name;
        return std::nullopt;
    }
    // The inner min keeps the unsigned subtraction from wrapping. With a total limit of 100, 70
    // already extracted and an entry limit of 50, the cap is 30: an entry of 40 is refused for the
    // total, one of 60 for its own size.
    const std::uint64_t remaining = limits_.maxTotalBytes - std::min(limits_.maxTotalBytes, extracted_);
    const std::uint64_t cap = std::min(limits_.maxEntryBytes, remaining);
    // An unknown compressed size counts as 0, which makes the ratio test refuse any output above
    // ratioFloor.
    const std::uint64_t stored = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0;
    auto tooLarge = [&](std::uint64_t size) {
        refusedByLimit_ = true;
        if (size > cap) {
            error = size > limits_.maxEntryBytes
                        ? "Archive entry " + name + " is larger than " + SizeText(limits_.maxEntryBytes)
                        : "Archive expands to more than " + SizeText(limits_.maxTotalBytes);
            return true;
        }
        // The floor lets small entries through however well they compress. Above it, with a
        // maxRatio of 100, an entry stored in 1000 bytes may expand to 100000.
        if (size > limits_.ratioFloor && static_cast<double>(size) > limits_.maxRatio * static_cast<double>(stored)) {
            error = "Archive entry " + name + " expands too far to be genuine (a zip bomb)";
            return true;
        }
        refusedByLimit_ = false;
        return false;
    };
    // The stored size is a claim; it is checked first and then held against what comes out.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && tooLarge(stat.size)) return std::nullopt;
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (file == nullptr) {
        error = "Archive entry cannot be opened: " + name;
        return std::nullopt;
    }
    ByteBuffer bytes;
    // Reserving comes after the claimed size passed the limits, so an oversized claim cannot cause
    // a huge allocation.
    if ((stat.valid & ZIP_STAT_SIZE) != 0) bytes.reserve(static_cast<std::size_t>(stat.size));
    std::uint8_t chunk[64 * 1024];
    bool ok = true;
    for (;;) {
        // Reading goes on until 0, the end of the entry, because libzip reports a checksum
        // mismatch as a read error there.
        const zip_int64_t got = zip_fread(file, chunk, sizeof chunk);
        if (got < 0) {
            error = "Archive entry is damaged: " + name;
            ok = false;
            break;
        }
        if (got == 0) break;
        // Tested before the chunk is appended, so the buffer stays within the cap even when the
        // entry claimed a smaller size or none.
        if (tooLarge(bytes.size() + static_cast<std::uint64_t>(got))) {
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    zip_fclose(file);
    if (!ok) return std::nullopt;
    // Only complete extractions count towards the total, and extracting the same entry twice
    // counts twice.
    extracted_ += bytes.size();
    return bytes;
}

// A bad archive, a missing entry and a refused one all give none, as the error text is dropped.
// The result owns its bytes and does not depend on zipBytes.
std::optional<ByteBuffer> ReadZipEntry(ByteView zipBytes, const std::string& name) {
    std::string error;
    auto reader = ZipArchiveReader::Open(zipBytes, error);
    if (!reader) return std::nullopt;
    return reader->Extract(name, error);
}

// Archive order decides, not the order of the suffixes: for ".a" and ".b", an archive holding
// "x.b" then "y.a" gives "x.b". Case is ignored in the comparison, but the name is returned as it
// was read.
std::optional<ZipEntryBytes> ReadFirstZipEntryWithSuffix(ByteView zipBytes, const std::vector<std::string>& suffixes) {
    std::string error;
    auto reader = ZipArchiveReader::Open(zipBytes, error);
    if (!reader) return std::nullopt;
    const zip_int64_t count = zip_get_num_entries(reader->archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(reader->archive_, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || stat.name == nullptr) continue;
        const std::string name = stat.name;
        if (!name.empty() && name.back() == '/') continue;
        const std::string lower = LowerAscii(name);
        // The length test comes first because the subtraction would wrap for a name shorter than
        // the suffix, and compare would throw.
        const bool match = std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& suffix) {
            const std::string s = LowerAscii(suffix);
            return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
        });
        if (!match) continue;
        auto bytes = reader->ExtractIndex(static_cast<std::uint64_t>(i), error);
        // A match that cannot be extracted ends the search; later matches are not tried.
        if (!bytes) return std::nullopt;
        return ZipEntryBytes{name, std::move(*bytes)};
    }
    return std::nullopt;
}

} // namespace tonewell
