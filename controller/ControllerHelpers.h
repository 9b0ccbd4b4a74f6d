#pragma once

// Small readers shared by the controller's area files: message members, identifier checks
// and the object form of preset documents. Message thread; they allocate.

#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controller/presets/PresetDocument.h"
#include "controller/presets/PresetDocumentJson.h"
#include "engine/mixer/GlobalChainRuntime.h"

namespace tonewell {

// Compact JSON text. Strict throws on text that is not UTF-8 (for messages built from our
// own values); Lenient replaces such bytes (for names and texts read from files).
inline std::string CompactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}
inline std::string CompactJsonLenient(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ASCII letters lowered, every other byte kept (file extensions, keys; never locale-bound).
inline std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A member of a page message; the fallback when absent. A member of the wrong type
// throws the JSON library's type error, which the dispatcher logs as the dropped type.
inline std::string StringMember(const nlohmann::json& message, const char* key, const std::string& fallback = {}) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    return it->get<std::string>();
}

// A text member of a document read from outside (a manifest, a stored record): empty when
// absent or not text, never a throw.
inline std::string TextOrEmpty(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename T>
T Member(const nlohmann::json& message, const char* key, T fallback) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    return it->get<T>();
}

// A number member; the fallback when absent. Any other type throws: Member<double> would
// read a boolean as 0 or 1.
inline double NumberMember(const nlohmann::json& message, const char* key, double fallback) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    if (!it->is_number()) throw std::invalid_argument(std::string("member \"") + key + "\" must be a number");
    return it->get<double>();
}

// A string member when it is one, else empty (never throws).
inline std::string RequestTextIfString(const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// x rounded to `decimals` places, halves away from zero.
inline double RoundDecimals(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(x * scale) / scale;
}

inline bool IsOneOf(const std::string& text, std::initializer_list<const char*> candidates) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const char* c) { return text == c; });
}

// The "theme" setting; "dark" when unset or not a string.
inline std::string ThemeSetting(const nlohmann::json& settings) {
    if (!settings.is_object()) return "dark";
    auto it = settings.find("theme");
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string("dark");
}

// Finite number or nothing.
inline std::optional<double> FiniteNumber(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Chain gains in dB that come from outside (host state, stored settings) stay within the
// global trim range; a non-finite value counts as 0 dB.
inline double ClampChainGainDb(double db) { return GlobalChainRuntime::ClampGainDb(db); }

inline bool IsSettingKeyText(const std::string& key) {
    if (key.empty() || key.size() > 256) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// Identifier settings end up in file names (presets are looked up by id); separators,
// parent references and control bytes could point outside the data folder.
inline bool IsIdentifierSettingKey(const std::string& key) {
    return key.size() >= 2 && (key.compare(key.size() - 2, 2, "Id") == 0 ||
                               (key.size() >= 3 && key.compare(key.size() - 3, 3, "Ids") == 0));
}

inline bool IsSafeIdentifierText(const std::string& text) {
    if (text.find("..") != std::string::npos) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20;
    });
}

inline bool IsSafeIdentifierValue(const nlohmann::json& value) {
    if (value.is_string()) return IsSafeIdentifierText(value.get<std::string>());
    if (value.is_array())
        return std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return IsSafeIdentifierValue(v); });
    return value.is_null() || value.is_number() || value.is_boolean();
}

// A preset object sent by the page or carried in a host state; nothing when unreadable.
inline std::optional<PresetDocument> ReadPresetObject(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    try {
        return PresetDocumentFromJson(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Store form parsed back into an object, as the host state and the page carry it.
inline nlohmann::json PresetObject(const PresetDocument& preset) {
    return nlohmann::json::parse(PresetDocumentToJson(preset));
}

} // namespace tonewell
