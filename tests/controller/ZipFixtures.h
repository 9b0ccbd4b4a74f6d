/*
 * Writes the given entries into a growing in-memory libzip source, closes the archive to produce
 * the zip, then reads the finished bytes back out of that source; failures on the way throw.
 */
#pragma once

// Zip archives built in memory for the archive tests, with libzip's writer: entries are
// stored as given (names included, so hostile names reach the reader untouched).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "storage/FileUtilities.h"

namespace tonewell::test {

struct ZipFixtureEntry {
    std::string name;
    std::string bytes;
    bool deflate = true;
};

inline ByteBuffer BuildZip(const std::vector<ZipFixtureEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (target == nullptr) throw std::runtime_error("zip source");
    // Closing the archive gives up its reference to the source. This extra one keeps the buffer
    // alive for reading back, and the final free releases it.
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip open");
    for (const ZipFixtureEntry& entry : entries) {
        // The bytes are not copied, and libzip reads them when the archive is closed, so the
        // entries must outlive that call.
        zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
        // With the overwrite flag, a repeated name replaces the earlier entry instead of adding a
        // duplicate.
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (index < 0) throw std::runtime_error("zip add " + entry.name);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip close");
    ByteBuffer out;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(target, &stat) != 0 || zip_source_open(target) != 0) throw std::runtime_error("zip read");
    out.resize(static_cast<std::size_t>(stat.size));
    if (zip_source_read(target, out.data(), out.size()) != static_cast<zip_int64_t>(out.size()))
        throw std::runtime_error("zip read");
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
}

} // namespace tonewell::test
