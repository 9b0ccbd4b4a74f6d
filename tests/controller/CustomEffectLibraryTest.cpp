// Custom effect entries and their library: the JSON reader's and writer's rules as tables
// of named cases, the library's order rules, and a round trip through a real document
// store in a temporary folder.

#include "controller/customeffects/CustomEffectLibrary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/JsonStore.h"
#include "tests/storage/StorageTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Expected whenever the value is an object but a required member is absent or empty. The refusal
// tests compare the whole text, so a change to the reader's wording must be made here too.
constexpr const char* kMissing =
    "Entry is missing required id/name/baseEffectType/moduleResourceType/moduleResourceId fields";
// The writer and store tests spell this same id out inside their expected JSON strings, so a
// change here has to be repeated there.
const std::string kWasmUuid = "b96693c3-b1f4-44f8-99b4-016620f89d95";

// The smallest entry the reader takes, with `extra` laid over it.
json Minimal(const json& extra = json::object()) {
    // There is no category here on purpose: the reader fills in "utility", which is why written
    // entries have six members although this has five.
    json entry = {{"id", "fx"},
                  {"name", "Fx"},
                  {"baseEffectType", kWasmUuid},
                  {"moduleResourceType", "wasm"},
                  {"moduleResourceId", "mod-1"}};
    // The overlay replaces whole members by key and cannot take one away. Cases that need a member
    // to be absent erase it from the result instead.
    entry.update(extra);
    return entry;
}

// A refused value records a failure with its JSON and yields an empty entry, so the calling test
// carries on without dereferencing an empty optional.
CustomEffectEntry Read(const json& value) {
    std::optional<CustomEffectEntry> entry = CustomEffectEntryFromJson(value);
    EXPECT_TRUE(entry.has_value()) << value.dump();
    return entry.value_or(CustomEffectEntry{});
}

// Keeps the library's own order, since the order tests compare this list directly.
Strings Ids(const CustomEffectLibrary& library) {
    Strings ids;
    for (const CustomEffectEntry& e : library.Entries()) ids.push_back(e.id);
    return ids;
}

// ---------------------------------------------------------------------------------------
// Category and thumbnail, as the reader applies them

struct CategoryCase {
    // Becomes the last part of the test's name, so it has to be unique in its table and made of
    // letters, digits or underscores.
    const char* name;
    std::string category;
    std::string stored;
};

class EntryCategory : public ::testing::TestWithParam<CategoryCase> {};

// An unacceptable category does not make the entry fail: it still reads, with "utility" in place
// of the text.
TEST_P(EntryCategory, IsNormalisedWhenRead) {
    EXPECT_EQ(Read(Minimal({{"category", GetParam().category}})).category, GetParam().stored);
}

// Outer spaces are trimmed before the text is judged, while a leading tab is not trimmed and
// spoils the whole text. The length limit is 40 bytes: 38 letters plus "-_" is exactly 40 and
// stays, and 41 letters become "utility" instead of being cut short.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryCategory,
    ::testing::Values(CategoryCase{"Ampersand", "Drive & Fuzz", "utility"},
                      CategoryCase{"OuterSpacesGoInnerStays", "  Lo Fi  ", "Lo Fi"},
                      CategoryCase{"FortyAllowedBytesStay", std::string(38, 'a') + "-_", std::string(38, 'a') + "-_"},
                      CategoryCase{"FortyOneBytes", std::string(41, 'a'), "utility"},
                      CategoryCase{"OnlySpaces", "   ", "utility"},
                      CategoryCase{"LeadingTab", "\tdrive", "utility"},
                      CategoryCase{"Empty", "", "utility"},
                      CategoryCase{"CaseKept", "Pitch_FX", "Pitch_FX"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EntryCategoryAbsent, ReadsAsUtility) { EXPECT_EQ(Read(Minimal()).category, "utility"); }

struct ThumbnailCase {
    const char* name;
    std::string url;
    // False means the entry still reads but its thumbnail comes back empty.
    bool kept;
};

class EntryThumbnail : public ::testing::TestWithParam<ThumbnailCase> {};

TEST_P(EntryThumbnail, IsKeptOnlyWhenAccepted) {
    const ThumbnailCase& p = GetParam();
    EXPECT_EQ(Read(Minimal({{"thumbnailDataUrl", p.url}})).thumbnailDataUrl, p.kept ? p.url : std::string());
}

const std::string kPng = "data:image/png;base64,";
// The limit counts the whole URL, prefix included. With the 22-byte PNG prefix, a body of 1048554
// characters gives exactly 1048576 and is kept; one more character drops the thumbnail.
const std::size_t kMiB = 1048576;

// The media type is matched with its case, and a prefix with no body is accepted. Whitespace
// anywhere in the body rejects the URL, so line-wrapped base64 does not pass.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryThumbnail,
    ::testing::Values(ThumbnailCase{"Png", kPng + "iVBORw0KGgo=", true},
                      ThumbnailCase{"Webp", "data:image/webp;base64,UklGRg+/", true},
                      ThumbnailCase{"CapitalType", "data:image/PNG;base64,iVBO", false},
                      ThumbnailCase{"PrefixAlone", kPng, true},
                      ThumbnailCase{"LineBreakInBody", kPng + "iVBO\nRw0K", false},
                      ThumbnailCase{"SpaceInBody", kPng + "iVBO Rw0K", false},
                      ThumbnailCase{"ExactlyOneMiB", kPng + std::string(kMiB - kPng.size(), 'A'), true},
                      ThumbnailCase{"OneByteOverOneMiB", kPng + std::string(kMiB + 1 - kPng.size(), 'A'), false},
                      ThumbnailCase{"Svg", "data:image/svg+xml;base64,PHN2Zz4=", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Reader

TEST(EntryReader, KeepsStringTagsNumericParamsAndOnlyAnObjectSummary) {
    // Unfit elements are dropped one by one: the 3 goes from the tags and the boolean from the
    // parameters, while the integer 3 is kept as 3.0.
    const CustomEffectEntry entry = Read(Minimal({{"tags", json::array({"warm", 3, "dark"})},
                                                  {"defaultParams", {{"drive", 0.75}, {"bypass", true}, {"steps", 3}}},
                                                  {"descriptorSummary", json::array({1, 2})}}));
    EXPECT_EQ(entry.tags, (Strings{"warm", "dark"}));
    EXPECT_EQ(entry.defaultParams, (std::map<std::string, double>{{"drive", 0.75}, {"steps", 3.0}}));
    EXPECT_EQ(entry.descriptorSummary, json::object());
    EXPECT_FALSE(CustomEffectEntryToJson(entry).contains("descriptorSummary")) << "an empty summary is left out";

    // A container of the wrong kind leaves the field empty; it does not refuse the entry.
    const CustomEffectEntry plain = Read(Minimal({{"tags", "warm"}, {"defaultParams", json::array({1})}}));
    EXPECT_TRUE(plain.tags.empty());
    EXPECT_TRUE(plain.defaultParams.empty());
}

struct RefusedCase {
    const char* name;
    json value;
    const char* error;
};

class EntryReaderRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(EntryReaderRefusal, FailsWithItsText) {
    // A starting text that no case expects proves that the reader really writes the error.
    std::string error = "untouched";
    EXPECT_FALSE(CustomEffectEntryFromJson(GetParam().value, &error).has_value());
    EXPECT_EQ(error, GetParam().error);
    // The error pointer is optional, so a refusal must also work without one.
    EXPECT_FALSE(CustomEffectEntryFromJson(GetParam().value).has_value()) << "no error text asked for";
}

// The object check comes first, so an array is refused even when it holds a valid entry. Absent
// and empty required members then share one text.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryReaderRefusal,
    ::testing::Values(RefusedCase{"Array", json::array({Minimal()}), "Entry must be a JSON object"},
                      RefusedCase{"Text", json("fx"), "Entry must be a JSON object"},
                      RefusedCase{"Null", json(), "Entry must be a JSON object"},
                      RefusedCase{"EmptyObject", json::object(), kMissing},
                      RefusedCase{"EmptyName", Minimal({{"name", ""}}), kMissing},
                      RefusedCase{"NoId", [] { json e = Minimal(); e.erase("id"); return e; }(), kMissing},
                      RefusedCase{"NoBaseType", [] { json e = Minimal(); e.erase("baseEffectType"); return e; }(), kMissing},
                      RefusedCase{"NoModuleType", Minimal({{"moduleResourceType", ""}}), kMissing},
                      RefusedCase{"NoModuleId", Minimal({{"moduleResourceId", ""}}), kMissing}),
    [](const auto& info) { return std::string(info.param.name); });

// This is a second way to fail: a number where text belongs throws instead of returning no entry.
// Callers reading foreign JSON must be ready for both; the store test below has such an item.
TEST(EntryReader, ATextMemberOfAnotherTypeRaisesTheJsonTypeError) {
    for (const char* key : {"name", "id", "description", "createdAt", "thumbnailDataUrl"})
        EXPECT_THROW(CustomEffectEntryFromJson(Minimal({{key, 7}})), json::type_error) << key;
}

// ---------------------------------------------------------------------------------------
// Writer

TEST(EntryWriter, APlainEntryHasExactlyTheSixAlwaysWrittenMembers) {
    // Comparing the dumped text is stable because this JSON type keeps object keys sorted.
    EXPECT_EQ(CustomEffectEntryToJson(Read(Minimal())).dump(),
              R"({"baseEffectType":"b96693c3-b1f4-44f8-99b4-016620f89d95","category":"utility","id":"fx",)"
              R"("moduleResourceId":"mod-1","moduleResourceType":"wasm","name":"Fx"})");
}

TEST(EntryWriter, AFullEntryComesBackFromItsOwnJson) {
    // Every value is already in its normalised form, such as "Lo Fi" without outer spaces;
    // otherwise the reader would change it and the comparison with the input would fail.
    const json full = Minimal({{"category", "Lo Fi"},
                               {"description", "Crunchy"},
                               {"latestRevisionId", "rev-3"},
                               {"thumbnailDataUrl", kPng + "AAAA"},
                               {"tags", json::array({"b", "a"})},
                               {"defaultParams", {{"mix", 0.5}, {"drive", 2.0}}},
                               {"descriptorSummary", {{"parameterCount", 2}}},
                               {"origin", "generated"},
                               {"createdAt", "2026-01-02 03:04:05"},
                               {"updatedAt", "2026-01-02 03:04:06"}});
    const json written = CustomEffectEntryToJson(Read(full));
    EXPECT_EQ(written, full);
    // JSON equality treats 2 and 2.0 as equal, so the comparison above would not notice an integer
    // here.
    EXPECT_EQ(written["defaultParams"]["drive"].type(), json::value_t::number_float);
    EXPECT_EQ(CustomEffectEntryToJson(Read(written)), written);
}

// ---------------------------------------------------------------------------------------
// Library in memory

CustomEffectEntry Entry(const std::string& id, const std::string& name = "Fx") {
    // Goes through the reader, so the entry starts out normalised. Tests that need unfit fields
    // set them afterwards.
    CustomEffectEntry e = Read(Minimal({{"id", id}, {"name", name}}));
    return e;
}

TEST(CustomEffectLibraryOrder, NewEntriesGoToTheEndAndAChangedOneKeepsItsPlace) {
    CustomEffectLibrary library;
    // The ids are added out of alphabetical order, so a library that sorted them would fail here.
    library.Upsert(Entry("b"));
    library.Upsert(Entry("a"));
    library.Upsert(Entry("c"));
    library.Upsert(Entry("a", "Renamed"));
    EXPECT_EQ(Ids(library), (Strings{"b", "a", "c"}));
    // Fatal, because the next line dereferences the result.
    ASSERT_NE(library.Find("a"), nullptr);
    EXPECT_EQ(library.Find("a")->name, "Renamed");
    EXPECT_EQ(library.Find("A"), nullptr) << "ids are case-sensitive";

    EXPECT_TRUE(library.Remove("a"));
    EXPECT_FALSE(library.Remove("a"));
    EXPECT_EQ(Ids(library), (Strings{"b", "c"}));
    EXPECT_EQ(library.ToJsonArray().size(), 2u);
    EXPECT_EQ(library.ToJsonArray()[0]["id"], "b");
}

TEST(CustomEffectLibraryOrder, UpsertAppliesTheCategoryAndThumbnailRulesAgain) {
    CustomEffectLibrary library;
    CustomEffectEntry e = Entry("x");
    // Setting the fields directly bypasses the reader, so only Upsert itself can put them right.
    e.category = "  Lo Fi  ";
    e.thumbnailDataUrl = "data:image/bmp;base64,AAAA";
    e.descriptorSummary = json::array();
    library.Upsert(e);
    EXPECT_EQ(library.Find("x")->category, "Lo Fi");
    EXPECT_EQ(library.Find("x")->thumbnailDataUrl, "");
    EXPECT_EQ(library.Find("x")->descriptorSummary, json::object());
}

// ---------------------------------------------------------------------------------------
// Library in the document store

class CustomEffectLibraryStore : public ::testing::Test {
protected:
    void SetUp() override { Open(); }
    // Serves as first open and as reopen: the same file is opened again, so a test can check what
    // was really stored and not what an open store still holds.
    void Open() {
        store.Close();
        std::string error;
        ASSERT_TRUE(store.TryOpen(temp.path() / "quillvane.db", error)) << error;
    }
    // Declared before the store so that it is destroyed after it; the database is closed before
    // its folder goes.
    TempFolder temp;
    storage::JsonStore store;
};

TEST_F(CustomEffectLibraryStore, OrderIsCreationOrderUntilTheNextLoadThenIdOrder) {
    CustomEffectLibrary library;
    library.Upsert(Entry("b"));
    library.Upsert(Entry("a"));
    // Saving leaves the order in memory as it was; the position is not part of the stored JSON, so
    // the reload below cannot restore it.
    ASSERT_TRUE(library.SaveToStore(store));
    EXPECT_EQ(Ids(library), (Strings{"b", "a"}));
    EXPECT_EQ(store.Get(kCustomEffectStoreType, "a"),
              R"({"baseEffectType":"b96693c3-b1f4-44f8-99b4-016620f89d95","category":"utility","id":"a",)"
              R"("moduleResourceId":"mod-1","moduleResourceType":"wasm","name":"Fx"})");

    Open();
    CustomEffectLibrary reloaded;
    reloaded.LoadFromStore(store);
    EXPECT_EQ(Ids(reloaded), (Strings{"a", "b"}));
}

TEST_F(CustomEffectLibraryStore, DeletingTheLastEntryAndSavingLeavesNoItem) {
    CustomEffectLibrary library;
    library.Upsert(Entry("only"));
    ASSERT_TRUE(library.SaveToStore(store));
    ASSERT_EQ(store.Count(kCustomEffectStoreType), 1);
    ASSERT_TRUE(library.Remove("only"));
    // Saving also deletes stored items whose entries have left the library, so the count falls
    // from 1 to 0.
    ASSERT_TRUE(library.SaveToStore(store));
    EXPECT_EQ(store.Count(kCustomEffectStoreType), 0);

    Open();
    CustomEffectLibrary reloaded;
    // Present only in memory, to show that loading does not merge.
    reloaded.Upsert(Entry("stale"));
    reloaded.LoadFromStore(store);
    EXPECT_TRUE(reloaded.Entries().empty()) << "a load replaces the whole list";
}

TEST_F(CustomEffectLibraryStore, BrokenItemsAreSkippedAndTheValidRestLoads) {
    // Items load in item id order, so "good" comes after "e-other-id", and the result is
    // "renamed", then "good".
    ASSERT_TRUE(store.PutJson(kCustomEffectStoreType, "good", Minimal({{"id", "good"}})));
    ASSERT_TRUE(store.Put(kCustomEffectStoreType, "a-not-json", "{broken"));
    ASSERT_TRUE(store.PutJson(kCustomEffectStoreType, "b-array", json::array({1})));
    ASSERT_TRUE(store.PutJson(kCustomEffectStoreType, "c-no-name", Minimal({{"id", "c"}, {"name", ""}})));
    // The reader throws on this one, where it merely refuses the item before it; the load must
    // survive both.
    ASSERT_TRUE(store.PutJson(kCustomEffectStoreType, "d-numeric-name", Minimal({{"id", "d"}, {"name", 5}})));
    // Item ids are not entry ids: the lower item id names the entry "good" first.
    ASSERT_TRUE(store.PutJson(kCustomEffectStoreType, "e-other-id", Minimal({{"id", "renamed"}})));
    ASSERT_TRUE(store.PutJson(kCustomEffectStoreType, "f-duplicate", Minimal({{"id", "renamed"}, {"name", "Second"}})));
    // A valid entry under another type, which the load must not pick up and the save must not
    // delete.
    ASSERT_TRUE(store.PutJson("blend", "fx", Minimal()));

    CustomEffectLibrary library;
    library.LoadFromStore(store);
    EXPECT_EQ(Ids(library), (Strings{"renamed", "good"}));
    EXPECT_EQ(library.Find("renamed")->name, "Fx") << "the first of two items naming one id wins";

    // Saving stores each entry under its own id, so "e-other-id" gives way to "renamed", and the
    // skipped items disappear from the store.
    ASSERT_TRUE(library.SaveToStore(store));
    EXPECT_EQ(store.ListIds(kCustomEffectStoreType), (Strings{"good", "renamed"}));
    EXPECT_EQ(store.ListIds("blend"), Strings{"fx"}) << "other types are left alone";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
