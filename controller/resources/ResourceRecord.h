#pragma once

// One library resource (a model, an impulse response, a module, a plug-in bundle) and
// its JSON form, as the document store keeps it and the page reads it.
//
// Paths in JSON are UTF-8 with "/" separators. A file inside the base folder is written
// relative to it, so the library survives a moved per-user folder.
//
// Any thread; no shared state; allocates.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tonewell {

struct ResourceRecord {
    std::string type;        // "nam", "ir", "wasm", "plugin", ...; required
    std::string id;          // unique within its type; required
    std::string name;
    std::string category;
    std::string description;
    std::filesystem::path filePath; // the file or bundle folder; may be empty
    std::string hash;        // FNV-1a 64 text of the file's bytes; may be empty
    std::vector<std::string> tags;
    std::map<std::string, std::string> metadata;

    bool operator==(const ResourceRecord&) const = default;
};

// The record's metadata value for key, empty when the key is absent.
std::string RecordMetadataValue(const ResourceRecord& record, const std::string& key);

// type + ":" + id, nothing escaped (ids may hold colons).
std::string ResourceKey(std::string_view type, std::string_view id);

// The path as UTF-8 text with "/" separators.
std::string PathToGenericUtf8(const std::filesystem::path& path);
std::filesystem::path PathFromUtf8(const std::string& text);
// The same with every "\\" turned into "/" too: a preset written on Windows keeps its
// separators in the text, which a path here reads as part of a name.
std::string PathToSlashedUtf8(const std::filesystem::path& path);

// The record's path for JSON: relative to baseFolder when it lies inside it (and is not
// the folder itself), else in full; "" for no path.
std::string RelativeFilePathText(const std::filesystem::path& file, const std::filesystem::path& baseFolder);

// Object with "category", "description", "filePath", "hash", "id", "metadata" (only when
// non-empty), "name", "tags", "type".
nlohmann::json ResourceRecordToJson(const ResourceRecord& record, const std::filesystem::path& baseFolder);

// Nothing unless the value is an object with non-empty string "type" and "id". Relative
// file paths resolve against the first base folder where the joined path exists, else
// the last one; metadata numbers and booleans become their JSON text. Members of the
// wrong kind outside "metadata", "tags" throw the JSON library's type error.
std::optional<ResourceRecord> ResourceRecordFromJson(const nlohmann::json& value,
                                                     const std::vector<std::filesystem::path>& baseFolders);

// Text of a metadata value as the library keeps it: strings as they are, numbers as their
// compact JSON text, booleans "true"/"false"; nothing for null, arrays and objects.
std::optional<std::string> MetadataValueText(const nlohmann::json& value);

} // namespace tonewell
