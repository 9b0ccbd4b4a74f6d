/*
 * Turns library records into JSON and back, and paths into UTF-8 text and back. Writing shortens a
 * file path against one base folder, while reading tries a list of them, so that same folder must
 * be in the list for a shortened path to find its file again. Reading insists on the two members
 * that identify a record, but drops unusable tags and metadata entries one by one. No state is
 * kept between calls, though shortening and resolving paths both look at the disk.
 */
#include "controller/resources/ResourceRecord.h"

#include <system_error>

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

// The first colon ends the type only while types hold none: "ir" and "a:b" give "ir:a:b".
std::string ResourceKey(std::string_view type, std::string_view id) {
    std::string key;
    key.reserve(type.size() + 1 + id.size());
    key.append(type);
    key.push_back(':');
    key.append(id);
    return key;
}

// Through char8_t: the plain narrow forms use the ANSI code page on Windows.
std::string PathToGenericUtf8(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

fs::path PathFromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string RecordMetadataValue(const ResourceRecord& record, const std::string& key) {
    auto it = record.metadata.find(key);
    return it == record.metadata.end() ? std::string() : it->second;
}

std::string PathToSlashedUtf8(const fs::path& path) {
    std::string text = PathToGenericUtf8(path);
    for (char& ch : text)
        if (ch == '\\') ch = '/';
    return text;
}

std::string RelativeFilePathText(const fs::path& file, const fs::path& baseFolder) {
    if (file.empty()) return {};
    std::error_code ec;
    // Both sides are resolved first, so links and ".." parts are gone before the comparison; the
    // weak form also accepts a file that does not exist.
    const fs::path canonicalFile = fs::weakly_canonical(file, ec);
    if (ec) return PathToGenericUtf8(file);
    const fs::path canonicalBase = fs::weakly_canonical(baseFolder, ec);
    if (ec || baseFolder.empty()) return PathToGenericUtf8(file);
    // With base /data, /data/ir/a.wav gives "ir/a.wav", while /other/a.wav gives "../other/a.wav",
    // whose first part sends it out in full. The result is empty when no relative form exists, as
    // between two Windows drives; that test must come first, because an empty path has no first
    // part to read.
    const fs::path relative = canonicalFile.lexically_relative(canonicalBase);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return PathToGenericUtf8(file);
    return PathToGenericUtf8(relative);
}

std::optional<std::string> MetadataValueText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? std::string("true") : std::string("false");
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

json ResourceRecordToJson(const ResourceRecord& record, const fs::path& baseFolder) {
    json out = json::object();
    out["type"] = record.type;
    out["id"] = record.id;
    out["name"] = record.name;
    out["category"] = record.category;
    out["description"] = record.description;
    out["filePath"] = RelativeFilePathText(record.filePath, baseFolder);
    out["hash"] = record.hash;
    out["tags"] = record.tags;
    if (!record.metadata.empty()) out["metadata"] = record.metadata;
    return out;
}

namespace {

// An absent member reads as empty text, but a present one of another kind, null included, makes
// get throw.
std::string TextMember(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

} // namespace

std::optional<ResourceRecord> ResourceRecordFromJson(const json& value, const std::vector<fs::path>& baseFolders) {
    if (!value.is_object()) return std::nullopt;
    ResourceRecord record;
    record.type = TextMember(value, "type");
    record.id = TextMember(value, "id");
    if (record.type.empty() || record.id.empty()) return std::nullopt;
    record.name = TextMember(value, "name");
    record.category = TextMember(value, "category");
    record.description = TextMember(value, "description");
    record.hash = TextMember(value, "hash");

    const fs::path written = PathFromUtf8(TextMember(value, "filePath"));
    record.filePath = written;
    if (!written.empty() && written.is_relative() && !baseFolders.empty()) {
        // The last base is the fallback when the file is found nowhere. With bases A and B and
        // "x.nam" only in A, the loop replaces B/x.nam with A/x.nam; with the file in both, A wins
        // because the first hit ends the loop.
        record.filePath = baseFolders.back() / written;
        for (const fs::path& base : baseFolders) {
            std::error_code ec;
            if (fs::exists(base / written, ec)) {
                record.filePath = base / written;
                break;
            }
        }
    }

    if (auto tags = value.find("tags"); tags != value.end() && tags->is_array())
        for (const json& tag : *tags)
            if (tag.is_string()) record.tags.push_back(tag.get<std::string>());
    if (auto metadata = value.find("metadata"); metadata != value.end() && metadata->is_object())
        for (auto it = metadata->begin(); it != metadata->end(); ++it)
            if (std::optional<std::string> text = MetadataValueText(it.value())) record.metadata[it.key()] = *text;
    return record;
}

} // namespace tonewell
