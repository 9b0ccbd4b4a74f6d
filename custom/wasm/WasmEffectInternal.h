#pragma once

// Small helpers shared by the WebAssembly effect's source files; not for other callers.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wasm/WasmRuntime.h"

namespace tonewell::wasm_effect_detail {

// What a deadline trap is reported as.
inline constexpr const char* kTimeLimitText = "the module ran past its time limit and was stopped";

// The text of a trap: the deadline sentence for an interruption, else the runtime's
// static message. Returns static text, so the audio thread may call it.
inline const char* TrapText(wasm::TrapCode code, const char* message) noexcept {
    if (code == wasm::TrapCode::Interrupt) return kTimeLimitText;
    if (message != nullptr && *message != '\0') return message;
    return wasm::TrapMessage(code);
}

// A standard unsigned conversion of decimal text: leading white space and a sign,
// trailing characters ignored, nothing beyond 32 bits; a minus sign negates, so only
// "-0" survives it. No allocation.
inline std::optional<std::uint32_t> ParseUnsignedText(std::string_view text) noexcept {
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (i < text.size() && space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digitsStart = i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    if (i == digitsStart) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// A path as the refusal texts show it: UTF-8 with every '\' turned into '/'.
inline std::string PathText(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    std::string text(u8.begin(), u8.end());
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

} // namespace tonewell::wasm_effect_detail
