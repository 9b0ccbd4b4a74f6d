/*
 * Replaces secrets in a JSON value, in place, with a fixed text. RedactSecrets walks objects and
 * arrays and asks two questions: whether the member name contains a secret word, and whether a
 * string looks like a credential by its form. The name is tested first and a match replaces the
 * whole subtree.
 */
#include "storage/SecretRedaction.h"

#include <array>
#include <string>

namespace tonewell {

namespace {

// Must stay lower case, because they are searched for in text that has been through Lower.
constexpr std::array<std::string_view, 11> kSecretWords = {
    "token", "sessionid", "session_id", "session-id", "api_key", "apikey",
    "secret", "password", "authorization", "cookie", "credential",
};

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsBase64UrlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool LooksLikeJwt(std::string_view text) {
    if (!StartsWith(text, "eyJ")) return false;
    int dots = 0;
    std::size_t segment = 0;
    for (char c : text) {
        if (c == '.') {
            // Length is checked only at a dot, so the first two segments must be non-empty while
            // the third may be empty.
            if (segment == 0) return false;
            ++dots;
            segment = 0;
        } else if (IsBase64UrlChar(c)) {
            ++segment;
        } else {
            return false;
        }
    }
    return dots == 2 && text.size() >= 20;
}

// "...password=abc", "api_key: xyz", "Cookie=..." inside a longer text.
bool HasSecretAssignment(const std::string& lower) {
    for (std::string_view word : kSecretWords) {
        std::size_t at = lower.find(word);
        while (at != std::string::npos) {
            // Skips the rest of a longer name and any spaces: in "token_id = 5" the search finds
            // "token", passes "_id" and reaches the equals sign. "password=&x" does not count, as
            // no value follows.
            std::size_t i = at + word.size();
            while (i < lower.size() && IsWordChar(lower[i])) ++i;
            while (i < lower.size() && lower[i] == ' ') ++i;
            if (i < lower.size() && (lower[i] == '=' || lower[i] == ':')) {
                std::size_t v = i + 1;
                while (v < lower.size() && lower[v] == ' ') ++v;
                if (v < lower.size() && lower[v] != '&' && lower[v] != ';' && lower[v] != ',') return true;
            }
            at = lower.find(word, at + 1);
        }
    }
    return false;
}

bool HasTokenPrefix(std::string_view text) {
    static constexpr std::array<std::string_view, 9> kPrefixes = {
        "ghp_", "gho_", "ghs_", "ghu_", "github_pat_", "xoxb-", "xoxp-", "sk-", "glpat-",
    };
    // The minimum length keeps short ordinary words that begin with a prefix such as "sk-" from
    // matching.
    if (text.size() < 20) return false;
    for (std::string_view p : kPrefixes) {
        if (StartsWith(text, p)) {
            for (char c : text.substr(p.size())) {
                if (!IsBase64UrlChar(c)) return false;
            }
            return true;
        }
    }
    return false;
}

} // namespace

bool IsSecretLikeKey(std::string_view key) {
    if (key.empty()) return false;
    const std::string lower = Lower(key);
    for (std::string_view word : kSecretWords) {
        // Matches anywhere in the name, so "refreshToken" is caught and "tokenCount" is too.
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

bool IsSecretLikeValue(std::string_view text) {
    if (text.empty()) return false;
    const std::string lower = Lower(text);
    if ((StartsWith(lower, "bearer ") || StartsWith(lower, "basic ")) && lower.size() > 7) return true;
    // These two get the original text, since their prefixes and alphabets depend on case.
    if (LooksLikeJwt(text) || HasTokenPrefix(text)) return true;
    return HasSecretAssignment(lower);
}

void RedactSecrets(nlohmann::json& value, std::string_view key) {
    if (IsSecretLikeKey(key)) {
        // Replaces numbers, objects and arrays as well, so nothing nested under such a name is
        // left.
        value = kRedactedText;
        return;
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) RedactSecrets(it.value(), it.key());
    } else if (value.is_array()) {
        // Elements have no name of their own, so the empty key leaves them to be judged by
        // content.
        for (nlohmann::json& element : value) RedactSecrets(element, {});
    } else if (value.is_string() && IsSecretLikeValue(value.get_ref<const std::string&>())) {
        value = kRedactedText;
    }
}

} // namespace tonewell
