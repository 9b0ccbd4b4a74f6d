// Plug-in kinds by file extension, and the bundle folder around a path.

#include "hosted/PluginFormatTable.h"

namespace tonewell {
namespace {

// ASCII letters only, whatever the C locale says: a non-ASCII look-alike must never turn
// into an extension.
char LowerAscii(char c)
{
    // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so they fall outside A to Z and
    // pass through unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
    // The size test has to come first: with a shorter text the unsigned subtraction would wrap
    // round and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::filesystem::path StripTrailingSeparator(const std::filesystem::path& path)
{
    // A path that ends in a separator has an empty filename(), so "a/Foo.vst3/" goes on to its
    // parent "a/Foo.vst3". For a bare root such as "/" the parent is the root itself, and the path
    // comes back as it was.
    if (path.empty() || !path.filename().empty()) return path;
    auto parent = path.parent_path();
    if (!parent.empty() && parent != path) return parent;
    return path;
}

std::string LowerCasePluginFileName(const std::filesystem::path& path)
{
    const auto utf8 = StripTrailingSeparator(path).filename().generic_u8string();
    std::string name;
    name.reserve(utf8.size());
    for (const char8_t c : utf8) name.push_back(LowerAscii(static_cast<char>(c)));
    return name;
}

const PluginFormatExtension* FindPluginFormatExtension(std::string_view name, bool bundleOnly)
{
    for (const auto& row : kPluginFormatTable) {
        // With bundleOnly the ".dll" row is passed over, since a library file is not a folder that
        // holds one plug-in.
        if (bundleOnly && !row.bundle) continue;
        // Strictly shorter: a file called ".vst3" is not a plug-in.
        if (row.length < name.size() && EndsWith(name, row.extension)) return &row;
    }
    return nullptr;
}

bool HasPluginBundleExtension(const std::filesystem::path& path)
{
    return FindPluginFormatExtension(LowerCasePluginFileName(path), true) != nullptr;
}

std::filesystem::path ResolvePluginBundleRoot(const std::filesystem::path& path)
{
    if (path.empty()) return path;
    const auto stripped = StripTrailingSeparator(path);

    // Innermost bundle component, walking up from the leaf.
    std::filesystem::path bundle;
    // The leaf is tested before its parents, so a module file named like a bundle already ends
    // this walk. A relative path ends with an empty parent and an absolute one with a root that is
    // its own parent; without both tests the loop would not end.
    for (auto current = stripped;;) {
        if (FindPluginFormatExtension(LowerCasePluginFileName(current), true) != nullptr) {
            bundle = current;
            break;
        }
        auto parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = std::move(parent);
    }
    if (bundle.empty()) return stripped;

    // A VST3 module file carries its bundle's name; the outermost equally named ancestor
    // is the bundle folder itself.
    const auto bundleName = LowerCasePluginFileName(bundle);
    auto result = bundle;
    // This walk goes on to the top after a match, so the last hit is the outermost.
    // "p/Foo.vst3/Contents/x86_64-win/Foo.vst3" starts at the file and ends with "p/Foo.vst3". A
    // bundle inside a differently named one, "A.vst3/B.vst3", stays "A.vst3/B.vst3".
    for (auto current = bundle;;) {
        auto parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = std::move(parent);
        if (LowerCasePluginFileName(current) == bundleName) result = current;
    }
    return result;
}

PluginFormatKind DetectPluginFormat(const std::filesystem::path& path)
{
    // The bundle root is resolved first, so "Foo.vst3/helper.dll" counts as VST3, while a ".dll"
    // outside a bundle matches its own row and counts as VST2.
    const auto* row = FindPluginFormatExtension(LowerCasePluginFileName(ResolvePluginBundleRoot(path)), false);
    return row != nullptr ? row->kind : kPluginFormatNone;
}

std::string_view PluginFormatId(PluginFormatKind kind)
{
    // The views point at string literals, so callers may keep them for as long as they like.
    switch (kind) {
    case kPluginFormatVst3: return "vst3";
    case kPluginFormatAudioUnit: return "au";
    case kPluginFormatLv2: return "lv2";
    case kPluginFormatClap: return "clap";
    case kPluginFormatAax: return "aax";
    case kPluginFormatVst2: return "vst2";
    default: return {};
    }
}

std::string_view PluginFormatLabel(PluginFormatKind kind)
{
    switch (kind) {
    case kPluginFormatVst3: return "VST3 (.vst3)";
    case kPluginFormatAudioUnit: return "Audio Unit (.component)";
    case kPluginFormatLv2: return "LV2 (.lv2)";
    case kPluginFormatClap: return "CLAP (.clap)";
    case kPluginFormatAax: return "AAX (.aaxplugin)";
    case kPluginFormatVst2: return "VST2 (.dll/.vst)";
    default: return {};
    }
}

bool IsBrowsablePluginFormat(PluginFormatKind kind)
{
    return kind == kPluginFormatVst3 || kind == kPluginFormatAudioUnit || kind == kPluginFormatLv2 ||
           kind == kPluginFormatVst2;
}

std::string PluginFileWildcard()
{
    std::string patterns;
    const auto append = [&patterns](std::string_view extension) {
        if (!patterns.empty()) patterns += ';';
        patterns += '*';
        patterns += extension;
    };
    // CLAP and AAX rows drop out here because the chooser does not offer them. The ".dll" row
    // drops out as a non-bundle and comes in through the extra patterns below, so it is listed
    // once.
    for (const auto& row : kPluginFormatTable)
        if (row.bundle && IsBrowsablePluginFormat(row.kind)) append(row.extension);
    for (const auto extension : kPluginFileExtraPatterns) append(extension);
    return patterns;
}

} // namespace tonewell
