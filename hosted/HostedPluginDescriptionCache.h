#pragma once

// Per-path memory of the descriptions a VST3 scan found, keyed by a fingerprint of the
// bundle's own files, kept in SharedPluginFormats and in
// "<cache folder>/hosted-plugin-descriptions.xml". No lock of its own: every call runs on
// the message thread with the shared formats' lock held. Never reports errors.

#include <filesystem>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

namespace tonewell {

class HostedPluginDescriptionCache {
public:
    // Works on the in-memory tree and its loaded flag (the shared formats' members).
    HostedPluginDescriptionCache(juce::XmlElement& root, bool& loaded) : root_(root), loaded_(loaded) {}

    // The cached descriptions of path; empty when there is no valid entry.
    std::vector<juce::PluginDescription> Lookup(const std::filesystem::path& path);
    // Replaces the entry of path (appended at the end) and saves; nothing without a
    // fingerprint or without descriptions.
    void Store(const std::filesystem::path& path, const juce::OwnedArray<juce::PluginDescription>& descriptions);
    void Remove(const std::filesystem::path& path);

    // Names, sizes and write times of the bundle's own files; empty when there is nothing
    // to fingerprint or no module file among them.
    static std::string ComputeFingerprint(const std::filesystem::path& path);
    static std::filesystem::path FilePath();

private:
    void EnsureLoaded();
    void Save();
    juce::XmlElement* FindEntry(const std::filesystem::path& path);

    juce::XmlElement& root_;
    bool& loaded_;
};

} // namespace tonewell
