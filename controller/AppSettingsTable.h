#pragma once

// Native meaning of the application settings: defaults and the ranges the appliers clamp
// to. CleanAppSettings writes cleaned values back into the document so the stored
// settings always hold cleaned values. Message thread; allocates.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tonewell {

struct AppSettingRange {
    const char* key;
    double defaultValue;
    double minimum;
    double maximum;
    bool integer;       // rounded to the nearest integer (ties to even)
    bool writeWhenMissing;
};

// Numeric keys with a range.
const AppSettingRange* FindAppSettingRange(std::string_view key);
// The default of a key with native meaning (null when it has none), for this deliverable.
nlohmann::json AppSettingDefault(std::string_view key, bool standalone);
// Value of key cleaned as its applier does: the default when missing or of the wrong type,
// else clamped (and rounded).
double ReadCleanNumberSetting(const nlohmann::json& settings, std::string_view key);
bool ReadBoolSetting(const nlohmann::json& settings, std::string_view key, bool fallback);
// Cleans every key with a range in place; true when something was rewritten.
bool CleanAppSettings(nlohmann::json& settings);

} // namespace tonewell
