/*
 * Remembers plug-in descriptions per path in an XML tree that is read from disk on first use and
 * written back whole after a change. Lookup, Store and Remove each load the tree first, then find
 * an entry by its normalised path. An entry counts only while its stored fingerprint equals one
 * freshly computed from the files on disk, so a changed bundle reads as a miss. Failures show up
 * as empty results or skipped saves.
 */
#include "hosted/HostedPluginDescriptionCache.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "storage/AppDataPaths.h"

namespace tonewell {

namespace {

// The tree handed to the constructor must carry this tag, because EnsureLoaded ignores a saved
// file whose root is named differently.
constexpr const char* kRootTag = "HOSTEDPLUGINDESCRIPTIONS";
constexpr const char* kEntryTag = "ENTRY";

std::string Utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Store and FindEntry must both build keys here: the comparison is exact text, so "C:\a\b" and
// "C:/a/b" match only because both become "C:/a/b". Case differences still make separate keys.
juce::String GenericText(const std::filesystem::path& path) {
    std::string text = Utf8(path.generic_u8string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return juce::String::fromUTF8(text.c_str());
}

juce::File ToFile(const std::filesystem::path& path) { return juce::File(juce::String::fromUTF8(Utf8(path).c_str())); }

// Milliseconds since 1 January 1601, as the file time in 100 ns units divided by 10000.
bool WriteTimeMs1601(const std::filesystem::path& file, std::int64_t& out) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(file, error);
    if (error) return false;
    const auto system = std::chrono::file_clock::to_sys(written);
    // The constant shifts the 1970 epoch back to 1601: a file written one second after 1 January
    // 1970 UTC gives 11644473601000 ms.
    const auto ticks100ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count() / 100 +
        116444736000000000LL;
    out = ticks100ns / 10000;
    return true;
}

} // namespace

std::filesystem::path HostedPluginDescriptionCache::FilePath() {
    return GetCacheDirectory() / "hosted-plugin-descriptions.xml";
}

std::string HostedPluginDescriptionCache::ComputeFingerprint(const std::filesystem::path& path) {
    std::error_code error;
    std::vector<std::filesystem::path> candidates;
    if (std::filesystem::is_regular_file(path, error)) {
        candidates.push_back(path);
    } else if (std::filesystem::is_directory(path, error)) {
        const auto contents = path / "Contents";
        // Added without checking that they exist; the loop over the candidates drops whatever is
        // not a regular file.
        candidates.push_back(contents / "moduleinfo.json");
        candidates.push_back(contents / "Info.plist");
        candidates.push_back(contents / "Resources" / "moduleinfo.json");
        std::error_code listError;
        std::filesystem::directory_iterator it(contents, listError), end;
        // The error_code overloads end the listing on failure instead of throwing, so a missing
        // Contents folder just adds nothing.
        for (; !listError && it != end; it.increment(listError)) {
            std::error_code typeError;
            if (!it->is_directory(typeError) || typeError) continue;
            const std::string name = Utf8(it->path().filename());
            const auto endsWith = [&name](const std::string& suffix) {
                return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
            };
            // A folder such as "x86_64-win" passes, "Resources" does not. Accepted folders are
            // listed one level deep.
            if (name != "MacOS" && !endsWith("-win") && !endsWith("-linux")) continue;
            std::error_code innerError;
            std::filesystem::directory_iterator inner(it->path(), innerError), innerEnd;
            for (; !innerError && inner != innerEnd; inner.increment(innerError)) candidates.push_back(inner->path());
        }
    }
    // Directory order is unspecified; without sorting, an unchanged bundle could yield a different
    // text and miss its entry.
    std::sort(candidates.begin(), candidates.end());

    std::string fingerprint;
    bool hasModule = false;
    for (const auto& candidate : candidates) {
        std::error_code fileError;
        if (!std::filesystem::is_regular_file(candidate, fileError) || fileError) continue;
        std::error_code sizeError;
        const std::uintmax_t size = std::filesystem::file_size(candidate, sizeError);
        const std::uint64_t sizeValue = sizeError ? UINT64_MAX : static_cast<std::uint64_t>(size);
        std::int64_t timeMs = 0;
        // An unreadable time voids the whole fingerprint, while an unreadable size only puts the
        // largest 64-bit value in its place.
        if (!WriteTimeMs1601(candidate, timeMs)) return {};
        // A 1000-byte "a.vst3" written at 13000000000000 adds "a.vst3:1000:13000000000000;".
        fingerprint += Utf8(candidate.filename()) + ":" + std::to_string(sizeValue) + ":" + std::to_string(timeMs) + ";";
        if (Utf8(candidate.extension()) != ".json") hasModule = true;
    }
    return hasModule ? fingerprint : std::string();
}

void HostedPluginDescriptionCache::EnsureLoaded() {
    if (loaded_) return;
    // Set before reading, so a missing or unusable file is tried only once and the tree then stays
    // as it was passed in.
    loaded_ = true;
    const juce::File file = ToFile(FilePath());
    if (!file.existsAsFile()) return;
    // Only the outer element is read first; a foreign root costs no full parse.
    juce::XmlDocument document(file);
    const auto parsed = document.getDocumentElementIfTagMatches(kRootTag);
    if (parsed == nullptr) return;
    root_.deleteAllChildElements();
    root_.removeAllAttributes();
    for (int i = 0; i < parsed->getNumAttributes(); ++i) {
        root_.setAttribute(parsed->getAttributeName(i), parsed->getAttributeValue(i));
    }
    while (auto* child = parsed->getFirstChildElement()) {
        // Detached without deletion, because root_ takes ownership of the same node; a node must
        // leave its old parent before joining another.
        parsed->removeChildElement(child, false);
        root_.addChildElement(child);
    }
}

juce::XmlElement* HostedPluginDescriptionCache::FindEntry(const std::filesystem::path& path) {
    const juce::String key = GenericText(path);
    for (auto* entry : root_.getChildWithTagNameIterator(kEntryTag)) {
        if (entry->getStringAttribute("path") == key) return entry;
    }
    return nullptr;
}

std::vector<juce::PluginDescription> HostedPluginDescriptionCache::Lookup(const std::filesystem::path& path) {
    EnsureLoaded();
    const std::string fingerprint = ComputeFingerprint(path);
    if (fingerprint.empty()) return {};
    auto* entry = FindEntry(path);
    if (entry == nullptr) return {};
    // A stale entry stays in the tree until Store replaces it or Remove deletes it.
    if (entry->getStringAttribute("fingerprint").toStdString() != fingerprint) return {};
    std::vector<juce::PluginDescription> result;
    for (auto* child : entry->getChildIterator()) {
        juce::PluginDescription description;
        // Children that do not load as a description are skipped, so even a matching entry can
        // return an empty list.
        if (description.loadFromXml(*child)) result.push_back(description);
    }
    return result;
}

void HostedPluginDescriptionCache::Store(const std::filesystem::path& path,
                                         const juce::OwnedArray<juce::PluginDescription>& descriptions) {
    EnsureLoaded();
    const std::string fingerprint = ComputeFingerprint(path);
    // Returning before the old entry is touched means a scan that found nothing leaves the earlier
    // one in place.
    if (fingerprint.empty() || descriptions.isEmpty()) return;
    // Removing the old entry first keeps one entry per path; FindEntry would otherwise keep
    // returning the outdated one.
    if (auto* old = FindEntry(path)) root_.removeChildElement(old, true);
    auto* entry = root_.createNewChildElement(kEntryTag);
    entry->setAttribute("path", GenericText(path));
    entry->setAttribute("fingerprint", juce::String::fromUTF8(fingerprint.c_str()));
    for (const auto* description : descriptions) {
        if (description == nullptr) continue;
        // The entry owns the released element from here on.
        if (auto xml = description->createXml()) entry->addChildElement(xml.release());
    }
    Save();
}

void HostedPluginDescriptionCache::Remove(const std::filesystem::path& path) {
    EnsureLoaded();
    if (auto* entry = FindEntry(path)) {
        root_.removeChildElement(entry, true);
        Save();
    }
}

void HostedPluginDescriptionCache::Save() {
    const auto target = FilePath();
    if (!EnsureDirectory(target.parent_path()).has_value()) return;
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    const juce::File tempFile = ToFile(temporary);
    // Writing to a sibling file first means a failed write leaves the existing cache file
    // untouched; the change still holds in memory.
    if (!root_.writeTo(tempFile)) return;
    const juce::File cacheFile = ToFile(target);
    if (cacheFile.exists()) cacheFile.deleteFile();
    tempFile.moveFileTo(cacheFile);
}

} // namespace tonewell
