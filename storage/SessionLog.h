#pragma once

// Session log: "<data folder>/logs/session-log.txt", one line per call, each stamped with
// the local time "%Y-%m-%d %H:%M:%S" and a space. The file is opened and closed for every
// line so a line survives a crash right after the call. Lines from all threads and all
// controllers of the process are serialised by one process-wide mutex.
//
// Not for the audio thread (allocates, locks, does file I/O).

#include <filesystem>
#include <string_view>

namespace tonewell {

class SessionLog {
public:
    // folder / "logs" / "session-log.txt".
    static std::filesystem::path Path(const std::filesystem::path& folder);

    // Appends one line to the session log of folder (empty: the data root). When that file
    // cannot be opened the line goes to "<temp>/Quillvane Guitar/session-log.txt". An empty
    // text writes nothing. Never throws.
    static void Append(const std::filesystem::path& folder, std::string_view text);

    // Points tonewell::LogLine at the session log of folder (empty: the data root at the
    // time of each line). Returns nothing; the previous sink is dropped.
    static void InstallAsLogSink(const std::filesystem::path& folder = {});
};

} // namespace tonewell
