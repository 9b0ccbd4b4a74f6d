// Fills the preset archive requests' ports: the resource library, the preset source's
// documents, automation slots of removed presets, the organisation documents (sent
// through the preset requests' context), settings, shared sync, archive files and the
// archive session, and the blend library an archive brings.

#include "controller/PluginController.h"

#include "controller/presets/EffectPresets.h"
#include "controller/presets/PresetArchiveRequests.h"
#include "controller/presets/PresetRequests.h"

namespace tonewell {

using nlohmann::json;
namespace fs = std::filesystem;

// Each port is a lambda that captures only this, so the context must not be used once the
// controller is gone. Members are looked up when a port is called, not while the ports are being
// filled.
void PluginController::FillPresetArchivePorts(PresetArchiveRequestContext& c) {
    // The written return type matters: without it the lambda would deduce a value and the port
    // could not hand out the controller's own object. The library, settings and blends ports spell
    // out theirs for the same reason.
    c.resources = [this]() -> ResourceLibraryService& { return Resources(); };
    c.library = [this]() -> const ResourceLibrary& { return resourceLibrary_; };
    c.loadPreset = [this](const std::string& id) { return LoadPresetDocumentById(id); };
    c.savePreset = [this](const Preset& preset) { return SavePresetDocument(preset); };
    c.removePreset = [this](const std::string& id) { return RemovePresetDocument(id); };
    c.listPresets = [this] { return ListPresetDocuments(); };
    c.resourceKeysInUse = [this] { return CollectResourceKeysInUse(); };
    c.removePresetAutomationSlots = [this](const std::string& id) { RemovePresetAutomationSlots(id); };
    c.loadDocument = [this](const std::string& name) { return documents_->LoadUIStorageDocument(name, json::object()); };
    // Saving the effect presets also drops the disk index of resource usage. The drop follows the
    // save, because an index rebuilt between the two in the other order would still reflect the
    // old document.
    c.saveDocument = [this](const std::string& name, const json& d) {
        documents_->SaveUIStorageDocument(name, d);
        if (name == kEffectPresetsDocument) InvalidateResourceUsageDiskIndex();
    };
    // Callers get the live document and may change it in place; storing it is the separate
    // saveSettings port.
    c.settings = [this]() -> json& { return settings_->Document(); };
    c.saveSettings = [this] { SaveAppSettings(); };
    c.dataRoot = [this] { return dataRoot_; };
    c.touchSharedSync = [this](const std::vector<std::string>& domains) { TouchSharedSyncState(domains); };
    c.broadcastFullState = [this] { BroadcastFullState(true); };
    c.sendPresetList = [this] { SendPresetList(); };
    // presetRequests_ is dereferenced only when the port runs, so it may be set after this
    // function but must exist before folders, favorites or ratings are sent.
    c.sendPresetFolders = [this] { SendPresetFolders(*presetRequests_); };
    c.sendPresetFavorites = [this] { SendPresetFavorites(*presetRequests_); };
    c.sendPresetRatings = [this] { SendPresetRatings(*presetRequests_); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
    c.log = [this](const std::string& line) { Log(line); };
    c.saveFileAsync = [this](const std::string& suggested, std::function<void(const BrowseFileResult&)> done) {
        SaveArchiveFileAsync("Save Preset Archive", suggested, std::move(done));
    };
    c.writeFile = [this](const fs::path& path, const ByteBuffer& bytes) { return documents_->WriteFileOrReport(path, bytes); };
    // error is passed on by reference, so the builder's reason reaches the caller when no archive
    // comes back.
    c.buildPresetExport = [this](const std::vector<std::string>& ids, std::string& error) {
        return BuildPresetExportArchive(ids, error);
    };
    c.startSession = [this](const std::string& fileName, const ByteBuffer& bytes) {
        StartPresetArchiveSession(fileName, bytes);
    };
    c.endSession = [this](bool notify) { EndPresetArchiveSession(notify); };
    c.sessionOpen = [this] { return archiveSession_.active; };
    c.blends = [this]() -> BlendLibraryState& { return blends_; };
    c.saveBlends = [this] { SaveBlendLibrary(); };
}

} // namespace tonewell
