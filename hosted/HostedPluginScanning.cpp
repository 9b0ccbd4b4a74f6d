/*
 * Turns a plug-in file into a list of descriptions, picks one of them, and words the ids, log
 * lines and user messages that go with it. A load fills one PluginScanContext:
 * findPluginDescriptions asks the cache first for VST3, otherwise runs scanPluginFile restricted
 * to one format and then, if nothing turned up, unrestricted. choosePluginDescription reads the
 * resulting list and returns a pointer into it, so that pointer lives only as long as the list
 * keeps the entry. The text helpers keep no state between calls.
 */
#include "hosted/HostedPluginScanning.h"

#include <cctype>
#include <system_error>

#include "hosted/HostedPluginDescriptionCache.h"
#include "hosted/PluginFormatTable.h"

namespace tonewell {

namespace {

// In C++20 u8string() returns char8_t text, which does not convert to std::string, so the bytes
// are copied over one for one.
std::string Utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// make_preferred changes the path in place, so it runs on a temporary copy; on Windows it turns
// forward slashes into backslashes.
std::string PlatformPathText(const std::filesystem::path& path) {
    return Utf8(std::filesystem::path(path).make_preferred());
}

// Changes A to Z only, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// alone.
std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

// The fixed results are the names JUCE's formats report from getName(), which scanPluginFile
// compares case-sensitively, so "audio unit" must become "AudioUnit" to match. If no format bears
// an unknown hint's name, the restricted pass finds nothing and the unrestricted one follows.
std::string normalisePluginFormatName(const std::string& hint) {
    const std::string lower = AsciiLower(hint);
    if (lower == "vst3") return "VST3";
    if (lower == "au" || lower == "audiounit" || lower == "audio unit" || lower == "component") return "AudioUnit";
    if (lower == "lv2") return "LV2";
    if (lower == "vst" || lower == "vst2") return "VST";
    return hint;
}

void scanPluginFile(PluginScanContext& context, const std::string& restrictTo) {
    auto& log = context.scanLog;
    log << "scan pass restrictTo='" << juce::String::fromUTF8(restrictTo.c_str()) << "'" << juce::newLine;
    const int count = context.formats.getNumFormats();
    for (int i = 0; i < count; ++i) {
        auto* format = context.formats.getFormat(i);
        if (format == nullptr) {
            log << "  format[" << i << "] <null>" << juce::newLine;
            continue;
        }
        const juce::String name = format->getName();
        if (!restrictTo.empty() && name.toStdString() != restrictTo) {
            log << "  format='" << name << "' skippedByRestrict=true" << juce::newLine;
            continue;
        }
        const bool mightContain = format->fileMightContainThisPluginType(context.fullPathName);
        const bool attempt = mightContain || !restrictTo.empty();
        // findAllTypesForFile appends to the list, so the earlier size is needed to log this
        // format's share: 2 entries before and 5 after are logged as 3.
        const int before = context.found.size();
        if (attempt) format->findAllTypesForFile(context.found, context.fullPathName);
        log << "  format='" << name << "', fileMightContain=" << (mightContain ? "true" : "false")
            << ", attempted=" << (attempt ? "true" : "false")
            << ", addedDescriptions=" << (context.found.size() - before) << juce::newLine;
    }
}

bool findPluginDescriptions(const std::string& nodeFormat, const std::filesystem::path& resolvedPath,
                            PluginScanContext& context, HostedPluginDescriptionCache* cache) {
    const std::string hint =
        !nodeFormat.empty() ? nodeFormat : std::string(PluginFormatId(DetectPluginFormat(resolvedPath)));
    const std::string normalised = normalisePluginFormatName(hint);

    if (normalised == "VST3" && cache != nullptr) {
        for (const auto& description : cache->Lookup(resolvedPath)) {
            context.found.add(new juce::PluginDescription(description));
        }
    }
    // Tests the list, not the cache's reply, so context.found has to be empty on entry; entries
    // left from an earlier load would skip the scan and be reported as cached.
    const bool fromCache = !context.found.isEmpty();
    if (!fromCache) {
        scanPluginFile(context, normalised);
        // Covers a hint that does not fit the file: now each format's own file check decides. With
        // an empty hint the first pass was already unrestricted, so it is not repeated.
        if (context.found.isEmpty() && !normalised.empty()) scanPluginFile(context, {});
        // The unrestricted pass may have found another format's entries, so the first entry must
        // itself be VST3 before the list is stored for this path.
        if (normalised == "VST3" && cache != nullptr && !context.found.isEmpty() &&
            context.found.getFirst() != nullptr && context.found.getFirst()->pluginFormatName == "VST3") {
            cache->Store(resolvedPath, context.found);
        }
    }
    return fromCache;
}

// found keeps ownership of the result. An identifier that matches nothing silently yields the
// first entry, so a caller that needs an exact match must compare again.
const juce::PluginDescription* choosePluginDescription(const juce::OwnedArray<juce::PluginDescription>& found,
                                                       const std::string& requestedIdentifier) {
    const juce::PluginDescription* chosen = found.isEmpty() ? nullptr : found.getFirst();
    if (chosen == nullptr) return nullptr;
    if (!requestedIdentifier.empty()) {
        for (const auto* description : found) {
            if (description == nullptr) continue;
            if (description->createIdentifierString().toStdString() == requestedIdentifier ||
                description->fileOrIdentifier.toStdString() == requestedIdentifier) {
                return description;
            }
        }
    }
    return chosen;
}

bool containsIgnoringAsciiCase(const std::string& text, const std::string& needle) {
    // An empty needle counts as not found, unlike with std::string::find.
    if (needle.empty() || text.size() < needle.size()) return false;
    for (std::size_t start = 0; start + needle.size() <= text.size(); ++start) {
        bool match = true;
        for (std::size_t k = 0; k < needle.size(); ++k) {
            // The casts matter: std::tolower is undefined for negative values other than EOF, and
            // bytes above 0x7F are negative where char is signed.
            if (std::tolower(static_cast<unsigned char>(text[start + k])) !=
                std::tolower(static_cast<unsigned char>(needle[k]))) {
                match = false;
                break;
            }
        }
        if (match) return true;
    }
    return false;
}

bool isOwnProductPlugin(const juce::PluginDescription& description) {
    return containsIgnoringAsciiCase(description.name.toStdString(), "quillvane");
}

std::string slugifyPluginText(const std::string& text) {
    std::string slug;
    bool pendingDash = false;
    for (const char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            // The dash is only noted here and written before the next kept character, so a run
            // gives one dash and a trailing run none; "Foo & Bar!" becomes "foo-bar". Bytes of
            // non-ASCII letters are separators too.
            pendingDash = !slug.empty();
            continue;
        }
        if (pendingDash) slug.push_back('-');
        pendingDash = false;
        slug.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return slug;
}

// Slugs hold no dot, so in a two-part id the single dot splits maker from name: "Acme Audio" and
// "Big Verb 2" give "acme-audio.big-verb-2". The file name stands in only when the plug-in's name
// yields an empty slug, as one written wholly in non-Latin letters does.
std::string makePluginStableId(const juce::PluginDescription& description, const std::filesystem::path& resolvedPath) {
    const std::string manufacturer = slugifyPluginText(description.manufacturerName.toStdString());
    std::string name = slugifyPluginText(description.name.toStdString());
    if (name.empty()) {
        std::string stem = Utf8(resolvedPath.filename());
        // An alternate-stream suffix ("file.vst3:stream") is not part of the name.
        if (const auto colon = stem.find(':'); colon != std::string::npos) stem.erase(colon);
        // Built from a u8string so the bytes are read as UTF-8; a plain std::string would be taken
        // in the native code page on Windows.
        stem = Utf8(std::filesystem::path(std::u8string(stem.begin(), stem.end())).stem());
        name = slugifyPluginText(stem);
    }
    if (!manufacturer.empty() && !name.empty()) return manufacturer + "." + name;
    if (!manufacturer.empty()) return manufacturer;
    return name;
}

std::string describePluginDescription(const juce::PluginDescription& d) {
    return "name='" + d.name.toStdString() + "', format='" + d.pluginFormatName.toStdString() + "', manufacturer='" +
           d.manufacturerName.toStdString() + "', category='" + d.category.toStdString() + "', fileOrIdentifier='" +
           d.fileOrIdentifier.toStdString() + "', identifier='" + d.createIdentifierString().toStdString() + "'";
}

std::string describeRegisteredFormats(juce::AudioPluginFormatManager& formats) {
    std::string text = "count=" + std::to_string(formats.getNumFormats()) + " [";
    for (int i = 0; i < formats.getNumFormats(); ++i) {
        if (i > 0) text += ", ";
        auto* format = formats.getFormat(i);
        text += format != nullptr ? format->getName().toStdString() : std::string("<null>");
    }
    return text + "]";
}

std::string supportedPluginFormatsText() {
    return std::string(PluginFormatLabel(kPluginFormatVst3)) + " and " + std::string(PluginFormatLabel(kPluginFormatLv2));
}

// Apart from the folder test, the answer rests on the detected format alone, so an empty result
// does not prove that the file exists or loads.
std::string explainUnloadablePluginFile(const std::filesystem::path& path) {
    std::error_code error;
    const bool isFolder = std::filesystem::is_directory(path, error);
    // Plug-in bundles can be folders themselves, so only a folder without a bundle extension is
    // turned away here. The error_code overload reports a failed query instead of throwing, and
    // such a path goes on to the format switch.
    if (!error && isFolder && !HasPluginBundleExtension(path)) {
        return "'" + PlatformPathText(path) +
               "' is a folder, not a plugin. Select the plugin itself, or a file inside its bundle. Supported formats: " +
               supportedPluginFormatsText() + ".";
    }
    switch (DetectPluginFormat(path)) {
    case kPluginFormatVst3:
    case kPluginFormatLv2:
        return {};
    case kPluginFormatAudioUnit:
        return "Audio Unit plugins are only supported on macOS. Please select the VST3 version of this plugin instead.";
    case kPluginFormatClap:
        return "CLAP plugins are not supported. Please select the VST3 version of this plugin instead.";
    case kPluginFormatAax:
        return "AAX (Pro Tools) plugins are not supported. Please select the VST3 version of this plugin instead.";
    case kPluginFormatVst2:
        return "This looks like a VST2 plugin, which is not supported. Please install and select the VST3 version of "
               "this plugin instead.";
    default: {
        std::string extension = AsciiLower(Utf8(path.extension()));
        if (extension.empty()) extension = "(none)";
        return "Unrecognized plugin file type '" + extension +
               "'. Supported plugin formats on this platform: " + supportedPluginFormatsText() + ".";
    }
    }
}

} // namespace tonewell
