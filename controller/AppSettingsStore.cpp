/*
 * Keeps three JSON objects in step: the live document, a snapshot of what was last saved, and a
 * mirror of what the store last held. Save compares the live document with the snapshot and writes
 * the differences. Reload compares the store with the mirror and applies just what changed there,
 * so unsaved local edits to other keys survive. Keys that look like secrets are diverted to a
 * separate file when the store is read.
 */
#include "controller/AppSettingsStore.h"
#include "controller/ControllerHelpers.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tonewell {

namespace {

using nlohmann::json;

void EnsureObject(json& value) {
    if (!value.is_object()) value = json::object();
}

} // namespace

AppSettingsStore::AppSettingsStore(Environment environment) : env_(std::move(environment)) {}

void AppSettingsStore::Log(const std::string& line) const {
    if (env_.log) env_.log(line);
}

bool AppSettingsStore::IsNamQualitySettingKey(std::string_view key) {
    return key == "audio.nam.slimmableSize" || key == "audio.nam.oversampling" || key == "audio.nam.antiAliasPhase";
}

bool AppSettingsStore::IsUiWindowSettingKey(std::string_view key) {
    return key == "uiSettings" || key == "uiZoom" || key == "uiBounds";
}

bool AppSettingsStore::IsInstanceScopedSettingKey(std::string_view key, bool standalone) {
    return !standalone && (IsNamQualitySettingKey(key) || IsUiWindowSettingKey(key));
}

// Matches a mark anywhere in the lowered key, so jam.youtubeApiKey counts because it contains
// apikey. Any new key that happens to contain one of these words is kept out of the store too.
bool AppSettingsStore::IsSensitiveSettingKey(std::string_view key) {
    static const char* const kMarks[] = {"token",  "sessionid", "session_id",    "session-id", "api_key",   "apikey",
                                         "secret", "password",  "authorization", "cookie",     "credential"};
    const std::string lower = LowerAscii(key);
    return std::any_of(std::begin(kMarks), std::end(kMarks),
                       [&](const char* mark) { return lower.find(mark) != std::string::npos; });
}

bool AppSettingsStore::IsHostStateExcludedSettingKey(std::string_view key) {
    return IsSensitiveSettingKey(key) || key == "tone3000.useQuillvaneToneSearchApi";
}

// Items with an empty id or without parsable JSON are left out, so Reload treats a row that stops
// parsing like one that was deleted.
json AppSettingsStore::ReadStoreItems() {
    json fresh = json::object();
    for (const storage::StoreItem& item : env_.store().List(kItemType)) {
        if (item.id.empty()) continue;
        if (auto parsed = storage::JsonStore::ParseItemJson(item)) fresh[item.id] = std::move(*parsed);
    }
    MoveSecretsOutOfStore(fresh);
    return fresh;
}

void AppSettingsStore::MoveSecretsOutOfStore(json& items) {
    std::vector<std::string> secretKeys;
    for (auto it = items.begin(); it != items.end(); ++it)
        if (IsSensitiveSettingKey(it.key())) secretKeys.push_back(it.key());
    for (const std::string& key : secretKeys) {
        // Only drop the database copy once the private file holds it.
        const json value = items[key];
        // Only a non-empty string is moved; any other value is just removed from the store. If the
        // file write fails, the row stays and the next read tries again, but the key leaves items
        // either way and so does not reach the document.
        const bool keep = value.is_string() && !value.get<std::string>().empty();
        if (!keep || SetSecret(key, value)) env_.store().Remove(kItemType, key);
        items.erase(key);
    }
}

void AppSettingsStore::Load() {
    appSettings_ = ReadStoreItems();
    persistedAppSettings_ = appSettings_;
    storedAppSettings_ = appSettings_;
    // The purge edits just the live document. With the snapshot already taken, Save sees the
    // dropped keys as removed and deletes their rows; purging before the copies would leave those
    // rows in the store.
    if (PurgeLegacy()) Save();
}

void AppSettingsStore::Save() {
    if (!appSettings_.is_object() || restoringHostState) return;
    EnsureObject(persistedAppSettings_);
    std::vector<std::string> changed;
    std::vector<std::string> removed;
    for (auto it = appSettings_.begin(); it != appSettings_.end(); ++it) {
        const std::string& key = it.key();
        if (key.empty() || IsInstanceScoped(key) || IsSensitiveSettingKey(key)) continue;
        auto old = persistedAppSettings_.find(key);
        if (old == persistedAppSettings_.end() || *old != it.value()) changed.push_back(key);
    }
    for (auto it = persistedAppSettings_.begin(); it != persistedAppSettings_.end(); ++it) {
        const std::string& key = it.key();
        if (key.empty() || IsInstanceScoped(key) || IsSensitiveSettingKey(key)) continue;
        if (!appSettings_.contains(key)) removed.push_back(key);
    }
    if (changed.empty() && removed.empty()) return;

    storage::JsonStore& store = env_.store();
    bool ok = false;
    try {
        ok = store.RunInTransaction([&] {
            for (const std::string& key : changed)
                if (!store.Put(kItemType, key, CompactJson(appSettings_[key]))) return false;
            for (const std::string& key : removed)
                if (!store.Remove(kItemType, key)) return false;
            return true;
        });
    } catch (const std::exception&) {
        ok = false;
    }
    // Snapshot and mirror stay as they were, so the next Save finds the same differences and tries
    // again.
    if (!ok) {
        Log("SaveAppSettings failed");
        return;
    }
    // The mirror takes just the keys written here. The next Reload then does not mistake them for
    // outside changes, while a change another instance made to a different key still shows up as a
    // difference.
    EnsureObject(storedAppSettings_);
    for (const std::string& key : changed) storedAppSettings_[key] = appSettings_[key];
    for (const std::string& key : removed) storedAppSettings_.erase(key);
    RebuildPersistedSnapshot();
    if (env_.touchSharedSyncState) env_.touchSharedSyncState({"appSettings"});
}

// Shared keys come from the live document, instance-scoped ones from the old snapshot, because
// Save skipped them. In a plug-in with uiZoom 1.5 live and 1.0 in the snapshot, the snapshot keeps
// 1.0.
void AppSettingsStore::RebuildPersistedSnapshot() {
    json fresh = json::object();
    if (appSettings_.is_object())
        for (auto it = appSettings_.begin(); it != appSettings_.end(); ++it)
            if (!it.key().empty() && !IsInstanceScoped(it.key())) fresh[it.key()] = it.value();
    if (persistedAppSettings_.is_object())
        for (auto it = persistedAppSettings_.begin(); it != persistedAppSettings_.end(); ++it)
            if (!it.key().empty() && IsInstanceScoped(it.key())) fresh[it.key()] = it.value();
    persistedAppSettings_ = std::move(fresh);
}

bool AppSettingsStore::Reload() {
    EnsureObject(appSettings_);
    EnsureObject(persistedAppSettings_);
    EnsureObject(storedAppSettings_);
    const json before = appSettings_;
    json fresh = ReadStoreItems();
    std::vector<std::string> keys;
    for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
    for (auto it = storedAppSettings_.begin(); it != storedAppSettings_.end(); ++it)
        if (!fresh.contains(it.key())) keys.push_back(it.key());
    for (const std::string& key : keys) {
        if (key.empty() || IsInstanceScoped(key)) continue;
        auto inFresh = fresh.find(key);
        auto inMirror = storedAppSettings_.find(key);
        const bool hasFresh = inFresh != fresh.end();
        const bool hasMirror = inMirror != storedAppSettings_.end();
        // Equal on both sides means the store did not change. With theme dark in store and mirror,
        // an unsaved light in the document stays; if the store now says blue, blue replaces it.
        if (hasFresh == hasMirror && (!hasFresh || *inFresh == *inMirror)) continue;
        if (!hasFresh) {
            appSettings_.erase(key);
            persistedAppSettings_.erase(key);
        } else {
            appSettings_[key] = *inFresh;
            // The snapshot follows too, or the next Save would take the incoming value for a local
            // edit and write it again.
            persistedAppSettings_[key] = *inFresh;
        }
    }
    // Replaced after the loop, which still compares against the old mirror, and before the purge,
    // whose Save updates the new one.
    storedAppSettings_ = std::move(fresh);
    if (PurgeLegacy()) Save();
    return appSettings_ != before;
}

bool AppSettingsStore::PurgeLegacy() {
    if (!appSettings_.is_object()) return false;
    bool removed = false;
    auto drop = [&](const char* key) {
        if (appSettings_.erase(key) != 0) removed = true;
    };
    for (const char* key : {"appSettings", "audioSettings", "lastPresetJson", "parameters", "metronomeEnabled",
                            "performancePads.open", "toneSharing.apiBase", "ui.experimentalFeaturesEnabled",
                            "audio.processing.namMonoOnly", "audio.processing.multiThreaded",
                            "diagnostics.signalLevelsEnabled", "autoLevelInput", "autoLevelOutput",
                            "app.lastUpdateCheck"})
        drop(key);
    // The old key goes only when its replacement is present; until then it may hold the sole copy
    // of the value. The metronome keys below follow the same rule.
    if (appSettings_.contains("globalFx.settings")) drop("globalSignalChain");
    const std::pair<const char*, const char*> successors[] = {{"metronomeBpm", "metronome.bpm"},
                                                              {"metronomeVolumeDb", "metronome.volumeDb"},
                                                              {"metronomePan", "metronome.pan"},
                                                              {"metronomeClickType", "metronome.clickType"}};
    for (const auto& [old, successor] : successors)
        if (appSettings_.contains(successor)) drop(old);
    return removed;
}

std::filesystem::path AppSettingsStore::SecretsPath() const {
    if (env_.secretsFolder.empty()) return {};
    return env_.secretsFolder / kSecretsFileName;
}

// A missing file, broken JSON and a root that is not an object all give an empty object; parse is
// told not to throw and returns a discarded value instead.
json AppSettingsStore::ReadSecrets() const {
    const std::filesystem::path path = SecretsPath();
    if (path.empty()) return json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) return json::object();
    std::stringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

std::string AppSettingsStore::GetSecret(const std::string& key) const {
    if (!IsSensitiveSettingKey(key)) return {};
    const json secrets = ReadSecrets();
    auto it = secrets.find(key);
    return it != secrets.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool AppSettingsStore::SetSecret(const std::string& key, const json& value) {
    const std::filesystem::path path = SecretsPath();
    if (path.empty() || !IsSensitiveSettingKey(key)) return false;
    json secrets = ReadSecrets();
    // Removal still rewrites the file below, while a number, array or other non-string is refused
    // before anything is touched.
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty()))
        secrets.erase(key);
    else if (value.is_string())
        secrets[key] = value;
    else
        return false;
    std::error_code ec;
    std::filesystem::create_directories(env_.secretsFolder, ec);
    const std::string text = CompactJson(secrets);
    // Written to an owner-only temporary file and renamed, so the secret is never readable
    // by others, not even for a moment.
    const std::filesystem::path temp = path.string() + ".tmp";
    // The mode given to open applies just when the file is created, so fchmod also covers a
    // temporary file left from an earlier run.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        Log("Could not write the private settings file " + path.string());
        return false;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Testing ok last lets the sync and the close run even after a failed write, so the descriptor
    // is released. The sync has to precede the rename, or the final name could point at data not
    // yet on disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        Log("Could not write the private settings file " + path.string());
    }
    return ok;
}

} // namespace tonewell
