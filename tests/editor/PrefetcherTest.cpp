/*
 * Checks that a background run reads the UI files named by a fixed table into a cache, that a
 * cached file can be taken out only once, and when a further request starts a new run. The tests
 * share one path: the fixture lays out a small UI folder, startPrefetch begins a run on the
 * prefetcher's thread, WaitForRun blocks until that thread stops, and only then is the cache
 * looked at. The cache belongs to a single instance that outlives the fixture, so what one test
 * leaves has to be cleared before the next.
 */
#include "plugin/editor/Prefetcher.h"

#include "tests/editor/EditorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using tonewell::Prefetcher;
using tonewell::test::TempFolder;
using tonewell::test::WriteFile;

class PrefetcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        tonewell::test::EnsureJuceGui();
        ui = temp.path() / "root" / "ui";
        WriteFile(ui / "index.html", "<!doctype html>");
        WriteFile(ui / "build-flags.js", "x");
        WriteFile(ui / "notes.txt", "not in the table");
        WriteFile(ui / "css" / "app.css", "p{}");
        WriteFile(ui / "css" / "fonts" / "a.woff2", "font");
        WriteFile(ui / "dist" / "chunk" / "m.js", "js");
        WriteFile(ui / "data" / "d.JSON", "{}");
        WriteFile(ui / "data" / "sub" / "e.json", "{}");
        WriteFile(ui / "images" / "icons" / "c.SVG", "<svg/>");
        WriteFile(ui / "images" / "icons" / "sub" / "b.svg", "<svg/>");
        WriteFile(ui / "images" / "icon.png", "png");
        WriteFile(temp.path() / "secret.css", "outside");
        // The link has a name and place that would match like app.css beside it, so only where it
        // leads can keep it out of the cache.
        fs::create_symlink(temp.path() / "secret.css", ui / "css" / "leak.css");
    }
    void TearDown() override { Prefetcher::releaseCache(); }

    static juce::String Key(const fs::path& p) { return juce::String(p.string()); }

    // The run has ended once the thread stops.
    static void WaitForRun() {
        auto* p = Prefetcher::getInstanceWithoutCreating();
        ASSERT_NE(p, nullptr);
        // The wait also succeeds at once when no run was begun, so a caller that expects no
        // restart can use it too.
        ASSERT_TRUE(p->waitForThreadToExit(10000));
    }

    TempFolder temp;
    fs::path ui;
};

TEST_F(PrefetcherTest, CachesTheTableRowsWithoutRegardToCase) {
    Prefetcher::startPrefetch(juce::File(ui.string()));
    WaitForRun();
    juce::StringArray cached = Prefetcher::getInstanceWithoutCreating()->cachedPaths();
    // Both lists are sorted by exact letter case because the order in which files are found is not
    // part of the check.
    cached.sort(false);
    juce::StringArray expected;
    for (const fs::path& p : {ui / "index.html", ui / "build-flags.js", ui / "css" / "app.css",
                              ui / "css" / "fonts" / "a.woff2", ui / "dist" / "chunk" / "m.js",
                              ui / "data" / "d.JSON", ui / "images" / "icons" / "c.SVG", ui / "images" / "icon.png"})
        expected.add(Key(p));
    expected.sort(false);
    // Not cached: a file outside the table, files in subfolders of rows that do not
    // search them, and a link leading out of the UI folder.
    EXPECT_EQ(cached, expected);
}

TEST_F(PrefetcherTest, TakeFileHandsEachFileOutOnce) {
    Prefetcher::startPrefetch(juce::File(ui.string()));
    WaitForRun();
    auto first = Prefetcher::takeFile(Key(ui / "css" / "app.css"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::string(first->begin(), first->end()), "p{}");
    EXPECT_FALSE(Prefetcher::takeFile(Key(ui / "css" / "app.css")).has_value());
    EXPECT_FALSE(Prefetcher::takeFile(Key(ui / "notes.txt")).has_value());
}

TEST_F(PrefetcherTest, ReleaseEmptiesTheCacheAndSameFolderWithCacheDoesNotRestart) {
    Prefetcher::startPrefetch(juce::File(ui.string()));
    WaitForRun();
    auto* p = Prefetcher::getInstanceWithoutCreating();
    ASSERT_GT(p->cachedCount(), 0u);
    (void)Prefetcher::takeFile(Key(ui / "index.html"));
    // One file has been taken, so a second run would read index.html again and raise the count
    // above this value.
    const std::size_t left = p->cachedCount();
    // Same folder in another letter case while entries remain: nothing changes.
    Prefetcher::startPrefetch(juce::File(juce::String(ui.string()).toUpperCase()));
    Prefetcher::startPrefetch(juce::File(ui.string()));
    WaitForRun();
    EXPECT_EQ(p->cachedCount(), left);
    Prefetcher::releaseCache();
    EXPECT_EQ(p->cachedCount(), 0u);
    // Once empty, the same folder is read again.
    Prefetcher::startPrefetch(juce::File(ui.string()));
    WaitForRun();
    EXPECT_TRUE(Prefetcher::takeFile(Key(ui / "index.html")).has_value());
}

TEST_F(PrefetcherTest, MissingFolderOrFileStartsNothingAndKeepsCache) {
    Prefetcher::startPrefetch(juce::File(ui.string()));
    WaitForRun();
    auto* p = Prefetcher::getInstanceWithoutCreating();
    const std::size_t before = p->cachedCount();
    // A path that does not exist and a path that names a file are both turned away before the
    // cache is touched.
    Prefetcher::startPrefetch(juce::File((temp.path() / "nowhere").string()));
    Prefetcher::startPrefetch(juce::File((ui / "index.html").string()));
    EXPECT_FALSE(p->isThreadRunning());
    EXPECT_EQ(p->cachedCount(), before);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
