#pragma once

// Copies what can still be read out of a damaged document store file into a healthy store.
//
// Rows are read in key order from both ends of each table, so a broken page only loses
// the rows stored on it; the keys the (type, updated_at) index still lists are then
// looked up one by one, which reaches rows beyond a broken page and counts the rows that
// stay unreadable. Each salvaged row is written with Put (its JSON unchanged, a new time
// stamp); an item the target already holds is left as it is.
//
// Threading: the opening thread (message thread). Allocates; blocks on file I/O.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tonewell::storage {

class JsonStore;

struct SalvageResult {
    std::int64_t itemsSalvaged = 0;
    std::int64_t metaSalvaged = 0;
    // Items whose key the damaged file still lists but whose row could not be read.
    // Rows on pages that neither the table nor the index can reach are not counted.
    std::int64_t itemsLost = 0;
    // Every scan ran to its end: nothing unreadable was met.
    bool complete = false;
    // Why nothing could be read at all ("file is not a database", ...); empty otherwise.
    std::string error;
};

// damaged: the moved-aside database file (its -wal beside it is read too). The damaged
// file is only read.
SalvageResult SalvageDamagedStore(const std::filesystem::path& damaged, JsonStore& target);

} // namespace tonewell::storage
