#pragma once

// Members of riff requests and of stored take records. A member present with another JSON
// type than expected throws, so the dispatcher drops the request before anything changes;
// the JSON library alone would read a boolean as the number 0 or 1. Message thread.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "controller/ControllerHelpers.h"

namespace tonewell::riff_detail {

// Truncated toward zero, held within the 32-bit range.
inline std::int32_t TruncatedIntMember(const nlohmann::json& object, const char* key, std::int32_t fallback) {
    const double value = std::trunc(NumberMember(object, key, fallback));
    return static_cast<std::int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

inline double ClampTempo(double bpm) { return std::clamp(bpm, 30.0, 300.0); }

} // namespace tonewell::riff_detail
