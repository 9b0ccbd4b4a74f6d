#pragma once

// Finding the UI resource root: the folder holding "ui/index.html" (or, without a page,
// "ui/presets/factory"). Searched in this order: the folder named by the environment
// variable "QUILLVANE_RESOURCE_ROOT", the caller's candidates (the program's own folder
// among them), and only then the working folder, so a stray "resources" folder in
// whatever directory the host was started from cannot replace the shipped UI.
//
// Message thread (or any thread); reads the environment and the file system, keeps no
// state, never throws for missing or unreadable folders; allocates (paths).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tonewell {

inline constexpr const char* kResourceRootEnvironmentVariable = "QUILLVANE_RESOURCE_ROOT";

// True when root exists and holds ui/index.html (any kind of entry), or else a directory
// ui/presets/factory (links followed).
bool isValidResourceRoot(const std::filesystem::path& root);

// The first valid root among c, c/resources, c/Resources, p/resources, p/Resources,
// g/resources, g/Resources (p the parent of c, g the parent of p); empty when none.
std::filesystem::path resolveRootCandidate(const std::filesystem::path& candidate);

// Environment variable (its folder, then its "assets" subfolder), then each candidate in
// order, then the working folder. Empty when nothing is found.
std::filesystem::path locateResourceRoot(const std::vector<std::filesystem::path>& candidates);

// The file of the module holding this code (the program, or the plug-in library inside a
// host); empty when it cannot be determined.
std::filesystem::path currentModuleFile();

// The editor's root: candidates are the adapter's root (when not empty), then
// M/resources, M/Resources, W/resources, W/Resources (M the module's folder, W the working
// folder). Writes the report lines to log (the startup log when log is empty).
std::filesystem::path resolveEditorResourceRoot(
    const std::filesystem::path& adapterRoot,
    const std::filesystem::path& moduleFile,
    const std::function<void(std::string_view)>& log = {});

} // namespace tonewell
