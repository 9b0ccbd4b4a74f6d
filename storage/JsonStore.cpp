/*
 * Keeps JSON texts and meta strings in SQLite, building a short-lived prepared statement for each
 * item or meta call, so that no statement outlives the lock it was made under. Opening is staged:
 * the connection is made, the file is checked, and only then are the journal mode and the schema
 * applied, so the other calls can treat a non-null connection as a checked database. Single writes
 * share one upsert, and bulk replacement runs that upsert inside a transaction. The mutex has to
 * be recursive because public calls nest: a transaction body calls back into the store, and
 * closing runs the optimize step under its own lock.
 */
#include "storage/JsonStore.h"

#include "platform/Log.h"
#include "storage/SessionLog.h"

#include <chrono>
#include <sqlite3.h>
#include <system_error>

namespace tonewell::storage {
namespace fs = std::filesystem;

namespace {

// Runs on each successful open, hence the IF NOT EXISTS clauses. With WITHOUT ROWID the rows are
// stored in (type, id) order, so single lookups and the per-type listings ordered by id need no
// separate sort. The index on (type, updated_at) serves the newest-stamp query for one type.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items (  type       TEXT NOT NULL,  id         TEXT NOT NULL,  json       "
    "TEXT NOT NULL,  updated_at INTEGER NOT NULL,  PRIMARY KEY (type, id)) WITHOUT ROWID;CREATE INDEX IF NOT "
    "EXISTS idx_items_type_updated ON items(type, updated_at);CREATE TABLE IF NOT EXISTS meta (  key   TEXT "
    "PRIMARY KEY,  value TEXT NOT NULL);";

// Applied in this order by Open once the quick check has passed; journal_mode may write to the
// file, so it must not run earlier.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA synchronous=NORMAL;",
    "PRAGMA foreign_keys=ON;",
};

constexpr const char* kQuickCheck = "PRAGMA quick_check;";
constexpr const char* kIntegrityCheck = "PRAGMA integrity_check;";
constexpr const char* kEmDash = " \xE2\x80\x94 ";

// Wall-clock time, not a monotonic counter: if the system clock is set back, a later write can
// carry a smaller stamp than an earlier one.
std::int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Result codes that mean the bytes on disk are not a usable database. Busy, locked,
// out-of-memory and I/O errors are about the moment, not the file, and never count.
bool IsDamageCode(int code) {
    // Extended result codes keep the primary code in their low byte. SQLITE_CORRUPT_INDEX is 779
    // (0x30B), and masking leaves 11, SQLITE_CORRUPT; SQLITE_BUSY_SNAPSHOT is 517 (0x205), which
    // masks to 5, SQLITE_BUSY, and so is not damage.
    int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Finalizes on every path out of an operation.
class Statement {
public:
    // The -1 makes SQLite read the text up to its terminating NUL, so sql must be a C string. A
    // failed prepare leaves stmt_ null; callers test Ok() before binding, and finalizing a null
    // statement does nothing.
    Statement(sqlite3* db, const char* sql) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    int PrepareCode() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }

    // Parameter indexes start at 1, whereas column indexes start at 0. The explicit length means
    // the view needs no terminating NUL, and SQLITE_TRANSIENT makes SQLite take its own copy, so
    // the caller's buffer need not outlive the call.
    bool Bind(int index, std::string_view text) {
        return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
               SQLITE_OK;
    }
    bool Bind(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }
    int Step() { return sqlite3_step(stmt_); }
    // The text is fetched before its size because fetching may convert the value, and the byte
    // count must describe the converted form. Using that count keeps embedded NUL characters. SQL
    // NULL comes back as an empty string.
    std::string ColumnText(int column) const {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        int bytes = sqlite3_column_bytes(stmt_, column);
        return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), bytes);
    }
    std::int64_t ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

// Takes ownership of the message from sqlite3_exec: the text is copied first, then the buffer is
// freed, so the caller must not use the pointer afterwards. A null or empty message gives the
// fixed fallback text.
std::string ExecErrorText(char* message) {
    std::string text = message != nullptr && message[0] != '\0' ? std::string(message) : "SQL execution failed";
    sqlite3_free(message);
    return text;
}

} // namespace

JsonStore::JsonStore() = default;

// Closing locks a mutex and builds strings, both of which can throw; an exception leaving a
// destructor would terminate the process, so it is swallowed here.
JsonStore::~JsonStore() {
    try {
        Close();
    } catch (...) {
    }
}

bool JsonStore::IsOpen() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return db_ != nullptr;
}

// Returns a copy made under the lock, so an Open or Close on another thread cannot change the path
// while it is being read.
fs::path JsonStore::Path() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return path_;
}

// Takes no lock itself: callers hold the mutex, since Open may change logRoot_. CloseLocked leaves
// logRoot_ alone, so lines can still be written once the connection is gone.
void JsonStore::LogError(std::string_view message) const {
    std::string line = "[JsonStore] ";
    line.append(message);
    SessionLog::Append(logRoot_, line);
}

// Call it straight after the failing step, because the connection's error message is replaced by
// later SQLite calls on it.
void JsonStore::LogSqliteError(std::string_view label) const {
    std::string message(label);
    message += ": ";
    message += db_ != nullptr ? sqlite3_errmsg(db_) : "no database";
    LogError(message);
}

// The caller holds the mutex and has a connection. Passing a null error drops the reason, which
// suits best-effort statements such as the checkpoint in Optimize. Result rows are discarded.
bool JsonStore::Exec(const char* sql, std::string* error) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) {
        sqlite3_free(message);
        return true;
    }
    std::string text = ExecErrorText(message);
    if (error != nullptr) *error = std::move(text);
    return false;
}

// A second Open on an open store is refused and leaves the current connection untouched. Each
// failure after the connection is stored goes through CloseLocked, so a result other than Ok from
// there on leaves the store closed and ready for another attempt.
JsonStore::OpenResult JsonStore::Open(const fs::path& path, std::string& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ != nullptr) {
        error = "Store is already open";
        return OpenResult::Failed;
    }
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        error = "sqlite3_initialize failed (" + std::to_string(rc) + ")";
        return OpenResult::Failed;
    }
    // Set before the first step that can log, so reports about a damaged file go to the folder
    // that file is in.
    logRoot_ = path.parent_path();
    if (path.has_parent_path()) {
        std::error_code ec;
        // A failure here is not reported on its own; if the folder is still missing, the open
        // below fails and supplies the error.
        fs::create_directories(path.parent_path(), ec);
    }
    const std::string name = path.generic_string();
    sqlite3* db = nullptr;
    rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                         nullptr);
    if (rc != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : "sqlite3_open_v2 failed";
        // SQLite can hand back a connection even when opening fails. It carries the message read
        // above and still has to be closed; closing a null one does nothing.
        sqlite3_close_v2(db);
        return OpenResult::Failed;
    }
    db_ = db;
    // Set before the check too, so a file another process is creating right now is
    // waited for instead of failing the open.
    sqlite3_busy_timeout(db_, kDefaultBusyTimeoutMs);
    // A damaged file is moved aside as it was found: nothing writes to it before the check
    // has passed (switching the journal mode rewrites the header), and closing it must not
    // fold its -wal into it.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    CheckOutcome check = RunCheckPragma(kQuickCheck);
    // Three outcomes are told apart here. A check stopped by a lock has completed false and a code
    // such as SQLITE_BUSY, giving Failed. One stopped by SQLITE_NOTADB skips this branch, but its
    // recorded problem gives Damaged below. One that finishes with no problems carries on.
    if (!check.completed && !IsDamageCode(check.errorCode)) {
        // Could not finish the check (busy, locked, out of memory): not evidence of damage.
        error = check.problems.empty() ? std::string("could not run ") + kQuickCheck : check.problems.front();
        // The error text is copied out before this, because closing ends the life of the
        // connection's own messages.
        CloseLocked();
        return OpenResult::Failed;
    }
    if (!check.problems.empty()) {
        error = "database failed its integrity check: " + check.problems.front();
        LogError(fs::path(name).generic_string() + " is damaged and will not be opened:");
        for (const std::string& problem : check.problems) {
            LogError("  " + problem);
        }
        CloseLocked();
        return OpenResult::Damaged;
    }
    // The file has passed its check, so the usual checkpoint when the last connection closes is
    // allowed again.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    for (const char* pragma : kPragmas) {
        char* message = nullptr;
        rc = sqlite3_exec(db_, pragma, nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            error = ExecErrorText(message);
            // Read before CloseLocked, which drops the connection. Both codes are tested because
            // damage can still surface here, after the quick check, when the journal mode is
            // switched or the schema is first needed.
            int extended = sqlite3_extended_errcode(db_);
            CloseLocked();
            if (IsDamageCode(rc) || IsDamageCode(extended)) {
                error = "database failed its integrity check: " + error;
                LogError(fs::path(name).generic_string() + " is damaged and will not be opened:");
                // Cuts the prefix added two lines up, so the indented log line shows only SQLite's
                // own text while the caller's error keeps both.
                LogError("  " + error.substr(std::string("database failed its integrity check: ").size()));
                return OpenResult::Damaged;
            }
            return OpenResult::Failed;
        }
        sqlite3_free(message);
    }
    sqlite3_busy_timeout(db_, kDefaultBusyTimeoutMs);
    if (!Exec(kSchema, &error)) {
        CloseLocked();
        return OpenResult::Failed;
    }
    // Recorded only once everything has succeeded, which keeps Path() empty after a failed open.
    path_ = path;
    depth_ = 0;
    return OpenResult::Ok;
}

bool JsonStore::TryOpen(const fs::path& path, std::string& error) {
    return Open(path, error) == OpenResult::Ok;
}

// The caller holds the mutex. The members are reset whatever the close returns, so the store
// counts as closed afterwards and the old handle is not used again.
void JsonStore::CloseLocked() {
    if (db_ != nullptr && sqlite3_close_v2(db_) != SQLITE_OK) {
        LogSqliteError("Close");
    }
    db_ = nullptr;
    path_.clear();
    depth_ = 0;
}

// Optimize must come first, as its checkpoint needs the live connection. It locks the mutex a
// second time, and its failures do not stop the close.
void JsonStore::Close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) {
        return;
    }
    Optimize();
    CloseLocked();
}

void JsonStore::Optimize() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return;
    Exec("PRAGMA wal_checkpoint(TRUNCATE);", nullptr);
    Exec("PRAGMA optimize;", nullptr);
}

// Applies to the current connection only: it has no effect while closed, and the next Open goes
// back to kDefaultBusyTimeoutMs.
void JsonStore::SetBusyTimeout(int milliseconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ != nullptr) sqlite3_busy_timeout(db_, milliseconds);
}

// A healthy database yields the single row "ok", which is not stored, so completed is true and
// problems stays empty. Other rows are kept as one problem each. If stepping fails midway, the
// rows already read stay and a final entry names the failure, so an incomplete check is not
// mistaken for a healthy one.
JsonStore::CheckOutcome JsonStore::RunCheckPragma(const char* pragma) {
    CheckOutcome outcome;
    Statement stmt(db_, pragma);
    if (!stmt.Ok()) {
        outcome.errorCode = sqlite3_extended_errcode(db_);
        // SQLite has read every schema format (1 to 4) since 2006: a larger number is a broken
        // header, not a busy or locked file, though SQLite reports it as a plain error.
        if ((outcome.errorCode & 0xFF) == SQLITE_ERROR && std::string_view(sqlite3_errmsg(db_)) == "unsupported file format")
            outcome.errorCode = SQLITE_CORRUPT;
        // A file that is not a database at all fails here; say so rather than name the pragma.
        outcome.problems.push_back(IsDamageCode(outcome.errorCode)
                                       ? std::string(sqlite3_errmsg(db_))
                                       : std::string("could not run ") + pragma + " (" + sqlite3_errmsg(db_) + ")");
        return outcome;
    }
    while (true) {
        int rc = stmt.Step();
        if (rc == SQLITE_ROW) {
            std::string text = stmt.ColumnText(0);
            if (text != "ok") outcome.problems.push_back(std::move(text));
            continue;
        }
        if (rc == SQLITE_DONE) {
            outcome.completed = true;
        } else {
            outcome.errorCode = rc;
            outcome.problems.push_back(std::string("could not run ") + pragma + " (" + sqlite3_errstr(rc) + ")");
        }
        return outcome;
    }
}

// A closed store reports one problem rather than an empty list, since an empty list would read as
// healthy.
std::vector<std::string> JsonStore::CheckLocked(const char* pragma) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) {
        return {"store is not open"};
    }
    return RunCheckPragma(pragma).problems;
}

// The slower, fuller check: unlike the quick one run by Open, it also verifies that index contents
// match their tables.
std::vector<std::string> JsonStore::CheckIntegrity() { return CheckLocked(kIntegrityCheck); }

// Takes the mutex and tests the connection, unlike a bare pragma, so a concurrent Close
// cannot free the handle under it.
std::vector<std::string> JsonStore::QuickCheck() { return CheckLocked(kQuickCheck); }

// Shared by the three item writers, which hold the mutex when they call it. An empty type or id is
// refused without a log line. The JSON text is not validated here, so a malformed document is
// noticed only when GetJson or ParseItemJson reads it.
bool JsonStore::UpsertItem(std::string_view type, std::string_view id, std::string_view json) {
    if (db_ == nullptr || type.empty() || id.empty()) return false;
    Statement stmt(db_,
                   "INSERT INTO items(type, id, json, updated_at) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(type, id) DO "
                   "UPDATE SET json=excluded.json, updated_at=excluded.updated_at;");
    if (!stmt.Ok()) {
        LogSqliteError("Prepare put");
        return false;
    }
    // Evaluation stops at the first failed bind, so the statement runs only with all four
    // parameters set. An insert returns no rows, so SQLITE_DONE is the success code.
    if (!stmt.Bind(1, type) || !stmt.Bind(2, id) || !stmt.Bind(3, json) || !stmt.Bind(4, NowMillis()) ||
        stmt.Step() != SQLITE_DONE) {
        LogSqliteError("Put");
        return false;
    }
    return true;
}

bool JsonStore::Put(std::string_view type, std::string_view id, std::string_view json) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return UpsertItem(type, id, json);
}

// Serializes before taking the lock, so a large document does not hold up other threads. The
// strict handler makes invalid UTF-8 throw instead of being altered silently, and nothing is then
// written.
bool JsonStore::PutJson(std::string_view type, std::string_view id, const nlohmann::json& value) {
    std::string text;
    try {
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (db_ != nullptr) {
            LogError("Could not serialize " + std::string(type) + ":" + std::string(id) + kEmDash + e.what());
        }
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return UpsertItem(type, id, text);
}

// The delete and the inserts stand or fall together: one item with an empty id makes the body
// return false, and the old rows come back. Rows are stored under the type argument with a fresh
// stamp; item.type and the stamp in the item are ignored. Two items with the same id leave one row
// holding the later JSON, and an empty list clears the type.
bool JsonStore::ReplaceAll(std::string_view type, const std::vector<StoreItem>& items) {
    if (type.empty()) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return RunInTransaction([&]() {
        Statement del(db_, "DELETE FROM items WHERE type = ?1;");
        if (!del.Ok()) {
            LogSqliteError("Prepare replace-all delete");
            return false;
        }
        if (!del.Bind(1, type) || del.Step() != SQLITE_DONE) {
            LogSqliteError("Replace-all delete");
            return false;
        }
        for (const StoreItem& item : items) {
            if (!UpsertItem(type, item.id, item.json)) return false;
        }
        return true;
    });
}

std::optional<std::string> JsonStore::Get(std::string_view type, std::string_view id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return std::nullopt;
    Statement stmt(db_, "SELECT json FROM items WHERE type = ?1 AND id = ?2;");
    if (!stmt.Ok()) {
        LogSqliteError("Prepare get");
        return std::nullopt;
    }
    if (!stmt.Bind(1, type) || !stmt.Bind(2, id) || stmt.Step() != SQLITE_ROW) return std::nullopt;
    return stmt.ColumnText(0);
}

// Holds the lock across Get and the parse, which relies on the recursive mutex. The third parse
// argument turns on exceptions, so malformed text reaches the catch and is logged; a caller sees
// the same nullopt as for a missing item.
std::optional<nlohmann::json> JsonStore::GetJson(std::string_view type, std::string_view id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::optional<std::string> text = Get(type, id);
    if (!text) return std::nullopt;
    try {
        return nlohmann::json::parse(*text, nullptr, true, false);
    } catch (const std::exception& e) {
        LogError("Unparseable document " + std::string(type) + ":" + std::string(id) + kEmDash + e.what());
        return std::nullopt;
    }
}

bool JsonStore::Exists(std::string_view type, std::string_view id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    Statement stmt(db_, "SELECT 1 FROM items WHERE type = ?1 AND id = ?2;");
    return stmt.Ok() && stmt.Bind(1, type) && stmt.Bind(2, id) && stmt.Step() == SQLITE_ROW;
}

// True means the delete ran, not that a row existed: removing an unknown id also ends in
// SQLITE_DONE.
bool JsonStore::Remove(std::string_view type, std::string_view id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    Statement stmt(db_, "DELETE FROM items WHERE type = ?1 AND id = ?2;");
    if (!stmt.Ok()) {
        LogSqliteError("Prepare remove");
        return false;
    }
    if (!stmt.Bind(1, type) || !stmt.Bind(2, id) || stmt.Step() != SQLITE_DONE) {
        LogSqliteError("Remove");
        return false;
    }
    return true;
}

// Zero can mean that nothing matched, the store is closed or the delete failed.
std::int32_t JsonStore::RemoveAllOfType(std::string_view type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return 0;
    Statement stmt(db_, "DELETE FROM items WHERE type = ?1;");
    if (!stmt.Ok()) return 0;
    if (!stmt.Bind(1, type) || stmt.Step() != SQLITE_DONE) {
        LogSqliteError("RemoveAllOfType");
        return 0;
    }
    // The change count belongs to the connection's latest write, so it must be read under the same
    // lock as the delete.
    return sqlite3_changes(db_);
}

// Ids sort by their bytes, not as numbers, so "item10" comes before "item2".
std::vector<StoreItem> JsonStore::List(std::string_view type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<StoreItem> items;
    if (db_ == nullptr) return items;
    Statement stmt(db_, "SELECT id, json, updated_at FROM items WHERE type = ?1 ORDER BY id;");
    if (!stmt.Ok()) {
        LogSqliteError("Prepare list");
        return items;
    }
    if (!stmt.Bind(1, type)) return items;
    while (stmt.Step() == SQLITE_ROW) {
        items.push_back(StoreItem{std::string(type), stmt.ColumnText(0), stmt.ColumnText(1), stmt.ColumnInt64(2)});
    }
    return items;
}

// Same order as List, but without loading the JSON texts.
std::vector<std::string> JsonStore::ListIds(std::string_view type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> ids;
    if (db_ == nullptr) return ids;
    Statement stmt(db_, "SELECT id FROM items WHERE type = ?1 ORDER BY id;");
    if (!stmt.Ok() || !stmt.Bind(1, type)) return ids;
    while (stmt.Step() == SQLITE_ROW) ids.push_back(stmt.ColumnText(0));
    return ids;
}

std::int64_t JsonStore::Count(std::string_view type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return 0;
    Statement stmt(db_, "SELECT COUNT(*) FROM items WHERE type = ?1;");
    if (!stmt.Ok() || !stmt.Bind(1, type) || stmt.Step() != SQLITE_ROW) return 0;
    return stmt.ColumnInt64(0);
}

// MAX over no rows is NULL, which IFNULL turns into 0. The value does not reveal every removal:
// with stamps 1000 and 2000, removing the older item leaves 2000, while removing the newer one
// drops the result to 1000.
std::int64_t JsonStore::MaxUpdatedAt(std::string_view type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return 0;
    // An empty type can stand for all types because UpsertItem refuses to store an item under one.
    if (type.empty()) {
        Statement stmt(db_, "SELECT IFNULL(MAX(updated_at), 0) FROM items;");
        if (!stmt.Ok() || stmt.Step() != SQLITE_ROW) return 0;
        return stmt.ColumnInt64(0);
    }
    Statement stmt(db_, "SELECT IFNULL(MAX(updated_at), 0) FROM items WHERE type = ?1;");
    if (!stmt.Ok() || !stmt.Bind(1, type) || stmt.Step() != SQLITE_ROW) return 0;
    return stmt.ColumnInt64(0);
}

std::optional<std::string> JsonStore::GetMeta(std::string_view key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return std::nullopt;
    Statement stmt(db_, "SELECT value FROM meta WHERE key = ?1;");
    if (!stmt.Ok() || !stmt.Bind(1, key) || stmt.Step() != SQLITE_ROW) return std::nullopt;
    return stmt.ColumnText(0);
}

// Meta values sit in their own table, so replacing or removing items leaves them alone. Called
// inside a RunInTransaction body, the write is undone with the rest if that body fails.
bool JsonStore::SetMeta(std::string_view key, std::string_view value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    Statement stmt(db_,
                   "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value;");
    if (!stmt.Ok()) {
        LogSqliteError("Prepare set-meta");
        return false;
    }
    if (!stmt.Bind(1, key) || !stmt.Bind(2, value) || stmt.Step() != SQLITE_DONE) {
        LogSqliteError("SetMeta");
        return false;
    }
    return true;
}

// depth_ counts the bodies now running. The outermost body runs at depth 1, so a transaction
// started inside it uses jsonstore_sp_1, and one inside that uses jsonstore_sp_2. Siblings can
// reuse a name because each is released before the next begins. Other threads wait on the mutex
// for the whole body, so keep bodies short.
bool JsonStore::RunInTransaction(const std::function<bool()>& body) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    std::string error;
    if (depth_ == 0) {
        // IMMEDIATE takes the write lock up front, so waiting for another process happens here,
        // before the body has done any work, rather than at its first write.
        if (!Exec("BEGIN IMMEDIATE;", &error)) {
            LogError("Could not begin transaction: " + error);
            return false;
        }
        bool ok = false;
        ++depth_;
        try {
            ok = body();
        } catch (const std::exception& e) {
            LogError(std::string("Transaction body threw: ") + e.what());
            ok = false;
        } catch (...) {
            LogError("Transaction body threw an unknown exception");
            ok = false;
        }
        // Reached after a throw as well, since both handlers swallow the exception; a skipped
        // decrement would make the next outermost call look nested.
        --depth_;
        if (ok) {
            if (Exec("COMMIT;", &error)) return true;
            LogError("Commit failed: " + error);
            // A COMMIT that fails, for instance because the database is busy, can leave the
            // transaction open, and the next BEGIN would then be refused.
            Exec("ROLLBACK;", nullptr);
            return false;
        }
        if (!Exec("ROLLBACK;", &error)) LogError("Rollback failed: " + error);
        return false;
    }
    // Only an integer goes into the statement text.
    const std::string name = "jsonstore_sp_" + std::to_string(depth_);
    if (!Exec(("SAVEPOINT " + name + ";").c_str(), &error)) {
        LogError("Could not create savepoint: " + error);
        return false;
    }
    bool ok = false;
    ++depth_;
    try {
        ok = body();
    } catch (const std::exception& e) {
        LogError(std::string("Nested transaction body threw: ") + e.what());
        ok = false;
    } catch (...) {
        LogError("Nested transaction body threw an unknown exception");
        ok = false;
    }
    --depth_;
    // ROLLBACK TO undoes the nested work but keeps the savepoint on SQLite's stack, so the RELEASE
    // below is needed after failure as well as success. Releasing does not commit: the outer
    // transaction can still discard the work. A failed nested call does not fail the outer one by
    // itself; the outer body must return false for that.
    if (!ok && !Exec(("ROLLBACK TO " + name + ";").c_str(), &error)) {
        LogError("Savepoint rollback failed: " + error);
    }
    if (!Exec(("RELEASE " + name + ";").c_str(), &error)) {
        LogError("Savepoint release failed: " + error);
    }
    return ok;
}

// Static, so it works on items from List without the lock or an open store; for the same reason it
// logs through LogLine, having no logRoot_ to use.
std::optional<nlohmann::json> JsonStore::ParseItemJson(const StoreItem& item) {
    try {
        return nlohmann::json::parse(item.json, nullptr, true, false);
    } catch (const std::exception& e) {
        LogLine("[JsonStore] Unparseable document " + item.type + ":" + item.id + kEmDash + e.what());
        return std::nullopt;
    }
}

} // namespace tonewell::storage
