#pragma once

// Reads the web UI's start-up files on a background thread ("UI resource prefetch") into a
// memory cache as soon as the UI folder is known; the resource provider takes each file out
// the first time the page asks for it. The cache is released when the page has loaded or
// the editor closes. One instance per process, deleted at framework shutdown.
//
// startPrefetch, releaseCache and takeFile: message thread (takeFile also on the bridge
// server's threads); the cache mutex is shared only with the prefetch thread. Allocates.

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tonewell {

class Prefetcher : public juce::DeletedAtShutdown, public juce::Thread {
public:
    ~Prefetcher() override;

    // Null only when called again from inside its own construction.
    static Prefetcher* getInstance();
    static Prefetcher* getInstanceWithoutCreating() noexcept;

    // Starts reading uiFolder's start-up files; nothing when it is not a folder, or when the
    // same folder (letter case ignored) is being read or still has cached files.
    static void startPrefetch(const juce::File& uiFolder);
    // Asks the thread to stop (no wait) and empties the cache.
    static void releaseCache();
    // The bytes of a cached file (exact full path), moved out: each is handed out once.
    static std::optional<std::vector<std::uint8_t>> takeFile(const juce::String& fullPath);

    // Files cached and not yet taken (tests).
    std::size_t cachedCount();
    // Full paths of the cached files (tests).
    juce::StringArray cachedPaths();

    void run() override;

private:
    Prefetcher();

    // Files of one table row, in listing order.
    juce::Array<juce::File> listRow(const juce::File& folder, const juce::String& patterns, bool recursive) const;

    juce::File uiFolder;
    std::mutex cacheMutex;
    std::map<juce::String, std::vector<std::uint8_t>> cache;
};

} // namespace tonewell
