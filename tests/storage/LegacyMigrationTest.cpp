/*
 * Runs the one-time import of a legacy JSON tree into a JsonStore and checks the report, the
 * stored rows, the meta keys, the marker file and the log. The fixture sets up the paths and an
 * open store; WriteFullTree lays down a known tree worth 22 items, and Migrate imports it. The
 * tests then disturb that run with refused writes, unusable files, rows that already exist, a
 * killed process and competing processes. The schema_version key marks the work as done, so rows
 * and meta keys must appear together or not at all. Tests that fork close the fixture's store
 * first, because an SQLite connection must not be carried into a child, and the children report
 * through their exit codes.
 */
#include "storage/LegacyMigration.h"

#include "storage/JsonStore.h"
#include "storage/SessionLog.h"
#include "tests/storage/StorageTestSupport.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace tonewell::storage {
namespace {
namespace TONEWELL_UNITY_ID {
namespace fs = std::filesystem;
using nlohmann::json;
using test::ReadText;
using test::Sqlite;
using test::TempFolder;
using test::WriteText;

class MigrationTest : public ::testing::Test {
protected:
    // The database sits in the legacy root itself, beside the JSON files. The composite presets
    // lie outside that root, which is why the import takes their folder as a separate argument.
    void SetUp() override {
        root = temp.path() / "v1";
        presets = root / "presets" / "user";
        composites = temp.path() / "product" / "composite-presets";
        db = root / "quillvane.db";
        Open();
    }
    // Kept apart from SetUp so that tests which close the store can open it again. It returns void
    // because ASSERT macros need that.
    void Open() {
        std::string error;
        ASSERT_EQ(store.Open(db, error), JsonStore::OpenResult::Ok) << error;
    }
    MigrationReport Migrate() { return MigrateLegacyJsonTree(store, root, presets, composites); }
    std::string Log() const { return ReadText(SessionLog::Path(root)); }
    fs::path Marker() const { return root / kMigrationMarkerFileName; }

    // One file for every source of the legacy tree.
    void WriteFullTree() {
        // Two of the four entries count: "r3" has an empty type and "r4" has none, so both are
        // skipped with one shared warning.
        WriteText(root / "resources" / "indexes" / "resources-index.json",
                  R"([{"type":"nam","id":"r1","name":"A"},{"type":"ir","id":"r2"},{"type":"","id":"r3"},{"id":"r4"}])");
        // Only "c1" is usable; a missing id and a numeric id are treated alike.
        WriteText(root / "custom-effects" / "indexes" / "custom-effects-index.json",
                  R"([{"id":"c1"},{"name":"no id"},{"id":7}])");
        WriteText(root / "blends" / "library.json", R"([{"id":"b1"},{"id":"b2"}])");
        // Without an id in the file, the file name without its extension becomes the id, here
        // "Clean". The next file carries its own id and is stored as "P-42".
        WriteText(presets / "Clean.json", R"({"name":"Clean"})");
        WriteText(presets / "withid.json", R"({"id":"P-42"})");
        // A wrong id is not replaced by the file name: this file is skipped and named, as is the
        // array below.
        WriteText(presets / "numeric.json", R"({"id":5})");
        WriteText(presets / "array.json", R"([1,2])");
        // The extension is matched with its case, so this file is passed over without a warning,
        // just like the text file.
        WriteText(presets / "upper.JSON", R"({"id":"upper"})");
        WriteText(presets / "notes.txt", "x");
        // The whole ".composite.json" ending is dropped to get the id "Lead". The plain
        // "Lead.json" beside it is not taken for a composite.
        WriteText(composites / "Lead.composite.json", R"({"name":"Lead"})");
        WriteText(composites / "Lead.json", R"({"name":"not a composite"})");
        // A layout without an id takes the name of its folder, "grid"; the next one brings "L2". A
        // folder without a layout.json adds nothing and causes no warning.
        WriteText(root / "layouts" / "content" / "grid" / "layout.json", R"({"cols":4})");
        WriteText(root / "layouts" / "content" / "named" / "layout.json", R"({"id":"L2"})");
        WriteText(root / "layouts" / "content" / "empty" / "readme.txt", "x");
        // Each key becomes a row of its own, except the empty one, which is dropped without a
        // warning, so three keys give two settings.
        WriteText(root / "settings" / "app.json", R"({"audio.gain":3,"":1,"ui.theme":"dark"})");
        WriteText(root / "settings" / "ui" / "automation.json", R"({"slots":[]})");
        WriteText(root / "settings" / "ui" / "setlists.json", R"([1,2])");
        // Documents may be any JSON value. This one is a bare string and is stored with its
        // quotes.
        WriteText(root / "settings" / "ui" / "preset-favorites.json", R"("just text")");
        // An empty object still counts as a document and gets its row and report line.
        WriteText(root / "settings" / "ui" / "effect-presets.json", "{}");
        WriteText(root / "settings" / "ui" / "effect-layouts.json", "{}");
        WriteText(root / "presets" / "preset-folders.json", "{}");
        WriteText(root / "presets" / "preset-ratings.json", "{}");
        WriteText(root / "settings" / "shared-sync-state.json", "{}");
        WriteText(root / "presets" / "factory-archive-state.json", "{}");
        WriteText(root / "riff-library" / "riff-library-index.json", R"({"riffs":[]})");
    }

    TempFolder temp;
    // Filled in by SetUp from the temporary folder, which is declared first and so outlives the
    // store below.
    fs::path root, presets, composites, db;
    JsonStore store;
};

TEST_F(MigrationTest, ImportsEverySourceOnceWithItsReportMetaAndMarker) {
    WriteFullTree();
    const MigrationReport report = Migrate();
    EXPECT_TRUE(report.ran);
    EXPECT_TRUE(report.ok);
    // The order is that in which the sources are imported, and the rollback test relies on it. The
    // counts up to app-settings add up to 12, and ten documents bring the total to 22.
    const std::vector<std::string> lines = {
        "resources-index: 2", "custom-effects: 1", "blends: 2", "presets: 2", "composite-presets: 1",
        "layouts: 2", "app-settings: 2", "document/automation: 1", "document/setlists: 1",
        "document/preset-favorites: 1", "document/effect-presets: 1", "document/effect-layouts: 1",
        "document/preset-folders: 1", "document/preset-ratings: 1", "document/shared-sync-state: 1",
        "document/factory-archive-state: 1", "document/riff-library: 1"};
    EXPECT_EQ(report.lines, lines);
    const std::vector<std::string> warnings = {"resources-index: 2 entries had no type/id and were skipped",
                                               "custom-effects: 2 entries had no usable id and were skipped",
                                               "presets: 2 files could not be read and were skipped"};
    EXPECT_EQ(report.warnings, warnings);
    EXPECT_EQ(report.itemsImported, 22u);

    // Resource ids carry their type in front, as in "nam:r1", so equal ids of different types stay
    // apart. The sort is by bytes, which puts "L2" before "grid".
    EXPECT_EQ(Sqlite(db, "SELECT type || '/' || id FROM items ORDER BY type, id;"),
              "blend/b1\nblend/b2\ncomposite/Lead\ncustom-effect/c1\n"
              "document/automation\ndocument/effect-layouts\ndocument/effect-presets\ndocument/factory-archive-state\n"
              "document/preset-favorites\ndocument/preset-folders\ndocument/preset-ratings\ndocument/riff-library\n"
              "document/setlists\ndocument/shared-sync-state\nlayout/L2\nlayout/grid\npreset/Clean\npreset/P-42\n"
              "resource/ir:r2\nresource/nam:r1\nsetting/audio.gain\nsetting/ui.theme");
    EXPECT_EQ(store.GetJson("resource", "nam:r1"), std::optional<json>(json::parse(R"({"type":"nam","id":"r1","name":"A"})")));
    EXPECT_EQ(store.Get("document", "preset-favorites"), std::optional<std::string>("\"just text\""));
    EXPECT_EQ(store.Get("setting", "audio.gain"), std::optional<std::string>("3"));
    EXPECT_EQ(store.GetMeta("schema_version"), std::optional<std::string>("1"));
    EXPECT_EQ(store.GetMeta("migrated_from"), std::optional<std::string>(root.generic_string()));
    // The value is the time of the run, so only its presence can be checked.
    EXPECT_TRUE(store.GetMeta("migrated_at"));
    EXPECT_TRUE(store.GetMeta("composite_presets_imported"));

    const std::string marker = ReadText(Marker());
    const std::string head = "The JSON files in this folder were imported into a database on ";
    // The marker is checked in three parts, a fixed head, the time stamp and a fixed tail, because
    // the stamp differs from run to run.
    ASSERT_EQ(marker.rfind(head, 0), 0u);
    const std::string tail = " (unix ms).\n\n  database: " + db.generic_string() + "\n  items:    22\n\n"
                             "They are kept only so an older build of Quillvane Guitar can still read them.\n"
                             "The running app no longer reads or writes them, so they are frozen at the\n"
                             "state the library was in at the moment of the upgrade. Editing them has no\n"
                             "effect; deleting them loses the ability to downgrade, nothing else.\n";
    // Guards the subtractions below, which are unsigned and would wrap on a short text. Being
    // strictly greater, it also demands at least one character of stamp.
    ASSERT_GT(marker.size(), head.size() + tail.size());
    EXPECT_EQ(marker.substr(marker.size() - tail.size()), tail);
    // What is left between head and tail must consist of digits alone.
    const std::string stamp = marker.substr(head.size(), marker.size() - head.size() - tail.size());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;

    const std::string log = Log();
    EXPECT_NE(log.find("[StorageMigration] Importing the legacy library into " + db.generic_string() +
                       "; this runs once and other instances wait for it."), std::string::npos);
    EXPECT_NE(log.find("[StorageMigration] custom-effects \xE2\x80\x94 2 entries had no usable id and were skipped"),
              std::string::npos);

    // Legacy files are left as they were.
    EXPECT_EQ(ReadText(presets / "Clean.json"), R"({"name":"Clean"})");

    // The second opening finds the store migrated and does nothing.
    fs::remove(Marker());
    // Compared again after the second run, which must not add a single line.
    const std::string logBefore = Log();
    const MigrationReport again = Migrate();
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.ran);
    EXPECT_TRUE(again.lines.empty());
    // The marker was deleted before the second run, so it would be back if that run had written
    // it.
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_EQ(Log(), logBefore);
}

TEST_F(MigrationTest, AnEmptyTreeStillCommitsAndMarksZeroItems) {
    const MigrationReport report = Migrate();
    EXPECT_TRUE(report.ok);
    EXPECT_TRUE(report.ran);
    EXPECT_TRUE(report.lines.empty());
    EXPECT_TRUE(report.warnings.empty());
    // The four keys are committed even when there was nothing to import; without them an empty
    // tree would be searched again at each launch.
    EXPECT_EQ(Sqlite(db, "SELECT key FROM meta ORDER BY key;"),
              "composite_presets_imported\nmigrated_at\nmigrated_from\nschema_version");
    EXPECT_NE(ReadText(Marker()).find("  items:    0\n"), std::string::npos);
}

TEST_F(MigrationTest, AnyExistingSchemaVersionMeansMigrated) {
    // Even an empty value counts as migrated, because the key's presence decides and not what it
    // holds.
    ASSERT_TRUE(store.SetMeta("schema_version", ""));
    WriteFullTree();
    const MigrationReport report = Migrate();
    EXPECT_TRUE(report.ok);
    EXPECT_FALSE(report.ran);
    EXPECT_EQ(store.Count("preset"), 0);
    // No log file exists, so the check for a finished migration comes before the first log line.
    EXPECT_FALSE(fs::exists(SessionLog::Path(root)));
}

TEST_F(MigrationTest, AWriteRefusedMidwayRollsBackEverythingAndRunsAgainLater) {
    WriteFullTree();
    // Blends are the third source, so rows from two sources have already been written when the
    // trigger refuses one.
    Sqlite(db, "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.type = 'blend' "
               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    const MigrationReport failed = Migrate();
    EXPECT_TRUE(failed.ran);
    EXPECT_FALSE(failed.ok);
    // Zero because nothing stayed in the store, although the lines below still list the two
    // sources that went in before the rollback.
    EXPECT_EQ(failed.itemsImported, 0u);
    EXPECT_EQ(failed.lines, (std::vector<std::string>{"resources-index: 2", "custom-effects: 1"}));
    // Fatal when too short, since the next check indexes two places from the end.
    ASSERT_GE(failed.warnings.size(), 2u);
    EXPECT_EQ(failed.warnings[failed.warnings.size() - 2], "blends: write failed; nothing from this source was imported");
    EXPECT_EQ(failed.warnings.back(), "the import was rolled back; it will run again next launch");
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM items;"), "0");
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM meta;"), "0");
    EXPECT_FALSE(fs::exists(Marker()));

    Sqlite(db, "DROP TRIGGER refuse;");
    // The rollback left no schema_version behind, so this run starts over and brings in all 22
    // items.
    const MigrationReport retried = Migrate();
    EXPECT_TRUE(retried.ok);
    EXPECT_EQ(retried.itemsImported, 22u);
    EXPECT_TRUE(fs::exists(Marker()));
}

TEST_F(MigrationTest, AFailedMetaWriteRollsBackTheImport) {
    WriteFullTree();
    // Refuses a meta key instead of an item. Both tables must still end up empty, which shows that
    // items and keys share one transaction.
    Sqlite(db, "CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = 'migrated_from' "
               "BEGIN SELECT RAISE(ABORT, 'no meta'); END;");
    const MigrationReport report = Migrate();
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM items;"), "0");
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM meta;"), "0");
}

// One source to spoil: the path is relative to the legacy root, and the label is the name under
// which the report and the log mention that source.
struct UnreadableCase {
    const char* name;
    const char* relativePath;
    const char* label;
};

// MigrationTest is not parameterized itself, so the parameter interface is added beside it and the
// tree helpers can be reused.
class MigrationUnreadableSource : public MigrationTest, public ::testing::WithParamInterface<UnreadableCase> {};

// GoogleTest finds this through the argument's namespace and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

// A source that is there but cannot be used is left out and named; everything else is
// imported and the store is migrated, so the import does not fail again at every launch.
TEST_P(MigrationUnreadableSource, IsLeftOutAndNamedWhileTheRestIsImported) {
    WriteFullTree();
    const fs::path bad = root / GetParam().relativePath;
    // Replaces a file that WriteFullTree had written correctly, so one source is spoilt and the
    // others stay as they were.
    WriteText(bad, "{ this is not json");
    const MigrationReport report = Migrate();
    EXPECT_TRUE(report.ok);
    EXPECT_TRUE(store.GetMeta("schema_version").has_value());
    EXPECT_TRUE(store.Exists("preset", "Clean"));
    EXPECT_TRUE(store.Exists("document", "automation"));
    // The tree's two unusable preset files are named too.
    ASSERT_EQ(report.notImported.size(), 3u);
    EXPECT_EQ(std::count_if(report.notImported.begin(), report.notImported.end(),
                            [&](const std::string& e) {
                                // Only the prefix is compared, because the parser's own message
                                // follows it.
                                return e.rfind(bad.generic_string() + ": could not be parsed: ", 0) == 0;
                            }),
              1);
    bool warned = false;
    // One warning that starts with the source's label is enough; other sources add warnings of
    // their own.
    for (const auto& w : report.warnings) warned = warned || w.rfind(std::string(GetParam().label) + ": ", 0) == 0;
    EXPECT_TRUE(warned) << GetParam().label;
    const std::string log = Log();
    EXPECT_NE(log.find("[StorageMigration] Could not parse " + bad.generic_string()), std::string::npos);
    EXPECT_NE(log.find("[StorageMigration] " + std::string(GetParam().label) + " \xE2\x80\x94 " +
                       bad.generic_string() + " could not be parsed: "),
              std::string::npos)
        << log;
    // Mending the file later changes nothing: the store is migrated once.
    WriteText(bad, "[]");
    const MigrationReport again = Migrate();
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.ran);
}

TEST_F(MigrationTest, FilesInAFolderThatCannotBeUsedAreEachNamedAndTheRestImported) {
    WriteText(presets / "Clean.json", R"({"name":"Clean"})");
    WriteText(presets / "Broken.json", "{ nope");
    WriteText(presets / "List.json", "[1]");
    WriteText(presets / "BadId.json", R"({"id":5})");
    const MigrationReport report = Migrate();
    ASSERT_TRUE(report.ok);
    EXPECT_TRUE(store.Exists("preset", "Clean"));
    std::vector<std::string> left = report.notImported;
    // Folder listings come in no fixed order, so the entries are sorted before they are compared
    // by position.
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0], (presets / "BadId.json").generic_string() + ": has an \"id\" that is not a non-empty text");
    EXPECT_EQ(left[1].rfind((presets / "Broken.json").generic_string() + ": could not be parsed: ", 0), 0u);
    EXPECT_EQ(left[2], (presets / "List.json").generic_string() + ": does not hold a JSON object");
    const std::string log = Log();
    for (const char* name : {"Broken.json", "List.json", "BadId.json"})
        EXPECT_NE(log.find("presets \xE2\x80\x94 " + (presets / name).generic_string()), std::string::npos) << name;
}

// A folder that cannot be listed (its search right taken away) leaves only its own source
// out. Root lists every folder, so the import then runs in a child as an ordinary user.
TEST_F(MigrationTest, AFolderThatCannotBeListedLeavesOnlyItsSourceOut) {
    WriteFullTree();
    // Closed before the fork, so the child opens a connection of its own and inherits none.
    store.Close();
    constexpr uid_t kNobody = 65534;
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        // The child must write the database and the log, so the tree is handed to its user. The
        // walk leaves out the top folder, which is why that one is changed separately.
        for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
        ASSERT_EQ(::chown(temp.path().c_str(), kNobody, kNobody), 0);
    }
    // Write and search rights stay while the read right goes, and reading is what listing a folder
    // needs.
    fs::permissions(composites, fs::perms::owner_write | fs::perms::owner_exec);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. The child leaves through _exit so that it does not run the parent's exit
        // handlers or flush its copied output buffers. Codes 20 and 21 mark failures before the
        // import starts.
        if (asRoot && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(20);
        JsonStore s;
        std::string e;
        if (s.Open(db, e) != JsonStore::OpenResult::Ok) ::_exit(21);
        const MigrationReport r = MigrateLegacyJsonTree(s, root, presets, composites);
        s.Close();
        // Only the start of the warning is compared; the system's reason comes after it.
        const bool warned = std::any_of(r.warnings.begin(), r.warnings.end(), [](const std::string& w) {
            return w.rfind("composite-presets: the folder could not be fully enumerated: ", 0) == 0;
        });
        ::_exit(!r.ok ? 22 : !warned ? 23 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Gives the rights back, so the parent can work with the folder again whatever the child
    // reported.
    fs::permissions(composites, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "22: the import failed as a whole, 23: no warning for the folder";
    Open();
    EXPECT_TRUE(store.Exists("preset", "Clean"));
    EXPECT_TRUE(store.Exists("blend", "b1"));
    EXPECT_FALSE(store.Exists("composite", "Lead"));
    EXPECT_EQ(Migrate().ran, false) << "marked done: it does not run again at every start";
}

// An import that failed earlier (nothing marked done) while the program kept writing to
// the store must not bring the old legacy copies back over what was written since.
TEST_F(MigrationTest, ItemsTheStoreAlreadyHoldsAreNeverOverwritten) {
    WriteFullTree();
    // This row and the five after it use keys that the legacy tree also holds, but with different
    // text, so an overwritten row would show.
    ASSERT_TRUE(store.Put("preset", "Clean", R"({"name":"Clean","edited":true})"));
    ASSERT_TRUE(store.Put("blend", "b1", R"({"id":"b1","new":1})"));
    ASSERT_TRUE(store.Put("setting", "ui.theme", R"("light")"));
    ASSERT_TRUE(store.Put("document", "setlists", R"({"mine":1})"));
    ASSERT_TRUE(store.Put("layout", "L2", R"({"id":"L2","v":2})"));
    // The key has to be in the stored form, with the type in front, to meet the legacy entry "r1".
    ASSERT_TRUE(store.Put("resource", "nam:r1", R"({"kept":1})"));
    const MigrationReport report = Migrate();
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(store.Get("preset", "Clean"), std::optional<std::string>(R"({"name":"Clean","edited":true})"));
    EXPECT_EQ(store.Get("blend", "b1"), std::optional<std::string>(R"({"id":"b1","new":1})"));
    EXPECT_EQ(store.Get("setting", "ui.theme"), std::optional<std::string>(R"("light")"));
    EXPECT_EQ(store.Get("document", "setlists"), std::optional<std::string>(R"({"mine":1})"));
    EXPECT_EQ(store.Get("layout", "L2"), std::optional<std::string>(R"({"id":"L2","v":2})"));
    EXPECT_EQ(store.Get("resource", "nam:r1"), std::optional<std::string>(R"({"kept":1})"));
    // The items the store did not hold came in.
    EXPECT_TRUE(store.Exists("blend", "b2"));
    EXPECT_TRUE(store.Exists("setting", "audio.gain"));
    EXPECT_TRUE(store.Exists("preset", "P-42"));
    // Rows that were kept are reported on a line of their own for each source, apart from the line
    // that counts imports.
    for (const char* line : {"presets: 1 already in the library, left as they are",
                             "blends: 1 already in the library, left as they are",
                             "app-settings: 1 already in the library, left as they are",
                             "document/setlists: 1 already in the library, left as they are",
                             "layouts: 1 already in the library, left as they are",
                             "resources-index: 1 already in the library, left as they are"})
        EXPECT_NE(std::find(report.lines.begin(), report.lines.end(), line), report.lines.end()) << line;
}

// The labels match those in the report; a document's label is "document/" followed by its id.
INSTANTIATE_TEST_SUITE_P(
    Sources, MigrationUnreadableSource,
    ::testing::Values(UnreadableCase{"ResourceIndex", "resources/indexes/resources-index.json", "resources-index"},
                      UnreadableCase{"Blends", "blends/library.json", "blends"},
                      UnreadableCase{"Settings", "settings/app.json", "app-settings"},
                      UnreadableCase{"Document", "settings/ui/setlists.json", "document/setlists"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MigrationTest, ShapeProblemsWarnAndTheImportGoesOn) {
    // Valid JSON of the wrong outer shape gets a warning of its own, different from that for text
    // that cannot be parsed, and the import carries on.
    WriteText(root / "blends" / "library.json", R"({"id":"not an array"})");
    WriteText(root / "settings" / "app.json", R"([1])");
    WriteText(root / "settings" / "ui" / "automation.json", R"({"a":1})");
    const MigrationReport report = Migrate();
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.warnings, (std::vector<std::string>{"blends: expected a JSON array",
                                                         "app-settings: expected a JSON object"}));
    // A source that yields nothing gets no line, so the two rejected files are absent here.
    EXPECT_EQ(report.lines, std::vector<std::string>{"document/automation: 1"});
}

TEST_F(MigrationTest, DuplicateIdsKeepTheLastWritten) {
    WriteText(root / "blends" / "library.json", R"([{"id":"b","v":1},{"id":"b","v":2}])");
    const MigrationReport report = Migrate();
    // The line counts the entries written, not the rows that remain: two entries with the same id
    // give "blends: 2" but leave one row.
    EXPECT_EQ(report.lines, std::vector<std::string>{"blends: 2"});
    // The second entry replaces the first, although stored items are otherwise left alone. That
    // protection covers rows that were there before the import, not those it wrote itself.
    EXPECT_EQ(store.Get("blend", "b"), std::optional<std::string>(R"({"id":"b","v":2})"));
}

TEST_F(MigrationTest, TheRiffLibraryFolderFollowsTheSettingOnlyWhenItIsANonEmptyText) {
    struct Case {
        const char* name;
        json setting;
        // Tells which of the two index files below should end up in the store.
        bool custom;
    };
    const Case cases[] = {{"text", (temp.path() / "riffs").string(), true},
                          {"empty", "", false},
                          {"number", 5, false}};
    for (const Case& c : cases) {
        // Each case needs its own tree and store, because a store is migrated only once.
        TempFolder local;
        fs::path r = local.path() / "v1";
        WriteText(r / "settings" / "app.json", json{{"riffLibrary.path", c.setting}}.dump());
        // Both index files exist in each case, so the stored text shows which folder was chosen
        // and not merely which file could be found.
        WriteText(temp.path() / "riffs" / "riff-library-index.json", R"({"from":"custom"})");
        WriteText(r / "riff-library" / "riff-library-index.json", R"({"from":"default"})");
        JsonStore s;
        std::string e;
        ASSERT_EQ(s.Open(r / "quillvane.db", e), JsonStore::OpenResult::Ok);
        MigrateLegacyJsonTree(s, r, r / "presets" / "user", local.path() / "none");
        EXPECT_EQ(s.Get("document", "riff-library"),
                  std::optional<std::string>(c.custom ? R"({"from":"custom"})" : R"({"from":"default"})"))
            << c.name;
    }
}

TEST_F(MigrationTest, AClosedStoreIsReported) {
    store.Close();
    const MigrationReport report = Migrate();
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.warnings, std::vector<std::string>{"store is not open"});
    // The catch-up pass answers a closed store with the same warning as the main import.
    EXPECT_EQ(ImportMissedCompositePresets(store, composites).warnings, std::vector<std::string>{"store is not open"});
}

TEST_F(MigrationTest, CatchUpPassImportsCompositePresetsOnceKeepingStoredOnes) {
    // Sets up a store whose main migration is done but whose key for imported composites is
    // missing, which is the state the catch-up pass is for.
    ASSERT_TRUE(store.SetMeta("schema_version", "1"));
    ASSERT_TRUE(store.Put("composite", "Old", R"({"stored":true})"));
    WriteText(composites / "Old.composite.json", R"({"stored":false})");
    WriteText(composites / "New.composite.json", R"({"name":"New"})");
    const MigrationReport report = ImportMissedCompositePresets(store, composites);
    EXPECT_TRUE(report.ran);
    EXPECT_TRUE(report.ok);
    // Two files, two lines: "New" is imported, while "Old" is already stored and keeps its text.
    EXPECT_EQ(report.lines, (std::vector<std::string>{"composite-presets: 1",
                                                      "composite-presets: 1 already in the library, left as they are"}));
    EXPECT_EQ(store.Get("composite", "Old"), std::optional<std::string>(R"({"stored":true})"));
    EXPECT_TRUE(store.Exists("composite", "New"));
    // This key is separate from schema_version and is what makes the second call return without
    // running.
    EXPECT_TRUE(store.GetMeta("composite_presets_imported"));
    const MigrationReport again = ImportMissedCompositePresets(store, composites);
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.ran);
}

TEST_F(MigrationTest, CatchUpPassWaitsForTheMainMigration) {
    WriteText(composites / "New.composite.json", "{}");
    // Without schema_version the pass does nothing and gives ok = false with no warning. Nothing
    // is lost by that, since the main import reads the same folder and sets the same key.
    const MigrationReport report = ImportMissedCompositePresets(store, composites);
    EXPECT_FALSE(report.ok);
    EXPECT_FALSE(report.ran);
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_EQ(store.Count("composite"), 0);
}

// SIGKILL cannot be caught, so no destructor, rollback or close runs in the child, and only
// SQLite's own recovery can tidy up.
void KillSelfNow() { ::raise(SIGKILL); }

TEST_F(MigrationTest, AProcessKilledMidImportLeavesNothingAndTheNextStartImports) {
    WriteFullTree();
    store.Close();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork and so only in the child; the parent's own import further down runs
        // without the hook.
        SetMigrationHookForTesting(&KillSelfNow);
        JsonStore s;
        std::string e;
        s.Open(db, e);
        MigrateLegacyJsonTree(s, root, presets, composites);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves that the hook fired, because a child that got through the import would have exited
    // with 0.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM items;"), "0");
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM meta;"), "0");
    Open();
    // The full count shows that the killed run left nothing behind that would make this one skip
    // items.
    EXPECT_EQ(Migrate().itemsImported, 22u);
}

// Child process: opens the store, migrates and exits with 10 when it imported, 11 when it
// found the work done, 12 on failure.
[[noreturn]] void MigrateInChild(const fs::path& db, const fs::path& root, const fs::path& presets,
                                 const fs::path& composites, int startFd) {
    char go;
    // Blocks until the parent sends a byte, so the parent decides when the import starts. If the
    // pipe is closed without one, the child leaves with 13.
    if (::read(startFd, &go, 1) != 1) ::_exit(13);
    JsonStore s;
    std::string e;
    if (s.Open(db, e) != JsonStore::OpenResult::Ok) ::_exit(12);
    MigrationReport r = MigrateLegacyJsonTree(s, root, presets, composites);
    // Closed by hand, because _exit runs no destructors.
    s.Close();
    ::_exit(!r.ok ? 12 : r.ran ? 10 : 11);
}

TEST_F(MigrationTest, TwoProcessesMigratingAtOnceImportOnce) {
    WriteFullTree();
    // The extra files make the import longer, so that the two processes are likely to overlap.
    // They have no id, so their names serve as ids and give 400 more presets.
    for (int i = 0; i < 400; ++i) WriteText(presets / ("bulk" + std::to_string(i) + ".json"), R"({"n":1})");
    store.Close();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t children[2];
    for (pid_t& c : children) {
        c = ::fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            ::close(pipeFds[1]);
            MigrateInChild(db, root, presets, composites, pipeFds[0]);
        }
    }
    ::close(pipeFds[0]);
    // One byte for each child, sent once both exist, so that neither gets a head start from being
    // forked first.
    ASSERT_EQ(::write(pipeFds[1], "gg", 2), 2);
    ::close(pipeFds[1]);
    int codes[2];
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
        ASSERT_TRUE(WIFEXITED(status));
        codes[i] = WEXITSTATUS(status);
    }
    // Either child may win, so the codes are sorted: one must have imported (10) and the other
    // found the work done (11).
    std::sort(codes, codes + 2);
    EXPECT_EQ(codes[0], 10);
    EXPECT_EQ(codes[1], 11);
    // The 400 bulk files plus "Clean" and "P-42".
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM items WHERE type='preset';"), "402");
    EXPECT_EQ(Sqlite(db, "SELECT value FROM meta WHERE key='schema_version';"), "1");
}

// A global because the hook is a plain function without arguments. It is set before the fork, so
// the child inherits the path.
std::string g_holdingFlag;
void HoldTheLockLongerThanTheOrdinaryTimeout() {
    // Tells the parent that the child has reached the hook, inside its import.
    test::WriteText(g_holdingFlag, "holding");
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
}

// The ordinary busy timeout is 5 s; an instance that arrives during a longer import must
// wait for it instead of failing.
TEST_F(MigrationTest, ASecondInstanceWaitsOutALongImport) {
    WriteFullTree();
    store.Close();
    g_holdingFlag = (temp.path() / "holding").string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetMigrationHookForTesting(&HoldTheLockLongerThanTheOrdinaryTimeout);
        JsonStore s;
        std::string e;
        if (s.Open(db, e) != JsonStore::OpenResult::Ok) ::_exit(12);
        MigrationReport r = MigrateLegacyJsonTree(s, root, presets, composites);
        s.Close();
        ::_exit(r.ok && r.ran ? 10 : 12);
    }
    // Polls for at most 1000 times 10 ms, about ten seconds, so a child that never gets there
    // fails the test instead of hanging it.
    for (int i = 0; i < 1000 && !fs::exists(g_holdingFlag); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(g_holdingFlag));
    // Opening has to succeed while the child is still writing; the waiting belongs to the import
    // that follows.
    Open();
    // Started after the flag was seen, a little into the child's 6.5 s pause, which still leaves
    // clearly more than the 5 s demanded below.
    const auto start = std::chrono::steady_clock::now();
    const MigrationReport report = Migrate();
    const auto waited = std::chrono::steady_clock::now() - start;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 10);
    EXPECT_TRUE(report.ok);
    // Once the wait is over, the import looks again, finds the child's work and adds nothing.
    EXPECT_FALSE(report.ran);
    EXPECT_GT(waited, std::chrono::seconds(5));
    EXPECT_EQ(store.Count("preset"), 2);
}

TEST_F(MigrationTest, AnInstanceThatWaitedForTheLockFindsTheWorkDoneAndAddsNothing) {
    WriteFullTree();
    store.Close();
    // The child is forked before the other connection exists: SQLite's per-process lock
    // bookkeeping must not be copied into it.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[1]);
        MigrateInChild(db, root, presets, composites, pipeFds[0]);
    }
    ::close(pipeFds[0]);
    // Another instance holds the write lock while it migrates.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once. The key stays invisible to others until the
    // commit, so the child's first check still sees a store that was not migrated.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO meta(key, value) VALUES('schema_version', '1');",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    // Sent after the lock is held, so the child cannot get in first.
    ASSERT_EQ(::write(pipeFds[1], "g", 1), 1);
    ::close(pipeFds[1]);
    // Give the child time to pass its first check and queue on the lock.
    for (int i = 0; i < 200 && ReadText(SessionLog::Path(root)).find("Importing the legacy library") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This line is logged after the first check, so finding it shows that the child went past that
    // check and did not just exit early.
    EXPECT_NE(ReadText(SessionLog::Path(root)).find("Importing the legacy library"), std::string::npos);
    // Frees the lock and makes the key visible in the same step, so the child finds it as soon as
    // its turn comes.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 11 means that the child checked again after getting the lock.
    EXPECT_EQ(WEXITSTATUS(status), 11);
    // The other connection wrote nothing but the key, while a full tree lies on disk. Any row here
    // would mean that the child had imported in spite of it.
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM items;"), "0");
    EXPECT_FALSE(fs::exists(Marker()));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::storage
