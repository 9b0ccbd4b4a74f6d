#pragma once

// The per-user document store: JSON texts addressed by (type, id) in one SQLite file,
// plus string meta values. Several processes may share the file (WAL mode, busy timeout).
//
// Threading: any thread except the audio thread; one recursive mutex serialises the
// callers of one store, RunInTransaction holds it across the whole body. Every call
// allocates and may block on SQLite's file locks up to the busy timeout.
// Failures are results (false, empty, 0) plus at most one "[JsonStore] " session-log
// line; only mutex and allocation failures throw.

#include "storage/StoreItem.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace tonewell::storage {

class JsonStore {
public:
    enum class OpenResult { Ok = 0, Damaged = 1, Failed = 2 };

    static constexpr int kDefaultBusyTimeoutMs = 5000;

    JsonStore();
    ~JsonStore();
    JsonStore(const JsonStore&) = delete;
    JsonStore& operator=(const JsonStore&) = delete;

    // Opens (creating folder and file when missing). Damaged means the file is there but
    // is not a healthy database (failed check, corrupt, or not a database at all); a file
    // that is merely locked or busy gives Failed, never Damaged.
    OpenResult Open(const std::filesystem::path& path, std::string& error);
    // True exactly when Open gives Ok.
    bool TryOpen(const std::filesystem::path& path, std::string& error);
    bool IsOpen() const;
    // Checkpoints and truncates the WAL, optimizes, closes. Closing a closed store is a no-op.
    void Close();
    // The open database file; empty while closed.
    std::filesystem::path Path() const;

    bool PutJson(std::string_view type, std::string_view id, const nlohmann::json& value);
    bool Put(std::string_view type, std::string_view id, std::string_view json);
    bool ReplaceAll(std::string_view type, const std::vector<StoreItem>& items);
    std::optional<std::string> Get(std::string_view type, std::string_view id);
    std::optional<nlohmann::json> GetJson(std::string_view type, std::string_view id);
    bool Exists(std::string_view type, std::string_view id);
    bool Remove(std::string_view type, std::string_view id);
    std::int32_t RemoveAllOfType(std::string_view type);
    std::vector<StoreItem> List(std::string_view type);
    std::vector<std::string> ListIds(std::string_view type);
    std::int64_t Count(std::string_view type);
    // Empty type: across all types.
    std::int64_t MaxUpdatedAt(std::string_view type);
    std::optional<std::string> GetMeta(std::string_view key);
    bool SetMeta(std::string_view key, std::string_view value);

    // Outermost call: BEGIN IMMEDIATE ... COMMIT/ROLLBACK. Nested calls on the same thread
    // use savepoints "jsonstore_sp_<depth>". True when the body returned true and its work
    // was kept. Exceptions from the body are caught, logged and count as false.
    bool RunInTransaction(const std::function<bool()>& body);

    void Optimize();
    void SetBusyTimeout(int milliseconds);
    // Problems found; empty means healthy.
    std::vector<std::string> CheckIntegrity();
    std::vector<std::string> QuickCheck();

    static std::optional<nlohmann::json> ParseItemJson(const StoreItem& item);

private:
    struct CheckOutcome {
        bool completed = false;      // every row was read
        int errorCode = 0;           // SQLite result code when not completed
        std::vector<std::string> problems;
    };

    CheckOutcome RunCheckPragma(const char* pragma);
    std::vector<std::string> CheckLocked(const char* pragma);
    bool UpsertItem(std::string_view type, std::string_view id, std::string_view json);
    bool Exec(const char* sql, std::string* error);
    void CloseLocked();
    void LogError(std::string_view message) const;
    void LogSqliteError(std::string_view label) const;

    mutable std::recursive_mutex mutex_;
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    std::int32_t depth_ = 0;
    std::filesystem::path logRoot_;
};

} // namespace tonewell::storage
