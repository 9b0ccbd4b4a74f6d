// The library index: id look-ups across the "__" separator, file resolution fallbacks and
// the store round trip with paths relative to the resources folder.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "controller/resources/ResourceLibrary.h"
#include "storage/JsonStore.h"
#include "tests/storage/StorageTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;

// Builds a record whose name equals its id. Without a file the path stays empty, which is enough
// for tests that look at ids and order alone.
ResourceRecord Record(const std::string& type, const std::string& id, const fs::path& file = {}) {
    ResourceRecord r;
    r.type = type;
    r.id = id;
    r.name = id;
    r.filePath = file;
    return r;
}

void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// A row looks up an id among the "nam" records; expected is the id of the record that must be
// found, which may differ from the one asked for.
struct FindCase {
    const char* name;
    const char* lookup;
    const char* expected; // "" = nothing found
};

class ResourceLibraryFind : public ::testing::TestWithParam<FindCase> {
protected:
    void SetUp() override {
        // The ids hold traps: "clamp" ends in "amp" with no separator before it, and "x__y__tail"
        // has two separators. "room" is stored under another type and must stay out of sight of a
        // "nam" look-up.
        for (const char* id : {"amp", "clamp", "session__lead", "x__y__tail", "ir__amp2"}) library.Insert(Record("nam", id));
        library.Insert(Record("ir", "room"));
    }
    ResourceLibrary library;
};

TEST_P(ResourceLibraryFind, MatchesOnlyAcrossTheSeparator) {
    const FindCase& c = GetParam();
    const std::optional<ResourceRecord> found = library.Find("nam", c.lookup);
    if (std::string(c.expected).empty()) {
        EXPECT_FALSE(found.has_value()) << (found ? found->id : "");
    } else {
        // Ends the test here when nothing was found, because reading an empty optional is
        // undefined.
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->id, c.expected);
    }
}

// A look-up falls back to the part after the last "__": "other__amp" finds "amp", and "a__b__tail"
// and "x__y__tail" meet at "tail". "lamp" is a mere ending of "clamp" and finds nothing, nor does
// "amp__", whose last part is empty.
INSTANTIATE_TEST_SUITE_P(
    Ids, ResourceLibraryFind,
    ::testing::Values(FindCase{"Exact", "amp", "amp"}, FindCase{"ExactSuffixLike", "clamp", "clamp"},
                      FindCase{"PrefixedFallsBackToShortId", "other__amp", "amp"},
                      FindCase{"PlainIdFindsPrefixedRecord", "lead", "session__lead"},
                      FindCase{"LastSeparatorCounts", "a__b__tail", "x__y__tail"},
                      FindCase{"NoSuffixWithoutSeparator", "lamp", ""}, FindCase{"TrailingSeparator", "amp__", ""},
                      FindCase{"OtherTypeNotSeen", "room", ""}, FindCase{"ShortIdMatchesPrefixedRecord", "q__amp2", "ir__amp2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceLibrary, EveryChangeBumpsTheRevisionAndListsStayInKeyOrder) {
    ResourceLibrary library;
    EXPECT_EQ(library.Revision(), 0u);
    library.Insert(Record("nam", "b"));
    library.Insert(Record("ir", "z"));
    library.Insert(Record("nam", "a"));
    // Three inserts, three steps; the type of the record makes no difference.
    EXPECT_EQ(library.Revision(), 3u);
    library.Replace("nam", "missing", Record("nam", "missing"));
    EXPECT_EQ(library.Revision(), 3u) << "replacing nothing is no change";
    EXPECT_FALSE(library.Remove("nam", "missing"));
    EXPECT_EQ(library.Revision(), 3u);
    ASSERT_EQ(library.ListAll().size(), 3u);
    EXPECT_EQ(library.ListAll()[0].id, "z") << "\"ir:\" sorts before \"nam:\"";
    // Inserted as "b" and then "a", so the list follows the key and not the order of insertion.
    EXPECT_EQ(library.ListByType("nam")[0].id, "a");
    EXPECT_TRUE(library.Remove("nam", "a"));
    EXPECT_EQ(library.Revision(), 4u);
}

TEST(ResourceLibrary, ResolveFilePathPrefersAnExistingFileOfARelatedRecord) {
    TempFolder temp;
    const fs::path present = temp.path() / "present.nam";
    Touch(present);
    ResourceLibrary library;
    // This file is not created, so the record points at a missing one.
    ResourceRecord moved = Record("nam", "lead", temp.path() / "gone.nam");
    moved.hash = "abc";
    library.Insert(moved);
    ResourceRecord twin = Record("nam", "copy", present);
    twin.hash = "abc";
    library.Insert(twin);

    ResourceRef ref;
    ref.resourceType = "nam";
    ref.resourceId = "lead";
    // The record's own file is missing, so the search goes on to "copy", which shares the hash
    // "abc" and has a file on disk.
    EXPECT_EQ(library.ResolveFilePath(ref), present) << "same hash, existing file";

    library.Remove("nam", "copy");
    // With the twin gone the missing path itself comes back, so a returned path is no proof that
    // the file exists.
    EXPECT_EQ(library.ResolveFilePath(ref), temp.path() / "gone.nam") << "the record's own missing file at last";

    // A record "clamp" is no related record of a reference to "amp".
    const fs::path clampFile = temp.path() / "clamp.nam";
    Touch(clampFile);
    library.Insert(Record("nam", "clamp", clampFile));
    ResourceRef amp;
    amp.resourceType = "nam";
    amp.resourceId = "amp";
    // "clamp" has an existing file, yet a shared ending without "__" must not link it to "amp".
    EXPECT_FALSE(library.ResolveFilePath(amp).has_value());
    amp.resourceId = "old__amp";
    EXPECT_FALSE(library.ResolveFilePath(amp).has_value());
    library.Insert(Record("nam", "pack__amp", present));
    // The reference "old__amp" and the record "pack__amp" have different prefixes and meet at the
    // short id "amp".
    EXPECT_EQ(library.ResolveFilePath(amp), present) << "prefixed record of the same short id";
}

TEST(ResourceLibrary, StoreRoundTripKeepsPathsInsideTheFolderRelative) {
    TempFolder temp;
    const fs::path root = temp.path() / "resources";
    const fs::path inside = root / "content" / "local" / "m.nam";
    const fs::path outside = temp.path() / "elsewhere" / "ir.wav";
    Touch(inside);
    Touch(outside);
    storage::JsonStore store;
    std::string error;
    ASSERT_TRUE(store.TryOpen(temp.path() / "store.db", error)) << error;

    ResourceLibrary library;
    ResourceRecord model = Record("nam", "m", inside);
    model.metadata["provider"] = "local";
    model.tags = {"lead", "lead"};
    library.Insert(model);
    library.Insert(Record("ir", "i", outside));
    // The root given here decides which paths are shortened: the model lies under it, the impulse
    // does not.
    for (const ResourceRecord& r : library.ListAll()) ASSERT_TRUE(library.PutToStore(store, r, root));
    EXPECT_FALSE(library.PutToStore(store, Record("nam", ""), root)) << "no id, nothing written";

    // Items are stored under "type:id". The path inside the root is kept relative with forward
    // slashes; the outside one below stays whole.
    EXPECT_EQ(store.GetJson("resource", "nam:m")->at("filePath"), "content/local/m.nam");
    EXPECT_EQ(store.GetJson("resource", "ir:i")->at("filePath"), outside.generic_string());

    // One item is not JSON and the other has no id. Neither may stop the loading, so two of the
    // four stored items remain.
    ASSERT_TRUE(store.Put("resource", "broken", "{not json"));
    ASSERT_TRUE(store.Put("resource", "noid", R"({"type":"nam"})"));
    ResourceLibrary loaded;
    // Relative paths are joined to the root passed here, so it must be the root used when storing.
    loaded.LoadFromStore(store, root);
    EXPECT_EQ(loaded.Size(), 2u) << "unreadable items are skipped";
    EXPECT_EQ(loaded.Find("nam", "m"), model);
    EXPECT_EQ(loaded.Find("ir", "i")->filePath, outside);
}

TEST(ResourceRecordJson, MetadataNumbersAndBooleansBecomeText) {
    // In these braces a list made up entirely of pairs that start with a string becomes an object;
    // the three tags do not fit that form and become an array.
    const nlohmann::json value = {{"type", "nam"},
                                  {"id", "x"},
                                  {"tags", {"a", 3, "b"}},
                                  {"metadata", {{"n", 3}, {"f", 0.5}, {"b", true}, {"z", nullptr}, {"s", "t"}}}};
    const std::optional<ResourceRecord> r = ResourceRecordFromJson(value, {});
    ASSERT_TRUE(r);
    // The number among the tags is dropped, while numbers in the metadata are turned into text.
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
    // The null "z" is left out altogether, not kept as empty text.
    EXPECT_EQ(r->metadata, (std::map<std::string, std::string>{{"b", "true"}, {"f", "0.5"}, {"n", "3"}, {"s", "t"}}));
    // A record without an id, or a value that is no object, gives no record instead of a
    // half-filled one.
    EXPECT_FALSE(ResourceRecordFromJson(nlohmann::json{{"type", "nam"}}, {}));
    EXPECT_FALSE(ResourceRecordFromJson(nlohmann::json::array(), {}));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
