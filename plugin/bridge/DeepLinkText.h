#pragma once

// The text rules of deep links ("quillvane://...?itemId=..&packId=.."), on bytes: the
// editor puts the values into its start address, the standalone program hands forwarded
// ones to the open editor. A decoded value need not be UTF-8, so these work on bytes.
//
// Pure functions, any thread; they allocate (the returned text).

#include <string>
#include <string_view>

namespace tonewell {

// Removes one leading quote (and a trailing one), trims, then decodes "+" and "%XX".
std::string DecodeDeepLinkBytes(std::string_view commandLine);

// The value after the first "key=" (case ignored), cut before "&", space, double quote or
// "#", trimmed; empty when the key is absent.
std::string ExtractQueryParameterBytes(std::string_view text, std::string_view key);

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" written as %XX (upper-case hex).
std::string PercentEncodeQueryBytes(std::string_view value);

} // namespace tonewell
