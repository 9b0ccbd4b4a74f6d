#pragma once

// Text building for native-to-page delivery: the page receives every UI message as the
// argument of window.IPlugReceiveData, written as a JavaScript double-quoted string.
//
// Any thread; both functions allocate (the returned string).

#include <string>
#include <string_view>

namespace tonewell {

// Escapes tab, line feed, carriage return, double quote and backslash; every other byte
// (other control bytes and multi-byte UTF-8 sequences included) is copied unchanged.
std::string escapeForJsString(std::string_view utf8);

// Reverses escapeForJsString: the five two-byte escapes become their bytes again; any
// other backslash pair is kept as it is.
std::string unescapeJsString(std::string_view escaped);

// "if (window.IPlugReceiveData) { window.IPlugReceiveData(\"" + escaped text + "\"); }"
std::string buildReceiveDataScript(std::string_view messageUtf8);

} // namespace tonewell
