// Fills the preset requests' ports: load, new, save, delete and fetch by id, the recents,
// the organisation documents (an archive session keeps its own folders) and the factory
// archive switch. The controller keeps the context: it sends the organisation documents
// through it after a shared reload or an archive session.

#include "controller/PluginController.h"

#include "controller/presets/EffectPresets.h"
#include "controller/presets/PresetRequests.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillPresetPorts(PresetRequestContext& c) {
    presetRequests_ = &c;
    c.loadPreset = [this](const json& m) { HandleLoadPresetRequest(m); };
    c.newPreset = [this](const json& m) { HandleNewPresetRequest(m); };
    c.sendRecents = [this] { SendPresetRecents(); };
    c.savePreset = [this](const json& m) { HandleSavePresetRequest(m); };
    c.deletePreset = [this](const json& m) { HandleDeletePresetRequest(m); };
    c.getPresetById = [this](const json& m) { HandleGetPresetByIdRequest(m); };
    c.loadDocument = [this](const std::string& name) {
        // An archive session shows its own folders and keeps their edits to itself.
        if (archiveSession_.active && name == kPresetFoldersDocument) return archiveSession_.folders;
        return documents_->LoadUIStorageDocument(name, json::object());
    };
    c.saveDocument = [this](const std::string& name, const json& d) {
        if (archiveSession_.active && name == kPresetFoldersDocument) {
            archiveSession_.folders = d;
            return;
        }
        documents_->SaveUIStorageDocument(name, d);
        if (name == kEffectPresetsDocument) InvalidateResourceUsageDiskIndex();
    };
    c.factoryArchiveLoadingEnabled = [this] { return IsFactoryArchiveLoadingEnabled(); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
}

} // namespace tonewell
