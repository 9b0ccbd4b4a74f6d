#pragma once

// Adding, editing and removing library resources: the index and the document store kept
// in step, and the files the library writes kept inside its own content folder.
//
// Files written from bytes (page data, imports) go to "content/local/<subfolder>" or
// "content/<provider>/<subfolder>" under the resources folder, through the file-name
// rules, after the payload checks (header and size). The content hash is always computed
// here from the bytes; a hash sent by the page is ignored, and a file that hashes the
// same is only reused when its bytes compare equal. Files are removed only when they lie
// inside the content folder: a user's own file that a record points at is never touched.
//
// Threads: message thread only (as the index it changes). Allocates and does file I/O.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/presets/ArchiveFileNames.h"
#include "controller/resources/ResourceLibrary.h"
#include "storage/FileUtilities.h"

namespace tonewell {

namespace storage {
class JsonStore;
}

// The stored record, or why nothing was stored (a sentence for the page).
struct ResourceOutcome {
    std::optional<ResourceRecord> record;
    std::string error;
    bool storeFailed = false; // the index holds the record but the store refused it
};

struct CleanupCounts {
    std::size_t requested = 0;
    std::size_t removed = 0;
    std::size_t skipped = 0;
    std::size_t skippedUsed = 0;
};

class ResourceLibraryService {
public:
    struct Environment {
        ResourceLibrary& library;
        std::function<storage::JsonStore&()> store;
        std::filesystem::path resourcesFolder; // <data root>/resources
        std::function<void(const std::string&)> log;
    };

    explicit ResourceLibraryService(Environment environment);

    const std::filesystem::path& ResourcesFolder() const { return env_.resourcesFolder; }
    std::filesystem::path ContentFolder() const { return env_.resourcesFolder / "content"; }

    std::optional<ResourceRecord> Find(const std::string& type, const std::string& id) const {
        return env_.library.Find(type, id);
    }
    std::vector<ResourceRecord> ListAll() const { return env_.library.ListAll(); }

    // Fills the index from the store (start-up).
    void LoadFromStore();
    // Start-up repairs after LoadFromStore: library files whose names carry their hash
    // prefix twice are renamed (or merged into an identical file), impulse categories
    // become "cab" or "reverb" (a free label kept as a tag), model metadata is re-read
    // once per metadata revision. Only files inside the content folder are renamed or
    // removed. Changed records are stored in one transaction per repair; true when the
    // renaming changed records (the other instances must reload the library).
    bool CollapseDoubledHashFileNames();
    void NormalizeCategoriesAndMetadata();

    // A local file referenced where it is ("filePath"), or base64 "data" written into
    // the local content folder. Request members of the wrong JSON type throw.
    ResourceOutcome SaveLocalResource(const nlohmann::json& request);
    // Bytes of a prepared record written into the provider's content folder.
    ResourceOutcome ImportResourcePayload(ResourceRecord record, const std::string& provider,
                                          const std::string& subfolder, const std::string& fileName, ByteView bytes);
    // Texts, tags, metadata, another file or new content of an existing record.
    ResourceOutcome UpdateResource(const nlohmann::json& request);

    // Index, then store; false (and a log line) when the store refused the record.
    bool StoreResourceRecord(const ResourceRecord& record);
    bool DeleteResourceRecord(const std::string& type, const std::string& id);

    // Removes the record's file when it lies inside the content folder and no other record
    // names it (a missing file is no error); false with the reason when the removal failed.
    bool RemoveManagedFile(const ResourceRecord& record, std::string& error) const;

    // Whether the record type:id (NamedByRecord) or any other record names this path.
    bool NamedByRecord(const std::filesystem::path& path, const std::string& type, const std::string& id,
                       bool other = false) const;
    bool NamedByAnotherRecord(const std::filesystem::path& path, const std::string& type,
                              const std::string& id) const {
        return NamedByRecord(path, type, id, true);
    }

    // Deletes the listed {"type","id"} records not in use; see CleanupCounts.
    CleanupCounts Cleanup(const nlohmann::json& resources, const std::string& scope, bool removeFiles,
                          const std::unordered_set<std::string>& keysInUse);

    // The bytes of the file a record resolves to, for the page: only a file inside the
    // content folder, or one whose name and header show it is a resource of the record's
    // type (so a record pointing at any other file never hands that file to the page),
    // at most kMaxResourcePayloadBytes. Nothing, with a sentence in error, otherwise.
    std::optional<std::pair<std::string, ByteBuffer>> ReadResourceData(const std::string& type, const std::string& id,
                                                                       std::string& error) const;

    // The "resourceLibrary" member of the library message.
    nlohmann::json LibraryJson() const;

private:
    Environment env_;
};

// True when the path's weakly canonical form starts with every element of the folder's
// (the folder itself counts as inside); false when either form cannot be built.
// Moves old to new, or, when new already holds the same bytes, drops old. The new path,
// or empty when nothing could be done (other content at new, both missing, rename failed).
std::filesystem::path RenameOrMergeResourceFile(const std::filesystem::path& oldPath,
                                                const std::filesystem::path& newPath);

bool IsPathInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The stable id of a plug-in that names none: "<manufacturer slug>.<name slug>", or the
// one slug that is not empty.
std::string DefaultPluginStableId(const std::string& manufacturer, const std::string& name);

// What the library keeps of an impulse response file, as its reader plays it: rate,
// channels, frames and length in seconds, and, for a WAV whose data ends before its
// header says, the frames the header gives. Other records are left as they are.
inline constexpr const char* kIrSampleRateKey = "sampleRate";
inline constexpr const char* kIrChannelsKey = "channels";
inline constexpr const char* kIrFramesKey = "frames";
inline constexpr const char* kIrDurationKey = "durationSec";
inline constexpr const char* kIrDeclaredFramesKey = "declaredFrames";
void FillImpulseResponseFacts(ResourceRecord& record);
// The warning for a cut impulse response file ("its sound data ends after ..."); empty
// for any other record.
std::string ImpulseResponseCutShortText(const ResourceRecord& record);

// ".wav" for "ir", ".wasm" for "wasm", ".nam" for "nam", ".bin" for anything else.
std::string DefaultResourceExtension(const std::string& resourceType);

// Provider words that name folders the library keeps for itself ("local",
// "factory-archives", "preset-archive-session") become "remote".
std::string ProviderFolderName(const std::string& provider);

} // namespace tonewell
