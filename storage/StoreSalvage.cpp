#include "storage/StoreSalvage.h"

#include "storage/JsonStore.h"

#include <map>
#include <set>
#include <sqlite3.h>
#include <utility>
#include <vector>

namespace tonewell::storage {
namespace fs = std::filesystem;

namespace {

using Key = std::pair<std::string, std::string>;

std::string Text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    const int bytes = sqlite3_column_bytes(stmt, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), bytes);
}

// Runs one query row by row until it ends or fails; true when it ran to its end.
template <typename Row>
bool Scan(sqlite3* db, const char* sql, Row&& row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE;
}

struct Rows {
    std::map<Key, std::string> items;  // (type, id) -> json
    std::map<std::string, std::string> meta;
    std::set<Key> listed;              // keys the index still names
    bool complete = true;
};

void ReadItems(sqlite3* db, Rows& rows) {
    auto take = [&](sqlite3_stmt* s) { rows.items.emplace(Key{Text(s, 0), Text(s, 1)}, Text(s, 2)); };
    // From both ends: a broken leaf stops a scan only at that leaf.
    if (!Scan(db, "SELECT type, id, json FROM items ORDER BY type, id;", take)) {
        rows.complete = false;
        Scan(db, "SELECT type, id, json FROM items ORDER BY type DESC, id DESC;", take);
    }
    auto list = [&](sqlite3_stmt* s) { rows.listed.emplace(Text(s, 0), Text(s, 1)); };
    if (!Scan(db, "SELECT type, id FROM items INDEXED BY idx_items_type_updated ORDER BY type, updated_at;", list)) {
        rows.complete = false;
        Scan(db, "SELECT type, id FROM items INDEXED BY idx_items_type_updated ORDER BY type DESC, updated_at DESC;",
             list);
    }
    sqlite3_stmt* get = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT json FROM items WHERE type = ?1 AND id = ?2;", -1, &get, nullptr) != SQLITE_OK) {
        sqlite3_finalize(get);
        return;
    }
    for (const Key& key : rows.listed) {
        if (rows.items.count(key) != 0) continue;
        sqlite3_reset(get);
        sqlite3_bind_text(get, 1, key.first.data(), static_cast<int>(key.first.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(get, 2, key.second.data(), static_cast<int>(key.second.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(get) == SQLITE_ROW) rows.items.emplace(key, Text(get, 0));
    }
    sqlite3_finalize(get);
}

void ReadMeta(sqlite3* db, Rows& rows) {
    auto take = [&](sqlite3_stmt* s) { rows.meta.emplace(Text(s, 0), Text(s, 1)); };
    if (!Scan(db, "SELECT key, value FROM meta ORDER BY key;", take)) {
        rows.complete = false;
        Scan(db, "SELECT key, value FROM meta ORDER BY key DESC;", take);
    }
}

// Meta values the legacy import writes when it is done.
bool IsLegacyImportMark(const std::string& key) {
    return key == "schema_version" || key == "migrated_at" || key == "migrated_from" ||
           key == "composite_presets_imported";
}

} // namespace

SalvageResult SalvageDamagedStore(const fs::path& damaged, JsonStore& target) {
    SalvageResult result;
    if (!target.IsOpen()) {
        result.error = "store is not open";
        return result;
    }
    sqlite3* db = nullptr;
    const std::string name = damaged.generic_string();
    // Read-write only so SQLite can replay the moved-aside -wal; no statement writes.
    int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        result.error = db != nullptr ? sqlite3_errmsg(db) : "could not open the damaged file";
        sqlite3_close_v2(db);
        return result;
    }
    sqlite3_busy_timeout(db, 1000);
    sqlite3_exec(db, "PRAGMA query_only=ON;", nullptr, nullptr, nullptr);
    // The last connection to close would otherwise checkpoint the -wal into the copy and
    // delete it: the moved-aside files must stay as they were found.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    Rows rows;
    ReadItems(db, rows);
    ReadMeta(db, rows);
    if (rows.items.empty() && rows.meta.empty() && rows.listed.empty()) {
        // Nothing readable: say why, from a statement that touches the schema.
        if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
            result.error = sqlite3_errmsg(db);
    }
    sqlite3_close_v2(db);

    target.RunInTransaction([&] {
        for (const auto& [key, json] : rows.items) {
            if (target.Exists(key.first, key.second)) continue;
            if (target.Put(key.first, key.second, json)) ++result.itemsSalvaged;
        }
        for (const auto& [key, value] : rows.meta) {
            // Left behind, the legacy import runs again on the new store and brings back,
            // beside what was salvaged, what the broken pages held.
            if (IsLegacyImportMark(key)) continue;
            if (target.GetMeta(key)) continue;
            if (target.SetMeta(key, value)) ++result.metaSalvaged;
        }
        return true;
    });
    for (const Key& key : rows.listed) result.itemsLost += rows.items.count(key) == 0 ? 1 : 0;
    result.complete = rows.complete && result.error.empty() && result.itemsLost == 0;
    return result;
}

} // namespace tonewell::storage
