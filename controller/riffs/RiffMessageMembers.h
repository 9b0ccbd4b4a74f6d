#pragma once

// Members of riff requests and of stored take records. A member present with another JSON
// type than expected throws, so the dispatcher drops the request before anything changes;
// the JSON library alone would read a boolean as the number 0 or 1. Message thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tonewell::riff_detail {

inline double NumberMember(const nlohmann::json& object, const char* key, double fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_number()) throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
    return it->get<double>();
}

// Truncated toward zero, held within the 32-bit range.
inline std::int32_t TruncatedIntMember(const nlohmann::json& object, const char* key, std::int32_t fallback) {
    const double value = std::trunc(NumberMember(object, key, fallback));
    return static_cast<std::int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

inline bool BoolMember(const nlohmann::json& object, const char* key, bool fallback) {
    auto it = object.find(key);
    return it == object.end() ? fallback : it->get<bool>();
}

inline std::string TextMember(const nlohmann::json& object, const char* key, const std::string& fallback = {}) {
    auto it = object.find(key);
    return it == object.end() ? fallback : it->get<std::string>();
}

inline double ClampTempo(double bpm) { return std::clamp(bpm, 30.0, 300.0); }

} // namespace tonewell::riff_detail
