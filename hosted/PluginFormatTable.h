#pragma once

// What kind of plug-in a file or folder is, where the bundle around a path starts, and the
// identifiers, labels and file-chooser patterns of the plug-in kinds.
//
// Pure functions over std::filesystem paths and one constant table; they never touch the
// file system and keep no state. Safe on any thread; they allocate only their results.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tonewell {

// 0 means "not a plug-in file"; the other values name the plug-in kinds.
using PluginFormatKind = std::int32_t;

inline constexpr PluginFormatKind kPluginFormatNone = 0;
inline constexpr PluginFormatKind kPluginFormatVst3 = 1;
inline constexpr PluginFormatKind kPluginFormatAudioUnit = 2;
inline constexpr PluginFormatKind kPluginFormatLv2 = 3;
inline constexpr PluginFormatKind kPluginFormatClap = 4;
inline constexpr PluginFormatKind kPluginFormatAax = 5;
inline constexpr PluginFormatKind kPluginFormatVst2 = 6;

// One row of the extension table.
struct PluginFormatExtension {
    std::string_view extension; // lower case, with its leading dot
    std::size_t length = 0;     // bytes of extension
    PluginFormatKind kind = kPluginFormatNone;
    bool bundle = false; // a folder with this extension is one plug-in
};

// Searched in this order; the first row whose extension ends the name wins. ".vst3" comes
// before ".vst" so a VST3 bundle is never taken for a VST2 one.
inline constexpr std::array<PluginFormatExtension, 8> kPluginFormatTable{{
    {".vst3", 5, kPluginFormatVst3, true},
    {".component", 10, kPluginFormatAudioUnit, true},
    {".appex", 6, kPluginFormatAudioUnit, true},
    {".lv2", 4, kPluginFormatLv2, true},
    {".clap", 5, kPluginFormatClap, true},
    {".aaxplugin", 10, kPluginFormatAax, true},
    {".vst", 4, kPluginFormatVst2, true},
    {".dll", 4, kPluginFormatVst2, false},
}};

// Chooser patterns that follow the table's and belong to no kind (".ttl" is the LV2
// description file).
inline constexpr std::array<std::string_view, 2> kPluginFileExtraPatterns{{".dll", ".ttl"}};

// The path without a trailing separator; a bare root or an empty path stays as it is.
std::filesystem::path StripTrailingSeparator(const std::filesystem::path& path);

// Last component of the stripped path as generic UTF-8, ASCII letters lower-cased only.
std::string LowerCasePluginFileName(const std::filesystem::path& path);

// First table row (bundle rows only when bundleOnly) whose extension is strictly shorter
// than name and ends it; null when none does. name is expected in lower case.
const PluginFormatExtension* FindPluginFormatExtension(std::string_view name, bool bundleOnly);

// True when the file name ends with a bundle extension (".dll" is not one). Does not look at
// the file system.
bool HasPluginBundleExtension(const std::filesystem::path& path);

// The bundle folder that contains path (the outermost of equally named ones), or the
// stripped path when it lies in no bundle. An empty path stays empty.
std::filesystem::path ResolvePluginBundleRoot(const std::filesystem::path& path);

// Kind of the bundle root's file name against all rows; kPluginFormatNone when none matches.
PluginFormatKind DetectPluginFormat(const std::filesystem::path& path);

// "vst3", "au", "lv2", "clap", "aax", "vst2"; empty for any other kind.
std::string_view PluginFormatId(PluginFormatKind kind);

// "VST3 (.vst3)" and the like; empty for any other kind.
std::string_view PluginFormatLabel(PluginFormatKind kind);

// The kinds the plug-in file chooser offers: VST3, Audio Unit, LV2 and VST2.
bool IsBrowsablePluginFormat(PluginFormatKind kind);

// "*.vst3;*.component;*.appex;*.lv2;*.vst;*.dll;*.ttl"
std::string PluginFileWildcard();

} // namespace tonewell
