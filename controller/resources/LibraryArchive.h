#pragma once

// "saveLibraryArchive": the page builds the library export archive; this side asks the
// host where to save it ("library.quillvane-library.zip" suggested) and writes the bytes
// there unchanged, through the atomic file write, so a failed save never leaves half a
// file in place of an earlier export. Replies "libraryExportSaved" or "libraryExportFailed".
//
// Message thread; the save dialog's completion runs later on it. Allocates, file I/O.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"
#include "storage/FileUtilities.h"

namespace tonewell {

inline constexpr const char* kDefaultLibraryExportName = "library.quillvane-library.zip";

struct LibraryArchiveRequestContext {
    // The host's asynchronous save dialog.
    IPluginHost::SaveFileFunction saveFileAsync;
    std::function<bool(const std::filesystem::path&, const ByteBuffer&)> writeFile;
    std::function<void(const std::string&)> sendToUi;
    std::function<void(const std::string&)> log;
    // Expires with the controller: a dialog that answers after it is gone does nothing.
    std::weak_ptr<const bool> alive;
};

bool RegisterLibraryArchiveRequests(MessageHandlerRegistry& registry, LibraryArchiveRequestContext& context);

} // namespace tonewell
