#pragma once

// The composite effect definitions known to the program, kept in step with the effect
// registry: every held definition is registered as the type "composite:" + id (record
// built from the definition, factory making a CompositeEffectProcessor from a copy).
// Also reads definition files from a folder tree ("factory", then "user") and writes
// and deletes the user's files (one "<id>.json" per definition, 2-space JSON).
//
// Refusals: invalid definitions (no id, no name, no inner node); definitions whose inner
// graph holds their own type, directly or through other held definitions, or nests
// composites more than CompositeEffectProcessor::kMaxNestingDepth deep (logged); file
// operations on ids that are not safe file names (logged, nothing on disk touched).
//
// Threads: message thread only; no lock. Every operation allocates.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/NodeResourceResolver.h"
#include "engine/composite/CompositeEffectDefinition.h"

namespace tonewell {

// True when id can name a definition file: 1 to 128 ASCII letters, digits, '-', '_' or
// '.', not starting or ending with '.', and not a reserved device name (CON, NUL, ...).
bool IsSafeCompositeFileId(std::string_view id);

class CompositeEffectLibrary {
public:
    static constexpr std::size_t kMaxFileIdLength = 128;

    CompositeEffectLibrary() = default;
    CompositeEffectLibrary(const CompositeEffectLibrary&) = delete;
    CompositeEffectLibrary& operator=(const CompositeEffectLibrary&) = delete;

    // Library the composite nodes made from now on resolve inner resources through
    // (not owned; null for none).

    // Takes a valid, non-nesting definition in: same id replaces in place (unregister,
    // assign, register), else appended and registered. False (nothing changes) when refused.
    bool AddOrReplace(const CompositeEffectDefinition& definition);
    // Unregisters "composite:" + id (also when not held) and drops every definition with it.
    void Remove(const std::string& id);
    const CompositeEffectDefinition* Find(const std::string& id) const;
    const std::vector<CompositeEffectDefinition>& Definitions() const { return definitions; }

    // When root exists: root/"factory", then root/"user". Files that cannot be opened,
    // parsed, read or taken in are skipped with a log line; folder-level file-system
    // errors propagate as std::filesystem::filesystem_error.
    void LoadFromFolder(const std::filesystem::path& root);
    // Regular "*.json" files of one folder (not its subfolders), by file name.
    void LoadFolder(const std::filesystem::path& folder);

    // Writes folder/<id>.json atomically (folder created). False for an invalid
    // definition, an unsafe id, or any failure on the way; never throws.
    bool SaveUserDefinition(const CompositeEffectDefinition& definition, const std::filesystem::path& folder);
    // Deletes folder/<id>.json when it exists, then Remove(id); true. False, touching
    // nothing, for an unsafe id. File-system errors propagate ("exists", "remove").
    bool DeleteUserDefinition(const std::string& id, const std::filesystem::path& folder);

    // folder/<id>.json when id is safe and the file lies inside folder; else nothing.
    static std::optional<std::filesystem::path> DefinitionFilePath(const std::string& id,
                                                                   const std::filesystem::path& folder);

    // Empty when definition may be held; else why it would make a composite contain
    // itself or nest too deeply, judged with the held definitions (definition replacing
    // the one with its id).
    std::string CheckNesting(const CompositeEffectDefinition& definition) const;

    // Names the composite definition requests use.
    bool AddOrReplaceDefinition(const CompositeEffectDefinition& definition) { return AddOrReplace(definition); }
    void RemoveDefinition(const std::string& id) { Remove(id); }
    const CompositeEffectDefinition* FindDefinition(const std::string& id) const { return Find(id); }
    void LoadDefinitionRoot(const std::filesystem::path& root) { LoadFromFolder(root); }
    void LoadDefinitionFolder(const std::filesystem::path& folder) { LoadFolder(folder); }
    bool SaveDefinitionFile(const CompositeEffectDefinition& definition, const std::filesystem::path& folder) {
        return SaveUserDefinition(definition, folder);
    }
    bool DeleteDefinitionFile(const std::string& id, const std::filesystem::path& folder) {
        return DeleteUserDefinition(id, folder);
    }

private:
    void RegisterDefinition(const CompositeEffectDefinition& definition);
    void UnregisterDefinition(const CompositeEffectDefinition& definition);

    std::vector<CompositeEffectDefinition> definitions;
};

} // namespace tonewell
