#pragma once

// Startup log: "<user data folder>/Quillvane Guitar/logs/quillvane-startup.log", written by
// the editor and the standalone shell while they find the UI resources. Lines are the local
// time "%Y-%m-%d %H:%M:%S", two spaces, the text and "\n". A file grown past 1 MiB is moved
// to "quillvane-startup.old.log" (replacing the older one) before the next line.
//
// Any thread except the audio thread; calls are serialised by the log's own mutex.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tonewell {

class StartupLog {
public:
    static constexpr std::uintmax_t kRotateAboveBytes = 1048576;

    // Appends to the startup log in the product's per-user folder. Never throws.
    static void Append(std::string_view text);

    // Same, in an explicit logs folder (created when missing).
    static void AppendIn(const std::filesystem::path& logsFolder, std::string_view text);

    // The logs folder Append writes to; throws std::runtime_error when no per-user folder
    // can be determined.
    static std::filesystem::path Folder();
};

} // namespace tonewell
