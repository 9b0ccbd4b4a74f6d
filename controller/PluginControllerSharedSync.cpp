/*
 * Brings this instance's state in line with what other instances stored, using the version number
 * that sharedSync_ reads from the store. RefreshSharedDomainsIfChanged compares that number with
 * the last applied one and, when they differ, ReloadSharedDomains rereads settings, resources,
 * composites, blends, automation, setlists and riffs. HandleGetSharedSyncState does the same check
 * before it answers the page, so its messages carry the reloaded data. The host's program names
 * take a separate, throttled path with its own version field.
 */
#include "controller/PluginController.h"

#include <algorithm>
#include <chrono>

#include "controller/ControllerHelpers.h"
#include "controller/automation/AutomationDocument.h"
#include "controller/automation/SetlistDocument.h"
#include "controller/presets/PresetRequests.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Shared sync

void PluginController::TouchSharedSyncState(const std::vector<std::string>& domains) { sharedSync_->Touch(domains); }

std::uint64_t PluginController::LoadSharedSyncState() { return sharedSync_->Load(); }

void PluginController::ReloadSharedDomains() {
    // Read before any data is loaded. If 7 is read here and another instance writes 8 during the
    // reload, 7 is recorded as applied and the next comparison with 8 reloads again.
    const std::uint64_t version = LoadSharedSyncState();
    sharedSync_->lastAppliedVersion = version;
    // Moves the poll's mark forward too, so Poll does not announce a version whose data is being
    // loaded here. Once a poll mark exists it is only raised, not lowered.
    if (!sharedSync_->polled || version > sharedSync_->lastPolledVersion) {
        sharedSync_->lastPolledVersion = version;
        sharedSync_->polled = true;
    }
    // Both calls must return true before anything is saved: settings are applied only if the
    // reload succeeds, and written back only if applying them asks for it.
    if (ReloadAppSettings() && ApplyAllAppSettings(2)) SaveAppSettings();
    // Another instance may have saved or deleted presets and effect presets.
    InvalidateResourceUsageDiskIndex();
    ReloadResourceLibraryFromStore();
    // Another instance may have saved or deleted definitions: start the library afresh.
    std::vector<std::string> held;
    // The ids are gathered first so that no definition is removed while this loop is still walking
    // the collection.
    for (const CompositeEffectDefinition& definition : composites_->Definitions()) held.push_back(definition.id);
    for (const std::string& id : held) composites_->RemoveDefinition(id);
    LoadCompositeLibrary();
    // Another instance saved its blends: the active presets whose blends changed are rebuilt.
    {
        // Copied before the load replaces the library; RefreshChangedBlends needs the old state to
        // tell which blends differ.
        const json previousBlends = blends_.library;
        LoadBlendLibrary();
        RefreshChangedBlends(previousBlends);
    }
    LoadCustomEffectLibrary();
    // Another instance changed the slots: take its document, keeping the current values.
    const json automation = documents_->LoadUIStorageDocument("automation.json", json::object());
    if (automation != automationDocument_) {
        // Remembered even when the document turns out empty, so the same empty document does not
        // count as a change on the next reload.
        automationDocument_ = automation;
        // An empty document names no slots; taking it would drop this instance's own.
        const bool empty =
            automation.is_null() || ((automation.is_object() || automation.is_array()) && automation.empty());
        if (!empty) {
            const json values = CaptureAutomationValues(*automation_);
            LoadAutomationDocument(automation, &values);
        }
    }
    const json setlists = documents_->LoadUIStorageDocument("setlists.json", json::object());
    // Must come before PublishHostPrograms, which publishes whatever cursor is stored at that
    // moment.
    setlistCursor_.store(StoredSetlistCursor(setlists));
    PublishHostPrograms(setlists);
    ReloadRiffLibrary();
}

void PluginController::ReloadResourceLibraryFromStore() {
    if (!resourceService_) return;
    // An open archive session's records live in memory only: they outlast the reload.
    std::vector<ResourceRecord> sessionRecords;
    // Looked up before LoadFromStore and inserted again after it. A key with no record in the
    // library is skipped.
    for (const auto& [type, id] : archiveSession_.resourceKeys)
        if (std::optional<ResourceRecord> record = resourceLibrary_.Find(type, id)) sessionRecords.push_back(std::move(*record));
    resourceService_->LoadFromStore();
    for (const ResourceRecord& record : sessionRecords) resourceLibrary_.Insert(record);
}

void PluginController::PublishHostPrograms(const json& setlists) {
    std::vector<std::string> names;
    const json* active = nullptr;
    if (setlists.is_object()) {
        auto list = setlists.find("setlists");
        auto activeId = setlists.find("activeSetlistId");
        const std::string wanted =
            activeId != setlists.end() && activeId->is_string() ? activeId->get<std::string>() : std::string();
        if (list != setlists.end() && list->is_array()) {
            for (const json& setlist : *list) {
                if (!setlist.is_object()) continue;
                auto id = setlist.find("id");
                const std::string own = id != setlist.end() && id->is_string() ? id->get<std::string>() : std::string();
                // With no active id the first setlist that is an object wins. An id that matches
                // none leaves active null, and an empty list of names is published.
                if (wanted.empty() || own == wanted) {
                    active = &setlist;
                    break;
                }
            }
        }
    }
    if (active != nullptr) {
        auto slots = active->find("slots");
        if (slots != active->end() && slots->is_array())
            for (const json& slot : *slots) {
                // A slot without a usable preset id still adds an empty name, so positions match
                // slot numbers: presets "a", none, "b" give "a", "", "b", and "b" stays at index
                // 2.
                auto presetId = slot.is_object() ? slot.find("presetId") : slot.end();
                names.push_back(slot.is_object() && presetId != slot.end() && presetId->is_string()
                                    ? presetId->get<std::string>()
                                    : std::string());
            }
    }
    hostPrograms_.Publish(names, setlistCursor_.load());
}

std::string PluginController::GetSetlistProgramName(int index) const {
    char name[HostProgramSnapshot::kMaxNameBytes + 1];
    const std::size_t length = hostPrograms_.CopyProgramName(index, name, sizeof name);
    return std::string(name, length);
}

void PluginController::RefreshHostProgramsIfShared() {
    if (!sharedSync_ || !documents_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextHostProgramsCheck_) return;
    // One store read a second: the host tick runs every 33 ms in every instance.
    nextHostProgramsCheck_ = now + std::chrono::seconds(1);
    const std::uint64_t version = LoadSharedSyncState();
    // Tracked apart from lastAppliedVersion on purpose: only the program names are refreshed here,
    // so the full reload must still see the version as not yet applied.
    if (version == hostProgramsSyncVersion_) return;
    // Taken before the read, so a write in between is seen by the next check.
    hostProgramsSyncVersion_ = version;
    // The cursor stays this instance's own: it moves with what this instance loaded.
    PublishHostPrograms(LoadSetlistsDocument());
}

void PluginController::RefreshSharedDomainsIfChanged() {
    // Tests for any difference, not just a higher number, so a stored version that dropped, for
    // instance to 0 because the document is gone, also causes a reload.
    if (sharedSync_->lastAppliedVersion != LoadSharedSyncState()) ReloadSharedDomains();
}

void PluginController::HandleGetSharedSyncState() {
    const std::uint64_t version = LoadSharedSyncState();
    // A repeated request for an already served version gets no messages at all. Version 0 means no
    // readable version was stored, so it is never treated as served and is answered every time.
    if (version != 0 && version == sharedSync_->lastServedVersion) return;
    sharedSync_->lastServedVersion = version;
    if (sharedSync_->lastAppliedVersion != LoadSharedSyncState()) ReloadSharedDomains();
    json reply = {{"type", "sharedSyncState"},
                  {"appSettings", settings_->Document()},
                  {"uiSettings", uiSettings_},
                  {"blendLibrary", BlendLibraryJson()},
                  {"presetArchiveSession", PresetArchiveSessionJson()},
                  {"customEffectLibrary", customEffects_.ToJsonArray()}};
    SendResourceLibrary(true);
    SendToUI(ToCompactJson(reply));
    SendToUI(ToCompactJson(json{{"type", "theme"}, {"theme", ThemeSetting(settings_->Document())}}));
    SendPresetList();
    SendPresetFolders(*presetRequests_);
    SendPresetFavorites(*presetRequests_);
    SendPresetRatings(*presetRequests_);
    SendSetlists();
    SendAutomationState();
    SendCompositeLibrary();
    SendCompositePresets();
    riffLibrary_->SendRiffLibraryState();
}

} // namespace tonewell
