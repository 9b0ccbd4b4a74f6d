/*
 * Each line goes through Append, whether called directly or from the sink lambda, which holds its
 * own copy of the folder; the mutex is the only state shared between calls.
 */
#include "storage/SessionLog.h"

#include "platform/Log.h"
#include "platform/UserFolders.h"
#include "storage/AppDataPaths.h"
#include "storage/FileUtilities.h"

#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace tonewell {
namespace fs = std::filesystem;

namespace {

std::mutex& SessionLogMutex() {
    // Never destroyed: lines written during process exit must still find it.
    static std::mutex* m = new std::mutex();
    return *m;
}

} // namespace

fs::path SessionLog::Path(const fs::path& folder) {
    return folder / "logs" / "session-log.txt";
}

void SessionLog::Append(const fs::path& folder, std::string_view text) {
    if (text.empty()) {
        return;
    }
    try {
        const fs::path file = Path(folder.empty() ? DataRootPath() : folder);
        std::lock_guard<std::mutex> lock(SessionLogMutex());
        std::error_code ec;
        // An error here is ignored, since a missing folder shows up as a failed open below.
        fs::create_directories(file.parent_path(), ec);
        // Declared after the lock, so it is destroyed first: the line is flushed and the file
        // closed before another thread can open it.
        std::ofstream out(file, std::ios::out | std::ios::app);
        if (!out.is_open()) {
            if (auto temp = platform::UserTemporaryFolder()) {
                const fs::path fallback = *temp / kProductFolderName / "session-log.txt";
                fs::create_directories(fallback.parent_path(), ec);
                // A successful open clears the fail bit left by the first attempt, so the good()
                // test below can pass.
                out.open(fallback, std::ios::out | std::ios::app);
            }
        }
        if (out.is_open() && out.good()) {
            std::string line = FormatLocalTimestamp();
            line.push_back(' ');
            line.append(text);
            line.push_back('\n');
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

void SessionLog::InstallAsLogSink(const fs::path& folder) {
    SetLogSink([folder](std::string_view line) { SessionLog::Append(folder, line); });
}

} // namespace tonewell
