/*
 * Looks up setlists, slots, banks and the cursor in a JSON document that may have any shape. Each
 * reader checks the kind of a value before converting it, which is what keeps the conversions from
 * throwing. The active-setlist readers all go through FindActiveSetlist and pass its result, null
 * included, to SetlistSlots or SetlistBank. Returned pointers refer into the caller's document, so
 * they last no longer than it does and must not be kept across a change to it.
 */
#include "controller/automation/SetlistDocument.h"

#include <limits>

namespace tonewell {

using nlohmann::json;

namespace {

std::string StringMemberOrEmpty(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

const json* SetlistArray(const json& document) {
    if (!document.is_object()) return nullptr;
    auto it = document.find("setlists");
    return it != document.end() && it->is_array() ? &*it : nullptr;
}

std::string ActiveSetlistId(const json& document) { return StringMemberOrEmpty(document, "activeSetlistId"); }

std::string SetlistId(const json& setlist) { return StringMemberOrEmpty(setlist, "id"); }

const json* FindActiveSetlist(const json& document) {
    const json* list = SetlistArray(document);
    if (list == nullptr || list->empty()) return nullptr;
    const std::string wanted = ActiveSetlistId(document);
    // The first setlist stands in only when no id is stored. An id that matches nothing gives
    // null, so the slot count is then 0 and no preset id is found.
    if (wanted.empty()) return &list->front();
    for (const json& setlist : *list)
        if (setlist.is_object() && SetlistId(setlist) == wanted) return &setlist;
    return nullptr;
}

const json* SetlistSlots(const json* setlist) {
    if (setlist == nullptr || !setlist->is_object()) return nullptr;
    auto it = setlist->find("slots");
    return it != setlist->end() && it->is_array() ? &*it : nullptr;
}

int CountActiveSetlistSlots(const json& document) {
    const json* slots = SetlistSlots(FindActiveSetlist(document));
    if (slots == nullptr) return 0;
    // Limits the size before narrowing, so a huge array cannot turn into a negative count.
    return slots->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(slots->size());
}

std::string ActiveSetlistSlotPresetId(const json& document, int index) {
    const json* slots = SetlistSlots(FindActiveSetlist(document));
    // The negative test must precede the cast, which would turn -1 into a huge index.
    if (slots == nullptr || index < 0 || static_cast<std::size_t>(index) >= slots->size()) return {};
    return StringMemberOrEmpty((*slots)[static_cast<std::size_t>(index)], "presetId");
}

std::optional<std::int64_t> SetlistBank(const json* setlist) {
    if (setlist == nullptr || !setlist->is_object()) return std::nullopt;
    auto it = setlist->find("bank");
    if (it == setlist->end()) return std::nullopt;
    // Unsigned values are tested first because is_number_integer is true for them too, and reading
    // one above the signed maximum as signed would give a wrong, negative bank.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt; // 2.0 is not a bank
}

std::optional<std::int64_t> ActiveSetlistBank(const json& document) { return SetlistBank(FindActiveSetlist(document)); }

int FindSetlistIndexForBank(const json& document, std::int64_t bank) {
    const json* list = SetlistArray(document);
    if (list == nullptr) return -1;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // A setlist without a usable bank never matches, not even bank 0. It still counts towards
        // the index, which is a position in the whole array.
        const std::optional<std::int64_t> own = SetlistBank(&(*list)[i]);
        if (own && *own == bank) return static_cast<int>(i);
    }
    return -1;
}

// Negative cursors within int range come back unchanged, so -3 stays -3 and callers must check the
// lower bound themselves.
int StoredSetlistCursor(const json& document) {
    if (!document.is_object()) return 0;
    auto it = document.find("cursorIndex");
    if (it == document.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                   ? 0
                   : static_cast<int>(it->get<std::uint64_t>());
    const std::int64_t v = it->get<std::int64_t>();
    return v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max() ? 0 : static_cast<int>(v);
}

int FindSetlistIndexById(const json& document, const std::string& id) {
    const json* list = SetlistArray(document);
    if (list == nullptr) return -1;
    for (std::size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].is_object() && SetlistId((*list)[i]) == id) return static_cast<int>(i);
    return -1;
}

} // namespace tonewell
