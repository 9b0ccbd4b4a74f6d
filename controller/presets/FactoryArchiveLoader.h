#pragma once

// Factory preset archives: the preset archives shipped in the factory presets folder,
// unpacked into the user's document store at start-up under ids that stay the same from
// run to run ("factory-archive-state" remembers them with each archive's hash), and their
// folder trees into the preset-folders document. Presets whose library ids come from an
// archive are hidden when "factoryPresets.archiveLoadingEnabled" is false. A stored state or
// preset-folders document that does not read as a JSON object is kept as
// "<id>.unreadable-<unix ms>" before a fresh one replaces it.
//
// Model and impulse files inside factory archives are not installed yet: the resource
// library that would index them is another area; such archives still give their presets
// and the skipped files are logged.
//
// Message thread; reads files, writes the store; allocates.

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "controller/presets/PresetArchive.h"
#include "controller/presets/PresetDocument.h"
#include "storage/JsonStore.h"

namespace tonewell {

inline constexpr const char* kFactoryArchiveStateId = "factory-archive-state";

struct FactoryArchiveTables {
    std::map<std::string, Preset> presets;              // this run's presets by library id
    std::set<std::string> presetIds;                    // every library id ever given by an archive
    std::set<std::string> activePresetIds;              // while loading is on
    std::unordered_map<std::string, std::string> aliases; // archive preset key -> library id
    nlohmann::json effectPresets = nlohmann::json::object(); // factory effect presets by canonical type id
    // Model blends of the archives, each under its archive-scoped id with "factory": true.
    nlohmann::json blends = nlohmann::json::array();
};

// prefix + "__" + SanitizeFileName(id).
std::string MakeArchiveScopedId(const std::string& prefix, const std::string& id);
// "factory-archive-folder::" + key + "::" + the folder path cleaned, "/" written as "_"
// ("folder" when nothing is left).
std::string MakeFactoryArchiveFolderId(const std::string& key, const std::string& folderPath);
bool IsFactoryArchiveFolderId(const std::string& id);
// The archive's folder tree as preset-folders entries; preset ids go through the map
// and those it lacks are dropped; entries without a name are skipped with their children.
nlohmann::json ArchiveFolderTreeToJson(const std::string& key, const nlohmann::json& tree, const IdMap& presetKeys,
                                       const std::string& parentPath = {});
// Replaces the top-level folders of that archive key in the preset-folders document; the
// archive's folders go to the end, every other folder stays where it was. An unreadable
// document is kept aside first (logged); when that fails nothing is written.
void ReplacePresetFolderGroup(storage::JsonStore& store, const std::string& key, const nlohmann::json& tree,
                              const IdMap& presetKeys, const std::function<void(const std::string&)>& log);

// One run over the folder. With enabled false only presetIds is filled (from the state
// document) and nothing is written.
FactoryArchiveTables LoadFactoryPresetArchives(storage::JsonStore& store, const std::filesystem::path& factoryFolder,
                                               bool enabled, const std::function<void(const std::string&)>& log);

} // namespace tonewell
