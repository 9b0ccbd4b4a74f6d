#pragma once

// Where the per-user data lives: "<user data folder>/Quillvane Guitar/data/v1/...".
// On Linux the user data folder is $XDG_DATA_HOME (default ~/.local/share); a process-wide
// override replaces the whole product folder (portable installs, tests).
//
// All functions: any thread; they allocate (paths). Getters are recomputed per call.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tonewell {

inline constexpr const char* kProductFolderName = "Quillvane Guitar";

// The variable's value; empty when unset or unreadable.
std::string GetEnvironmentVariableString(const char* name);

// Product folder: the override when set, else the user data folder + "Quillvane Guitar".
// Throws std::runtime_error when no per-user folder can be found (the files must not land
// in the host's working folder).
std::filesystem::path GetAppBaseDirectory();
std::filesystem::path GetAppDataDirectory();     // base / "data"
std::filesystem::path GetDataRoot();             // base / "data" / "v1"
std::filesystem::path DataRootPath();            // same as GetDataRoot
std::filesystem::path GetPresetsDirectory();     // data root / "presets"
std::filesystem::path GetCacheDirectory();       // data root / "cache"
std::filesystem::path GetLegacyAppSettingsPath();// data root / "settings" / "app.json"
std::filesystem::path GetLogsDirectory();        // data root / "logs"

// The paths mutex; hold it while reading GetDataRootOverride's reference.
std::mutex& PathsMutex();
const std::filesystem::path& GetDataRootOverride();
// Empty removes the override.
void SetDataRootOverride(const std::filesystem::path& path);

// The path when something (folder, file, link) exists there afterwards; else nothing.
std::optional<std::filesystem::path> EnsureDirectory(const std::filesystem::path& path);

// Nothing when a new file can be created in the folder, else a reason text.
std::optional<std::string> ProbeFolderWritable(const std::filesystem::path& folder);

// Lexical: true when the path is relative and has a ".." element ("\" and "/" both split).
bool ContainsParentReference(const std::filesystem::path& path);

// True when candidate, once made absolute and normalised (links resolved where they exist),
// lies inside root. Used where outside input names a file below a known folder.
bool IsPathInside(const std::filesystem::path& root, const std::filesystem::path& candidate);

// File dialog kind for a resource type: "nam" 0, "ir" 1, "plugin" 6, anything else 8.
int ResourceTypeToBrowseFileType(std::string_view resourceType);

// Plug-in format detection is owned by the hosted plug-in code; it installs its detector
// here (format id 1..6, 0 for none). Without one, no path is a plug-in.
using PluginFormatDetector = int (*)(const std::filesystem::path& path);
void SetPluginFormatDetector(PluginFormatDetector detector);
// "vst3", "au", "lv2", "clap", "aax", "vst2", or empty.
std::string PluginFormatIdOfPath(const std::filesystem::path& path);

} // namespace tonewell
