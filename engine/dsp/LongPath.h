#pragma once

// Windows extended-length path form for over-long absolute paths. The conversion is a pure
// string function (it runs identically on every platform, so it is tested everywhere); file
// access on other platforms uses paths as they are. Any thread.

#include <string>

namespace tonewell {

// An absolute path longer than 247 characters that is not already in a device or extended
// form comes back normalised ("/" → "\", "." and ".." resolved lexically) behind "\\?\",
// or behind "\\?\UNC\" for a network share. Every other path is returned unchanged.
std::wstring ToExtendedLengthPath(const std::wstring& path);

// True when something exists at the path (any file type); false when not or when the query
// fails. Never throws.
bool LongPathExists(const std::wstring& path) noexcept;

} // namespace tonewell
