#pragma once

// A Multi-Rig: a saved line-up of the multi-preset mixer (which presets play side by side,
// each slot's mix, pan, mute and solo, and the mix gain). It names presets by id and holds
// no graphs. Stored as document store items of type "composite"; a file form of the same
// records ("<id>.composite.json") sits beside the store functions.
//
// Any thread except the audio thread; everything here allocates, the store and file
// functions do I/O.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/JsonStore.h"

namespace tonewell {

inline constexpr const char* kCompositePresetItemType = "composite";
inline constexpr const char* kCompositePresetFileSuffix = ".composite.json";

struct CompositePresetSlot {
    std::string slotId;
    std::string presetId;
    double mix = 1.0; // 0 to 1
    double pan = 0.0; // -1 (left) to 1 (right)
    bool mute = false;
    bool solo = false;

    bool operator==(const CompositePresetSlot&) const = default;
};

struct CompositePreset {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::string createdAt;  // time stamp text, kept as given
    std::string modifiedAt; // time stamp text, kept as given
    std::vector<CompositePresetSlot> slots; // in mixer order
    double mixGainDb = 0.0;

    bool operator==(const CompositePreset&) const = default;
};

// Every member, empty or not.
nlohmann::json CompositePresetToJson(const CompositePreset& preset);
nlohmann::json CompositePresetSlotToJson(const CompositePresetSlot& slot);
// Members present are read, missing ones keep what the record holds; a member of the
// wrong JSON type (or a value that is not an object) throws the JSON library's type error.
void CompositePresetFromJson(const nlohmann::json& value, CompositePreset& preset);
void CompositePresetSlotFromJson(const nlohmann::json& value, CompositePresetSlot& slot);
// Strict JSON read into a fresh record; nothing for any error (logged nowhere).
std::optional<CompositePreset> ParseCompositePreset(std::string_view text);

// The store form. A record with an empty id is refused (false); otherwise the store's
// put result. The stored text is compact, like every other store text.
bool StoreCompositePreset(storage::JsonStore& store, const CompositePreset& preset);
std::optional<CompositePreset> LoadCompositePreset(storage::JsonStore& store, const std::string& id);
// Every stored record that reads, in id order; unreadable texts are skipped.
std::vector<CompositePreset> ListCompositePresets(storage::JsonStore& store);
// The store's delete result (true also when there was no such item).
bool RemoveCompositePreset(storage::JsonStore& store, const std::string& id);

// The file form: folder / (the id cleaned for a file name) + ".composite.json", written
// with two-space indentation through the atomic text write.
std::filesystem::path CompositePresetFilePath(const std::filesystem::path& folder, const std::string& id);
// Creates the folder (and its parents) first; false when that fails or the write does.
bool SaveCompositePresetFile(const std::filesystem::path& folder, const CompositePreset& preset);
// Nothing when no regular file is at the path or it does not read.
std::optional<CompositePreset> LoadCompositePresetFile(const std::filesystem::path& folder, const std::string& id);
// Regular files named "*.composite.json" (case-sensitive), in the folder's listing order;
// files that do not read are skipped; empty when the folder does not exist.
std::vector<CompositePreset> ListCompositePresetFiles(const std::filesystem::path& folder);
// True when a file was there and is gone.
bool RemoveCompositePresetFile(const std::filesystem::path& folder, const std::string& id);

} // namespace tonewell
