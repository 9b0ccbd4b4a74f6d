#pragma once

// One-time import of the legacy per-user JSON file tree into the document store, in one
// transaction guarded across processes by the store's write lock, plus a catch-up pass for
// composite presets. The legacy files are only read; a marker text file is dropped beside
// them after a committed import.
//
// Runs on the thread that opens the store (message thread); blocks up to 120 s while
// another process imports. Allocates.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tonewell::storage {

class JsonStore;

// An item the store already holds is never replaced by its legacy copy (it was written
// since, by this build); it counts in the "already in the library" lines. A legacy file
// that exists but cannot be read or used is passed over, logged by name with the reason,
// and listed in notImported; the rest of the tree is still imported.
struct MigrationReport {
    bool ran = false;               // the import body ran in this call (even if rolled back)
    bool ok = false;                // the store is in the migrated state on return
    std::uint64_t itemsImported = 0;// 0 when rolled back
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    // One entry per legacy file left out, "<path>: <why>" (path with forward slashes),
    // for the caller to show.
    std::vector<std::string> notImported;
};

inline constexpr const char* kMigrationMarkerFileName = "MIGRATED-TO-quillvane-db.txt";
inline constexpr int kMigrationBusyTimeoutMs = 120000;

MigrationReport MigrateLegacyJsonTree(JsonStore& store, const std::filesystem::path& legacyRoot,
                                      const std::filesystem::path& presetsFolder,
                                      const std::filesystem::path& compositePresetsFolder);

MigrationReport ImportMissedCompositePresets(JsonStore& store, const std::filesystem::path& compositePresetsFolder);

// Test seam: called inside the import transaction, after the sources and before the meta
// keys are stored (null: nothing). Lets tests hold a migration at its slowest point.
using MigrationHook = void (*)();
void SetMigrationHookForTesting(MigrationHook hook);

} // namespace tonewell::storage
