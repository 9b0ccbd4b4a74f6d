#pragma once

// Startup log: "<user data folder>/Quillvane Guitar/logs/quillvane-startup.log", written by
// the editor and the standalone shell while they find the UI resources. Lines are the local
// time "%Y-%m-%d %H:%M:%S", two spaces, the text and "\n". A file grown past 1 MiB is moved
// to "quillvane-startup.old.log" (replacing the older one) before the next line.
//
// Each line is also handed to the framework's logger (juce::Logger::writeToLog) through a
// forwarder that the code linking the framework sets; this library does not link it.
//
// Any thread except the audio thread; calls are serialised by the log's own mutex.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tonewell {

class StartupLog {
public:
    static constexpr std::uintmax_t kRotateAboveBytes = 1048576;

    using Forwarder = void (*)(std::string_view text);

    // Appends to the startup log in the product's per-user folder, then hands the text to
    // the forwarder (also when the file could not be written). Never throws.
    static void Append(std::string_view text);

    // Writes the line to the file in an explicit logs folder (created when missing); no
    // forwarding. Never throws.
    static void AppendIn(const std::filesystem::path& logsFolder, std::string_view text);

    // The framework's logger; null (the start) forwards nothing. Any thread.
    static void SetForwarder(Forwarder forwarder) noexcept;

    // True on the calling thread while Append hands its text to the forwarder: a framework
    // logger that writes the startup log itself skips those lines (they are written).
    static bool IsForwarding() noexcept;

    // The logs folder Append writes to; throws std::runtime_error when no per-user folder
    // can be determined.
    static std::filesystem::path Folder();
};

} // namespace tonewell
