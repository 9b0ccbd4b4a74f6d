#pragma once

// Per-user registration of the quillvane:// scheme on a freedesktop system: a desktop
// entry "quillvane.desktop" in <data home>/applications whose Exec line starts the
// program with the link as its one argument, and the scheme's default-handler line in
// <config home>/mimeapps.list. Both files are replaced atomically; other lines of
// mimeapps.list are kept.
//
// Message thread; file I/O; allocates; never throws for file errors.

#include <filesystem>
#include <optional>
#include <string>

namespace tonewell {

inline constexpr const char* kUrlScheme = "quillvane";
inline constexpr const char* kUrlSchemeDesktopFile = "quillvane.desktop";

struct UrlSchemeFolders {
    std::filesystem::path dataHome;   // $XDG_DATA_HOME, default ~/.local/share
    std::filesystem::path configHome; // $XDG_CONFIG_HOME, default ~/.config
};

// The user's folders, or nothing when no absolute home can be found.
std::optional<UrlSchemeFolders> DefaultUrlSchemeFolders();

// The desktop entry text for program, or nothing when the path cannot be written into an
// Exec line safely (not absolute, or holding control characters).
std::optional<std::string> BuildUrlSchemeDesktopEntry(const std::filesystem::path& program);

// Returns mimeapps.list text with "x-scheme-handler/quillvane=quillvane.desktop" in its
// [Default Applications] group (added or replaced), everything else unchanged.
std::string MergeSchemeIntoMimeApps(const std::string& existing);

// Writes both files. False with *error (when given) on the first failure.
bool RegisterUrlSchemeHandler(const std::filesystem::path& program, const UrlSchemeFolders& folders,
                              std::string* error = nullptr);

} // namespace tonewell
