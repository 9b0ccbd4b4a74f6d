#pragma once

// The application settings document: one JSON object of dotted keys, shared by every
// instance on the machine through the document store (one item of type "setting" per key,
// value as compact JSON). Saves write only changed and removed keys, in one transaction,
// then touch the shared sync state with "appSettings". In the plug-ins the neural quality
// and window keys belong to the instance and never reach the store after start-up.
//
// Secret-like keys (API keys, tokens, passwords ...) never live in the shared database or
// in the document: they are kept in a per-user file readable only by its owner and handed
// out one at a time on request.
//
// Message thread only; everything allocates and may do file and database I/O.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/JsonStore.h"

namespace tonewell {

class AppSettingsStore {
public:
    struct Environment {
        // The open (or closed) document store; required.
        std::function<storage::JsonStore&()> store;
        bool standalone = true;
        std::function<void(const std::string&)> log;
        std::function<void(const std::vector<std::string>&)> touchSharedSyncState;
        // Holds the owner-only secrets file; empty disables secret storage.
        std::filesystem::path secretsFolder;
    };

    static constexpr const char* kItemType = "setting";
    static constexpr const char* kSecretsFileName = "secret-settings.json";

    explicit AppSettingsStore(Environment environment);

    nlohmann::json& Document() { return appSettings_; }
    const nlohmann::json& Document() const { return appSettings_; }
    const nlohmann::json& PersistedSnapshot() const { return persistedAppSettings_; }
    const nlohmann::json& StoreMirror() const { return storedAppSettings_; }

    // Set while a host state is applied: saves do nothing meanwhile.
    bool restoringHostState = false;

    void Load();
    void Save();
    bool Reload();
    bool PurgeLegacy();
    void RebuildPersistedSnapshot();

    bool IsInstanceScoped(std::string_view key) const { return IsInstanceScopedSettingKey(key, env_.standalone); }

    static bool IsNamQualitySettingKey(std::string_view key);
    static bool IsUiWindowSettingKey(std::string_view key);
    static bool IsInstanceScopedSettingKey(std::string_view key, bool standalone);
    static bool IsSensitiveSettingKey(std::string_view key);
    static bool IsHostStateExcludedSettingKey(std::string_view key);

    // Secrets file: value of a secret-like key ("" when unset), and its replacement
    // (null or "" removes it). SetSecret returns false when the file cannot be written.
    std::string GetSecret(const std::string& key) const;
    bool SetSecret(const std::string& key, const nlohmann::json& value);
    std::filesystem::path SecretsPath() const;

private:
    nlohmann::json ReadStoreItems();
    // Moves secret-like keys found in the store into the secrets file and deletes them there.
    void MoveSecretsOutOfStore(nlohmann::json& items);
    nlohmann::json ReadSecrets() const;
    void Log(const std::string& line) const;

    Environment env_;
    nlohmann::json appSettings_ = nlohmann::json::object();
    nlohmann::json persistedAppSettings_ = nlohmann::json::object();
    nlohmann::json storedAppSettings_ = nlohmann::json::object();
};

} // namespace tonewell
