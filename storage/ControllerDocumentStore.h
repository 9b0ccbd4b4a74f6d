#pragma once

// The controller's side of the document store: the database file in the data root, opened
// once on first use, a damaged file moved aside (with its -wal and -shm files) and rebuilt
// from the legacy tree, the UI storage documents kept under their legacy file names, and
// the write-a-file-or-log helper. The controller owns one and forwards its own
// GetJsonStore / LoadUIStorageDocument / SaveUIStorageDocument / WriteFileOrReport here.
//
// Threading: GetJsonStore may be called from any thread (concurrent first calls wait for
// the single open); the rest runs on the message thread. Everything allocates; opening can
// block (busy timeout, legacy import).

#include "storage/JsonStore.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tonewell {

// What opening the store found, for the controller to tell the page. Filled by the first
// GetJsonStore; all zero / empty when the store file was healthy.
struct StoreOpenReport {
    bool damaged = false;            // the file failed its check and was moved aside
    std::filesystem::path movedTo;   // the moved-aside copy (empty when it could not be moved)
    std::int64_t itemsSalvaged = 0;  // items copied from the damaged file into the new store
    std::int64_t metaSalvaged = 0;   // meta values copied likewise
    std::int64_t itemsLost = 0;      // items the damaged file still names but could not give
    bool salvageComplete = false;    // every row of the damaged file was read
    std::string salvageError;        // why nothing could be read (not a database, ...)
    // Why no store could be opened at all (locked past the timeout, no permission, ...):
    // nothing is saved this session. Empty when a store is open.
    std::string openError;
};

class ControllerDocumentStore {
public:
    struct Environment {
        std::filesystem::path dataRoot;      // holds the database and the legacy tree
        std::filesystem::path presetsFolder; // "presets" below the data root
        std::filesystem::path userDataFolder;// the host's per-user folder ("composite-presets" inside)
        // The controller's session-log call. Required.
        std::function<void(std::string_view)> log;
        // The controller's shared-sync-state touch; the result is not used. May be empty.
        std::function<bool(const std::vector<std::string>& domains)> touchSharedSyncState;
        // Receives a copy of a saved "automation.json" for the controller's in-memory copy.
        std::function<void(const nlohmann::json&)> automationSaved;
    };

    explicit ControllerDocumentStore(Environment environment);
    ~ControllerDocumentStore();
    ControllerDocumentStore(const ControllerDocumentStore&) = delete;
    ControllerDocumentStore& operator=(const ControllerDocumentStore&) = delete;

    // The store, opening it on the first call. Always valid; may be closed.
    storage::JsonStore& GetJsonStore();
    // data root / "quillvane.db".
    std::filesystem::path DocumentStorePath() const;
    // A damaged store is moved aside with its -wal and -shm files, a new one is opened,
    // and every row still readable in the damaged copy is salvaged into it before the
    // legacy import runs (which then adds only what the store lacks). This tells how that
    // went; valid once GetJsonStore has returned. A session-log line says the same.
    const StoreOpenReport& OpenReport() const { return report_; }

    nlohmann::json LoadUIStorageDocument(const std::string& fileName, const nlohmann::json& defaultValue);
    // False (and logged) when the store refused the write.
    bool SaveUIStorageDocument(const std::string& fileName, const nlohmann::json& value);
    // Drops everything from the last ".json" on; names without it are returned unchanged.
    static std::string UIStorageItemKey(const std::string& fileName);

    bool WriteFileOrReport(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

    // Closes the store (checkpoint, optimize). The controller's destructor calls it early.
    void Close();

private:
    void OpenDocumentStore();
    bool MoveDamagedAside(const std::filesystem::path& path, const std::filesystem::path& target);
    void Log(const std::string& text) const;

    Environment env_;
    storage::JsonStore store_;
    std::once_flag openOnce_;
    StoreOpenReport report_;
};

} // namespace tonewell
