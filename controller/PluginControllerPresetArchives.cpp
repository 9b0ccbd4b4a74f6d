// PluginController: whole preset archives. Exports pack stored presets (or take the bytes
// the page assembled) and write them where the user chose; an archive session opens an
// archive as the preset library for a while, without touching the user's own library;
// installs and pack removal run in the request family (controller/presets/).

#include "controller/PluginController.h"

#include <chrono>
#include <set>
#include <stdexcept>

#include "controller/presets/ArchiveFileNames.h"
#include "controller/presets/EffectPresets.h"
#include "controller/presets/PresetArchive.h"
#include "controller/presets/PresetArchiveRequests.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetRequests.h"
#include "controller/presets/PresetSources.h"
#include "controller/presets/ZipArchiveWriter.h"
#include "storage/AppDataPaths.h"

namespace tonewell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSessionIdPrefix = "preset-archive-session__";

std::string MakeSessionArchiveId(const std::string& key, const std::string& id) {
    return kSessionIdPrefix + key + "__" + SanitizeFileName(id);
}

// The factory loader's folder tree, with the session's folder ids.
void UseSessionFolderIds(json& folders, const std::string& key) {
    const std::string factoryPrefix = "factory-archive-folder::" + key + "::";
    for (json& folder : folders) {
        if (!folder.is_object()) continue;
        std::string id = folder.value("id", std::string());
        if (id.rfind(factoryPrefix, 0) == 0)
            folder["id"] = "preset-archive-session-folder::" + key + "::" + id.substr(factoryPrefix.size());
        if (folder.contains("children")) UseSessionFolderIds(folder["children"], key);
    }
}

// In each open session's folder, locked while the session is open.
constexpr const char* kSessionLockFileName = "session.lock";

void RemoveFolderQuietly(const fs::path& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
}

} // namespace

fs::path PluginController::PresetArchiveSessionsFolder() const { return dataRoot_ / "sessions" / "preset-archive"; }

void PluginController::RemoveLeftoverArchiveSessions() {
    // A session never outlives its controller: folders left by a stopped program go. One
    // whose lock is held belongs to another instance on this data folder that is running.
    std::error_code error;
    const fs::path sessions = PresetArchiveSessionsFolder();
    if (!fs::is_directory(sessions, error)) return;
    bool removed = false;
    for (fs::directory_iterator it(sessions, error), end; !error && it != end; it.increment(error)) {
        if (platform::ExclusiveFileLock::IsHeld(it->path() / kSessionLockFileName)) continue;
        std::error_code removeError;
        fs::remove_all(it->path(), removeError);
        if (removeError)
            Log("Could not remove leftover archive session " + PathToGenericUtf8(it->path().filename()) + ": " +
                removeError.message());
        else
            removed = true;
    }
    if (error) Log("Could not remove leftover archive sessions: " + error.message());
    if (removed) Log("Removed leftover archive session folders");
}

json PluginController::PresetArchiveSessionJson() const {
    if (!archiveSession_.active) return json{{"active", false}};
    return json{{"active", true},
                {"archiveName", archiveSession_.archiveName},
                {"archiveKey", archiveSession_.archiveKey},
                {"presetCount", archiveSession_.presetCount}};
}

void PluginController::SendPresetArchiveSessionState(const std::string& type) {
    json message = PresetArchiveSessionJson();
    message["type"] = type;
    SendToUI(ToCompactJson(message));
}

void PluginController::StartPresetArchiveSession(const std::string& fileName, const ByteBuffer& bytes) {
    std::string error;
    PresetArchive archive = ReadPresetArchive(PathFromUtf8(fileName), bytes, error);
    if (!archive.ok) throw std::runtime_error(error.empty() ? "Failed to parse preset archive" : error);
    if (archive.presets.empty()) throw std::runtime_error("Archive contains no presets");
    if (archive.remoteResources.is_array() && !archive.remoteResources.empty())
        throw std::runtime_error("Archive session mode does not support remote (provider-linked) resources yet");
    EndPresetArchiveSession(false);

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string key = ArchiveNameFromFileName(PathFromUtf8(fileName)) + "-" + std::to_string(now);
    const fs::path root = PresetArchiveSessionsFolder() / key;
    const fs::path presetsFolder = root / "presets" / "user";
    const fs::path resourcesFolder = root / "resources" / "content" / "preset-archive-session" / key;
    RemoveFolderQuietly(root);
    std::vector<std::pair<std::string, std::string>> inserted;
    // A failure takes the half-made session away again: its folder and its records.
    auto fail = [&](const std::string& why) {
        for (const auto& [type, id] : inserted) resourceLibrary_.Remove(type, id);
        RemoveFolderQuietly(root);
        throw std::runtime_error(why);
    };
    if (!EnsureDirectory(presetsFolder) || !EnsureDirectory(resourcesFolder)) fail("Could not create the session folder");
    // Held while the session is open: another instance starting on the same data folder
    // leaves a locked session alone.
    platform::ExclusiveFileLock sessionLock;
    if (!sessionLock.TryAcquire(root / kSessionLockFileName)) Log("Could not lock the archive session folder");

    IdMap resourceIds;
    UniqueFileNames names;
    for (const ArchiveResource& resource : archive.resources) {
        const std::string id = MakeSessionArchiveId(key, resource.id);
        // The entry's name is cleaned to one file inside the session folder, never a path.
        const fs::path target = ArchiveOutputPath(resourcesFolder, resource.fileName.empty() ? resource.id : resource.fileName, names);
        if (!documents_->WriteFileOrReport(target, resource.bytes))
            fail("Failed to extract archive resource: " + PathToGenericUtf8(target.filename()));
        resourceIds[resource.id] = id;
        ResourceRecord record;
        record.type = resource.type;
        record.id = id;
        record.name = resource.name.empty() ? resource.id : resource.name;
        record.category = resource.category;
        record.description = "Session-only preset archive resource";
        record.filePath = target;
        record.hash = resource.hash;
        record.metadata = {{"provider", "preset-archive-session"},
                           {"archiveName", fileName},
                           {"archiveKey", key},
                           {"originalId", resource.id}};
        resourceLibrary_.Insert(record);
        inserted.emplace_back(record.type, record.id);
    }

    // Model blends: session ids, their models pointed at the session's resources. They join
    // the library once the session stands, in memory only.
    IdMap blendIds;
    json sessionBlends = json::array();
    for (const json& original : archive.blends) {
        auto blendId = original.find("id");
        if (blendId == original.end() || !blendId->is_string() || blendId->get<std::string>().empty()) continue;
        json blend = original;
        blend["id"] = blendIds[blendId->get<std::string>()] = MakeSessionArchiveId(key, blendId->get<std::string>());
        RemapBlendModelIds(blend, resourceIds);
        sessionBlends.push_back(std::move(blend));
    }

    IdMap presetKeys;
    std::optional<Preset> first;
    for (const Preset& archived : archive.presets) {
        Preset preset = archived;
        RemapArchiveBlendIds(preset, resourceIds, blendIds);
        preset.EnsureScenes();
        const std::string presetKey = !preset.id.empty() ? preset.id : !preset.name.empty() ? preset.name : "preset";
        const std::string id = MakeSessionArchiveId(key, presetKey);
        presetKeys[presetKey] = id;
        preset.id = id;
        if (preset.category.empty()) preset.category = "Imported";
        bool written = false;
        try {
            written = IsPresetFileId(id) && WritePresetDocumentFile(preset, presetsFolder / (id + ".json"));
        } catch (const std::exception&) {
            written = false;
        }
        if (!written) fail("Failed to write session preset: " + preset.name);
        if (!first) first = preset;
    }

    blends_.archiveBlends = std::move(sessionBlends);
    ParseBlendLibrary();
    json folders = ArchiveFolderTreeToJson(key, archive.presetFolders, presetKeys);
    UseSessionFolderIds(folders, key);
    archiveSession_.active = true;
    archiveSession_.archiveKey = key;
    archiveSession_.archiveName = PathToGenericUtf8(PathFromUtf8(fileName).filename());
    archiveSession_.root = root;
    archiveSession_.presetsFolder = presetsFolder;
    archiveSession_.presetCount = presetKeys.size();
    archiveSession_.folders = json{{"folders", std::move(folders)}, {"activeFolderId", kAllPresetsFolderId}};
    archiveSession_.resourceKeys = std::move(inserted);
    archiveSession_.lock = std::move(sessionLock);
    archiveSession_.presetSource = std::make_unique<FolderPresetSource>(presetsFolder);
    archiveSession_.presetSourceBefore = presetSource_;
    presetSource_ = archiveSession_.presetSource.get();
    InvalidateResourceUsageDiskIndex();

    // The first preset fades in over whatever played; the working copy is the session's.
    std::string sceneId;
    first->ActivateScene(std::string(), sceneId);
    if (!ApplyPreset(*first, first->id, first->name)) {
        Log("Archive session: the first preset could not be built");
        LoadFallbackPreset();
    } else {
        activeSceneId_ = sceneId;
        MarkPresetClean();
    }
    Log("Preset archive session started: " + archiveSession_.archiveName + " (" +
        std::to_string(archiveSession_.presetCount) + " presets)");
    pendingStateBroadcast_ = true;
    SendPresetLibraryViews();
    SendPresetArchiveSessionState("presetArchiveSessionStarted");
}

// A host dialog may answer on any thread; the answer is handled on the message thread, and
// dropped when this controller is gone by then.
IPluginHost::BrowseCallback PluginController::OnMessageThreadWhileAlive(IPluginHost::BrowseCallback done) {
    std::weak_ptr<const bool> alive = liveness_;
    return [this, alive, done = std::move(done)](const BrowseFileResult& result) {
        auto run = [alive, done, result] {
            if (alive.lock()) done(result);
        };
        if (host_.IsMessageThread())
            run();
        else
            host_.PostToMessageThread(run);
    };
}

void PluginController::SaveArchiveFileAsync(const std::string& title, const std::string& suggested,
                                            std::function<void(const BrowseFileResult&)> done) {
    host_.SaveFileAsync(BrowseFileType::PresetArchive, title, suggested, OnMessageThreadWhileAlive(std::move(done)));
}

// Opening or closing a session swaps the whole preset library: every view of it is resent.
void PluginController::SendPresetLibraryViews() {
    BroadcastFullState(true);
    SendPresetList();
    NotifyPresetLoaded();
    SendPresetFolders(*presetRequests_);
    SendPresetFavorites(*presetRequests_);
    SendPresetRatings(*presetRequests_);
    SendSetlists();
}

void PluginController::EndPresetArchiveSession(bool notify) {
    if (!archiveSession_.active) return;
    const fs::path root = archiveSession_.root;
    const auto resourceKeys = archiveSession_.resourceKeys;
    archiveSession_ = PresetArchiveSession{};
    presetSource_ = archiveSession_.presetSourceBefore != nullptr ? archiveSession_.presetSourceBefore : builtInPresetSource_.get();
    InvalidateResourceUsageDiskIndex();
    archiveSession_.presetSourceBefore = nullptr;
    RemoveFolderQuietly(root);
    archiveSession_.lock.Release();
    // The session's records lived in memory only; the stored library is as it was.
    for (const auto& [type, id] : resourceKeys) resourceLibrary_.Remove(type, id);
    // The session's blends go; the user's own come back from the store.
    blends_.archiveBlends = json::array();
    LoadBlendLibrary();
    workingCopy_.reset();
    workingCopyJson_.clear();
    activeSceneId_.clear();
    RestoreLastSession();
    archiveSession_.presetSource.reset();
    MarkPresetClean();
    Log("Preset archive session ended");
    SendPresetLibraryViews();
    if (notify) SendPresetArchiveSessionState("presetArchiveSessionEnded");
}

std::optional<ByteBuffer> PluginController::BuildPresetExportArchive(const std::vector<std::string>& presetIds,
                                                                      std::string& error) {
    std::vector<Preset> presets;
    std::vector<ArchiveResource> resources;
    std::set<std::string> taken;
    UniqueFileNames names;
    for (const std::string& id : presetIds) {
        std::optional<Preset> preset;
        // The edited preset goes as edited, saved or not.
        if (workingCopy_ && id == activePresetId_) preset = *workingCopy_;
        if (!preset) preset = LoadPresetResolvingAlias(id);
        if (!preset) {
            error = "Preset '" + id + "' not found";
            return std::nullopt;
        }
        // Library files the preset uses travel with it, so it sounds the same elsewhere.
        auto collect = [&](const SignalGraph& graph) {
            for (const GraphNode& node : graph.nodes)
                for (const ResourceRef& ref : node.resources) {
                    if (!IsModelOrIrKind(ref.resourceType) || ref.resourceId.empty()) continue;
                    if (!taken.insert(ResourceKey(ref.resourceType, ref.resourceId)).second) continue;
                    std::string why;
                    auto data = Resources().ReadResourceData(ref.resourceType, ref.resourceId, why);
                    if (!data) continue;
                    std::optional<ResourceRecord> record = resourceLibrary_.Find(ref.resourceType, ref.resourceId);
                    ArchiveResource resource;
                    resource.id = ref.resourceId;
                    resource.type = ref.resourceType;
                    resource.name = record ? record->name : ref.resourceId;
                    resource.category = record ? record->category : std::string();
                    resource.hash = record ? record->hash : std::string();
                    resource.fileName = PathToGenericUtf8(ArchiveOutputPath("x", data->first, names).filename());
                    resource.bytes = std::move(data->second);
                    resources.push_back(std::move(resource));
                }
        };
        collect(preset->graph);
        for (const PresetScene& scene : preset->scenes) collect(scene.graph);
        presets.push_back(std::move(*preset));
    }
    return BuildPresetArchive(presets, resources, json::array(), error);
}

} // namespace tonewell
