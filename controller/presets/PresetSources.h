#pragma once

// The two places presets live: the document store (item type "preset", store form)
// and a folder of preset files (file form, one "<id>.json" per preset, used while an
// archive session is open). Message thread; allocate and do I/O.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/presets/IPresetSource.h"
#include "storage/JsonStore.h"

namespace tonewell {

inline constexpr const char* kPresetItemType = "preset";

// True when the id can name one file in a folder: not empty, not "." or "..", and
// without "/", "\", ":" or control bytes.
bool IsPresetFileId(const std::string& id);

// Store functions over item type "preset". StorePreset refuses an empty id.
bool StorePreset(storage::JsonStore& store, const Preset& preset);
std::optional<Preset> LoadStoredPreset(storage::JsonStore& store, const std::string& id);
// In ascending byte order of the ids; texts that do not read are left out.
std::vector<Preset> ListStoredPresets(storage::JsonStore& store);
// Every ".json" file directly in the folder that reads as a preset, in listing order;
// empty when the folder does not exist or cannot be listed (a file, no permission).
std::vector<Preset> ScanPresetFolder(const std::filesystem::path& folder);

// Folder of the presets shipped with the program: ui/presets/factory, then
// presets/factory under the UI resource root when one exists; otherwise presets/factory
// under the per-user folder.
std::filesystem::path FactoryPresetsFolder(const std::filesystem::path& resourceRoot,
                                           const std::filesystem::path& userDataFolder);

class StorePresetSource final : public IPresetSource {
public:
    // The store is asked for on each call: it opens on first use.
    explicit StorePresetSource(std::function<storage::JsonStore&()> store) : store_(std::move(store)) {}
    std::optional<Preset> LoadPresetDocument(const std::string& id) override;
    std::optional<Preset> ReadPresetDocument(const std::string& id, std::string& why) override;
    std::vector<Preset> ListPresetDocuments() override;
    bool PresetDocumentExists(const std::string& id) override;
    bool SavePresetDocument(const Preset& preset) override;
    bool RemovePresetDocument(const std::string& id) override;

private:
    std::function<storage::JsonStore&()> store_;
};

class FolderPresetSource final : public IPresetSource {
public:
    explicit FolderPresetSource(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::optional<Preset> LoadPresetDocument(const std::string& id) override;
    std::optional<Preset> ReadPresetDocument(const std::string& id, std::string& why) override;
    std::vector<Preset> ListPresetDocuments() override;
    bool PresetDocumentExists(const std::string& id) override;
    bool SavePresetDocument(const Preset& preset) override;
    bool RemovePresetDocument(const std::string& id) override;
    const std::filesystem::path& Folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

} // namespace tonewell
