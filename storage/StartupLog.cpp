/*
 * Writes each line to a rotated file, then offers the same text to one process-wide forwarder.
 * AppendIn holds the mutex only for the file part, so the forwarder runs unlocked and may itself
 * call Append. A per-thread flag keeps such a nested line from being forwarded again, which would
 * recurse without end.
 */
#include "storage/StartupLog.h"

#include "platform/UserFolders.h"
#include "storage/AppDataPaths.h"
#include "storage/FileUtilities.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace tonewell {
namespace fs = std::filesystem;

namespace {

std::mutex& StartupLogMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::atomic<StartupLog::Forwarder> gStartupLogForwarder{nullptr};
thread_local bool tStartupLogForwarding = false;

} // namespace

fs::path StartupLog::Folder() {
    return platform::UserApplicationDataFolder() / kProductFolderName / "logs";
}

void StartupLog::Append(std::string_view text) {
    try {
        // Folder() can throw; catching it here still lets the forwarder get the text.
        AppendIn(Folder(), text);
    } catch (...) {
    }
    const Forwarder forward = gStartupLogForwarder.load(std::memory_order_acquire);
    if (forward == nullptr || tStartupLogForwarding)
        return;
    tStartupLogForwarding = true;
    try {
        forward(text);
    } catch (...) {
    }
    // Also reached after a forwarder that threw; otherwise this thread would never forward again.
    tStartupLogForwarding = false;
}

void StartupLog::SetForwarder(Forwarder forwarder) noexcept {
    gStartupLogForwarder.store(forwarder, std::memory_order_release);
}

bool StartupLog::IsForwarding() noexcept { return tStartupLogForwarding; }

void StartupLog::AppendIn(const fs::path& logsFolder, std::string_view text) {
    try {
        std::lock_guard<std::mutex> lock(StartupLogMutex());
        std::error_code ec;
        fs::create_directories(logsFolder, ec);
        const fs::path current = logsFolder / "quillvane-startup.log";
        const fs::path old = logsFolder / "quillvane-startup.old.log";
        std::uintmax_t size = fs::file_size(current, ec);
        // A missing file sets ec and skips the rotation. A file of 1048576 bytes stays, one of
        // 1048577 is moved; if the rename fails, the line joins the oversized file and the next
        // call tries again.
        if (!ec && size > kRotateAboveBytes) {
            fs::remove(old, ec);
            fs::rename(current, old, ec);
        }
        // Binary mode keeps the line end a single byte on Windows too.
        std::ofstream out(current, std::ios::binary | std::ios::app);
        if (out.is_open()) {
            std::string line = FormatLocalTimestamp();
            line.append("  ");
            line.append(text);
            line.push_back('\n');
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
            out.flush();
        }
    } catch (...) {
    }
}

} // namespace tonewell
