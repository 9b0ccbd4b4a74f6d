#pragma once

// Finding the plug-in descriptions in a file, choosing one, and the sentences and log
// texts about plug-in files. Message thread, with the shared formats' lock held by the
// loader; allocates.

#include <filesystem>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

namespace tonewell {

class HostedPluginDescriptionCache;

// What one load's discovery works on.
struct PluginScanContext {
    juce::AudioPluginFormatManager& formats;
    juce::OwnedArray<juce::PluginDescription> found;
    juce::String fullPathName;
    juce::MemoryOutputStream scanLog;

    PluginScanContext(juce::AudioPluginFormatManager& formatsIn, const juce::String& path)
        : formats(formatsIn), fullPathName(path) {}
};

// "VST3", "AudioUnit", "LV2", "VST", empty for empty; anything else comes back unchanged.
std::string normalisePluginFormatName(const std::string& hint);

// One pass over the registered formats; restrictTo empty means every format, and a named
// restriction forces the attempt even when the format says the file is not its kind.
void scanPluginFile(PluginScanContext& context, const std::string& restrictTo);

// Fills context.found; returns true when the list came from the cache. Only VST3 uses the
// cache. cache may be null (no cache).
bool findPluginDescriptions(const std::string& nodeFormat, const std::filesystem::path& resolvedPath,
                            PluginScanContext& context, HostedPluginDescriptionCache* cache);

// The first description whose identifier string or file-or-identifier equals
// requestedIdentifier, else the first one; null only when the first entry is missing.
const juce::PluginDescription* choosePluginDescription(const juce::OwnedArray<juce::PluginDescription>& found,
                                                       const std::string& requestedIdentifier);

// True when the name carries the product's word in any ASCII letter case.
bool isOwnProductPlugin(const juce::PluginDescription& description);
bool containsIgnoringAsciiCase(const std::string& text, const std::string& needle);

// "manufacturer-slug.name-slug" (parts left out when empty); may be empty.
std::string makePluginStableId(const juce::PluginDescription& description, const std::filesystem::path& resolvedPath);

std::string describePluginDescription(const juce::PluginDescription& description);
std::string describeRegisteredFormats(juce::AudioPluginFormatManager& formats);
std::string supportedPluginFormatsText();

// The user sentence for a file the node cannot host; empty when there is nothing to say.
std::string explainUnloadablePluginFile(const std::filesystem::path& path);

// Chooses the bus layout a loaded plug-in runs with: stereo, mono, the current layout
// with stereo main buses, the current layout, and last whatever it has when its first
// output bus carries a channel. False when the plug-in cannot feed the chain.
bool NegotiatePluginBusLayout(juce::AudioPluginInstance& plugin);

// Slug rule shared with the controller: ASCII letters and digits lower-cased, other runs
// become one "-", none leading or trailing.
std::string slugifyPluginText(const std::string& text);

} // namespace tonewell
