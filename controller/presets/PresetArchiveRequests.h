#pragma once

// The page's whole-archive requests: exporting presets to an archive file, opening an
// archive for one session, installing archives (tone-sharing packs) into the library and
// removing what a pack brought. The context holds references and callbacks into the
// controller; the families never see the controller itself. Message thread; allocates.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/blends/BlendLibrary.h"
#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"
#include "controller/presets/PresetDocument.h"
#include "storage/FileUtilities.h"

namespace tonewell {

class ResourceLibrary;
class ResourceLibraryService;

inline constexpr const char* kInstalledPacksSetting = "toneSharing.installedPacks";

struct PresetArchiveRequestContext {
    // Library and preset store.
    std::function<ResourceLibraryService&()> resources;
    std::function<const ResourceLibrary&()> library;
    std::function<std::optional<Preset>(const std::string&)> loadPreset;
    std::function<bool(const Preset&)> savePreset;
    std::function<bool(const std::string&)> removePreset;
    std::function<std::vector<Preset>()> listPresets;
    std::function<std::unordered_set<std::string>()> resourceKeysInUse;
    std::function<void(const std::string&)> removePresetAutomationSlots;
    // UI storage documents by file name; a missing one is {}.
    std::function<nlohmann::json(const std::string&)> loadDocument;
    std::function<void(const std::string&, const nlohmann::json&)> saveDocument;
    std::function<nlohmann::json&()> settings;
    std::function<void()> saveSettings;
    std::function<std::filesystem::path()> dataRoot;
    // Notifications.
    std::function<void(const std::vector<std::string>&)> touchSharedSync;
    std::function<void()> broadcastFullState; // the full state with the libraries
    std::function<void()> sendPresetList;
    std::function<void()> sendPresetFolders;
    std::function<void()> sendPresetFavorites;
    std::function<void()> sendPresetRatings;
    std::function<void(const std::string&)> sendToUi;
    std::function<void(const std::string&, const std::string&)> postError;
    std::function<void(const std::string&)> log;
    // Export: the host's save dialog (its completion runs on the message thread), the
    // atomic write, and the archive of stored presets the controller builds itself.
    std::function<void(const std::string&, std::function<void(const BrowseFileResult&)>)> saveFileAsync;
    std::function<bool(const std::filesystem::path&, const ByteBuffer&)> writeFile;
    std::function<std::optional<ByteBuffer>(const std::vector<std::string>&, std::string&)> buildPresetExport;
    // Sessions: start throws with the reason; end does nothing without a session.
    std::function<void(const std::string&, const ByteBuffer&)> startSession;
    std::function<void(bool)> endSession;
    std::function<bool()> sessionOpen;
    // Model blends: installs add the packs' blends to the library, removals take them away.
    std::function<BlendLibraryState&()> blends;
    std::function<void()> saveBlends;
};

// "startPresetArchiveSession", "endPresetArchiveSession", "savePresetArchive".
bool RegisterPresetArchiveRequests(MessageHandlerRegistry& registry, PresetArchiveRequestContext& context);
// "installPresetArchives", "deleteInstalledPresetArchive", "deleteImportedToneSharingPack".
bool RegisterPresetArchiveInstallRequests(MessageHandlerRegistry& registry, PresetArchiveRequestContext& context);

// Drops the ids from every folder's "presetIds"; a folder that held ids and is left with
// neither ids nor children goes, folders that never held ids stay.
void RemovePresetIdsFromFolderTree(nlohmann::json& folders, const std::unordered_set<std::string>& ids);

} // namespace tonewell
