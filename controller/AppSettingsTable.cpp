/*
 * Holds the numeric limits and built-in defaults of the settings and applies them in two ways.
 * ReadCleanNumberSetting returns a corrected number and leaves the document alone, while
 * CleanAppSettings writes corrections back; for keys in the range table both go through Clean, so
 * they agree on the limits. Keys without a table row get their defaults from literals in
 * AppSettingDefault.
 */
#include "controller/AppSettingsTable.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

namespace {

using nlohmann::json;

const AppSettingRange kRanges[] = {
    {"audio.dsp.nominalOperatingLevelDbfs", -18.0, -30.0, -6.0, false, false},
    {"audio.dsp.outputProtectionCeilingDbfs", -1.0, -6.0, 0.0, false, false},
    {"audio.presetSwitch.tailBars", 2.0, 0.0, 4.0, true, true},
    {"audio.nam.slimmableSize", 1.0, 0.0, 1.0, false, false},
    {"audio.nam.oversampling", 0.0, 0.0, 5.0, true, false},
    {"audio.nam.antiAliasPhase", 0.0, 0.0, 2.0, true, false},
};

// NaN has to be caught first, since clamp would pass it through. Rounding precedes the clamp: for
// an integer range of 0 to 4, 2.5 becomes 2, and 4.6 becomes 5 and then 4.
double Clean(const AppSettingRange& range, double value) {
    if (!std::isfinite(value)) return range.defaultValue;
    if (range.integer) value = std::nearbyint(value); // default rounding mode: ties to even
    return std::clamp(value, range.minimum, range.maximum);
}

// Integer rows are stored as 2 rather than 2.0; callers pass a default or a cleaned value, so the
// cast drops no fraction.
json AsJsonNumber(const AppSettingRange& range, double value) {
    if (range.integer) return static_cast<std::int64_t>(value);
    return value;
}

} // namespace

const AppSettingRange* FindAppSettingRange(std::string_view key) {
    for (const AppSettingRange& range : kRanges)
        if (key == range.key) return &range;
    return nullptr;
}

json AppSettingDefault(std::string_view key, bool standalone) {
    if (const AppSettingRange* range = FindAppSettingRange(key)) return AsJsonNumber(*range, range->defaultValue);
    if (key == "audio.dsp.outputLimiterEnabled" || key == "audio.dsp.monoOutputUnity" ||
        key == "audio.processing.multiCore.plugin" || key == "ui.advancedOptionsEnabled" ||
        key == "features.customEffects.enabled" || key == "inputChannel.dualMono" ||
        key == "midi.setlistOut.enabled")
        return false;
    if (key == "audio.processing.multiCore.standalone" || key == "audio.nam.fusedEngine" ||
        key == "audio.nam.autoInputCalibration" || key == "inputChannel.monoMode" ||
        key == "factoryPresets.archiveLoadingEnabled" || key == "midi.controllerDisplay.presetName")
        return true;
    if (key == "audio.nam.interfaceCalibrationLevelDbu") return 12.0;
    // Read by ReadInputChannelMode, which ignores what it cannot use instead of cleaning it.
    if (key == "inputChannel.mono") return 0;
    if (key == "midi.setlistOut.channel") return 1;
    if (key == "midi.setlistOut.bankSelect" || key == "jam.youtubeApiKey") return "";
    if (key == "theme") return "dark";
    (void)standalone;
    return nullptr;
}

double ReadCleanNumberSetting(const json& settings, std::string_view key) {
    const AppSettingRange* range = FindAppSettingRange(key);
    if (range == nullptr) {
        // This key is not clamped: outside 0 to 24 the value falls back to 12, so 30 gives 12 and
        // not 24. The same 12 stands in AppSettingDefault and has to change with it.
        if (key == "audio.nam.interfaceCalibrationLevelDbu") {
            const auto it = settings.is_object() ? settings.find(std::string(key)) : settings.end();
            if (settings.is_object() && it != settings.end() && it->is_number()) {
                const double v = it->get<double>();
                if (std::isfinite(v) && v >= 0.0 && v <= 24.0) return v;
            }
            return 12.0;
        }
        // A key without a row gives 0, which a caller cannot tell from a stored 0.
        return 0.0;
    }
    if (!settings.is_object()) return range->defaultValue;
    auto it = settings.find(std::string(key));
    if (it == settings.end() || !it->is_number()) return range->defaultValue;
    return Clean(*range, it->get<double>());
}

bool ReadBoolSetting(const json& settings, std::string_view key, bool fallback) {
    if (!settings.is_object()) return fallback;
    auto it = settings.find(std::string(key));
    return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

bool CleanAppSettings(json& settings) {
    // This replacement does not set changed itself, but the empty object lacks the limiter key
    // tested at the end, so the result is still true.
    if (!settings.is_object()) settings = json::object();
    bool changed = false;
    for (const AppSettingRange& range : kRanges) {
        auto it = settings.find(range.key);
        if (it == settings.end()) {
            if (range.writeWhenMissing) {
                settings[range.key] = AsJsonNumber(range, range.defaultValue);
                changed = true;
            }
            // Other missing keys stay absent, and ReadCleanNumberSetting supplies their default.
            continue;
        }
        if (!it->is_number()) {
            *it = AsJsonNumber(range, range.defaultValue);
            changed = true;
            continue;
        }
        const double stored = it->get<double>();
        const double cleaned = Clean(range, stored);
        // A value that only needed rounding keeps its stored form; the applier rounds it.
        const bool outOfRange = !std::isfinite(stored) || stored < range.minimum || stored > range.maximum;
        // In the tailBars row, 2.5 is in range and stays 2.5, while 4.3 is above the maximum and
        // is stored as 4.
        if (outOfRange || (!range.integer && cleaned != stored)) {
            *it = AsJsonNumber(range, cleaned);
            changed = true;
        }
    }
    // The contains test has to come first, as the subscript would insert a null for a missing key.
    if (!settings.contains("audio.dsp.outputLimiterEnabled") ||
        !settings["audio.dsp.outputLimiterEnabled"].is_boolean()) {
        settings["audio.dsp.outputLimiterEnabled"] = false;
        changed = true;
    }
    return changed;
}

} // namespace tonewell
