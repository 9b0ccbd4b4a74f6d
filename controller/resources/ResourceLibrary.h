#pragma once

// The per-user index of library resources: records keyed by ResourceKey(type, id) in byte
// order, a revision counter bumped by every change, and the document store items (type
// "resource", id = the key) that make the index survive restarts.
//
// Ids may carry a prefix joined by "__" (archive sessions make such ids): Find and
// ResolveFilePath fall back from such an id to the part after the last "__", and from a
// plain id to a record whose id ends in "__" + that id. A suffix match always needs the
// "__" in front of it, so "amp" never finds "clamp".
//
// Threads: the index has no lock of its own. It is changed and read on the message
// thread only (graph builds that resolve node resources run there too); the folder
// scanner takes its snapshot (ListFilePaths) there before its job starts. Lookups return
// copies. Allocates.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/SignalGraph.h"
#include "controller/resources/ResourceRecord.h"
#include "engine/NodeResourceResolver.h"

namespace tonewell {

namespace storage {
class JsonStore;
}

class ResourceLibrary {
public:
    void Insert(const ResourceRecord& record);
    // Replaces the record under (type, id) when present; nothing otherwise.
    void Replace(const std::string& type, const std::string& id, const ResourceRecord& record);
    bool Remove(const std::string& type, const std::string& id);
    void Clear();

    std::optional<ResourceRecord> Find(const std::string& type, const std::string& id) const;
    bool Contains(const std::string& type, const std::string& id) const { return Find(type, id).has_value(); }
    std::vector<ResourceRecord> ListAll() const;
    std::vector<ResourceRecord> ListByType(const std::string& type) const;
    std::vector<ResourceRecord> ListByTypeAndCategory(const std::string& type, const std::string& category) const;
    // (path as UTF-8 with "/", record id) for every record with a path, in key order.
    std::vector<std::pair<std::string, std::string>> ListFilePaths() const;

    // The file a node's reference names: the record's existing file, else a related
    // record's existing file (same short id, "__"-suffixed id, "originalId" or hash),
    // else the record's own (missing) file, else the reference's existing file.
    std::optional<std::filesystem::path> ResolveFilePath(const ResourceRef& reference) const;
    // The same, but only a file that is there: none where the record's file is missing.
    std::optional<std::filesystem::path> ResolveExistingFilePath(const ResourceRef& reference) const;

    // Store items. Base folder: paths inside it are stored relative to it.
    void LoadFromStore(storage::JsonStore& store, const std::filesystem::path& rootFolder);
    bool PutToStore(storage::JsonStore& store, const ResourceRecord& record,
                    const std::filesystem::path& baseFolder) const;
    bool RemoveFromStore(storage::JsonStore& store, const std::string& type, const std::string& id) const;
    bool ReplaceAllInStore(storage::JsonStore& store, const std::filesystem::path& baseFolder) const;

    // "library.json" (a JSON array of records) in folder: records are added, nothing is
    // cleared. Throws the file system's and the JSON library's errors.
    void LoadLegacyLibraryJson(const std::filesystem::path& folder);
    // Two-space indented, paths relative to the folder above the file's folder.
    bool SaveLegacyLibraryJson(const std::filesystem::path& file) const;

    std::size_t Size() const { return records_.size(); }
    std::uint64_t Revision() const { return revision_; }

private:
    std::optional<std::filesystem::path> Resolve(const ResourceRef& reference, bool existingOnly) const;

    std::map<std::string, ResourceRecord> records_;
    std::uint64_t revision_ = 0;
};

// What the graph executor sees of the library: metadata and hash of a record, and the
// file a node's reference resolves to. Reads the library it was given; message thread.
class LibraryResourceResolver final : public NodeResourceResolver {
public:
    explicit LibraryResourceResolver(const ResourceLibrary& library) : library_(library) {}

    std::optional<ResourceLookup> Find(const std::string& resourceType, const std::string& resourceId) const override;
    std::optional<std::filesystem::path> ResolveFilePath(const NodeResource& resource) const override;

private:
    const ResourceLibrary& library_;
};

} // namespace tonewell
