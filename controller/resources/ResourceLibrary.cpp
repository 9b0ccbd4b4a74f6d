/*
 * Keeps resource records in a map ordered by ResourceKey and turns ids and node references into
 * records and files. Find widens an exact lookup through the "__" id forms, and Resolve builds on
 * Find to look for a file that is on disk, taking a related record's file when the record's own is
 * gone. Changing the index does not touch the store: a caller pairs the change with PutToStore or
 * RemoveFromStore. LibraryResourceResolver passes its calls on to the same lookups.
 */
#include "controller/resources/ResourceLibrary.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "storage/FileUtilities.h"
#include "storage/JsonStore.h"

namespace tonewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kSeparator = "__";

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// id == base, or id ends with "__" + base.
bool IsSameOrPrefixedId(const std::string& id, const std::string& base) {
    return id == base || EndsWith(id, std::string(kSeparator) + base);
}

bool Exists(const fs::path& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

// A record already under the same key is overwritten as a whole, and the revision goes up even
// when nothing in it differs.
void ResourceLibrary::Insert(const ResourceRecord& record) {
    records_[ResourceKey(record.type, record.id)] = record;
    ++revision_;
}

void ResourceLibrary::Replace(const std::string& type, const std::string& id, const ResourceRecord& record) {
    auto it = records_.find(ResourceKey(type, id));
    if (it == records_.end()) return;
    it->second = record;
    ++revision_;
}

bool ResourceLibrary::Remove(const std::string& type, const std::string& id) {
    if (records_.erase(ResourceKey(type, id)) == 0) return false;
    ++revision_;
    return true;
}

void ResourceLibrary::Clear() {
    records_.clear();
    ++revision_;
}

// Tries the exact key, then the short id, then a related id. For "s1__amp" that is "s1__amp",
// "amp", and then the first record in key order whose id is "amp" or ends in "__amp". The result's
// id can therefore differ from the one asked for, and a caller that needs the exact record must
// compare it.
std::optional<ResourceRecord> ResourceLibrary::Find(const std::string& type, const std::string& id) const {
    if (auto it = records_.find(ResourceKey(type, id)); it != records_.end()) return it->second;
    const std::size_t at = id.size() >= 2 ? id.rfind(kSeparator) : std::string::npos;
    if (at != std::string::npos) {
        const std::string shortId = id.substr(at + kSeparator.size());
        // An id that ends in "__" has no short part; going on with an empty one would match every
        // id that ends in the separator.
        if (shortId.empty()) return std::nullopt;
        if (auto it = records_.find(ResourceKey(type, shortId)); it != records_.end()) return it->second;
        for (const auto& [key, record] : records_)
            if (record.type == type && IsSameOrPrefixedId(record.id, shortId)) return record;
        return std::nullopt;
    }
    const std::string suffix = std::string(kSeparator) + id;
    for (const auto& [key, record] : records_)
        if (record.type == type && EndsWith(record.id, suffix)) return record;
    return std::nullopt;
}

std::vector<ResourceRecord> ResourceLibrary::ListAll() const {
    std::vector<ResourceRecord> out;
    out.reserve(records_.size());
    for (const auto& [key, record] : records_) out.push_back(record);
    return out;
}

std::vector<ResourceRecord> ResourceLibrary::ListByType(const std::string& type) const {
    std::vector<ResourceRecord> out;
    for (const auto& [key, record] : records_)
        if (record.type == type) out.push_back(record);
    return out;
}

std::vector<ResourceRecord> ResourceLibrary::ListByTypeAndCategory(const std::string& type,
                                                                  const std::string& category) const {
    std::vector<ResourceRecord> out;
    for (const auto& [key, record] : records_)
        if (record.type == type && record.category == category) out.push_back(record);
    return out;
}

std::vector<std::pair<std::string, std::string>> ResourceLibrary::ListFilePaths() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, record] : records_)
        if (!record.filePath.empty()) out.emplace_back(PathToGenericUtf8(record.filePath), record.id);
    return out;
}

std::optional<fs::path> ResourceLibrary::ResolveFilePath(const ResourceRef& reference) const {
    return Resolve(reference, false);
}

std::optional<fs::path> ResourceLibrary::ResolveExistingFilePath(const ResourceRef& reference) const {
    return Resolve(reference, true);
}

// Candidates run from most to least specific, and the first one on disk wins. The reference's own
// path counts when type or id is empty, or when no record was found and no related file exists; it
// does not stand in for a found record whose file is missing.
std::optional<fs::path> ResourceLibrary::Resolve(const ResourceRef& reference, bool existingOnly) const {
    const std::string& type = reference.resourceType;
    const std::string& id = reference.resourceId;
    auto ownFile = [&]() -> std::optional<fs::path> {
        if (Exists(reference.filePath)) return reference.filePath;
        return std::nullopt;
    };
    if (type.empty() || id.empty()) return ownFile();

    const std::optional<ResourceRecord> found = Find(type, id);
    if (found && Exists(found->filePath)) return found->filePath;

    // The related search uses the part after the last "__", or the whole id when there is none:
    // "s1__amp" and "amp" both search for "amp".
    std::string baseId = id;
    if (id.size() > 1) {
        const std::size_t at = id.rfind(kSeparator);
        if (at != std::string::npos) baseId = id.substr(at + kSeparator.size());
    }
    if (!baseId.empty()) {
        for (const auto& [key, record] : records_) {
            if (record.type != type) continue;
            // The hash links records with equal content under unrelated ids. An empty hash must
            // not count, or all records without one would match one another.
            const bool matches = IsSameOrPrefixedId(record.id, baseId) ||
                                 RecordMetadataValue(record, "originalId") == baseId ||
                                 (found && !found->hash.empty() && record.hash == found->hash);
            if (matches && Exists(record.filePath)) return record.filePath;
        }
    }
    // The path handed back here may be missing on disk or even empty, so callers of
    // ResolveFilePath have to check it before they open it.
    if (found) return existingOnly ? std::nullopt : std::optional<fs::path>(found->filePath);
    return ownFile();
}

// The index is emptied first, so a record that was inserted but never stored is gone after this
// call.
void ResourceLibrary::LoadFromStore(storage::JsonStore& store, const fs::path& rootFolder) {
    Clear();
    const std::vector<fs::path> bases{rootFolder / "indexes", rootFolder};
    for (const storage::StoreItem& item : store.List("resource")) {
        std::optional<json> value = storage::JsonStore::ParseItemJson(item);
        if (!value) continue;
        std::optional<ResourceRecord> record;
        try {
            record = ResourceRecordFromJson(*value, bases);
        } catch (const std::exception&) {
            // A member of the wrong kind: this system never writes such items; skip it.
        }
        if (record) Insert(*record);
    }
}

bool ResourceLibrary::PutToStore(storage::JsonStore& store, const ResourceRecord& record,
                                 const fs::path& baseFolder) const {
    if (record.type.empty() || record.id.empty()) return false;
    return store.PutJson("resource", ResourceKey(record.type, record.id), ResourceRecordToJson(record, baseFolder));
}

bool ResourceLibrary::RemoveFromStore(storage::JsonStore& store, const std::string& type, const std::string& id) const {
    return store.Remove("resource", ResourceKey(type, id));
}

bool ResourceLibrary::ReplaceAllInStore(storage::JsonStore& store, const fs::path& baseFolder) const {
    std::vector<storage::StoreItem> items;
    items.reserve(records_.size());
    for (const auto& [key, record] : records_) {
        storage::StoreItem item;
        item.type = "resource";
        item.id = key;
        // Strict dumping throws on text that is not valid UTF-8. All items are built before
        // ReplaceAll runs, so one such record leaves the stored set as it was.
        try {
            item.json = ResourceRecordToJson(record, baseFolder).dump(-1, ' ', false, json::error_handler_t::strict);
        } catch (const std::exception&) {
            return false;
        }
        items.push_back(std::move(item));
    }
    return store.ReplaceAll("resource", items);
}

void ResourceLibrary::LoadLegacyLibraryJson(const fs::path& folder) {
    if (!fs::exists(folder)) return;
    const fs::path file = folder / "library.json";
    if (!fs::exists(file)) return;
    const ByteBuffer bytes = ReadFileToString(file);
    const json array = json::parse(bytes.begin(), bytes.end());
    if (!array.is_array()) return;
    const std::vector<fs::path> bases{folder, folder.parent_path()};
    for (const json& entry : array)
        if (std::optional<ResourceRecord> record = ResourceRecordFromJson(entry, bases)) Insert(*record);
}

bool ResourceLibrary::SaveLegacyLibraryJson(const fs::path& file) const {
    // The base is two levels above the file: for "data/indexes/library.json" it is "data", which
    // is also the second base LoadLegacyLibraryJson passes on for that folder.
    const fs::path base = file.parent_path().parent_path();
    json array = json::array();
    for (const auto& [key, record] : records_) array.push_back(ResourceRecordToJson(record, base));
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::string text;
    try {
        text = array.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        return false;
    }
    return WriteTextFileAtomically(file, text);
}

// ---------------------------------------------------------------------------------------

std::optional<ResourceLookup> LibraryResourceResolver::Find(const std::string& resourceType,
                                                           const std::string& resourceId) const {
    std::optional<ResourceRecord> record = library_.Find(resourceType, resourceId);
    if (!record) return std::nullopt;
    return ResourceLookup{record->metadata, record->hash};
}

std::optional<fs::path> LibraryResourceResolver::ResolveFilePath(const NodeResource& resource) const {
    return library_.ResolveFilePath(resource);
}

} // namespace tonewell
