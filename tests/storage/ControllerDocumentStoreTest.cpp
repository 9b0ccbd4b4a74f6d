/*
 * Runs the controller's document store on real files: first opening, import of the legacy JSON
 * tree, moving aside and salvaging a damaged database, and loading and saving UI documents. The
 * fixture places the data below a temporary folder and records log lines, touched sync domains and
 * the saved automation value for the tests to compare. The store opens on first use and not in the
 * constructor, so a test lays out or damages its files first, then calls GetJsonStore(), and looks
 * at the log and OpenReport() after that.
 */
#include "storage/ControllerDocumentStore.h"

#include "platform/FileSystemOps.h"
#include "storage/LegacyMigration.h"
#include "tests/storage/StorageTestSupport.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {
namespace fs = std::filesystem;
using nlohmann::json;
using test::ReadText;
using test::Sqlite;
using test::TempFolder;
using test::WriteText;

// The callbacks in Env() capture this fixture, so a controller must not outlive it; the tests keep
// theirs as locals. Two calls of Env() describe the same folders, which lets a second controller
// play the next program start.
class ControllerStoreTest : public ::testing::Test {
protected:
    ControllerDocumentStore::Environment Env() {
        ControllerDocumentStore::Environment env;
        env.dataRoot = temp.path() / "data" / "v1";
        env.presetsFolder = env.dataRoot / "presets";
        env.userDataFolder = temp.path() / "product";
        env.log = [this](std::string_view line) {
            // Log lines may come from several threads, as in the concurrent opening test. The
            // other two callbacks take no lock, so tests save documents from one thread.
            std::lock_guard<std::mutex> lock(mutex);
            logged.emplace_back(line);
        };
        env.touchSharedSyncState = [this](const std::vector<std::string>& domains) {
            touched.push_back(domains);
            return true;
        };
        env.automationSaved = [this](const json& value) { automation = value; };
        return env;
    }
    fs::path Db() const { return temp.path() / "data" / "v1" / "quillvane.db"; }

    TempFolder temp;
    std::mutex mutex;
    std::vector<std::string> logged;
    std::vector<std::vector<std::string>> touched;
    // Holds the last value handed to automationSaved and stays null until then.
    json automation;
};

TEST_F(ControllerStoreTest, FirstStartCreatesTheStoreImportsAndLogsTheReportOnce) {
    const fs::path root = temp.path() / "data" / "v1";
    WriteText(root / "presets" / "user" / "Clean.json", R"({"name":"Clean"})");
    // The second entry has no id: it must be skipped and mentioned in the report, not counted as
    // an item.
    WriteText(root / "blends" / "library.json", R"([{"id":"b1"},{"nope":1}])");
    WriteText(temp.path() / "product" / "composite-presets" / "Rig.composite.json", "{}");
    {
        ControllerDocumentStore controller(Env());
        EXPECT_EQ(controller.DocumentStorePath(), Db());
        storage::JsonStore& store = controller.GetJsonStore();
        EXPECT_TRUE(store.IsOpen());
        // Later calls return the same object, so a caller may keep the reference while the
        // controller lives.
        EXPECT_EQ(&controller.GetJsonStore(), &store);
        EXPECT_TRUE(store.Exists("preset", "Clean"));
        // The id is the file name without the whole ".composite.json" ending.
        EXPECT_TRUE(store.Exists("composite", "Rig"));
    }
    ASSERT_EQ(logged.size(), 1u);
    // The 3 is the sum of the lines below it, one blend, one preset and one composite. The skipped
    // entry appears only in the "!" line.
    EXPECT_EQ(logged[0], "Imported the legacy JSON tree into " + Db().generic_string() +
                             ": 3 items\n  blends: 1\n  presets: 1\n  composite-presets: 1"
                             "\n  ! blends: 1 entries had no usable id and were skipped");
    // From here on a second start is played: it finds the finished store and must not import or
    // report again.
    logged.clear();
    ControllerDocumentStore again(Env());
    EXPECT_TRUE(again.GetJsonStore().IsOpen());
    EXPECT_TRUE(logged.empty());
}

TEST_F(ControllerStoreTest, ConcurrentFirstCallsOpenOnce) {
    ControllerDocumentStore controller(Env());
    std::vector<std::thread> threads;
    std::atomic<int> open{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] { open += controller.GetJsonStore().IsOpen() ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(open.load(), 6);
    // Even an empty legacy tree produces a report on first opening, so exactly one line shows that
    // one thread opened the store and the other five got the result.
    EXPECT_EQ(logged.size(), 1u); // one import report
}

TEST_F(ControllerStoreTest, ADamagedStoreIsMovedAsideWithItsSideFilesAndRebuilt) {
    // A page of the letter G has no SQLite header, so the database cannot even be opened for
    // salvage.
    WriteText(Db(), std::string(4096, 'G'));
    fs::path wal = Db(), shm = Db();
    // += appends to the file name, whereas / would add a path component. SQLite looks for its side
    // files under exactly these names.
    wal += "-wal";
    shm += "-shm";
    WriteText(wal, "not a log");
    WriteText(shm, "not an index");
    WriteText(temp.path() / "data" / "v1" / "presets" / "user" / "Clean.json", "{}");

    ControllerDocumentStore controller(Env());
    storage::JsonStore& store = controller.GetJsonStore();
    ASSERT_TRUE(store.IsOpen());
    EXPECT_TRUE(store.Exists("preset", "Clean"));

    fs::path moved;
    for (const auto& e : fs::directory_iterator(Db().parent_path())) {
        const std::string name = e.path().filename().string();
        // The prefix is 21 characters long, so the search for another '-' starts right behind it.
        // It passes over side files such as "quillvane.db.damaged-<digits>-wal" and leaves the
        // database copy itself.
        if (name.rfind("quillvane.db.damaged-", 0) == 0 && name.find('-', 21) == std::string::npos) moved = e.path();
    }
    ASSERT_FALSE(moved.empty());
    const std::string digits = moved.filename().string().substr(std::string("quillvane.db.damaged-").size());
    EXPECT_EQ(digits.size(), 10u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(ReadText(moved), std::string(4096, 'G'));
    // SQLite drops side files it cannot use when it gives up on such a file; the next test
    // shows committed pages travelling with the copy.

    ASSERT_GE(logged.size(), 2u);
    // The order of the lines follows the steps: damage found and file moved, rows salvaged into a
    // new store, legacy files imported.
    EXPECT_EQ(logged[0].rfind("The document store at " + Db().generic_string() +
                                  " was damaged (database failed its integrity check: ", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find("). It has been moved to " + moved.generic_string() +
                             " and the library will be rebuilt from the legacy files."), std::string::npos)
        << logged[0];
    ASSERT_GE(logged.size(), 3u);
    EXPECT_EQ(logged[1], "Salvaged 0 items and 0 meta values from " + moved.generic_string() + " into " +
                             Db().generic_string() + "; 0 items it still lists could not be read; nothing could be "
                             "read: file is not a database");
    EXPECT_EQ(logged[2].rfind("Imported the legacy JSON tree into ", 0), 0u);
}

// A store of 3000 rows with a broken page, and one committed row ('x', 'precious') that is
// still only in the write-ahead log: the process that wrote it died before a checkpoint.
void MakeDamagedStoreWithARowOnlyInTheLog(const fs::path& path) {
    {
        // The inner scope ends this connection before the fork below, since a SQLite connection
        // must not be carried into a child process.
        storage::JsonStore store;
        std::string error;
        ASSERT_EQ(store.Open(path, error), storage::JsonStore::OpenResult::Ok);
        store.RunInTransaction([&] {
            for (int i = 0; i < 3000; ++i) store.Put("preset", "id-" + std::to_string(i), std::string(200, 'p'));
            return true;
        });
    }
    // Closing the last connection normally folds the log into the database and deletes it. A child
    // that leaves through _exit skips that, so its committed row stays in the log.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // With automatic checkpoints off, the insert cannot reach the main file. It commits on its
        // own, as no transaction is open around it.
        int rc = sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0; INSERT INTO items VALUES('x','precious','1',1);",
                              nullptr, nullptr, nullptr);
        ::_exit(rc == SQLITE_OK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // These fatal checks only leave this helper, which is why its callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fs::path wal = path;
    wal += "-wal";
    ASSERT_GT(fs::file_size(wal), 0u);
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(4096, '\x5A');
    // Offset 40 * 4096 = 163840 is the start of page 41. 3000 rows of 200 characters take more
    // than 600000 bytes, so it lies well inside the file, and the first page with the header stays
    // intact.
    f.seekp(40 * 4096);
    f.write(garbage.data(), 4096);
}

TEST_F(ControllerStoreTest, CommittedPagesInTheLogTravelWithTheDamagedCopy) {
    ASSERT_NO_FATAL_FAILURE(MakeDamagedStoreWithARowOnlyInTheLog(Db()));
    ControllerDocumentStore controller(Env());
    ASSERT_TRUE(controller.GetJsonStore().IsOpen());
    // The row only the log held is read from the moved copy and salvaged.
    EXPECT_EQ(controller.GetJsonStore().Get("x", "precious"), std::optional<std::string>("1"));
    fs::path moved;
    for (const auto& e : fs::directory_iterator(Db().parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("quillvane.db.damaged-", 0) == 0 && name.find('-', 21) == std::string::npos) moved = e.path();
    }
    ASSERT_FALSE(moved.empty()) << (logged.empty() ? "" : logged[0]);
    // The main file never held this row, so the query finds it only if the log was moved along
    // under the copy's name.
    EXPECT_EQ(Sqlite(moved, "SELECT json FROM items WHERE type='x' AND id='precious';"), "1");
}

TEST_F(ControllerStoreTest, TheMovedAsideCopyAndItsLogStayAsTheyWereFound) {
    ASSERT_NO_FATAL_FAILURE(MakeDamagedStoreWithARowOnlyInTheLog(Db()));
    fs::path wal = Db();
    wal += "-wal";
    // Both files are read before the controller exists, since opening the store moves them.
    const std::string dbBytes = ReadText(Db());
    const std::string walBytes = ReadText(wal);
    ASSERT_FALSE(walBytes.empty());

    ControllerDocumentStore controller(Env());
    ASSERT_TRUE(controller.GetJsonStore().IsOpen());
    EXPECT_EQ(controller.GetJsonStore().Get("x", "precious"), std::optional<std::string>("1"));
    const fs::path moved = controller.OpenReport().movedTo;
    ASSERT_FALSE(moved.empty());
    // Salvage only reads: the log is neither folded into the copy nor deleted.
    fs::path movedWal = moved;
    movedWal += "-wal";
    ASSERT_TRUE(fs::exists(movedWal));
    // Comparing inside EXPECT_TRUE keeps a failure from printing several hundred kilobytes. The
    // bytes are compared because a query on the copy could itself fold the log in.
    EXPECT_TRUE(ReadText(moved) == dbBytes);
    EXPECT_TRUE(ReadText(movedWal) == walBytes);
}

// Replaces the file move and returns an errno value. A source that exists is refused with EACCES;
// one that does not gives ENOENT, so absent side files still look absent and not locked.
int RefuseMoves(const char* from, const char*) { return ::access(from, F_OK) == 0 ? EACCES : ENOENT; }

TEST_F(ControllerStoreTest, ADamagedStoreThatCannotBeMovedStaysClosedAndLoadsGiveDefaults) {
    WriteText(Db(), std::string(4096, 'G'));
    platform::FileSystemOps ops;
    ops.moveReplace = &RefuseMoves;
    // Declared before the controller, so the refusing move is in force when the store opens and is
    // withdrawn only after the controller is gone.
    platform::ScopedFileSystemOps scoped(ops);
    ControllerDocumentStore controller(Env());
    EXPECT_FALSE(controller.GetJsonStore().IsOpen());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "The document store at " + Db().generic_string() +
                             " is damaged and could not be moved aside: " + std::strerror(EACCES));
    // A store that cannot be moved must be left untouched: no fresh database may be written over
    // it.
    EXPECT_EQ(ReadText(Db()), std::string(4096, 'G'));
    // With the store closed, a load hands back the caller's default. The save below is logged as
    // failed and touches no sync domain, so nothing is announced that was not stored.
    EXPECT_EQ(controller.LoadUIStorageDocument("setlists.json", json{{"d", 1}}), (json{{"d", 1}}));
    controller.SaveUIStorageDocument("setlists.json", json::array());
    EXPECT_EQ(logged.back(), "Failed to save UI storage document: setlists");
    EXPECT_TRUE(touched.empty());
}

TEST_F(ControllerStoreTest, AStoreThatCannotBeOpenedIsLogged) {
    // A regular file named "data" makes it impossible to create the folders below it. That is no
    // damage, so there is one log line and no move.
    WriteText(temp.path() / "data", "a file where the folder should be");
    ControllerDocumentStore controller(Env());
    EXPECT_FALSE(controller.GetJsonStore().IsOpen());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Could not open the document store at " + Db().generic_string() + ": ", 0), 0u);
}

TEST(UIStorageItemKey, DropsFromTheLastJsonSuffixOn) {
    // The cut is made at the last ".json" wherever it stands, not just at the end: "a.json.json"
    // keeps its first one, and "x.jsonx" loses the final x as well. Names such as "x.json" and
    // "x.jsonx" therefore share one key.
    const std::pair<const char*, const char*> cases[] = {
        {"automation.json", "automation"}, {"preset-folders.json", "preset-folders"}, {"uiStorage", "uiStorage"},
        {"a.json.json", "a.json"},         {".json", ""},                        {"x.jsonx", "x"},
        {"", ""}};
    for (const auto& [name, key] : cases) EXPECT_EQ(ControllerDocumentStore::UIStorageItemKey(name), key) << name;
}

TEST_F(ControllerStoreTest, SavedDocumentsTouchTheirSyncDomain) {
    ControllerDocumentStore controller(Env());
    // The three preset documents share one domain, and a name without a domain of its own falls
    // back to "uiStorage".
    const std::pair<const char*, const char*> cases[] = {
        {"automation.json", "automation"},      {"setlists.json", "setlists"},
        {"preset-folders.json", "presetMetadata"}, {"preset-favorites.json", "presetMetadata"},
        {"preset-ratings.json", "presetMetadata"}, {"effect-presets.json", "uiStorage"},
        {"custom-thing.json", "uiStorage"}};
    for (const auto& [name, domain] : cases) {
        // Emptied for each document, so one save has to cause exactly one touch with exactly one
        // domain.
        touched.clear();
        controller.SaveUIStorageDocument(name, json{{"saved", name}});
        ASSERT_EQ(touched.size(), 1u) << name;
        EXPECT_EQ(touched[0], std::vector<std::string>{domain}) << name;
        EXPECT_EQ(controller.LoadUIStorageDocument(name, json()), (json{{"saved", name}})) << name;
        EXPECT_EQ(controller.GetJsonStore().Exists("document", ControllerDocumentStore::UIStorageItemKey(name)), true);
    }
    // The automation document is saved first, so this also shows that the six later saves did not
    // reach the automation callback.
    EXPECT_EQ(automation, (json{{"saved", "automation.json"}}));
}

TEST_F(ControllerStoreTest, StoredNullAndUnparseableDocumentsGiveTheDefault) {
    ControllerDocumentStore controller(Env());
    // Written straight into the store, because the save method takes a JSON value and could not
    // produce the broken text below.
    controller.GetJsonStore().Put("document", "setlists", "null");
    controller.GetJsonStore().Put("document", "automation", "{broken");
    EXPECT_EQ(controller.LoadUIStorageDocument("setlists.json", json{{"default", true}}), (json{{"default", true}}));
    EXPECT_EQ(controller.LoadUIStorageDocument("automation.json", json::array()), json::array());
    EXPECT_EQ(controller.LoadUIStorageDocument("missing.json", 7), json(7));
}

TEST_F(ControllerStoreTest, WriteFileOrReportLogsTheForwardSlashPathOnFailure) {
    ControllerDocumentStore controller(Env());
    const fs::path good = temp.path() / "out.bin";
    EXPECT_TRUE(controller.WriteFileOrReport(good, {1, 2, 3}));
    EXPECT_EQ(ReadText(good), std::string("\x01\x02\x03", 3));
    // Still empty although a first opening logs an import report, so neither the constructor nor
    // this write has opened the store.
    EXPECT_TRUE(logged.empty());
    const fs::path bad = temp.path() / "missing" / "out.bin";
    EXPECT_FALSE(controller.WriteFileOrReport(bad, {1}));
    ASSERT_EQ(logged.size(), 1u);
    // The data goes to a temporary file in the target's folder first. The missing folder is not
    // created, so the write already fails at that step.
    EXPECT_EQ(logged[0], "Failed to write " + bad.generic_string() + ": could not create a temporary file beside the target");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// A store of 300 documents, closed cleanly (everything checkpointed into the file).
std::map<std::string, std::string> WriteStoreOf300(const fs::path& db) {
    // Filled along with the store and returned, so that a test can compare each salvaged row with
    // the text that was written.
    std::map<std::string, std::string> docs;
    storage::JsonStore store;
    std::string error;
    EXPECT_EQ(store.Open(db, error), storage::JsonStore::OpenResult::Ok) << error;
    store.RunInTransaction([&] {
        for (int i = 0; i < 300; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "p%03d", i);
            // One document is 925 bytes long, so about four fit on a 4096-byte page. The 300 rows
            // spread over some 75 leaf pages, enough for the damage cases to skip ten and break
            // two.
            const std::string json = R"({"name":")" + std::string(id) + R"(","body":")" + std::string(900, 'a' + i % 26) + R"("})";
            docs[id] = json;
            store.Put("preset", id, json);
        }
        // One of these two values is expected to be salvaged. The schema version belongs to the
        // import, which has to run again on a rebuilt store and sets it anew.
        store.SetMeta("schema_version", "1");
        store.SetMeta("nam_metadata_revision", "2");
        return true;
    });
    // After the close the main file holds the complete data; pages left in a log could otherwise
    // hide the damage done to the file.
    store.Close();
    return docs;
}

// SQLite counts pages from 1, so page 12 starts at 11 * 4096 = 45056. Opening for input and output
// leaves the rest of the file as it is.
void Overwrite(const fs::path& db, long page, long pageSize) {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(static_cast<size_t>(pageSize), '\x5A');
    f.seekp((page - 1) * pageSize);
    f.write(garbage.data(), pageSize);
}

struct DamageCase {
    const char* name;
    // Damages the file; returns how many of the 300 must be lost exactly (-1: not known).
    std::function<int(const fs::path& db)> damage;
    // True demands at least one salvaged row. False demands a salvage error text, but does not
    // forbid that some rows were read.
    bool anySalvaged;
};
// Lets a failing test print the case by name; GoogleTest would otherwise dump the raw bytes of the
// struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedStoreSalvage : public ControllerStoreTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedStoreSalvage, KeepsEveryReadableRowAndReportsWhatWasLost) {
    const auto docs = WriteStoreOf300(Db());
    // The damage must be done between closing the store and the controller's first opening, and
    // the loss is known only from what the case returns.
    const int mustLose = GetParam().damage(Db());
    ControllerDocumentStore controller(Env());
    storage::JsonStore& store = controller.GetJsonStore();
    ASSERT_TRUE(store.IsOpen());
    const StoreOpenReport& report = controller.OpenReport();
    EXPECT_TRUE(report.damaged);
    ASSERT_FALSE(report.movedTo.empty());
    EXPECT_TRUE(fs::exists(report.movedTo));
    const std::vector<storage::StoreItem> kept = store.List("preset");
    // This test writes no legacy files, so the presets in the new store can only come from the
    // salvage and must match its count.
    EXPECT_EQ(static_cast<std::int64_t>(kept.size()), report.itemsSalvaged);
    for (const auto& item : kept) {
        ASSERT_EQ(docs.count(item.id), 1u) << item.id;
        // The full text is compared, so a row that was read only in part fails instead of passing
        // as salvaged.
        EXPECT_EQ(item.json, docs.at(item.id)) << item.id;
    }
    if (mustLose >= 0) {
        // The rows of the broken pages (a divider key next to them may go too); every
        // other row is kept, and each key the file still lists is accounted for.
        EXPECT_GE(report.itemsLost, mustLose);
        EXPECT_LE(report.itemsLost, mustLose + 2);
        EXPECT_EQ(report.itemsSalvaged + report.itemsLost, 300);
        EXPECT_EQ(report.metaSalvaged, 1);
        EXPECT_FALSE(report.salvageComplete);
    }
    if (GetParam().anySalvaged) {
        EXPECT_GT(report.itemsSalvaged, 0);
    }
    if (!GetParam().anySalvaged) {
        EXPECT_FALSE(report.salvageError.empty());
    }
    EXPECT_LE(report.itemsSalvaged + report.itemsLost, 300);
    // The line is searched for in the whole log, because the damage message comes before it and
    // the import report after it.
    bool logged_line = false;
    for (const auto& line : logged)
        logged_line = logged_line || line.rfind("Salvaged " + std::to_string(report.itemsSalvaged) + " items and ", 0) == 0;
    EXPECT_TRUE(logged_line);
}

// The presets of the broken pages still have their legacy files: the new store gets them
// back from there, and what was salvaged is not overwritten.
TEST_F(ControllerStoreTest, ADamagedStoreIsRefilledFromTheLegacyFilesOfWhatItLost) {
    const auto docs = WriteStoreOf300(Db());
    const fs::path legacy = temp.path() / "data" / "v1" / "presets" / "user";
    for (const auto& [id, text] : docs) {
        json older = json::parse(text);
        older["id"] = id;
        // The changed body marks where a row came from: "legacy" for the imported file, a run of
        // 900 equal letters for the salvaged row.
        older["body"] = "legacy";
        WriteText(legacy / (id + ".json"), older.dump());
    }
    // The dbstat table lists the pages of a table. Ten leaf pages are skipped and the next two
    // returned as one text such as "14,15", which is split at the comma below.
    const std::string pages = test::Sqlite(
        Db(), "SELECT group_concat(pageno) FROM (SELECT pageno FROM dbstat WHERE name='items' AND "
              "pagetype='leaf' ORDER BY pageno LIMIT 2 OFFSET 10);");
    Overwrite(Db(), std::stol(pages.substr(0, pages.find(','))), 4096);
    Overwrite(Db(), std::stol(pages.substr(pages.find(',') + 1)), 4096);

    ControllerDocumentStore controller(Env());
    ASSERT_TRUE(controller.GetJsonStore().IsOpen());
    const StoreOpenReport& report = controller.OpenReport();
    ASSERT_TRUE(report.damaged);
    ASSERT_GT(report.itemsLost, 0);
    EXPECT_EQ(report.metaSalvaged, 1) << "the import's own marks stay behind";
    const std::vector<storage::StoreItem> kept = controller.GetJsonStore().List("preset");
    EXPECT_EQ(kept.size(), 300u);
    std::int64_t fromLegacy = 0;
    for (const auto& item : kept) fromLegacy += json::parse(item.json)["body"] == "legacy" ? 1 : 0;
    // Equal counts prove both directions: a lost row was refilled, and a salvaged one was not
    // replaced by its older file.
    EXPECT_EQ(fromLegacy, report.itemsLost) << "exactly the lost ones came from the legacy files";
    // This value was not salvaged, so its presence shows that the import ran to the point where it
    // sets it.
    EXPECT_TRUE(controller.GetJsonStore().GetMeta("schema_version").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedStoreSalvage,
    ::testing::Values(
        DamageCase{"TwoBrokenLeafPagesOfA300DocumentStore",
                   [](const fs::path& db) {
                       // Two leaf pages of the items table, found through SQLite's page statistics.
                       const std::string pages = test::Sqlite(
                           db, "SELECT group_concat(pageno) FROM (SELECT pageno FROM dbstat WHERE name='items' AND "
                               "pagetype='leaf' ORDER BY pageno LIMIT 2 OFFSET 10);");
                       // ncell is the number of rows on a page. The sum must be read before the
                       // pages are overwritten, and it becomes the least loss expected: with 4 + 4
                       // = 8, the test accepts 8 to 10 lost rows.
                       const std::string counts = test::Sqlite(
                           db, "SELECT sum(ncell) FROM (SELECT ncell FROM dbstat WHERE name='items' AND "
                               "pagetype='leaf' ORDER BY pageno LIMIT 2 OFFSET 10);");
                       const long a = std::stol(pages.substr(0, pages.find(',')));
                       const long b = std::stol(pages.substr(pages.find(',') + 1));
                       Overwrite(db, a, 4096);
                       Overwrite(db, b, 4096);
                       return std::stoi(counts);
                   },
                   true},
        DamageCase{"NotSqliteAtAll",
                   [](const fs::path& db) {
                       // Without a SQLite header no row can be listed, so the loss is unknown and
                       // -1 turns off the exact checks.
                       test::WriteText(db, std::string(64 * 1024, 'G'));
                       return -1;
                   },
                   false},
        DamageCase{"TruncatedToAThird",
                   [](const fs::path& db) {
                       // The header survives the cut, but pages that the tree still points to now
                       // lie past the end of the file. How many rows can be read is left open,
                       // hence -1.
                       fs::resize_file(db, fs::file_size(db) / 3);
                       return -1;
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
