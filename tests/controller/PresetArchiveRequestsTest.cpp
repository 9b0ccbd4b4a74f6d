// Export to an archive file and archive sessions, through the page's messages.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetArchive.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetArchiveTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// A host whose save dialog answers with a chosen path (or is cancelled).
class SavingHost : public FakePluginHost {
public:
    // Answers at once, inside the call, so the whole path from request to reply runs within a
    // single Send and the test can look at the messages straight after it.
    void SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& suggested,
                       BrowseCallback callback) override {
        dialogs.push_back({static_cast<int>(type), title, suggested});
        BrowseFileResult result;
        result.success = !answer.empty();
        result.path = answer;
        callback(result);
    }
    struct Dialog {
        int kind;
        std::string title;
        std::string suggested;
    };
    std::vector<Dialog> dialogs;
    // What the user picks in the dialog. Empty counts as cancelled, which is also the state a test
    // gets if it never sets this.
    std::filesystem::path answer;
};


// Binary mode keeps line-ending bytes unchanged on every platform. A file that cannot be opened
// yields an empty buffer rather than an error, so a missing file shows up as a failed comparison
// in the caller.
ByteBuffer ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteBuffer(std::istreambuf_iterator<char>(in), {});
}

class PresetArchiveRequests : public PreparedControllerFixture<SavingHost> {
protected:
    // Output of a constant 0.5 after enough blocks for any fade to finish.
    float BlockLevel() {
        // Housekeeping runs on both sides of the rendered blocks, so work pending from a load is
        // handled before measuring and work left by the blocks is handled before the test goes on.
        // With the 0.5 input, a preset of gain 0.5 should measure 0.5 * 0.5 = 0.25, times the
        // centre pan factor.
        c->RunMixerHousekeeping();
        const float level = SettledLevel(*c, 12);
        c->RunMixerHousekeeping();
        return level;
    }
    // Asks the live controller for its data root, so it must not be called between c.reset() and
    // the next MakeController.
    std::filesystem::path SessionsFolder() const { return c->DataRoot() / "sessions" / "preset-archive"; }
};

// ---------------------------------------------------------------------------------------
// Export

TEST_F(PresetArchiveRequests, ExportPacksStoredPresetsWithTheirFilesAndTheReaderReadsThemBack) {
    // The two gains differ so that the presets can be told apart after the round trip by sound
    // settings as well as by name.
    ASSERT_TRUE(c->SavePresetDocument(ArchiveGainPreset("user-a", "Alpha", 0.25)));
    ASSERT_TRUE(c->SavePresetDocument(ArchiveGainPreset("user-b", "Beta", 0.75)));
    // The extension is doubled on purpose, both in the dialog's answer and in the request's file
    // name. Each has to be reduced to a single one: the first decides the path written, the second
    // the name the dialog suggests.
    host.answer = Root() / "out" / "Set.quillvane.presets.quillvane.presets";
    std::filesystem::create_directories(Root() / "out");
    // Clears earlier lines so that the log search further down can only match what this export
    // wrote.
    ClearSessionLog();
    const auto sent = Send({{"type", "savePresetArchive"}, {"presetIds", {"user-a", "user-b"}},
                            {"fileName", "Set.quillvane.presets.quillvane.presets"}});
    ASSERT_EQ(host.dialogs.size(), 1u);
    EXPECT_EQ(host.dialogs[0].kind, 5);
    EXPECT_EQ(host.dialogs[0].title, "Save Preset Archive");
    EXPECT_EQ(host.dialogs[0].suggested, "Set.quillvane.presets");
    const auto saved = OfType(sent, "presetExportSaved");
    ASSERT_EQ(saved.size(), 1u) << ::testing::PrintToString(sent);
    const std::filesystem::path written = Root() / "out" / "Set.quillvane.presets";
    // The page receives the path in generic form, with forward slashes, so the expected value goes
    // through the same conversion.
    EXPECT_EQ(saved[0]["path"], PathToGenericUtf8(written));
    EXPECT_FALSE(LogLinesContaining("Preset export saved: " + PathToGenericUtf8(written)).empty());

    std::string error;
    // Reads the file back with the archive reader, so writer and reader are checked against each
    // other. The presets must come back in the order of presetIds: Alpha first, Beta second.
    const PresetArchive read = ReadPresetArchive(written, ReadBytes(written), error);
    ASSERT_TRUE(read.ok) << error;
    ASSERT_EQ(read.presets.size(), 2u);
    EXPECT_EQ(read.presets[0].name, "Alpha");
    // Compares with the gain of a freshly built preset instead of a literal, so the test does not
    // depend on how the helper stores 0.75 in a preset.
    EXPECT_EQ(GainOf(read.presets[1]), GainOf(ArchiveGainPreset("", "", 0.75)));
}

TEST_F(PresetArchiveRequests, ExportWritesThePageBytesAsSent) {
    // Starts like a zip but is not a complete one. It can only reach the disk unchanged if the
    // data is written as it came, without being parsed or packed again.
    const std::string bytes = "PK\x03\x04 page bytes";
    host.answer = Root() / "one.quillvane.preset";
    const auto sent = Send({{"type", "savePresetArchive"}, {"data", Base64Encode(AsBytes(bytes))}});
    ASSERT_EQ(host.dialogs.size(), 1u);
    // The request names no file, so this is the default suggestion.
    EXPECT_EQ(host.dialogs[0].suggested, "preset.quillvane.preset");
    ASSERT_EQ(OfType(sent, "presetExportSaved").size(), 1u);
    EXPECT_EQ(ReadBytes(host.answer), ByteBuffer(bytes.begin(), bytes.end()));
}

struct ExportFailureCase {
    const char* name;
    json request;
    // Whether the dialog returns a path; false stands for a cancelled dialog.
    bool dialogAnswers;
    // Whether the request gets as far as the dialog. It separates failures found beforehand from
    // those found once a path has been chosen.
    bool dialogOpens;
    const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Failures then show the case name instead of a dump of raw bytes.
void PrintTo(const ExportFailureCase& k, std::ostream* out) { *out << k.name; }

// WithParamInterface adds the parameter without being a test class itself. The fixture already
// brings in ::testing::Test, and TestWithParam would add it a second time.
class ExportFailures : public PresetArchiveRequests, public ::testing::WithParamInterface<ExportFailureCase> {};

TEST_P(ExportFailures, AreReportedAndWriteNothing) {
    const ExportFailureCase& k = GetParam();
    host.answer = k.dialogAnswers ? Root() / "x.quillvane.preset" : std::filesystem::path();
    const auto sent = Send(k.request);
    EXPECT_EQ(host.dialogs.size(), k.dialogOpens ? 1u : 0u);
    const auto failed = OfType(sent, "presetExportFailed");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(failed[0]["message"], k.message);
    EXPECT_TRUE(OfType(sent, "presetExportSaved").empty());
    // Matters most for the case that fails after the dialog: a path has been chosen by then, yet
    // no file may appear there.
    EXPECT_FALSE(std::filesystem::exists(Root() / "x.quillvane.preset"));
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Export, ExportFailures,
    ::testing::Values(
        ExportFailureCase{"NoData", {{"type", "savePresetArchive"}}, true, false, "Missing export data"},
        ExportFailureCase{"Cancelled", {{"type", "savePresetArchive"}, {"data", "UEs="}}, false, true, "Save cancelled"},
        ExportFailureCase{"NotBase64AfterTheDialog", {{"type", "savePresetArchive"}, {"data", "%%%%"}}, true, true,
                          "Invalid export data"},
        ExportFailureCase{"UnknownPreset", {{"type", "savePresetArchive"}, {"presetIds", {"user-nope"}}}, true, false,
                          "Preset 'user-nope' not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Sessions

TEST_F(PresetArchiveRequests, SessionPlaysTheArchiveAndEndingRestoresTheLibrary) {
    // Gives the library a preset that is active before the session starts, so that the end of the
    // test can check that both it and its sound come back.
    ASSERT_TRUE(c->SavePresetDocument(ArchiveGainPreset("user-own", "Own", 0.5)));
    ASSERT_TRUE(c->LoadPresetById("user-own"));
    EXPECT_NEAR(BlockLevel(), 0.25 * kCentrePan, 1e-4);
    Send({{"type", "setSetting"}, {"key", "lastPresetId"}, {"value", "user-own"}});
    host.TakeSent();

    // The folder refers to the preset by its id within the archive. The session has to translate
    // that to the session id, which is checked below.
    const json folders = json::array({{{"name", "Live"}, {"presetIds", {"a"}}}});
    // Keys are a, b and a again. The duplicate has its own name and gain (0.3 against 0.2), so the
    // test can tell which of the two is listed, stored and played.
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "Arch A", 0.2, "cab"), ArchiveGainPreset("b", "Arch B", 0.9),
                                            ArchiveGainPreset("a", "Arch A again", 0.3)},
                                           {{"cab", "Cab.wav", CabWav()}}, {{"presetFolders", folders}});
    const auto sent = Send({{"type", "startPresetArchiveSession"}, {"data", data}, {"fileName", "sets/Live Set.quillvane.presets"}});
    const auto started = OfType(sent, "presetArchiveSessionStarted");
    ASSERT_EQ(started.size(), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(started[0]["active"], true);
    // Only the last part of the file name is shown; the "sets/" in front is dropped.
    EXPECT_EQ(started[0]["archiveName"], "Live Set.quillvane.presets");
    EXPECT_EQ(started[0]["presetCount"], 2) << "two presets share the key a";
    const std::string key = started[0]["archiveKey"];
    // The key begins with the file name, less its folder and extension and with the space turned
    // into an underscore. rfind with position 0 is a prefix test; what follows the dash is left
    // open.
    EXPECT_EQ(key.rfind("Live_Set-", 0), 0u) << key;
    // The started message comes last, so by then the page already has the new state and folder
    // list.
    EXPECT_EQ(TypesOf(sent).back(), "presetArchiveSessionStarted");

    // The state carries the session; the list shows only the archive's presets.
    const auto states = OfType(sent, "state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["presetArchiveSession"]["archiveKey"], key);
    // Session ids are a fixed prefix, the archive key and the id from the archive, joined by
    // double underscores. This keeps an archive's "a" apart from a library preset with the same
    // id.
    const std::string first = "preset-archive-session__" + key + "__a";
    EXPECT_EQ(c->ActivePresetId(), first);
    std::vector<std::string> ids;
    for (const Preset& p : c->ListPresetDocuments()) ids.push_back(p.id);
    // Sorted because the order of the list is not what is being checked. The comparison also shows
    // that user-own is hidden while the session is open.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{first, "preset-archive-session__" + key + "__b"}));
    const auto folderReplies = OfType(sent, "presetFolders");
    ASSERT_FALSE(folderReplies.empty());
    EXPECT_EQ(folderReplies.back()["folders"][0]["presetIds"], json::array({first}));
    EXPECT_EQ(folderReplies.back()["folders"][0]["id"], "preset-archive-session-folder::" + key + "::Live");

    // The resource is known in memory only, its file inside the session folder.
    const auto record = c->GetResourceLibrary().Find("ir", "preset-archive-session__" + key + "__cab");
    ASSERT_TRUE(record);
    // The record keeps the file name as it was sent, including "sets/", unlike the short name in
    // the started message.
    EXPECT_EQ(record->metadata.at("archiveName"), "sets/Live Set.quillvane.presets");
    EXPECT_EQ(record->filePath.parent_path(),
              SessionsFolder() / key / "resources" / "content" / "preset-archive-session" / key);
    EXPECT_FALSE(c->GetJsonStore().Exists("resource", "ir:preset-archive-session__" + key + "__cab"));
    // The later preset of the same key is the file on disk; the first one plays.
    EXPECT_EQ(c->LoadPresetDocumentById(first)->name, "Arch A again");
    // 0.2 * 0.5 = 0.1 is the first preset of key a. The later one would give 0.3 * 0.5 = 0.15, so
    // the level shows which was loaded.
    EXPECT_NEAR(BlockLevel(), 0.1 * kCentrePan, 1e-4);
    // Session presets vanish with the session, so none of them becomes a recent.
    auto recents = [this] {
        const auto replies = OfType(Send({{"type", "getPresetRecents"}}), "presetRecents");
        return replies.empty() ? std::string("none") : replies[0]["presetIds"].dump();
    };
    EXPECT_EQ(recents(), R"(["user-own"])");

    const auto ended = Send({{"type", "endPresetArchiveSession"}});
    ASSERT_EQ(OfType(ended, "presetArchiveSessionEnded").size(), 1u);
    // Compares the whole object, so an extra field in the message would fail as well.
    EXPECT_EQ(OfType(ended, "presetArchiveSessionEnded")[0], (json{{"type", "presetArchiveSessionEnded"}, {"active", false}}));
    EXPECT_EQ(OfType(ended, "state").back()["presetArchiveSession"], (json{{"active", false}}));
    // Ending must undo everything the start created: the folder on disk, the resource record in
    // memory, the active preset and the list of presets.
    EXPECT_FALSE(std::filesystem::exists(SessionsFolder() / key));
    EXPECT_FALSE(c->GetResourceLibrary().Find("ir", "preset-archive-session__" + key + "__cab"));
    EXPECT_EQ(c->ActivePresetId(), "user-own");
    EXPECT_NEAR(BlockLevel(), 0.25 * kCentrePan, 1e-4);
    ASSERT_EQ(c->ListPresetDocuments().size(), 1u);
    EXPECT_EQ(c->ListPresetDocuments()[0].id, "user-own");
    EXPECT_EQ(recents(), R"(["user-own"])");

    EXPECT_TRUE(Send({{"type", "endPresetArchiveSession"}}).empty()) << "no session: nothing is sent";
}

// While a session is open its presets are the whole library: a shipped preset loads
// neither by id nor as the default (the page can still fetch it), and is found again once
// the session ends.
TEST_F(PresetArchiveRequests, ASessionReachesOnlyItsOwnPresets) {
    // Set after the fixture has made the controller. The title lookup below still finds the
    // preset, so shipped presets are not fixed at construction.
    host.resourceRoot = Root() / "resources";
    const Preset shipped = ArchiveGainPreset("factory-black", "Black Album (Full Rig)", 0.9);
    ASSERT_TRUE(WritePresetDocumentFile(shipped, host.resourceRoot / "ui" / "presets" / "factory" / "factory-black.json"));
    // The title has other letter case, leading spaces and a trailing tab, all of which the lookup
    // must ignore.
    ASSERT_EQ(c->FindPresetIdByTitle("  black album (FULL RIG)\t"), std::optional<std::string>("factory-black"));
    // Loads once before the session, so that the refusal later on can be put down to the session
    // and not to an unusable preset file.
    ASSERT_TRUE(c->LoadPresetResolvingAlias("factory-black"));

    const auto sent = Send({{"type", "startPresetArchiveSession"},
                            {"data", ArchiveBase64({ArchiveGainPreset("a", "Arch A", 0.2)})},
                            {"fileName", "Set.quillvane.presets"}});
    const auto started = OfType(sent, "presetArchiveSessionStarted");
    ASSERT_EQ(started.size(), 1u);
    const std::string first = "preset-archive-session__" + started[0]["archiveKey"].get<std::string>() + "__a";
    ASSERT_TRUE(c->UsesPresetFiles());
    EXPECT_FALSE(c->LoadPresetResolvingAlias("factory-black"));
    EXPECT_FALSE(c->FindPresetIdByTitle("Black Album (Full Rig)"));
    // The same refusal through the page's message: an error is sent and the session's preset stays
    // active.
    const auto missing = OfType(Send({{"type", "loadPreset"}, {"presetId", "factory-black"}}), "error");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["message"], "Preset not found");
    EXPECT_EQ(c->ActivePresetId(), first);
    // The page may still fetch a shipped preset it lists (to export it, say).
    const auto fetched = OfType(Send({{"type", "getPresetById"}, {"presetId", "factory-black"}}), "presetData");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0]["preset"]["name"], "Black Album (Full Rig)");
    EXPECT_EQ(c->ActivePresetId(), first) << "fetching loads nothing";

    // The fallback picks the session's first preset, not the shipped default.
    ClearSessionLog();
    // The fallback first looks for the configured default title, logs that it is not found, then
    // takes the first preset available. The log was cleared just before, so the counts of one
    // belong to this call alone.
    c->LoadFallbackPreset();
    EXPECT_EQ(LogLinesContaining("Configured default preset title not found: Black Album (Full Rig)").size(), 1u);
    EXPECT_EQ(LogLinesContaining("Loaded first available preset: Arch A").size(), 1u);
    EXPECT_EQ(c->ActivePresetId(), first);
    // 0.2 * 0.5 = 0.1 is the session preset; the shipped one, with gain 0.9, would give 0.45.
    EXPECT_NEAR(BlockLevel(), 0.1 * kCentrePan, 1e-4);

    Send({{"type", "endPresetArchiveSession"}});
    EXPECT_EQ(c->FindPresetIdByTitle("Black Album (Full Rig)"), std::optional<std::string>("factory-black"));
}

TEST_F(PresetArchiveRequests, ASecondStartClosesTheFirstWithoutAnEndedMessage) {
    // Both starts use the same bytes; only the file name differs.
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "A", 0.2)});
    const auto one = OfType(Send({{"type", "startPresetArchiveSession"}, {"data", data}}), "presetArchiveSessionStarted");
    ASSERT_EQ(one.size(), 1u);
    const std::string firstKey = one[0]["archiveKey"];
    EXPECT_EQ(firstKey.rfind("preset-archive-", 0), 0u) << "the default file name";
    const auto sent = Send({{"type", "startPresetArchiveSession"}, {"data", data}, {"fileName", "other.quillvane.presets"}});
    // The page sees the second start as a replacement: one started message and no ended one,
    // although the first session's folder is removed.
    EXPECT_TRUE(OfType(sent, "presetArchiveSessionEnded").empty());
    ASSERT_EQ(OfType(sent, "presetArchiveSessionStarted").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(SessionsFolder() / firstKey));
    EXPECT_TRUE(c->IsPresetArchiveSessionOpen());
}

struct SessionFailureCase {
    const char* name;
    json request;
    const char* message;
    // True for failures found once the payload has been decoded. Those also send a general error
    // message whose detail is the specific reason; a missing or undecodable payload sends only the
    // failed message.
    bool postsError;
};
void PrintTo(const SessionFailureCase& k, std::ostream* out) { *out << k.name; }

class SessionFailures : public PresetArchiveRequests, public ::testing::WithParamInterface<SessionFailureCase> {};

TEST_P(SessionFailures, LeaveNoSessionAndNoFolder) {
    const SessionFailureCase& k = GetParam();
    // Remembered so the test can show that a failed start leaves the active preset as it was.
    const std::string before = c->ActivePresetId();
    const auto sent = Send(k.request);
    const auto failed = OfType(sent, "presetArchiveSessionFailed");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(failed[0]["message"], k.message);
    const auto errors = OfType(sent, "error");
    ASSERT_EQ(errors.size(), k.postsError ? 1u : 0u);
    if (k.postsError) {
        EXPECT_EQ(errors[0]["message"], "Preset archive session failed");
        EXPECT_EQ(errors[0]["detail"], k.message);
    }
    EXPECT_FALSE(c->IsPresetArchiveSessionOpen());
    EXPECT_TRUE(FilesUnder(SessionsFolder()).empty());
    EXPECT_EQ(c->ActivePresetId(), before);
}

// The cases follow the stages of a start: no data, bad base64, not a zip, a zip whose preset
// entries are not objects, and a readable archive with a kind of resource that sessions refuse.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionFailures,
    ::testing::Values(
        SessionFailureCase{"NoData", {{"type", "startPresetArchiveSession"}}, "Missing archive data", false},
        SessionFailureCase{"NotBase64", {{"type", "startPresetArchiveSession"}, {"data", "%%%%"}}, "Invalid archive payload", false},
        SessionFailureCase{"NotAZip", {{"type", "startPresetArchiveSession"}, {"data", Base64Encode(AsBytes("plain text"))}},
                           "Invalid zip archive", true},
        SessionFailureCase{"OnlyNonObjectPresets",
                           {{"type", "startPresetArchiveSession"},
                            {"data", Base64Encode(BuildZip({{"presets.json", R"({"presets":[1,"x"]})"}}))}},
                           "Archive contains no presets", true},
        SessionFailureCase{"RemoteResources",
                           {{"type", "startPresetArchiveSession"},
                            {"data", ArchiveBase64({ArchiveGainPreset("a", "A", 0.2)}, {},
                                                   {{"remoteResources", {{{"id", "r1"}, {"provider", "tone3000"}}}}})}},
                           "Archive session mode does not support remote (provider-linked) resources yet", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A session resource that cannot be written ends the start: the folder goes and the
// records it had made go with it.
TEST_F(PresetArchiveRequests, AFailedResourceWriteRemovesTheSessionFolder) {
    // A file where the sessions folder should be makes every write below it fail.
    std::filesystem::create_directories(SessionsFolder().parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the request is sent.
    std::ofstream(SessionsFolder()) << "in the way";
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "A", 0.2, "cab")}, {{"cab", "Cab.wav", CabWav()}});
    const auto sent = Send({{"type", "startPresetArchiveSession"}, {"data", data}});
    ASSERT_EQ(OfType(sent, "presetArchiveSessionFailed").size(), 1u);
    EXPECT_FALSE(c->IsPresetArchiveSessionOpen());
    // Looks through every record in memory, because a record made before the write failed would
    // otherwise point at a file that does not exist.
    for (const ResourceRecord& r : c->GetResourceLibrary().ListAll())
        EXPECT_EQ(r.id.find("preset-archive-session__"), std::string::npos) << r.id;
}

// A hostile resource file name becomes one file inside the session's resources folder.
TEST_F(PresetArchiveRequests, SessionResourceNamesNeverLeaveTheSessionFolder) {
    const std::string model = R"({"architecture":"Linear"})";
    // Cutting each name down to its last part would give x.nam up to three times, so staying
    // inside the folder is not enough: the names must also be kept distinct.
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "A", 0.2)}, {{"r1", "../../x.nam", model, "nam"},
                                                                                 {"r2", "C:\\x.nam", model, "nam"},
                                                                                 {"r3", "/abs/x.nam", model, "nam"}});
    const auto started = OfType(Send({{"type", "startPresetArchiveSession"}, {"data", data}}), "presetArchiveSessionStarted");
    ASSERT_EQ(started.size(), 1u);
    const std::string key = started[0]["archiveKey"];
    const auto folder = SessionsFolder() / key / "resources" / "content" / "preset-archive-session" / key;
    const auto files = FilesUnder(folder);
    // Counts only files under the expected folder, so one written elsewhere lowers the count even
    // if it lands somewhere not checked below.
    EXPECT_EQ(files.size(), 3u) << "three distinct files, none overwritten";
    for (const auto& f : files) EXPECT_EQ(f.parent_path(), folder) << f;
    // Where "../../x.nam" would land if joined to the session's own folder. The next check covers
    // the same name joined to its resources folder.
    EXPECT_FALSE(std::filesystem::exists(c->DataRoot() / "sessions" / "x.nam"));
    EXPECT_FALSE(std::filesystem::exists(SessionsFolder() / "x.nam"));
    // Joining an absolute path with the filesystem library's slash operator discards the left
    // side, so a plain join would have written here.
    EXPECT_FALSE(std::filesystem::exists("/abs/x.nam"));
}

TEST_F(PresetArchiveRequests, StartUpRemovesLeftoverSessionFolders) {
    // A folder with a file in it but no running session behind it, as a program that stopped
    // without ending its session would leave.
    const auto leftover = SessionsFolder() / "old-123" / "presets" / "user";
    std::filesystem::create_directories(leftover);
    std::ofstream(leftover / "p.json") << "{}";
    // The old controller has to go first. Assigning directly would build the new one while the old
    // one still existed, so two would share the host and data folder.
    c.reset();
    c = MakeController(host);
    EXPECT_FALSE(std::filesystem::exists(SessionsFolder() / "old-123"));
}

// Two instances on one data folder (two plug-ins in a host, or a plug-in beside the
// program): the one starting later leaves the other's open session alone.
TEST_F(PresetArchiveRequests, AnotherInstanceStartingKeepsAnOpenSession) {
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "A", 0.2)});
    ASSERT_EQ(OfType(Send({{"type", "startPresetArchiveSession"}, {"data", data}}), "presetArchiveSessionStarted").size(), 1u);
    // Finds the session's folder by listing the directory, before the leftover is added, so the
    // single entry must be the open session.
    std::vector<std::filesystem::path> open;
    for (const auto& entry : std::filesystem::directory_iterator(SessionsFolder())) open.push_back(entry.path());
    ASSERT_EQ(open.size(), 1u);
    const auto leftover = SessionsFolder() / "old-123" / "presets" / "user";
    std::filesystem::create_directories(leftover);

    FakePluginHost otherHost;
    otherHost.resourceRoot = host.resourceRoot;
    // One start-up has to make both decisions: keep the folder in use and remove the abandoned one
    // beside it.
    auto other = MakeController(otherHost);
    EXPECT_TRUE(std::filesystem::exists(open[0] / "presets" / "user")) << "the running session keeps its folder";
    EXPECT_FALSE(std::filesystem::exists(SessionsFolder() / "old-123")) << "a leftover still goes";
    // The second instance goes away before the first ends its session, so the removal checked next
    // is the work of the first alone.
    other.reset();

    Send({{"type", "endPresetArchiveSession"}});
    EXPECT_FALSE(std::filesystem::exists(open[0]));
    c.reset();
    c = MakeController(host);
    // is_empty throws if the path does not exist, so this expects the sessions folder itself to be
    // there with nothing left in it.
    EXPECT_TRUE(std::filesystem::is_empty(SessionsFolder()));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
