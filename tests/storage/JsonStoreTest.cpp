/*
 * Runs JsonStore against real SQLite files in temporary folders and checks what its calls return
 * as well as what ends up on disk. The fixture cases start with an open store, act on it, and then
 * look at the result through the same store, through SQL run on the file by path, or in the
 * session log text. The cases after them build their own files and stores: closed, damaged, locked
 * or unreachable ones. Those pin down how Open tells a file that is Damaged from one that merely
 * Failed to open, and that a refused store stays closed.
 */
#include "storage/JsonStore.h"

#include "platform/Log.h"
#include "storage/SessionLog.h"
#include "tests/storage/StorageTestSupport.h"

#include <fstream>
#include <sqlite3.h>
#include <thread>

#include <gtest/gtest.h>

namespace tonewell::storage {
namespace {
namespace TONEWELL_UNITY_ID {
namespace fs = std::filesystem;
using nlohmann::json;
using test::ReadText;
using test::Sqlite;
using test::TempFolder;

// Holds the CREATE texts in rowid order, which is the order of creation, one per line. SQLite
// keeps the text inside a statement as it was typed, so the runs of spaces matter: reformatting
// the schema statements breaks this comparison even when the tables stay the same.
constexpr const char* kExpectedSchema =
    "CREATE TABLE items (  type       TEXT NOT NULL,  id         TEXT NOT NULL,  json       TEXT NOT NULL,  "
    "updated_at INTEGER NOT NULL,  PRIMARY KEY (type, id)) WITHOUT ROWID\n"
    "CREATE INDEX idx_items_type_updated ON items(type, updated_at)\n"
    "CREATE TABLE meta (  key   TEXT PRIMARY KEY,  value TEXT NOT NULL)";

class JsonStoreTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the fixture's tests can take an
    // open store for granted.
    void SetUp() override { ASSERT_EQ(store.Open(dbPath(), error), JsonStore::OpenResult::Ok) << error; }
    // Nothing in the fixture creates the "nested" folder, so Open has to do it.
    fs::path dbPath() const { return temp.path() / "nested" / "quillvane.db"; }
    std::string LogText() const { return ReadText(SessionLog::Path(temp.path() / "nested")); }

    // Members are destroyed in reverse order, so the store goes before the folder object that its
    // file lives in.
    TempFolder temp;
    JsonStore store;
    std::string error;
};

TEST_F(JsonStoreTest, OpeningCreatesTheFolderTheSchemaAndWalMode) {
    EXPECT_TRUE(store.IsOpen());
    EXPECT_EQ(store.Path(), dbPath());
    EXPECT_EQ(Sqlite(dbPath(), "SELECT sql FROM sqlite_master ORDER BY rowid;"), kExpectedSchema);
    // WAL mode is recorded in the database file, so a query made by path sees it as well as the
    // store does.
    EXPECT_EQ(Sqlite(dbPath(), "PRAGMA journal_mode;"), "wal");
}

TEST_F(JsonStoreTest, RowsSurviveReopeningAndCloseCheckpointsTheLog) {
    ASSERT_TRUE(store.Put("preset", "p1", "{\"a\":1}"));
    store.Close();
    EXPECT_FALSE(store.IsOpen());
    EXPECT_TRUE(store.Path().empty());
    fs::path wal = dbPath();
    // Appending with += changes the file name itself; the / operator would add a path component
    // instead.
    wal += "-wal";
    // Both outcomes show a finished checkpoint: the log file is gone, or it is there with nothing
    // left in it.
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    EXPECT_EQ(Sqlite(dbPath(), "SELECT type, id, json FROM items;"), "preset|p1|{\"a\":1}");
    // Close leaves the object reusable, so the same store can open the file again.
    ASSERT_EQ(store.Open(dbPath(), error), JsonStore::OpenResult::Ok);
    EXPECT_EQ(store.Get("preset", "p1"), std::optional<std::string>("{\"a\":1}"));
}

TEST_F(JsonStoreTest, ASecondOpenFailsAndKeepsTheFirstConnection) {
    EXPECT_EQ(store.Open(dbPath(), error), JsonStore::OpenResult::Failed);
    EXPECT_EQ(error, "Store is already open");
    // The refused second Open must not have touched the live connection, so a write still goes
    // through.
    EXPECT_TRUE(store.Put("a", "b", "1"));
    EXPECT_FALSE(store.TryOpen(dbPath(), error));
}

TEST_F(JsonStoreTest, ValuesAreBoundNotSpliced) {
    // Pasted into a statement, this text would end the string literal and drop the table. The
    // count of 2 at the end shows that the table and both rows are still there.
    const std::string hostile = "x'); DROP TABLE items; --";
    // The explicit length keeps the byte after the NUL; built from the bare literal, the string
    // would end at "a".
    const std::string nul("a\0b", 3);
    // The third argument is not JSON, yet Put accepts it: the text is stored without being parsed.
    ASSERT_TRUE(store.Put(hostile, hostile, hostile));
    ASSERT_TRUE(store.Put("t", nul, "\"nul\""));
    EXPECT_EQ(store.Get(hostile, hostile), std::optional<std::string>(hostile));
    EXPECT_EQ(store.Get("t", nul), std::optional<std::string>("\"nul\""));
    EXPECT_FALSE(store.Exists("t", "a")); // the id is not cut at the NUL
    ASSERT_TRUE(store.SetMeta(hostile, hostile));
    EXPECT_EQ(store.GetMeta(hostile), std::optional<std::string>(hostile));
    EXPECT_EQ(Sqlite(dbPath(), "SELECT count(*) FROM items;"), "2");
}

TEST_F(JsonStoreTest, PutReplacesTextAndTimeAndEmptyKeysAreRefusedSilently) {
    ASSERT_TRUE(store.Put("preset", "p", "1"));
    // Sets the time far back, so the stamp of the second Put cannot be mistaken for the first
    // one's when both fall in the same millisecond.
    Sqlite(dbPath(), "UPDATE items SET updated_at = 5 WHERE id = 'p';");
    // Taken before the write and in milliseconds, so a stamp kept in seconds would be far smaller
    // and fail the comparison below.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(store.Put("preset", "p", "2"));
    EXPECT_EQ(store.Get("preset", "p"), std::optional<std::string>("2"));
    const std::int64_t stamp = store.List("preset").at(0).updated_at;
    EXPECT_GE(stamp, before);
    EXPECT_EQ(store.MaxUpdatedAt("preset"), stamp);

    EXPECT_FALSE(store.Put("", "id", "1"));
    EXPECT_FALSE(store.Put("type", "", "1"));
    EXPECT_EQ(store.Count("type"), 0);
    // The log file does not even exist, so neither the refused keys nor anything earlier in this
    // test logged a line.
    EXPECT_FALSE(fs::exists(SessionLog::Path(temp.path() / "nested")));
}

TEST_F(JsonStoreTest, ListsAreInByteOrderOfIdWithTheRequestedType) {
    // The ids go in unsorted, and a row of another type follows, so both the ordering and the type
    // filter have something to do.
    for (const char* id : {"b", "B", "a", "ab", "\xC3\xA9"}) ASSERT_TRUE(store.Put("preset", id, "{}"));
    ASSERT_TRUE(store.Put("other", "zz", "{}"));
    // Plain byte order: "B" (0x42) comes before "a" (0x61), "a" before the longer "ab", and the
    // two-byte letter starting with 0xC3 comes last. A collation that ignores case or follows a
    // locale would give another order.
    const std::vector<std::string> expected = {"B", "a", "ab", "b", "\xC3\xA9"};
    EXPECT_EQ(store.ListIds("preset"), expected);
    const auto items = store.List("preset");
    // Fatal on a mismatch, because the loop indexes both lists by the same counter.
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].id, expected[i]);
        EXPECT_EQ(items[i].type, "preset");
        EXPECT_EQ(items[i].json, "{}");
    }
    EXPECT_EQ(store.Count("preset"), 5);
}

TEST_F(JsonStoreTest, RemovalCountsAndMaxUpdatedAtCoverTypes) {
    // An empty type asks for the newest time across types, and a table without rows gives 0.
    EXPECT_EQ(store.MaxUpdatedAt(""), 0);
    ASSERT_TRUE(store.Put("a", "1", "1"));
    ASSERT_TRUE(store.Put("a", "2", "1"));
    ASSERT_TRUE(store.Put("b", "1", "1"));
    // Put stamps the current time, so known times have to be written by SQL behind the store's
    // back.
    Sqlite(dbPath(), "UPDATE items SET updated_at = 100 WHERE type='a'; UPDATE items SET updated_at = 300 WHERE type='b';");
    EXPECT_EQ(store.MaxUpdatedAt("a"), 100);
    EXPECT_EQ(store.MaxUpdatedAt(""), 300);
    EXPECT_EQ(store.MaxUpdatedAt("none"), 0);
    // Removing a row that is not there counts as success; the closed-store test shows where Remove
    // gives false.
    EXPECT_TRUE(store.Remove("a", "missing"));
    EXPECT_TRUE(store.Remove("a", "1"));
    EXPECT_FALSE(store.Exists("a", "1"));
    EXPECT_EQ(store.RemoveAllOfType("none"), 0);
    // One row, not two: "1" was removed above, which leaves "2".
    EXPECT_EQ(store.RemoveAllOfType("a"), 1);
    EXPECT_EQ(store.RemoveAllOfType("b"), 1);
}

TEST_F(JsonStoreTest, JsonRoundTripsCompactUtf8AndBadTextIsLoggedWithItsKey) {
    // nlohmann::json turns a brace list of pairs that start with a string into an object, while
    // {1, 2} has no such pairs and becomes an array.
    const json value = {{"name", "Caf\xC3\xA9"}, {"n", {1, 2}}};
    ASSERT_TRUE(store.PutJson("preset", "p", value));
    // The library keeps object keys sorted, so "n" comes before "name" although it was given
    // second. The text has no spaces, and the accented letter stays as raw UTF-8 instead of an
    // escape.
    EXPECT_EQ(store.Get("preset", "p"), std::optional<std::string>("{\"n\":[1,2],\"name\":\"Caf\xC3\xA9\"}"));
    EXPECT_EQ(store.GetJson("preset", "p"), std::optional<json>(value));

    // 0xFF cannot occur in UTF-8, so the value cannot be written out as JSON. The caller gets
    // false, no row appears, and the log names type and id.
    EXPECT_FALSE(store.PutJson("preset", "bad", json("\xFF\xFE")));
    EXPECT_FALSE(store.Exists("preset", "bad"));
    // The three escaped bytes are a dash in UTF-8. The reason that follows it is left out of the
    // comparison.
    EXPECT_NE(LogText().find("[JsonStore] Could not serialize preset:bad \xE2\x80\x94 "), std::string::npos);

    // Put takes broken text without complaint; the trouble shows when GetJson parses it, which
    // logs the key and returns an empty optional.
    ASSERT_TRUE(store.Put("preset", "broken", "{not json"));
    EXPECT_EQ(store.GetJson("preset", "broken"), std::nullopt);
    EXPECT_NE(LogText().find("[JsonStore] Unparseable document preset:broken \xE2\x80\x94 "), std::string::npos);
    ASSERT_TRUE(store.Put("preset", "comment", "{/* no */}"));
    EXPECT_EQ(store.GetJson("preset", "comment"), std::nullopt); // strict: no comments
}

TEST_F(JsonStoreTest, ParseItemJsonLogsThroughTheProcessLog) {
    ScopedLogCapture capture;
    // Called on the class without a store object, so its message is looked for in the process log
    // that the capture collects, not in a store's session log.
    EXPECT_EQ(JsonStore::ParseItemJson(StoreItem{"blend", "b1", "[1]", 0}), std::optional<json>(json::array({1})));
    EXPECT_EQ(JsonStore::ParseItemJson(StoreItem{"blend", "b2", "[", 0}), std::nullopt);
    EXPECT_TRUE(capture.Contains("[JsonStore] Unparseable document blend:b2 \xE2\x80\x94 "));
}

TEST_F(JsonStoreTest, ReplaceAllSwapsTheTypeAndAFailedItemKeepsTheOldOnes) {
    ASSERT_TRUE(store.Put("blend", "old1", "1"));
    ASSERT_TRUE(store.Put("blend", "old2", "2"));
    ASSERT_TRUE(store.Put("keep", "k", "3"));
    // The first item is fine and the second has no id. The call fails as a whole, so the old rows
    // stay and "n1" does not appear.
    EXPECT_FALSE(store.ReplaceAll("blend", {{"", "n1", "10", 0}, {"", "", "11", 0}}));
    // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
    // inside the braces.
    EXPECT_EQ(store.ListIds("blend"), (std::vector<std::string>{"old1", "old2"}));

    // The type inside an item does not matter: the one marked "ignored" lands under "blend". Id
    // "n1" comes twice and the later one wins, so three items leave two rows and "n1" holds 12.
    EXPECT_TRUE(store.ReplaceAll("blend", {{"ignored", "n1", "10", 7}, {"", "n2", "20", 0}, {"", "n1", "12", 0}}));
    EXPECT_EQ(store.ListIds("blend"), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(store.Get("blend", "n1"), std::optional<std::string>("12"));
    EXPECT_EQ(store.Count("keep"), 1);
    // An empty list is a valid replacement that clears the type, whereas an empty type is refused.
    EXPECT_TRUE(store.ReplaceAll("blend", {}));
    EXPECT_EQ(store.Count("blend"), 0);
    EXPECT_FALSE(store.ReplaceAll("", {}));
}

TEST_F(JsonStoreTest, AWriteRefusedByATriggerRollsBackReplaceAll) {
    ASSERT_TRUE(store.Put("blend", "old", "1"));
    // Lets SQLite itself refuse a row halfway through: "fine" is accepted before "poison" aborts,
    // so ReplaceAll has both a deletion and an insert to undo.
    Sqlite(dbPath(), "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.id = 'poison' "
                     "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    EXPECT_FALSE(store.ReplaceAll("blend", {{"", "fine", "1", 0}, {"", "poison", "2", 0}}));
    EXPECT_EQ(store.ListIds("blend"), std::vector<std::string>{"old"});
    // The failure is logged under Put, although the caller used ReplaceAll.
    EXPECT_NE(LogText().find("[JsonStore] Put: refused by test"), std::string::npos);
}

TEST_F(JsonStoreTest, TransactionsCommitRollBackAndSurviveThrowingBodies) {
    // The body's return value decides: true commits, false rolls back.
    EXPECT_TRUE(store.RunInTransaction([&] { return store.Put("t", "kept", "1"); }));
    EXPECT_FALSE(store.RunInTransaction([&] {
        store.Put("t", "dropped", "1");
        return false;
    }));
    // The body has no return statement, so without "-> bool" the lambda would return void and
    // could not serve as a transaction body.
    EXPECT_FALSE(store.RunInTransaction([&]() -> bool {
        store.Put("t", "thrown", "1");
        throw std::runtime_error("boom");
    }));
    EXPECT_EQ(store.ListIds("t"), std::vector<std::string>{"kept"});
    EXPECT_NE(LogText().find("[JsonStore] Transaction body threw: boom"), std::string::npos);
    // An int is not a std::exception, so there is no message to log. It still must not escape from
    // RunInTransaction.
    EXPECT_FALSE(store.RunInTransaction([]() -> bool { throw 42; }));
    EXPECT_NE(LogText().find("[JsonStore] Transaction body threw an unknown exception"), std::string::npos);
}

TEST_F(JsonStoreTest, NestedTransactionsUndoOnlyTheirOwnWork) {
    bool ok = store.RunInTransaction([&] {
        store.Put("t", "outer", "1");
        EXPECT_FALSE(store.RunInTransaction([&] {
            store.Put("t", "inner-dropped", "1");
            return false;
        }));
        EXPECT_TRUE(store.RunInTransaction([&] {
            store.Put("t", "inner-kept", "1");
            // third level
            EXPECT_FALSE(store.RunInTransaction([&]() -> bool {
                store.Put("t", "deepest-thrown", "1");
                // The exception stops at the call that started this level. The level above gets
                // false and goes on to store "deepest-kept".
                throw std::runtime_error("deep");
            }));
            return store.RunInTransaction([&] { return store.Put("t", "deepest-kept", "1"); });
        }));
        return true;
    });
    EXPECT_TRUE(ok);
    // Three of the five rows survive, one from each level; the rows of the two failed inner
    // transactions are gone.
    EXPECT_EQ(store.ListIds("t"), (std::vector<std::string>{"deepest-kept", "inner-kept", "outer"}));
    EXPECT_NE(LogText().find("[JsonStore] Nested transaction body threw: deep"), std::string::npos);

    // Inner work that committed inside a rolled-back outer transaction is gone too.
    EXPECT_FALSE(store.RunInTransaction([&] {
        store.RunInTransaction([&] { return store.Put("t", "inner-of-failed", "1"); });
        return false;
    }));
    EXPECT_FALSE(store.Exists("t", "inner-of-failed"));
}

TEST_F(JsonStoreTest, OtherThreadsWaitForARunningTransaction) {
    std::atomic<bool> inside{false};
    // Declared outside the body because it can be joined only after the commit. Joining inside
    // would wait for a thread that is itself waiting for this transaction, and neither would move.
    std::thread writer;
    store.RunInTransaction([&] {
        store.Put("t", "a", "1");
        writer = std::thread([&] {
            // Set before the write, so it proves only that the thread has started; the short sleep
            // below gives it time to reach the mutex.
            inside = true;
            store.Put("t", "b", "1"); // blocks on the store mutex until the commit
        });
        while (!inside) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // This thread can still use the store inside its own transaction. A slow writer would
        // leave the row missing too, so timing cannot make this check fail by mistake.
        EXPECT_FALSE(store.Exists("t", "b"));
        return true;
    });
    writer.join();
    EXPECT_TRUE(store.Exists("t", "b"));
}

TEST(JsonStoreClosed, EveryOperationGivesItsEmptyResultWithoutLogging) {
    TempFolder temp;
    ScopedLogCapture capture;
    JsonStore store;
    EXPECT_FALSE(store.IsOpen());
    EXPECT_FALSE(store.Put("a", "b", "1"));
    EXPECT_FALSE(store.PutJson("a", "b", 1));
    // An empty replacement succeeds on an open store, so false here comes from the closed state.
    EXPECT_FALSE(store.ReplaceAll("a", {}));
    EXPECT_EQ(store.Get("a", "b"), std::nullopt);
    EXPECT_EQ(store.GetJson("a", "b"), std::nullopt);
    EXPECT_FALSE(store.Exists("a", "b"));
    EXPECT_FALSE(store.Remove("a", "b"));
    EXPECT_EQ(store.RemoveAllOfType("a"), 0);
    EXPECT_TRUE(store.List("a").empty());
    EXPECT_TRUE(store.ListIds("a").empty());
    EXPECT_EQ(store.Count("a"), 0);
    EXPECT_EQ(store.MaxUpdatedAt(""), 0);
    EXPECT_EQ(store.GetMeta("k"), std::nullopt);
    EXPECT_FALSE(store.SetMeta("k", "v"));
    bool called = false;
    // Assigns and returns true, so a body that ran would show both in the flag and in the result.
    EXPECT_FALSE(store.RunInTransaction([&] { return called = true; }));
    EXPECT_FALSE(called);
    // An empty list means a healthy database, so a closed store has to answer with a problem line
    // instead.
    EXPECT_EQ(store.CheckIntegrity(), std::vector<std::string>{"store is not open"});
    EXPECT_EQ(store.QuickCheck(), std::vector<std::string>{"store is not open"});
    store.Optimize();
    store.SetBusyTimeout(1);
    store.Close();
    EXPECT_EQ(capture.Text(), "");
}

TEST_F(JsonStoreTest, HealthyStoreHasNoIntegrityProblems) {
    ASSERT_TRUE(store.Put("a", "b", "1"));
    EXPECT_TRUE(store.CheckIntegrity().empty());
    EXPECT_TRUE(store.QuickCheck().empty());
}

// Fills a database file with rows, then overwrites one page in the middle of the b-tree.
void MakeCorruptDatabase(const fs::path& db) {
    {
        // The inner block destroys the store before its file is reopened for raw writes.
        JsonStore s;
        std::string e;
        ASSERT_EQ(s.Open(db, e), JsonStore::OpenResult::Ok);
        s.RunInTransaction([&] {
            // 3000 rows of 200 bytes make at least 600,000 bytes, about 146 blocks of 4096, so the
            // blocks overwritten below lie well inside the file.
            for (int i = 0; i < 3000; ++i) s.Put("preset", "id-" + std::to_string(i), std::string(200, 'p'));
            return true;
        });
    }
    // Opening for both input and output keeps the existing content; output alone would empty the
    // file.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(4096, '\x5A');
    // The garbage lands at byte offsets 12288, 28672 and 81920. The first block, with the file
    // header, is untouched, so the file still looks like a database.
    for (std::streamoff page : {3, 7, 20}) {
        f.seekp(page * 4096);
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
}

TEST(JsonStoreDamagedFile, IsLeftByteForByteAsItWasFound) {
    // A store an older build kept in rollback-journal mode, with one broken page.
    TempFolder temp;
    const fs::path db = temp.path() / "quillvane.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        // The page size takes effect only if it is set before the first table is made. With
        // 300-byte values about three rows fit on a 1024-byte page, so 200 rows reach far beyond
        // the page damaged below.
        ASSERT_EQ(sqlite3_exec(raw,
                               "PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; CREATE TABLE items(type TEXT, id TEXT, "
                               "json TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                               "INSERT INTO items SELECT 'preset', i, printf('%.300c', 'x') FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    {
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 20488, which is eight bytes into the 21st page.
        f.seekp(20 * 1024 + 8);
        const std::string garbage(52, '\xFF');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const std::string before = ReadText(db);
    JsonStore store;
    std::string error;
    ASSERT_EQ(store.Open(db, error), JsonStore::OpenResult::Damaged) << error;
    // Switching a file to WAL rewrites its header, so Open has to judge the file before it does
    // that. Comparing inside EXPECT_TRUE also keeps a failure from printing both binary files.
    EXPECT_TRUE(ReadText(db) == before) << "the header or pages changed while the file was checked";
}

// One way to spoil a file. The name becomes part of the test name, so it must stay alphanumeric,
// and the plain function pointer means that the lambdas below cannot capture anything.
struct DamageCase {
    const char* name;
    void (*make)(const fs::path&);
};

class JsonStoreDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(JsonStoreDamage, IsReportedAsDamagedWithTheCheckReasonAndClosed) {
    TempFolder temp;
    const fs::path db = temp.path() / "quillvane.db";
    GetParam().make(db);
    JsonStore store;
    std::string error;
    EXPECT_EQ(store.Open(db, error), JsonStore::OpenResult::Damaged);
    EXPECT_FALSE(store.IsOpen());
    // rfind with position 0 tests for a prefix, so the reason after the colon is free to vary.
    EXPECT_EQ(error.rfind("database failed its integrity check: ", 0), 0u) << error;
    const std::string log = ReadText(SessionLog::Path(temp.path()));
    EXPECT_NE(log.find("[JsonStore] " + db.generic_string() + " is damaged and will not be opened:\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[JsonStore]   "), std::string::npos) << log; // each problem indented by two spaces
}

INSTANTIATE_TEST_SUITE_P(
    Files, JsonStoreDamage,
    ::testing::Values(DamageCase{"CorruptPages", &MakeCorruptDatabase},
                      DamageCase{"GarbageHeader",
                                 [](const fs::path& db) { test::WriteText(db, std::string(8192, 'G')); }},
                      DamageCase{"TruncatedHeader",
                                 [](const fs::path& db) {
                                     // The length of 16 takes in the NUL that ends SQLite's file
                                     // signature. The file is 216 bytes long: a valid signature
                                     // followed by filler.
                                     test::WriteText(db, std::string("SQLite format 3\0", 16) + std::string(200, '\x01'));
                                 }},
                      // A schema format number no SQLite has written: SQLite answers "unsupported
                      // file format", which is no lock and no busy file.
                      DamageCase{"SchemaFormatPastAnySqlite",
                                 [](const fs::path& db) {
                                     {
                                         JsonStore store;
                                         std::string error;
                                         ASSERT_EQ(store.Open(db, error), JsonStore::OpenResult::Ok) << error;
                                         store.Put("preset", "kept", "1");
                                     }
                                     std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
                                     f.seekp(44);
                                     // Header numbers are big-endian, so these bytes read as 99.
                                     // The length is passed because the text starts with NUL
                                     // bytes.
                                     f.write("\0\0\0\x63", 4);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonStoreLocked, ADatabaseLockedByAnotherConnectionFailsButIsNotDamaged) {
    TempFolder temp;
    const fs::path db = temp.path() / "quillvane.db";
    {
        // This store must be gone before the other connection opens, since SQLite cannot leave WAL
        // mode while someone else has the file open.
        JsonStore s;
        std::string e;
        ASSERT_EQ(s.Open(db, e), JsonStore::OpenResult::Ok);
        s.Put("a", "b", "1");
    }
    // Another connection holds an exclusive lock on a rollback-journal database.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=DELETE; PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    JsonStore store;
    std::string error;
    // A lock passes, damage does not, so the two must not share a result.
    EXPECT_EQ(store.Open(db, error), JsonStore::OpenResult::Failed);
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    // In exclusive locking mode the COMMIT alone keeps the file lock; closing the connection
    // releases it.
    sqlite3_close(other);
    EXPECT_TRUE(fs::exists(db));
    // The same object can try again after a failed Open.
    EXPECT_EQ(store.Open(db, error), JsonStore::OpenResult::Ok) << error;
    EXPECT_EQ(store.Get("a", "b"), std::optional<std::string>("1"));
}

TEST(JsonStoreOpen, AnUnopenablePathFails) {
    TempFolder temp;
    // A regular file stands where a folder is needed, so the path below it cannot be created
    // whatever rights the user has.
    test::WriteText(temp.path() / "file", "x");
    JsonStore store;
    std::string error;
    EXPECT_EQ(store.Open(temp.path() / "file" / "db", error), JsonStore::OpenResult::Failed);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(store.IsOpen());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::storage
