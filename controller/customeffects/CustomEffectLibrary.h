#pragma once

// Custom effect entries: library records that make a WebAssembly module a named effect on
// the page. An entry names the module resource in the resource library, the effect type
// that runs it and the page's metadata (name, category, thumbnail, tags, starting
// parameter values, a summary of the module's descriptor, origin and times).
//
// The library keeps one document store item per entry (type "custom-effect", id = entry
// id, compact JSON). After a load the entries are in ascending id order, the store's; a
// new entry is appended and a changed one keeps its place.
//
// Message thread only; allocates; no lock of its own (the audio thread never reads it).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tonewell {

namespace storage {
class JsonStore;
}

inline constexpr const char* kCustomEffectStoreType = "custom-effect";
// Node config key of the entry a custom effect node was made from.
inline constexpr const char* kCustomEffectIdConfigKey = "customEffectId";

struct CustomEffectEntry {
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    std::string baseEffectType;
    std::string moduleResourceType;
    std::string moduleResourceId;
    std::string latestRevisionId;
    std::string thumbnailDataUrl;
    std::vector<std::string> tags;
    std::map<std::string, double> defaultParams;
    // Always a JSON object.
    nlohmann::json descriptorSummary = nlohmann::json::object();
    std::string origin;
    std::string createdAt; // "%Y-%m-%d %H:%M:%S", local time
    std::string updatedAt;
};

// Optional members are written only when they hold something.
nlohmann::json CustomEffectEntryToJson(const CustomEffectEntry& entry);

// Absent on failure, with "Entry must be a JSON object" or "Entry is missing required
// id/name/baseEffectType/moduleResourceType/moduleResourceId fields" in *error when given.
// A text member of another JSON type throws nlohmann's type error.
std::optional<CustomEffectEntry> CustomEffectEntryFromJson(const nlohmann::json& value,
                                                           std::string* error = nullptr);

// The string elements of an entry's "tags" array, in order; others are skipped.
std::vector<std::string> CustomEffectTagsFromJson(const nlohmann::json& tags);
// The number members of an entry's "defaultParams" object, as doubles; others are skipped.
std::map<std::string, double> CustomEffectParamsFromJson(const nlohmann::json& params);

class CustomEffectLibrary {
public:
    const std::vector<CustomEffectEntry>& Entries() const { return entries_; }

    // The first entry whose id equals `id` exactly; null when none.
    const CustomEffectEntry* Find(const std::string& id) const;
    // Normalises the category and filters the thumbnail, then replaces the entry of the
    // same id in place or appends it.
    void Upsert(CustomEffectEntry entry);
    // Every entry with that id; true when one went.
    bool Remove(const std::string& id);

    // Replaces the list with the store's valid "custom-effect" items; broken ones are skipped.
    void LoadFromStore(storage::JsonStore& store);
    // Replaces every "custom-effect" item with the list in one transaction; false when the
    // store refused it (its items then stay as they were).
    bool SaveToStore(storage::JsonStore& store) const;

    // The entries' JSON, in library order.
    nlohmann::json ToJsonArray() const;

private:
    std::vector<CustomEffectEntry> entries_;
};

} // namespace tonewell
