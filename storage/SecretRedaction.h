#pragma once

// Removes secrets from documents that leave the process (debug snapshots) or the host
// state: members whose key looks secret, and text values that carry a credential
// themselves (bearer headers, JSON web tokens, "password=..." query parts, well-known
// token prefixes). Any thread; allocates.

#include <string_view>

#include <nlohmann/json.hpp>

namespace tonewell {

inline constexpr const char* kRedactedText = "<redacted>";

// True when the lower-cased key contains a secret word ("token", "password", "cookie", ...).
bool IsSecretLikeKey(std::string_view key);

// True when a text value itself carries a credential. A bare word such as "token" is not one.
bool IsSecretLikeValue(std::string_view text);

// Depth-first: a secret-like key or a secret-like text value becomes "<redacted>".
// key is empty for the root and for array elements.
void RedactSecrets(nlohmann::json& value, std::string_view key);

} // namespace tonewell
