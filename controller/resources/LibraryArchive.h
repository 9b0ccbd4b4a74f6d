#pragma once

// "saveLibraryArchive": the page builds the library export archive; this side asks the
// host where to save it ("library.quillvane-library.zip" suggested) and writes the bytes
// there unchanged, through the atomic file write, so a failed save never leaves half a
// file in place of an earlier export. Replies "libraryExportSaved" or "libraryExportFailed".
//
// "saveLibraryArchivePart": an archive larger than one bridge message comes in parts
// ("exportId", "index" from 0, "count", "data" in Base64 each), in order; the last part
// opens the same dialog for the joined bytes. A part out of order drops the export and
// says so: the page must not wait for a save that will never come.
//
// Message thread; the save dialog's completion runs later on it. Allocates, file I/O.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"
#include "storage/FileUtilities.h"

namespace tonewell {

inline constexpr const char* kDefaultLibraryExportName = "library.quillvane-library.zip";
// The joined parts of one export are held in memory until the dialog answers.
inline constexpr std::size_t kMaxLibraryExportBytes = std::size_t{2} << 30;

// The parts received so far of the export being sent.
struct PartialLibraryExport {
    std::string exportId;
    long long count = 0;
    long long next = 0;
    ByteBuffer bytes;
};

struct LibraryArchiveRequestContext {
    // The host's asynchronous save dialog.
    IPluginHost::SaveFileFunction saveFileAsync;
    std::function<bool(const std::filesystem::path&, const ByteBuffer&)> writeFile;
    std::function<void(const std::string&)> sendToUi;
    std::function<void(const std::string&)> log;
    // Expires with the controller: a dialog that answers after it is gone does nothing.
    std::weak_ptr<const bool> alive;
    std::optional<PartialLibraryExport> partial;
};

bool RegisterLibraryArchiveRequests(MessageHandlerRegistry& registry, LibraryArchiveRequestContext& context);

} // namespace tonewell
