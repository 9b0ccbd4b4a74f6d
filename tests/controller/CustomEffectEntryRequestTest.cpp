// Custom effect entry requests through the page road: a started controller gets the
// page's messages (save, delete, bundle export) and is checked where the page reads the
// library (the full state and the library reply), in the document store, and in a second
// instance on the same data root.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/customeffects/CustomEffectLibrary.h"
#include "controller/presets/ZipArchiveReader.h"
#include "controller/presets/ZipArchiveWriter.h"
#include "storage/FileUtilities.h"
#include "storage/JsonStore.h"
#include "tests/controller/ControllerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

// The id that the alias "wasm_host" is turned into when an entry is saved.
const std::string kWasmUuid = "b96693c3-b1f4-44f8-99b4-016620f89d95";
constexpr const char* kSaveFailed = "Custom Effect save failed";
constexpr const char* kDeleteFailed = "Custom Effect delete failed";
// Compared as part of the complete error reply, so a change of wording in the controller has to be
// repeated here.
constexpr const char* kMissing =
    "Entry is missing required id/name/baseEffectType/moduleResourceType/moduleResourceId fields";

std::string GainModule() { return (fs::path(TONEWELL_TEST_WASM_DIR) / "gain_module.wasm").string(); }

// Keeps the order of the entries, which several tests rely on. An entry without an id shows up as
// empty text and so breaks the comparison instead of vanishing from it.
Strings Ids(const json& entries) {
    Strings ids;
    for (const json& e : entries) ids.push_back(e.value("id", ""));
    return ids;
}

// Adds an imported module to the started controller, because saving an entry is refused unless the
// module it names is in the resource library. The host type stands in for the save dialog: it
// counts dialogs, records what was suggested and returns the path a test has set.
class CustomEffectEntryRequests : public StartedControllerFixture<SaveDialogHost> {
protected:
    void SetUp() override {
        StartController({});
        moduleId = ImportModule();
        // Stops here when the import failed; otherwise each save would be refused and the tests
        // would fail for a misleading reason.
        ASSERT_FALSE(moduleId.empty());
    }

    // The module as a "wasm" record of the resource library, the way the page adds one.
    std::string ImportModule() {
        const std::vector<json> replies =
            Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "wasm"}, {"filePath", GainModule()}});
        const json* imported = Find(replies, "resourceImported");
        EXPECT_NE(imported, nullptr) << json(replies).dump();
        // A function that returns a value cannot use the ASSERT macros, so a missing reply is
        // recorded as a failure and empty text is returned for SetUp to stop on.
        return imported != nullptr ? (*imported)["id"].get<std::string>() : std::string();
    }

    // A complete, acceptable entry for the imported module, which tests then bend through extra.
    // Usable only after SetUp has filled moduleId.
    json Entry(const std::string& id, json extra = json::object()) const {
        json entry = {{"id", id},
                      {"name", "Entry " + id},
                      {"baseEffectType", "wasm_host"},
                      {"moduleResourceType", "wasm"},
                      {"moduleResourceId", moduleId}};
        // Members of extra replace those of the same name and new ones are added, so {"name",
        // "Renamed"} overrides "Entry b" while the other defaults stay.
        entry.update(extra);
        return entry;
    }

    std::vector<json> Save(const json& entry) { return Request({{"type", "saveCustomEffectEntry"}, {"entry", entry}}); }

    // The library as the full state after the request shows it.
    static json StateLibrary(const std::vector<json>& replies) {
        // Without a state reply the result is null, which Ids turns into an empty list, so the
        // test goes on to report a mismatch instead of following a null pointer.
        const json* state = FindReply(replies, "state");
        EXPECT_NE(state, nullptr) << json(replies).dump();
        return state != nullptr ? (*state)["customEffectLibrary"] : json();
    }

    // Reads the document store and not the library in memory, so a change that was never written
    // is noticed.
    Strings StoredIds() { return c->GetJsonStore().ListIds(kCustomEffectStoreType); }

    std::string moduleId;
};

// ---------------------------------------------------------------------------------------
// Save

TEST_F(CustomEffectEntryRequests, ASavedEntryReachesTheStateTheStoreAndTheLibraryReplyWithTheUuid) {
    // Three members the controller treats differently: a blank category is replaced by a default,
    // the tags are kept, and the BMP thumbnail is dropped without refusing the entry.
    const std::vector<json> replies = Save(Entry("crunch", {{"category", "   "}, {"tags", {"warm"}},
                                                            {"thumbnailDataUrl", "data:image/bmp;base64,AAAA"}}));
    EXPECT_EQ(Find(replies, "error"), nullptr) << json(replies).dump();
    const json library = StateLibrary(replies);
    ASSERT_EQ(Ids(library), Strings{"crunch"});
    const json& entry = library[0];
    EXPECT_EQ(entry["baseEffectType"], kWasmUuid) << "the alias is stored as the canonical id";
    EXPECT_EQ(entry["category"], "utility");
    EXPECT_FALSE(entry.contains("thumbnailDataUrl")) << "a thumbnail of another type is stored empty";
    EXPECT_EQ(entry["tags"], json::array({"warm"}));
    // 19 characters is the length of a stamp such as "2020-01-01 00:00:00".
    EXPECT_EQ(entry["createdAt"].get<std::string>().size(), 19u);
    EXPECT_EQ(entry["updatedAt"], entry["createdAt"]);

    EXPECT_EQ(StoredIds(), Strings{"crunch"});
    // The stored text, parsed, has to equal the entry in the state, so the default category and
    // the canonical id are saved and not just added for display.
    EXPECT_EQ(json::parse(*c->GetJsonStore().Get(kCustomEffectStoreType, "crunch")), entry);

    const std::vector<json> asked = Request({{"type", "requestCustomEffectLibrary"}});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (json{{"type", "customEffectLibrary"}, {"entries", library}}));
}

TEST_F(CustomEffectEntryRequests, AResaveKeepsTimesOriginAndPlaceButClearsWhatThePageLeftOut) {
    // The first save brings its own old times, so the later checks can tell a kept time from a
    // fresh one without waiting for the clock to move on.
    Save(Entry("b", {{"origin", "generated"}, {"createdAt", "2020-01-01 00:00:00"},
                     {"updatedAt", "2020-01-01 00:00:00"}, {"tags", {"t1", "t2"}}, {"description", "old"}}));
    Save(Entry("a"));
    // This entry has no origin, times, tags or description. Of these, origin and createdAt are
    // carried over from the stored entry, updatedAt is renewed, and tags and description
    // disappear.
    const std::vector<json> replies = Save(Entry("b", {{"name", "Renamed"}}));
    const json library = StateLibrary(replies);
    ASSERT_EQ(Ids(library), (Strings{"b", "a"})) << "the changed entry keeps its place";
    const json& b = library[0];
    EXPECT_EQ(b["name"], "Renamed");
    EXPECT_EQ(b["createdAt"], "2020-01-01 00:00:00");
    EXPECT_EQ(b["origin"], "generated");
    EXPECT_NE(b["updatedAt"], "2020-01-01 00:00:00") << "a fresh time stamp";
    EXPECT_FALSE(b.contains("tags"));
    EXPECT_FALSE(b.contains("description"));

    // A time the page sends is stored as sent.
    const json sent = StateLibrary(Save(Entry("b", {{"updatedAt", "2030-05-05 05:05:05"}})));
    EXPECT_EQ(sent[0]["updatedAt"], "2030-05-05 05:05:05");
}

// One request that must be refused, with the exact error expected. The requests are built when the
// tests are registered, long before a module is imported, so they can carry only a placeholder for
// its id.
struct RefusalCase {
    const char* name;
    json request; // "$module" in moduleResourceId stands for the imported module
    const char* message;
    const char* detail;
};

// Found by the test framework through the argument's namespace; failures then show the case name
// instead of a dump of the structure.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Takes only the parameter interface as its second base: the fixture already derives from Test,
// and TestWithParam would bring that base in twice.
class CustomEffectEntryRefusals : public CustomEffectEntryRequests,
                                  public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CustomEffectEntryRefusals, AnswerOneErrorAndChangeNothing) {
    // The tags make this entry differ from those in the refused requests, which reuse the id
    // "kept". A save that slipped through would therefore change the stored text even though the
    // list of ids stayed the same.
    ASSERT_EQ(Find(Save(Entry("kept", {{"tags", {"x"}}})), "error"), nullptr);
    const Strings storedBefore = StoredIds();
    const std::string kept = *c->GetJsonStore().Get(kCustomEffectStoreType, "kept");

    json request = GetParam().request;
    // Some cases have no entry or send text in its place, and value() throws on anything but an
    // object, so both are checked before the placeholder is looked for.
    if (request.contains("entry") && request["entry"].is_object() &&
        request["entry"].value("moduleResourceId", "") == "$module")
        request["entry"]["moduleResourceId"] = moduleId;
    const std::vector<json> replies = Request(request);
    // Exactly one reply: a refused request sends the error and no full state.
    ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
    EXPECT_EQ(replies[0], (json{{"type", "error"}, {"message", GetParam().message}, {"detail", GetParam().detail}}));
    EXPECT_EQ(StoredIds(), storedBefore);
    EXPECT_EQ(c->GetJsonStore().Get(kCustomEffectStoreType, "kept"), kept);
    // Checks the library in memory as well, since it could have changed without anything being
    // written to the store.
    EXPECT_EQ(Ids(c->CustomEffects().ToJsonArray()), Strings{"kept"});
}

// Stands outside the fixture because the case list below is built without a fixture object, so the
// module id has to be passed in, mostly as the placeholder.
json EntryJson(const std::string& id, const std::string& baseType, const std::string& moduleId,
               const std::string& moduleType = "wasm") {
    return {{"id", id}, {"name", "N"}, {"baseEffectType", baseType}, {"moduleResourceType", moduleType},
            {"moduleResourceId", moduleId}};
}

// Each case breaks one rule and leaves the rest acceptable, so the detail text shows which check
// answered. "KEPT" is refused although "kept" exists, which fixes that ids are compared with case.
// The same module id filed under "nam" is not found either, because the lookup uses type and id
// together.
INSTANTIATE_TEST_SUITE_P(
    CustomEffects, CustomEffectEntryRefusals,
    ::testing::Values(
        RefusalCase{"SaveWithoutEntry", {{"type", "saveCustomEffectEntry"}}, kSaveFailed, kMissing},
        RefusalCase{"SaveEntryAsText", {{"type", "saveCustomEffectEntry"}, {"entry", "kept"}}, kSaveFailed,
                    "Missing entry payload"},
        RefusalCase{"SaveEmptyName",
                    {{"type", "saveCustomEffectEntry"}, {"entry", [] { json e = EntryJson("kept", "wasm_host", "$module");
                                                                       // The lambda is called on the spot: it lets one
                                                                       // member be blanked inside the braces, so "name" is
                                                                       // present but empty, and that is refused like a
                                                                       // missing one.
                                                                       e["name"] = "";
                                                                       return e; }()}},
                    kSaveFailed, kMissing},
        RefusalCase{"SaveOtherEffectType",
                    {{"type", "saveCustomEffectEntry"}, {"entry", EntryJson("kept", "gain", "$module")}}, kSaveFailed,
                    "baseEffectType must resolve to wasm_host"},
        RefusalCase{"SaveUnknownEffectType",
                    {{"type", "saveCustomEffectEntry"}, {"entry", EntryJson("kept", "no_such_type", "$module")}},
                    kSaveFailed, "baseEffectType must resolve to wasm_host"},
        RefusalCase{"SaveModuleNotInLibrary",
                    {{"type", "saveCustomEffectEntry"}, {"entry", EntryJson("kept", "wasm_host", "nobody")}},
                    kSaveFailed, "Referenced module resource was not found in the local library"},
        RefusalCase{"SaveModuleUnderOtherType",
                    {{"type", "saveCustomEffectEntry"}, {"entry", EntryJson("kept", "wasm_host", "$module", "nam")}},
                    kSaveFailed, "Referenced module resource was not found in the local library"},
        RefusalCase{"DeleteWithoutId", {{"type", "deleteCustomEffectEntry"}}, kDeleteFailed, "Missing entry id"},
        RefusalCase{"DeleteUnknown", {{"type", "deleteCustomEffectEntry"}, {"id", "nobody"}}, kDeleteFailed,
                    "Entry not found"},
        RefusalCase{"DeleteOtherCase", {{"type", "deleteCustomEffectEntry"}, {"id", "KEPT"}}, kDeleteFailed,
                    "Entry not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustomEffectEntryRequests, MembersOfTheWrongTypeAreDroppedWithALogLineAndChangeNothing) {
    Save(Entry("kept"));
    // Emptied after the valid save, so the count of three below belongs to the three requests in
    // the loop.
    ClearSessionLog();
    // Here a member has the wrong JSON type, a number where text is expected. Unlike the refusals
    // above, such a message gets no error reply: it is dropped as a whole and leaves one line in
    // the log.
    for (const json& request : {json{{"type", "saveCustomEffectEntry"}, {"entry", Entry("kept", {{"name", 5}})}},
                                json{{"type", "deleteCustomEffectEntry"}, {"id", 5}},
                                json{{"type", "exportGeneratedCustomEffectBundle"}, {"data", 5}}})
        EXPECT_TRUE(Request(request).empty()) << request.dump();
    EXPECT_EQ(LogLinesContaining("Dropped UI message type=").size(), 3u);
    EXPECT_EQ(c->CustomEffects().Find("kept")->name, "Entry kept");
    // The export request with a number as data is dropped before any dialog opens.
    EXPECT_EQ(host.dialogs, 0);
}

// ---------------------------------------------------------------------------------------
// Delete, the store, other instances

TEST_F(CustomEffectEntryRequests, DeletingTheLastEntryEmptiesTheStoreAndARestartFindsNothing) {
    Save(Entry("gone"));
    const std::vector<json> replies = Request({{"type", "deleteCustomEffectEntry"}, {"id", "gone"}});
    EXPECT_EQ(Find(replies, "error"), nullptr);
    // The state carries an empty array and not null, so the page can still go through it as a
    // list.
    EXPECT_EQ(StateLibrary(replies), json::array());
    EXPECT_TRUE(StoredIds().empty());
    EXPECT_TRUE(c->Resources().Find("wasm", moduleId).has_value()) << "the module stays in the resource library";
    // Starting again replaces the controller but keeps the temporary folder, so the new one reads
    // what the old one left on disk. Finding nothing shows that the delete was written.
    StartController({});
    EXPECT_TRUE(c->CustomEffects().Entries().empty());
}

TEST_F(CustomEffectEntryRequests, ARestartListsEntriesInIdOrder) {
    Save(Entry("b"));
    // While the controller runs, a new entry goes to the end, so the order is that of saving.
    // After the restart the same two entries come back sorted by id, so the saving order is not
    // kept on disk.
    EXPECT_EQ(Ids(StateLibrary(Save(Entry("a")))), (Strings{"b", "a"}));
    StartController({});
    EXPECT_EQ(Ids(c->CustomEffects().ToJsonArray()), (Strings{"a", "b"}));
}

TEST_F(CustomEffectEntryRequests, AnotherInstanceSeesTheEntryAfterTheSharedSyncReload) {
    FakePluginHost otherHost;
    // Both controllers get the same data folder but different hosts, so they share the documents
    // on disk while their messages stay apart. The second is created before the save and so starts
    // with an empty library.
    std::unique_ptr<PluginController> other = MakeController(otherHost);
    ASSERT_TRUE(other->CustomEffects().Entries().empty());

    Save(Entry("shared"));
    EXPECT_TRUE(other->CustomEffects().Entries().empty()) << "nothing before the reload";
    // The page of the other instance asks for the shared state: it reloads and answers with it.
    otherHost.TakeSent();
    other->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    const std::vector<json> sync = OfType(otherHost.TakeSent(), "sharedSyncState");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(Ids(sync[0]["customEffectLibrary"]), Strings{"shared"});
    ASSERT_EQ(Ids(other->CustomEffects().ToJsonArray()), Strings{"shared"});

    // Now the other way round: the second instance deletes, and the first learns of it by calling
    // the refresh directly instead of through a page request.
    other->HandleUIMessage(json{{"type", "deleteCustomEffectEntry"}, {"id", "shared"}}.dump());
    c->RefreshSharedDomainsIfChanged();
    EXPECT_TRUE(c->CustomEffects().Entries().empty());
}

// ---------------------------------------------------------------------------------------
// Bundle export

struct ExportCase {
    const char* name;
    // Three meanings: no value leaves the member out of the request, empty text stands for the
    // real bundle encoded by the test, and other text is sent as it is.
    std::optional<std::string> data; // Base64; the bundle when empty text
    bool choosePlace;
    // The dialog then returns an existing folder as the file to write, which makes the write
    // itself fail.
    bool placeIsFolder;
    const char* failure; // nullptr: saved
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class CustomEffectBundleExport : public CustomEffectEntryRequests, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(CustomEffectBundleExport, WritesExactlyThePagesBytesOrSaysWhyNot) {
    const json entry = Entry("crunch");
    std::string error;
    // Built by the test, so the written file can be compared byte for byte with what was sent.
    const std::optional<ByteBuffer> bundle = WriteZipArchive({{"entry.json", AsBytes(entry.dump())}}, error);
    ASSERT_TRUE(bundle) << error;
    const ExportCase& p = GetParam();
    const fs::path target = Root() / "crunch.custom-effect.zip";
    // When no answer is set, the host reports the dialog as cancelled.
    if (p.choosePlace) host.answer = p.placeIsFolder ? Root() : target;
    ClearSessionLog();
    json request = {{"type", "exportGeneratedCustomEffectBundle"}};
    if (p.data) request["data"] = p.data->empty() ? Base64Encode(*bundle) : *p.data;
    const std::vector<json> replies = Request(request);
    ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
    // Holds for the failing cases too: once data is present the dialog opens, even if the data
    // later proves unusable.
    EXPECT_EQ(host.dialogs, p.data ? 1 : 0) << "the dialog opens only for data";
    if (p.failure != nullptr) {
        EXPECT_EQ(replies[0], (json{{"type", "generatedCustomEffectBundleExportFailed"}, {"message", p.failure}}));
        // Checked for each failure, so neither a cancelled nor a failed export leaves a file
        // behind.
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(LogLinesContaining("Generated Custom Effect bundle exported").empty());
        return;
    }
    EXPECT_EQ(host.lastType, BrowseFileType::PresetArchive);
    EXPECT_EQ(host.lastTitle, "Download Custom Effect Bundle");
    // The request names no file, so this is the default suggestion; the test further down sends a
    // fileName and sees that one instead.
    EXPECT_EQ(host.lastName, "custom-effect.custom-effect.zip");
    // The reply and the log line both show the path with forward slashes, so the expected text is
    // built the same way on each platform.
    const std::string shown = target.generic_string();
    EXPECT_EQ(replies[0], (json{{"type", "generatedCustomEffectBundleExportSaved"}, {"path", shown}}));
    EXPECT_EQ(LogLinesContaining("Generated Custom Effect bundle exported: "),
              Strings{"Generated Custom Effect bundle exported: " + shown});
    const std::string written = ReadText(target);
    EXPECT_EQ(written, std::string(bundle->begin(), bundle->end()));
    // Reads the entry back out of the written file, so the export is shown to be a usable archive
    // and not only equal bytes.
    const std::optional<ByteBuffer> back = ReadZipEntry(AsBytes(written), "entry.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(json::parse(std::string(back->begin(), back->end())), entry);
}

// The two cases with "@@@@" fix the order of steps: without a chosen place the answer is "Export
// cancelled", with one it is "Invalid export data", so the data is decoded only after the dialog.
// Text made only of padding counts as invalid and does not produce an empty file.
INSTANTIATE_TEST_SUITE_P(
    CustomEffects, CustomEffectBundleExport,
    ::testing::Values(ExportCase{"MissingData", std::nullopt, true, false, "Missing export data"},
                      ExportCase{"Cancelled", std::string(), false, false, "Export cancelled"},
                      ExportCase{"CancelledBeforeBadDataIsLookedAt", std::string("@@@@"), false, false,
                                 "Export cancelled"},
                      ExportCase{"NotBase64AfterChoice", std::string("@@@@"), true, false, "Invalid export data"},
                      ExportCase{"OnlyPadding", std::string("===="), true, false, "Invalid export data"},
                      ExportCase{"UnwritablePlace", std::string(), true, true, "Failed to write file"},
                      ExportCase{"Saved", std::string(), true, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustomEffectEntryRequests, ExportSuggestsThePagesFileNameAndRefusesEmptyDataWithoutADialog) {
    host.answer = Root() / "named.zip";
    // The data decodes to the four bytes expected below, far too short for a whole archive. They
    // are written all the same, so the export does not check that the data is a zip.
    Request({{"type", "exportGeneratedCustomEffectBundle"}, {"data", "UEsFBg=="}, {"fileName", "crunch.custom-effect.zip"}});
    EXPECT_EQ(host.lastName, "crunch.custom-effect.zip");
    EXPECT_EQ(ReadText(Root() / "named.zip"), std::string("PK\x05\x06", 4));

    const std::vector<json> replies = Request({{"type", "exportGeneratedCustomEffectBundle"}, {"data", ""}});
    EXPECT_EQ(replies, (std::vector<json>{{{"type", "generatedCustomEffectBundleExportFailed"},
                                           {"message", "Missing export data"}}}));
    // Still the one dialog from the first export. The host would have answered a second one with a
    // path, so the refusal comes from the empty data and not from a cancelled dialog.
    EXPECT_EQ(host.dialogs, 1);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
