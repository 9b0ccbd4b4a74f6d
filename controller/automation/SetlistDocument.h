#pragma once

// Reading the setlists document ("setlists.json"): the active setlist, its slots (the
// host programs), its bank number and the setlist of a bank. The members other than those
// read here belong to the page and are kept as it sent them.
//
// The readers never throw: a setlist or slot that is not an object, or a member of the
// wrong kind, counts as absent (a setlist without an id, a slot that cannot be picked),
// so nothing escapes into the host's program calls. Any thread; they allocate only where
// a string is returned.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tonewell {

// "setlists" when it is an array, else null.
const nlohmann::json* SetlistArray(const nlohmann::json& document);
// "activeSetlistId" when a string, else the empty text.
std::string ActiveSetlistId(const nlohmann::json& document);
// A setlist's "id" when it is an object with a string id, else the empty text.
std::string SetlistId(const nlohmann::json& setlist);
// With an empty "activeSetlistId" the first setlist; otherwise the first whose id
// matches; null when none does.
const nlohmann::json* FindActiveSetlist(const nlohmann::json& document);
// The "slots" array of a setlist, or null.
const nlohmann::json* SetlistSlots(const nlohmann::json* setlist);
// Slots of the active setlist (0 when there is none).
int CountActiveSetlistSlots(const nlohmann::json& document);
// "presetId" of slot index of the active setlist; empty when there is none.
std::string ActiveSetlistSlotPresetId(const nlohmann::json& document, int index);
// "bank" of a setlist when it is an integer (signed or unsigned JSON integer).
std::optional<std::int64_t> SetlistBank(const nlohmann::json* setlist);
std::optional<std::int64_t> ActiveSetlistBank(const nlohmann::json& document);
// Index of the first setlist whose integer "bank" equals bank, or -1.
int FindSetlistIndexForBank(const nlohmann::json& document, std::int64_t bank);
// "cursorIndex" when it is an integer within int range, else 0.
int StoredSetlistCursor(const nlohmann::json& document);
// Index of the first setlist whose id equals the id, or -1.
int FindSetlistIndexById(const nlohmann::json& document, const std::string& id);

} // namespace tonewell
