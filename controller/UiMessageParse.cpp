/*
 * Counts bracket nesting with a plain loop and hands the text to the JSON parser only if the count
 * is within the limit. The scan does not check syntax; that is left to the parser, whose
 * exceptions become a null message with an error text.
 */
#include "controller/UiMessageParse.h"

#include <exception>

namespace tonewell {

std::size_t JsonNestingDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // An escaped quote must not end the string, or brackets later in it would be counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) return deepest;
            }
            break;
        case ']':
        case '}':
            // Stray closers stop at zero; the unsigned depth would wrap otherwise.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return deepest;
}

ParsedUiMessage ParseUiMessage(std::string_view text, std::size_t maxDepth) {
    ParsedUiMessage result;
    if (JsonNestingDepth(text, maxDepth) > maxDepth) {
        result.error = "nested deeper than " + std::to_string(maxDepth) + " levels";
        return result;
    }
    try {
        result.message = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const std::exception& e) {
        result.message = nullptr;
        std::string what = e.what();
        // The library quotes the last token read; page text stays short in the log.
        if (what.size() > 160) what = what.substr(0, 157) + "...";
        // Compared as unsigned, so UTF-8 bytes above 127 are kept.
        for (char& ch : what)
            if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
        result.error = "not JSON (" + what + ")";
    }
    return result;
}

} // namespace tonewell
