/*
 * Builds the per-user folder paths, and holds helpers that create, probe and check paths and name
 * plug-in formats. The directory getters derive from GetAppBaseDirectory, so setting or clearing
 * the override moves them all on their next call; paths obtained earlier do not follow. The
 * getters only compute paths and create nothing. The override is guarded by the paths mutex, while
 * the plug-in detector is an atomic pointer installed from elsewhere.
 */
#include "storage/AppDataPaths.h"

#include "platform/UserFolders.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <system_error>

namespace tonewell {
namespace fs = std::filesystem;

namespace {

fs::path& OverrideStorage() {
    static fs::path* value = new fs::path(); // kept until exit so late callers stay safe
    return *value;
}

std::atomic<std::uint32_t> g_probeCounter{0};
std::atomic<PluginFormatDetector> g_detector{nullptr};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

std::string GetEnvironmentVariableString(const char* name) {
    return platform::GetEnv(name).value_or(std::string());
}

std::mutex& PathsMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

const fs::path& GetDataRootOverride() { return OverrideStorage(); }

// Takes the paths mutex, which is not recursive, so a caller that holds PathsMutex() must release
// it first; the same goes for GetAppBaseDirectory and the getters built on it.
void SetDataRootOverride(const fs::path& path) {
    std::lock_guard<std::mutex> lock(PathsMutex());
    OverrideStorage() = path;
}

fs::path GetAppBaseDirectory() {
    {
        std::lock_guard<std::mutex> lock(PathsMutex());
        if (!OverrideStorage().empty()) {
            return OverrideStorage();
        }
    }
    // Reached with the mutex released, so the folder lookup does not hold up other threads.
    return platform::UserApplicationDataFolder() / kProductFolderName;
}

fs::path GetAppDataDirectory() { return GetAppBaseDirectory() / "data"; }
fs::path GetDataRoot() { return GetAppDataDirectory() / "v1"; }
fs::path DataRootPath() { return GetDataRoot(); }
fs::path GetPresetsDirectory() { return GetDataRoot() / "presets"; }
fs::path GetCacheDirectory() { return GetDataRoot() / "cache"; }
fs::path GetLegacyAppSettingsPath() { return GetDataRoot() / "settings" / "app.json"; }
fs::path GetLogsDirectory() { return GetDataRoot() / "logs"; }

std::optional<fs::path> EnsureDirectory(const fs::path& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    if (fs::create_directories(path, ec) && !ec) {
        return path;
    }
    // create_directories also returns false when the folder already exists, so the path is looked
    // at again. symlink_status does not follow links, which makes a dangling link count as
    // existing.
    std::error_code statEc;
    fs::file_status st = fs::symlink_status(path, statEc);
    if (!statEc && fs::exists(st)) {
        return path;
    }
    return std::nullopt;
}

std::optional<std::string> ProbeFolderWritable(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || ec) {
        return std::string("it is not a folder");
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    std::uint32_t n = g_probeCounter.fetch_add(1);
    // Clock and counter together keep probes from different threads from sharing a name.
    fs::path probe = folder / (".write-probe-" + std::to_string(ns) + "-" + std::to_string(n));
    bool ok = false;
    {
        // The inner scope closes the stream before the file is removed.
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (out.is_open()) {
            out.put('x');
            out.flush();
            ok = out.good();
        }
    }
    fs::remove(probe, ec);
    if (ok) {
        return std::nullopt;
    }
    return std::string("a new file could not be created there");
}

bool ContainsParentReference(const fs::path& path) {
    const std::string s = path.generic_string();
    if (s.empty()) {
        return false;
    }
    // Windows rules as well, so a path written on either system is judged the same way:
    // "C:\x" and "\\server\share" are absolute, "C:x" and "\x" are not. A leading "/" is
    // the POSIX root.
    std::size_t start = 0;
    if (s.size() >= 2 && IsDriveLetter(s[0]) && s[1] == ':') {
        if (s.size() >= 3 && IsSeparator(s[2])) {
            return false;
        }
        start = 2; // drive-relative: the root name is not an element
    } else if (s.size() >= 2 && IsSeparator(s[0]) && IsSeparator(s[1])) {
        return false; // network share root name
    } else if (s[0] == '/') {
        return false;
    }
    // Whole elements are compared, so "a/../b" is a match and "a..b/c" is not. "C:..\x" starts at
    // index 2 and matches too.
    std::size_t i = start;
    while (i < s.size()) {
        while (i < s.size() && IsSeparator(s[i])) ++i;
        const std::size_t first = i;
        while (i < s.size() && !IsSeparator(s[i])) ++i;
        if (i - first == 2 && s[first] == '.' && s[first + 1] == '.') {
            return true;
        }
    }
    return false;
}

bool IsPathInside(const fs::path& root, const fs::path& candidate) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return false;
    fs::path c = fs::weakly_canonical(fs::absolute(candidate, ec), ec);
    if (ec) return false;
    // Comparing element by element keeps "/data/v10" out of "/data/v1", which a text prefix test
    // would let in. A candidate equal to root counts as inside.
    auto ri = r.begin();
    auto ci = c.begin();
    for (; ri != r.end(); ++ri, ++ci) {
        // A root such as "/a/b/" can end in an empty element that "/a/b/c" has no match for.
        if (ri->empty() && std::next(ri) == r.end()) break; // trailing separator
        if (ci == c.end() || *ri != *ci) return false;
    }
    return true;
}

int ResourceTypeToBrowseFileType(std::string_view resourceType) {
    if (resourceType == "nam") return 0;
    if (resourceType == "ir") return 1;
    if (resourceType == "plugin") return 6;
    return 8;
}

void SetPluginFormatDetector(PluginFormatDetector detector) { g_detector.store(detector); }

std::string PluginFormatIdOfPath(const fs::path& path) {
    // Loaded once, so the null check and the call below use the same pointer even if another
    // thread replaces it.
    PluginFormatDetector detect = g_detector.load();
    if (detect == nullptr) {
        return {};
    }
    switch (detect(path)) {
    case 1: return "vst3";
    case 2: return "au";
    case 3: return "lv2";
    case 4: return "clap";
    case 5: return "aax";
    case 6: return "vst2";
    default: return {};
    }
}

} // namespace tonewell
