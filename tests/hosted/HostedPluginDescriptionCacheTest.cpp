// The description cache: bundle fingerprints, entries per path, the file and what it
// tolerates.

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hosted/HostedPluginDescriptionCache.h"
#include "tests/hosted/HostedNodeTestSupport.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Builds small bundles in a temporary folder and checks the fingerprints computed for them, then
// stores, looks up and removes descriptions. The cache works on an XML root that the test owns, so
// entries can be inspected or damaged directly; a second root with its own loaded flag has to take
// its entries from the file. An entry belongs to a path and is returned only while that path's
// fingerprint is unchanged. The last tests replace the file or an entry with content the cache
// cannot use.
class DescriptionCacheTest : public test::HostedNodeFixture {
protected:
    static void Write(const std::filesystem::path& file, const std::string& bytes) {
        // An output stream creates no folders, so the parents have to exist first.
        std::filesystem::create_directories(file.parent_path());
        // Binary mode keeps the size equal to the bytes given, as the fingerprint contains it. The
        // temporary stream closes at the end of the statement, so no later write disturbs a time
        // set afterwards.
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // Sets a known write time, so the fingerprint text can be written out by hand.
    static void SetTime(const std::filesystem::path& file, std::int64_t unixSeconds) {
        const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
        // The file clock may count from another epoch than the system clock, so the time has to be
        // converted.
        std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(sys));
    }
    // Converts Unix seconds to the fingerprint's milliseconds counted from 1601. For example,
    // 1600000000 becomes 1600000000000 + 11644473600000 = 13244473600000.
    static std::string Ms1601(std::int64_t unixSeconds) { return std::to_string(unixSeconds * 1000 + 11644473600000LL); }

    static juce::OwnedArray<juce::PluginDescription> Descriptions(std::initializer_list<const char*> names) {
        juce::OwnedArray<juce::PluginDescription> list;
        int uid = 1;
        for (const char* name : names) {
            auto* d = new juce::PluginDescription();
            d->name = name;
            d->pluginFormatName = "VST3";
            d->fileOrIdentifier = "/p/x.vst3";
            // Numbered from 1 in list order, so that descriptions sharing one file still differ in
            // their id.
            d->uniqueId = uid++;
            // The array takes ownership of the description and deletes it.
            list.add(d);
        }
        return list;
    }

    // Carries the tag name that the cache file's root must have.
    juce::XmlElement root{"HOSTEDPLUGINDESCRIPTIONS"};
    // False means the file has not been read into root yet.
    bool loaded = false;
};

TEST_F(DescriptionCacheTest, FingerprintOfABundleListsItsOwnFilesSorted) {
    const auto bundle = Temp() / "Delay.vst3";
    // The three files that count have 7, 2 and 7 bytes, the sizes in the expected text.
    Write(bundle / "Contents" / "x86_64-win" / "Delay.vst3", "module!");
    Write(bundle / "Contents" / "moduleinfo.json", "{}");
    Write(bundle / "Contents" / "Resources" / "moduleinfo.json", "{\"a\":1}");
    Write(bundle / "Contents" / "Resources" / "Snapshots" / "x.png", "ignored"); // not a module folder
    Write(bundle / "Contents" / "other" / "ignored.so", "x");
    SetTime(bundle / "Contents" / "x86_64-win" / "Delay.vst3", 1700000000);
    SetTime(bundle / "Contents" / "moduleinfo.json", 1700000100);
    SetTime(bundle / "Contents" / "Resources" / "moduleinfo.json", 1700000200);
    // Sorted by path: Contents/Resources/moduleinfo.json, Contents/moduleinfo.json, Contents/x86_64-win/...
    const std::string expected = "moduleinfo.json:7:" + Ms1601(1700000200) + ";" + "moduleinfo.json:2:" +
                                 Ms1601(1700000100) + ";" + "Delay.vst3:7:" + Ms1601(1700000000) + ";";
    // An entry is name:size:time; without the folder, so the two moduleinfo.json entries differ
    // only in size, time and place. Resources comes first because an upper-case R sorts before a
    // lower-case m.
    EXPECT_EQ(HostedPluginDescriptionCache::ComputeFingerprint(bundle), expected);
}

TEST_F(DescriptionCacheTest, FingerprintEdgeCases) {
    const auto single = Temp() / "Single.so";
    Write(single, "abc");
    SetTime(single, 1600000000);
    // A plain file is its own module: its name, its 3 bytes and its time make up the whole text.
    EXPECT_EQ(HostedPluginDescriptionCache::ComputeFingerprint(single), "Single.so:3:" + Ms1601(1600000000) + ";");

    const auto onlyJson = Temp() / "Json.vst3";
    Write(onlyJson / "Contents" / "moduleinfo.json", "{}");
    Write(onlyJson / "Contents" / "x86_64-linux" / "moduleinfo.json", "{}");
    // The moduleinfo.json files count only beside a module. Alone they give the empty text, even
    // from a module folder.
    EXPECT_EQ(HostedPluginDescriptionCache::ComputeFingerprint(onlyJson), "");

    const auto noContents = Temp() / "Empty.vst3";
    std::filesystem::create_directories(noContents);
    EXPECT_EQ(HostedPluginDescriptionCache::ComputeFingerprint(noContents), "");
    // A missing path gives the empty text too, and does not throw.
    EXPECT_EQ(HostedPluginDescriptionCache::ComputeFingerprint(Temp() / "missing"), "");

    // An upper-case extension counts as a module.
    const auto upper = Temp() / "Upper.vst3";
    Write(upper / "Contents" / "MacOS" / "info.JSON", "{}");
    // The write time is not set here, so the exact text is unknown and only its presence is
    // checked.
    EXPECT_NE(HostedPluginDescriptionCache::ComputeFingerprint(upper), "");
}

TEST_F(DescriptionCacheTest, StoreLookupAndInvalidation) {
    const auto single = Temp() / "Plug.so";
    Write(single, "abc");
    SetTime(single, 1600000000);
    {
        HostedPluginDescriptionCache cache(root, loaded);
        EXPECT_TRUE(cache.Lookup(single).empty());
        cache.Store(single, Descriptions({"A", "B"}));
        const auto found = cache.Lookup(single);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0].name, "A");
        EXPECT_EQ(found[1].name, "B");
    }
    ASSERT_TRUE(std::filesystem::exists(CacheFile()));
    // No temporary file may be left beside the cache file once a store is done.
    EXPECT_FALSE(std::filesystem::exists(CacheFile().string() + ".tmp"));

    // A fresh shared object reads the file.
    juce::XmlElement other("HOSTEDPLUGINDESCRIPTIONS");
    // A flag of its own, still false, makes the new cache read the file instead of relying on what
    // root holds.
    bool otherLoaded = false;
    HostedPluginDescriptionCache fresh(other, otherLoaded);
    EXPECT_EQ(fresh.Lookup(single).size(), 2u);

    // Touching the file invalidates the entry; it stays until the next store.
    SetTime(single, 1600000005);
    // The size is still 3 bytes, so the five seconds' difference in time alone has to invalidate
    // the entry.
    EXPECT_TRUE(fresh.Lookup(single).empty());
    EXPECT_EQ(other.getNumChildElements(), 1);
    // Removal goes by path, so it also works on an entry whose fingerprint no longer matches.
    fresh.Remove(single);
    EXPECT_EQ(other.getNumChildElements(), 0);
}

TEST_F(DescriptionCacheTest, StoringAPathAgainMovesItsEntryToTheEnd) {
    const auto a = Temp() / "A.so";
    const auto b = Temp() / "B.so";
    Write(a, "a");
    Write(b, "b");
    HostedPluginDescriptionCache cache(root, loaded);
    cache.Store(a, Descriptions({"A1"}));
    cache.Store(b, Descriptions({"B1"}));
    // The old entry for A is taken out and the new one appended, so the order becomes B, A and the
    // count stays 2.
    cache.Store(a, Descriptions({"A2"}));
    ASSERT_EQ(root.getNumChildElements(), 2);
    EXPECT_EQ(root.getChildElement(0)->getStringAttribute("path"), juce::String(b.generic_string()));
    EXPECT_EQ(root.getChildElement(1)->getStringAttribute("path"), juce::String(a.generic_string()));
    EXPECT_EQ(cache.Lookup(a)[0].name, "A2");
    // An empty list or a path without a fingerprint stores nothing.
    cache.Store(Temp() / "none.so", Descriptions({"X"}));
    cache.Store(b, Descriptions({}));
    EXPECT_EQ(root.getNumChildElements(), 2);
    // Storing an empty list is not a removal: the earlier entry for B survives it.
    EXPECT_EQ(cache.Lookup(b)[0].name, "B1");
}

TEST_F(DescriptionCacheTest, SeparatorsShareAnEntryButLetterCaseDoesNot) {
    const auto folder = Temp() / "Case";
    Write(folder / "Plug.so", "x");
    HostedPluginDescriptionCache cache(root, loaded);
    cache.Store(folder / "Plug.so", Descriptions({"P"}));
    // Another letter case is another entry: removing it leaves the stored one.
    cache.Remove(folder / "PLUG.so");
    EXPECT_EQ(root.getNumChildElements(), 1);
    // Backslashes are written as forward slashes, so that spelling names the same entry.
    std::string backslashed = (folder / "Plug.so").string();
    // Only the last separator changes, giving Case\Plug.so at the end. The cache has to convert it
    // itself, since on POSIX systems a backslash is an ordinary character in a path.
    backslashed[backslashed.rfind('/')] = '\\';
    cache.Remove(backslashed);
    EXPECT_EQ(root.getNumChildElements(), 0);
}

TEST_F(DescriptionCacheTest, ForeignOrBrokenFilesBehaveAsAnEmptyCache) {
    const auto single = Temp() / "Plug.so";
    Write(single, "abc");
    Write(CacheFile(), "<?xml version=\"1.0\"?>\n<SOMETHINGELSE><ENTRY path=\"x\"/></SOMETHINGELSE>");
    {
        HostedPluginDescriptionCache cache(root, loaded);
        EXPECT_TRUE(cache.Lookup(single).empty());
        // The foreign root's ENTRY must not be taken over, although its tag looks familiar.
        EXPECT_EQ(root.getNumChildElements(), 0);
        cache.Store(single, Descriptions({"A"}));
    }
    // The store has to replace the foreign file as a whole, so the root tag is read back from
    // disk.
    auto written = juce::XmlDocument::parse(juce::File(CacheFile().string()));
    ASSERT_NE(written, nullptr);
    EXPECT_TRUE(written->hasTagName("HOSTEDPLUGINDESCRIPTIONS"));

    Write(CacheFile(), "<HOSTEDPLUGINDESCRIPTIONS><ENTRY"); // cut off
    // The first root has been loaded already, so the damaged file is only read through a fresh
    // root and flag.
    juce::XmlElement other("HOSTEDPLUGINDESCRIPTIONS");
    bool otherLoaded = false;
    HostedPluginDescriptionCache broken(other, otherLoaded);
    EXPECT_TRUE(broken.Lookup(single).empty());
}

TEST_F(DescriptionCacheTest, UnreadableDescriptionsGiveAnEmptyLookup) {
    const auto single = Temp() / "Plug.so";
    Write(single, "abc");
    HostedPluginDescriptionCache cache(root, loaded);
    cache.Store(single, Descriptions({"A"}));
    // The entry keeps its path and fingerprint and only its content is swapped. The lookup
    // therefore still finds a valid entry, and comes back empty because no description can be read
    // from it.
    auto* entry = root.getChildElement(0);
    entry->deleteAllChildElements();
    entry->createNewChildElement("NOTAPLUGIN");
    EXPECT_TRUE(cache.Lookup(single).empty());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
