/*
 * Checks the Multi-Rig record by itself: its JSON form, the reader that gives a whole record or
 * none, and its two ways of being kept, as items in the document store and as files in a folder.
 * Writer and reader are compared with exact texts first, and the store and file tests then build
 * on them with round trips. Reading is lenient about absent and unknown members but strict about
 * types. Each store or file test works in a temporary folder of its own.
 */
#include "controller/presets/CompositePreset.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/storage/StorageTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;

// Each member differs from its default, so one that is lost in writing or reading makes the
// comparison fail. The slots also differ from each other in mute and solo, which would show if
// those two were swapped.
CompositePreset TwoSlotRig() {
    CompositePreset rig;
    rig.id = "Live_Set_1714588200";
    rig.name = "Live Set";
    rig.description = "Clean left, lead right";
    rig.tags = {"live", "stereo"};
    rig.createdAt = "2024-05-01T18:30:00Z";
    rig.modifiedAt = "2024-05-02T09:00:05Z";
    rig.slots = {{"clean", "clean", 0.75, -0.5, false, true}, {"lead", "lead", 0.25, 1.0, true, false}};
    rig.mixGainDb = -6.5;
    return rig;
}

// Makes the folders on the way first. The stream is a temporary, so the file is flushed and closed
// when the statement ends, and binary mode keeps the bytes as given.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------------------------------
// The written form

TEST(CompositePresetWriter, AnEmptyRecordWritesEveryMemberInByteOrder) {
    // The json library keeps object members sorted by key, so the text does not depend on the
    // order in which they are set. Empty texts and lists are written too, and the gain keeps its
    // ".0" as it is a floating-point number.
    EXPECT_EQ(CompositePresetToJson(CompositePreset{}).dump(),
              R"({"createdAt":"","description":"","id":"","mixGainDb":0.0,"modifiedAt":"","name":"","slots":[],)"
              R"("tags":[]})");
}

TEST(CompositePresetWriter, SlotsAreWrittenInListOrderWithEveryMember) {
    CompositePreset rig;
    // "b" stands before "a", so a writer that sorted the slots would fail. Object members are
    // sorted; list elements are not.
    rig.slots = {{"b", "pb", 0.5, -1.0, true, false}, {"a", "pa", 1.0, 0.0, false, true}};
    EXPECT_EQ(CompositePresetToJson(rig)["slots"].dump(),
              R"([{"mix":0.5,"mute":true,"pan":-1.0,"presetId":"pb","slotId":"b","solo":false},)"
              R"({"mix":1.0,"mute":false,"pan":0.0,"presetId":"pa","slotId":"a","solo":true}])");
}

// ---------------------------------------------------------------------------------------
// Reading texts: what gives a record and what gives none

struct ReadCase {
    const char* name;
    const char* text;
    // Nothing here means that the text must be refused as a whole, with no half-filled record.
    std::optional<CompositePreset> expected;
};

// Takes the slot by value and moves it into an otherwise default record.
CompositePreset WithSlot(CompositePresetSlot slot) {
    CompositePreset rig;
    rig.slots.push_back(std::move(slot));
    return rig;
}

CompositePreset Named(const char* id) {
    CompositePreset rig;
    rig.id = id;
    return rig;
}

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class CompositePresetReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CompositePresetReading, GivesTheRecordOrNone) {
    const ReadCase& c = GetParam();
    const std::optional<CompositePreset> read = ParseCompositePreset(c.text);
    // Stops the test on a mismatch, so both optionals hold a value when they are dereferenced
    // below.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read) {
        EXPECT_EQ(*read, *c.expected);
    }
}

// Valid, balanced JSON: 100 arrays inside one object, 101 levels in all. They sit under an unknown
// member, which would be ignored if shallow, so the depth is what makes the reader refuse. The
// table keeps a pointer into this string, so it has to live as long as the tests run.
const std::string kDeepText = "{\"extra\":" + std::string(100, '[') + std::string(100, ']') + "}";

// An absent slot member takes its default: {"presetId":"p"} reads as mix 1.0, pan 0.0, neither
// muted nor soloed. A member that is present with the wrong type refuses the whole text, and no
// conversion is tried: "3" is not a gain, 1 is not a mute and true is not a mix.
INSTANTIATE_TEST_SUITE_P(
    Texts, CompositePresetReading,
    ::testing::Values(
        ReadCase{"SlotMembersMissingKeepTheirDefaults", R"({"slots":[{"presetId":"p"}]})",
                 WithSlot({"", "p", 1.0, 0.0, false, false})},
        ReadCase{"EmptyObjectIsAFreshRecord", "{}", CompositePreset{}},
        ReadCase{"UnknownMembersAreIgnored", R"({"id":"r","colour":"red","slots":[{"presetId":"p","x":[1]}]})",
                 [] {
                     // Equal to the record without the extra members, so neither the unknown one
                     // at the top nor the one in the slot leaves a trace.
                     CompositePreset rig = WithSlot({"", "p", 1.0, 0.0, false, false});
                     rig.id = "r";
                     return rig;
                 }()},
        ReadCase{"MixGainAsStringGivesNone", R"({"id":"r","mixGainDb":"3"})", std::nullopt},
        ReadCase{"SlotsNotAnArrayGiveNone", R"({"slots":{"presetId":"p"}})", std::nullopt},
        ReadCase{"SlotNotAnObjectGivesNone", R"({"slots":["p"]})", std::nullopt},
        ReadCase{"MuteAsNumberGivesNone", R"({"slots":[{"presetId":"p","mute":1}]})", std::nullopt},
        ReadCase{"MixAsBooleanGivesNone", R"({"slots":[{"presetId":"p","mix":true}]})", std::nullopt},
        ReadCase{"TagNotTextGivesNone", R"({"tags":["live",7]})", std::nullopt},
        ReadCase{"IdAsNumberGivesNone", R"({"id":12})", std::nullopt},
        ReadCase{"TopLevelArrayGivesNone", R"([{"id":"r"}])", std::nullopt},
        ReadCase{"BrokenJsonGivesNone", R"({"id":"r")", std::nullopt},
        ReadCase{"CommentsAreNotJson", R"({/* rig */"id":"r"})", std::nullopt},
        ReadCase{"TrailingTextGivesNone", R"({"id":"r"} x)", std::nullopt},
        ReadCase{"DeepNestingGivesNone", kDeepText.c_str(), std::nullopt},
        ReadCase{"NamedIdReads", R"({"id":"r"})", Named("r")}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(CompositePresetReader, FromJsonKeepsWhatTheRecordHeldForMissingMembers) {
    CompositePreset rig = TwoSlotRig();
    // Fills an existing record in place: only "name" is given, so the slots, tags, stamps and gain
    // keep the values they had. Reading into a fresh record is what turns missing members into
    // defaults.
    CompositePresetFromJson(nlohmann::json{{"name", "Renamed"}}, rig);
    CompositePreset expected = TwoSlotRig();
    expected.name = "Renamed";
    EXPECT_EQ(rig, expected);
}

TEST(CompositePresetReader, WritingThenReadingGivesTheSameRecord) {
    const CompositePreset rig = TwoSlotRig();
    // -1 is the compact form that the store holds and 2 is the indented form of the files, so one
    // reader has to take both.
    for (int indent : {-1, 2}) {
        const std::optional<CompositePreset> back = ParseCompositePreset(CompositePresetToJson(rig).dump(indent));
        ASSERT_TRUE(back.has_value()) << indent;
        EXPECT_EQ(*back, rig) << indent;
    }
}

// ---------------------------------------------------------------------------------------
// The document store

class CompositePresetStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store.TryOpen(temp.path() / "quillvane.db", error)) << error;
    }
    // Declared before the store on purpose of order: members are destroyed in reverse, so the
    // store goes before the folder that holds its database.
    TempFolder temp;
    storage::JsonStore store;
};

TEST_F(CompositePresetStore, StoresCompactTextUnderTheCompositeTypeAndReadsItBack) {
    CompositePreset rig;
    rig.id = "r";
    ASSERT_TRUE(StoreCompositePreset(store, rig));
    // The raw text is compared, which fixes both the key (type "composite" plus the record's id)
    // and the compact form without spaces.
    EXPECT_EQ(store.Get("composite", "r"),
              std::optional<std::string>(R"({"createdAt":"","description":"","id":"r","mixGainDb":0.0,"modifiedAt":"",)"
                                         R"("name":"","slots":[],"tags":[]})"));
    ASSERT_TRUE(StoreCompositePreset(store, TwoSlotRig()));
    EXPECT_EQ(LoadCompositePreset(store, TwoSlotRig().id), std::optional<CompositePreset>(TwoSlotRig()));
}

TEST_F(CompositePresetStore, AnEmptyIdIsRefusedAndStoresNothing) {
    CompositePreset rig = TwoSlotRig();
    // The id is the key in the store, so a record without one has nowhere to go. The count shows
    // that the refusal left no item behind.
    rig.id.clear();
    EXPECT_FALSE(StoreCompositePreset(store, rig));
    EXPECT_EQ(store.Count("composite"), 0);
}

TEST_F(CompositePresetStore, StoringTheSameIdReplacesTheRecord) {
    CompositePreset rig = TwoSlotRig();
    ASSERT_TRUE(StoreCompositePreset(store, rig));
    rig.name = "Second";
    // Taking a slot away shows that the old record is replaced as a whole; a merge with the stored
    // one would bring the slot back.
    rig.slots.pop_back();
    ASSERT_TRUE(StoreCompositePreset(store, rig));
    EXPECT_EQ(store.Count("composite"), 1);
    EXPECT_EQ(LoadCompositePreset(store, rig.id), std::optional<CompositePreset>(rig));
}

TEST_F(CompositePresetStore, TheListingIsInIdOrderAndSkipsTextsThatDoNotRead) {
    // Stored as c, then a, so the order a, c in the result comes from the listing and not from the
    // time of storing.
    ASSERT_TRUE(StoreCompositePreset(store, Named("c")));
    // Valid JSON with a gain of the wrong type, while "d" below is not JSON at all. Both are
    // skipped without ending the listing.
    ASSERT_TRUE(store.Put("composite", "b", R"({"id":"b","mixGainDb":"loud"})"));
    ASSERT_TRUE(StoreCompositePreset(store, Named("a")));
    ASSERT_TRUE(store.Put("composite", "d", "not json"));
    // Reads well as a record but is stored under another type, so the listing must not pick it up.
    ASSERT_TRUE(store.Put("preset", "e", R"({"id":"e"})"));
    std::vector<std::string> ids;
    for (const CompositePreset& rig : ListCompositePresets(store)) ids.push_back(rig.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(LoadCompositePreset(store, "b").has_value()) << "an unreadable text loads as nothing";
    EXPECT_FALSE(LoadCompositePreset(store, "missing").has_value());
}

TEST_F(CompositePresetStore, RemovingGivesTheStoresResult) {
    ASSERT_TRUE(StoreCompositePreset(store, Named("a")));
    EXPECT_TRUE(RemoveCompositePreset(store, "a"));
    EXPECT_FALSE(store.Exists("composite", "a"));
    // True means that the delete could run, not that something was there. A caller that needs to
    // know has to look for the id first; the file form below differs, as it reports false the
    // second time.
    EXPECT_TRUE(RemoveCompositePreset(store, "a")) << "a delete of nothing still ran";
}

TEST_F(CompositePresetStore, AClosedStoreGivesFalseAndNothing) {
    // From here on each of the four calls has to report failure or emptiness in its own return
    // value, without throwing.
    store.Close();
    EXPECT_FALSE(StoreCompositePreset(store, Named("a")));
    EXPECT_FALSE(LoadCompositePreset(store, "a").has_value());
    EXPECT_TRUE(ListCompositePresets(store).empty());
    EXPECT_FALSE(RemoveCompositePreset(store, "a"));
}

// ---------------------------------------------------------------------------------------
// The file form

class CompositePresetFiles : public ::testing::Test {
protected:
    TempFolder temp;
    // Two levels below the temporary folder and not created here, so saving has to make both. A
    // test can also block it by putting a file at "rigs".
    fs::path Folder() const { return temp.path() / "rigs" / "user"; }
};

TEST_F(CompositePresetFiles, ThePathIsTheCleanedIdWithTheCompositeSuffix) {
    // Spaces become underscores. In "../../etc/passwd" the separators and the leading dots go, so
    // the file stays inside the folder. "CON" is a reserved device name on Windows and gets an
    // underscore in front.
    EXPECT_EQ(CompositePresetFilePath(Folder(), "Live Set"), Folder() / "Live_Set.composite.json");
    EXPECT_EQ(CompositePresetFilePath(Folder(), "../../etc/passwd"), Folder() / "etcpasswd.composite.json");
    EXPECT_EQ(CompositePresetFilePath(Folder(), "CON"), Folder() / "_CON.composite.json");
}

TEST_F(CompositePresetFiles, SavingCreatesTheFolderAndWritesTwoSpaceIndentedText) {
    CompositePreset rig;
    rig.id = "r";
    rig.slots = {{"s", "p", 1.0, 0.0, false, false}};
    ASSERT_TRUE(SaveCompositePresetFile(Folder(), rig));
    // The members come in the same order as in the compact form, and the text ends with the
    // closing brace, without a line break.
    EXPECT_EQ(ReadText(Folder() / "r.composite.json"), "{\n"
                                                       "  \"createdAt\": \"\",\n"
                                                       "  \"description\": \"\",\n"
                                                       "  \"id\": \"r\",\n"
                                                       "  \"mixGainDb\": 0.0,\n"
                                                       "  \"modifiedAt\": \"\",\n"
                                                       "  \"name\": \"\",\n"
                                                       "  \"slots\": [\n"
                                                       "    {\n"
                                                       "      \"mix\": 1.0,\n"
                                                       "      \"mute\": false,\n"
                                                       "      \"pan\": 0.0,\n"
                                                       "      \"presetId\": \"p\",\n"
                                                       "      \"slotId\": \"s\",\n"
                                                       "      \"solo\": false\n"
                                                       "    }\n"
                                                       "  ],\n"
                                                       "  \"tags\": []\n"
                                                       "}");
    EXPECT_EQ(LoadCompositePresetFile(Folder(), "r"), std::optional<CompositePreset>(rig));
}

TEST_F(CompositePresetFiles, SavingIntoAFolderThatCannotBeMadeFails) {
    // "rigs" is now a regular file, so "rigs/user" cannot be created below it, and the save has to
    // return false.
    WriteFile(temp.path() / "rigs", "a file where the folder should be");
    EXPECT_FALSE(SaveCompositePresetFile(Folder(), TwoSlotRig()));
}

TEST_F(CompositePresetFiles, LoadingGivesNothingForAMissingOrUnreadableFile) {
    EXPECT_FALSE(LoadCompositePresetFile(Folder(), "r").has_value());
    // The file exists and is valid JSON, but its slots are a text, so the same strict reader
    // refuses it.
    WriteFile(Folder() / "r.composite.json", R"({"slots":"none"})");
    EXPECT_FALSE(LoadCompositePresetFile(Folder(), "r").has_value());
    fs::create_directories(Folder() / "dir.composite.json");
    EXPECT_FALSE(LoadCompositePresetFile(Folder(), "dir").has_value()) << "a folder is not a file";
    // Opening a FIFO for reading normally blocks until someone writes to it. Nobody does here, so
    // a loader that opened it before checking the file type would hang the test.
    ASSERT_EQ(::mkfifo((Folder() / "pipe.composite.json").c_str(), 0600), 0);
    EXPECT_FALSE(LoadCompositePresetFile(Folder(), "pipe").has_value()) << "a FIFO is never opened";
}

TEST_F(CompositePresetFiles, TheListingTakesOnlyReadableCompositeFiles) {
    EXPECT_TRUE(ListCompositePresetFiles(Folder()).empty()) << "no folder, no records";
    // Used for the files with a wrong name as well, so each of them would add a record if its name
    // were accepted. The name alone has to keep them out.
    const std::string valid = R"({"id":"x"})";
    WriteFile(Folder() / "good.composite.json", valid);
    WriteFile(Folder() / "broken.composite.json", R"({"id":"y","mixGainDb":"0"})");
    WriteFile(Folder() / "plain.json", valid);
    // The suffix is matched with its exact case, here and in the next file. "composite.json"
    // further down lacks the leading dot of ".composite.json", so it does not match either.
    WriteFile(Folder() / "upper.COMPOSITE.json", valid);
    WriteFile(Folder() / "shouting.composite.JSON", valid);
    WriteFile(Folder() / "old.composite.json.bak", valid);
    WriteFile(Folder() / "composite.json", valid);
    fs::create_directories(Folder() / "folder.composite.json");
    const std::vector<CompositePreset> listed = ListCompositePresetFiles(Folder());
    ASSERT_EQ(listed.size(), 1u);
    // The id comes from the text and not from the file name, which is "good".
    EXPECT_EQ(listed[0].id, "x");
}

TEST_F(CompositePresetFiles, RemovingTakesTheFileAwayOnce) {
    ASSERT_TRUE(SaveCompositePresetFile(Folder(), TwoSlotRig()));
    EXPECT_TRUE(RemoveCompositePresetFile(Folder(), TwoSlotRig().id));
    EXPECT_FALSE(fs::exists(CompositePresetFilePath(Folder(), TwoSlotRig().id)));
    // The file is gone by now, so the second call has nothing to remove and returns false.
    EXPECT_FALSE(RemoveCompositePresetFile(Folder(), TwoSlotRig().id));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
