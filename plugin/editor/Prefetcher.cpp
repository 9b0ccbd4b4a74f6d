/*
 * Loads a fixed set of UI files into a map on a background thread and hands each one out once.
 * startPrefetch() creates the single instance, stops any earlier run and starts the thread; run()
 * walks the table and fills the map, and takeFile() moves entries out. The mutex guards the map
 * only, whereas uiFolder is protected by being changed only while the thread is stopped.
 * releaseCache() signals the thread before clearing, and run() checks that signal again under the
 * mutex, so nothing is added after a release.
 */
#include "plugin/editor/Prefetcher.h"

#include <filesystem>
#include <system_error>

namespace tonewell {

namespace {

std::atomic<Prefetcher*> gInstance{nullptr};
juce::CriticalSection gInstanceLock;
// Guarded by gInstanceLock. A JUCE CriticalSection can be entered again by the thread that holds
// it, so the lock alone would not stop a nested getInstance() call from constructing a second
// object.
bool gConstructing = false;

struct PrefetchRow {
    const char* subfolder;
    const char* patterns;
    bool recursive;
};

// Rows are read in this order, so the page itself comes first. Patterns are separated by ";", and
// the last field says whether subfolders are searched too.
constexpr PrefetchRow kRows[] = {
    {"", "index.html;build-flags.js", false},
    {"css", "*.css;*.ttf;*.woff2", true},
    {"dist", "*.js", true},
    {"data", "*.json", false},
    {"images/icons", "*.svg", false},
    {"images", "icon.png", false},
};

// Files reached through a link that leaves the UI folder are not cached; the provider
// refuses them on disk and must not get them from here either.
bool InsideFolder(const juce::File& file, const std::filesystem::path& canonicalFolder) {
    std::error_code ec;
    const auto canonicalFile = std::filesystem::canonical(file.getFullPathName().toStdString(), ec);
    if (ec) return false;
    // Compares whole path components rather than text, so /a/ui-old/x.js is not taken to be inside
    // /a/ui. Both paths are canonical, which means links have already been resolved.
    auto f = canonicalFile.begin();
    for (auto d = canonicalFolder.begin(); d != canonicalFolder.end(); ++d, ++f)
        if (f == canonicalFile.end() || *f != *d) return false;
    return true;
}

} // namespace

Prefetcher::Prefetcher() : juce::Thread("UI resource prefetch") {}

Prefetcher::~Prefetcher() {
    // Waits without a time limit, because run() uses members that are destroyed right after this.
    stopThread(-1);
    Prefetcher* self = this;
    // Clears the global pointer only if it still refers to this object.
    gInstance.compare_exchange_strong(self, nullptr);
}

Prefetcher* Prefetcher::getInstance() {
    // The quick path takes no lock; the pointer is checked again under the lock in case another
    // thread created the instance meanwhile.
    if (auto* existing = gInstance.load()) return existing;
    const juce::ScopedLock lock(gInstanceLock);
    if (auto* existing = gInstance.load()) return existing;
    if (gConstructing) return nullptr;
    gConstructing = true;
    auto* created = new Prefetcher();
    gConstructing = false;
    gInstance.store(created);
    return created;
}

Prefetcher* Prefetcher::getInstanceWithoutCreating() noexcept { return gInstance.load(); }

void Prefetcher::startPrefetch(const juce::File& folder) {
    Prefetcher* self = getInstance();
    if (self == nullptr || !folder.isDirectory()) return;
    // The same folder is read again only once the thread has ended and the cache is empty, for
    // instance when an editor is reopened after a release.
    if (folder.getFullPathName().equalsIgnoreCase(self->uiFolder.getFullPathName())) {
        if (self->isThreadRunning()) return;
        std::lock_guard lock(self->cacheMutex);
        if (!self->cache.empty()) return;
    }
    // The old run must have ended before the cache is cleared and uiFolder replaced, since run()
    // reads uiFolder without a lock.
    self->stopThread(-1);
    {
        std::lock_guard lock(self->cacheMutex);
        self->cache.clear();
    }
    self->uiFolder = folder;
    self->startThread();
}

void Prefetcher::releaseCache() {
    Prefetcher* self = getInstanceWithoutCreating();
    if (self == nullptr) return;
    self->signalThreadShouldExit();
    std::lock_guard lock(self->cacheMutex);
    self->cache.clear();
}

std::optional<std::vector<std::uint8_t>> Prefetcher::takeFile(const juce::String& fullPath) {
    Prefetcher* self = getInstanceWithoutCreating();
    if (self == nullptr) return std::nullopt;
    std::lock_guard lock(self->cacheMutex);
    auto it = self->cache.find(fullPath);
    if (it == self->cache.end()) return std::nullopt;
    // Moving avoids copying the file, and erasing the entry makes a second request return nullopt.
    // An empty file still yields a value, an empty vector.
    std::vector<std::uint8_t> bytes = std::move(it->second);
    self->cache.erase(it);
    return bytes;
}

std::size_t Prefetcher::cachedCount() {
    std::lock_guard lock(cacheMutex);
    return cache.size();
}

juce::StringArray Prefetcher::cachedPaths() {
    std::lock_guard lock(cacheMutex);
    juce::StringArray out;
    for (const auto& entry : cache) out.add(entry.first);
    return out;
}

juce::Array<juce::File> Prefetcher::listRow(const juce::File& folder, const juce::String& patterns,
                                            bool recursive) const {
    // JUCE's own wildcard listing follows the file system's case rules; the table's
    // patterns are meant without regard to case, so every file is matched here.
    juce::StringArray wanted;
    wanted.addTokens(patterns, ";", "");
    juce::Array<juce::File> out;
    if (!folder.isDirectory()) return out;
    for (const auto& entry : juce::RangedDirectoryIterator(folder, recursive, "*", juce::File::findFiles)) {
        const juce::File file = entry.getFile();
        for (const auto& pattern : wanted) {
            if (file.getFileName().matchesWildcard(pattern, true)) {
                out.add(file);
                // Stops at the first match, so a file that fits two patterns is listed once.
                break;
            }
        }
    }
    return out;
}

void Prefetcher::run() {
    std::error_code ec;
    const auto canonicalUi = std::filesystem::canonical(uiFolder.getFullPathName().toStdString(), ec);
    if (ec) return;
    for (const PrefetchRow& row : kRows) {
        const juce::String sub(row.subfolder);
        const juce::File folder = sub.isEmpty() ? uiFolder : uiFolder.getChildFile(sub);
        for (const juce::File& file : listRow(folder, row.patterns, row.recursive)) {
            if (threadShouldExit()) return;
            if (!InsideFolder(file, canonicalUi)) continue;
            juce::FileInputStream in(file);
            if (!in.openedOk()) continue;
            const auto length = in.getTotalLength();
            // A negative length would turn into a huge vector size in the cast below.
            if (length < 0) continue;
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0);
            // A short read skips the file, so no truncated content enters the cache.
            if (length > 0 && in.read(bytes.data(), static_cast<int>(length)) != static_cast<int>(length)) continue;
            // Locked only for the insertion, so takeFile() never waits for a disk read made here.
            std::lock_guard lock(cacheMutex);
            if (threadShouldExit()) return;
            cache.emplace(file.getFullPathName(), std::move(bytes)); // an earlier entry stays
        }
    }
}

} // namespace tonewell
