#pragma once

// Page messages are parsed once, where they enter the native side, and the parsed object
// travels on. The text comes from a web page: its nesting is bounded before the JSON
// library builds a value, because every later walk of a value (copy, compare, dump)
// recurses once per level and a 200 kB text of "[" would exhaust the message thread's
// stack. Any thread; allocates.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tonewell {

// Deepest nesting of arrays and objects a page message may have.
inline constexpr std::size_t kMaxUiMessageDepth = 256;

struct ParsedUiMessage {
    nlohmann::json message; // null when error is set
    std::string error;      // empty on success; one line, for the log
    bool ok() const noexcept { return error.empty(); }
};

// Strict JSON (no comments, no trailing text). Never throws for bad input.
ParsedUiMessage ParseUiMessage(std::string_view text, std::size_t maxDepth = kMaxUiMessageDepth);

// Deepest array/object nesting in a JSON text, counted outside strings; stops counting
// (and returns a value above limit) once limit is passed.
std::size_t JsonNestingDepth(std::string_view text, std::size_t limit);

} // namespace tonewell
