#pragma once

// Names that come from the page, from archives or from remote services become file and
// folder names inside the library's folders. These rules reduce them to ASCII letters,
// digits, '-', '_' (and '.'), keep them short, drop repeated hash prefixes and keep them
// away from the device names Windows reserves, so a name can never leave its folder.
//
// Pure functions: any thread, no state; they allocate.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tonewell {

// Letters, digits, '-' and '_' stay; '.' stays when allowDots; white space becomes '_';
// every other byte goes (so multi-byte characters vanish). Leading and trailing dots go;
// an empty result, "." or ".." becomes "resource"; a device name gets a '_' in front.
std::string SanitizeFileNameComponent(std::string_view text, bool allowDots);
inline std::string SanitizeFileName(std::string_view text) { return SanitizeFileNameComponent(text, true); }

// "CON", "PRN", "AUX", "NUL", "COM1".."COM9", "LPT1".."LPT9", compared upper-case on the
// part before the first '.'.
bool IsReservedDeviceName(std::string_view name);

// Pieces between '/' and '\', without empty, "." and ".." pieces, each through
// SanitizeFileName. Never rooted; may be empty.
std::filesystem::path SanitizeRelativePath(std::string_view text);

// Each element cut to maximum characters (then trailing '.', '-', '_' removed); empty
// elements dropped.
std::filesystem::path LimitPathComponents(const std::filesystem::path& path, std::size_t maximum);

// At most maximum characters, keeping an extension of up to 8 characters (dot included)
// when the dot is not the first character.
std::string TruncateResourceFileName(const std::string& name, std::size_t maximum);

// "H-H-H-rest" (H: the same 64 hexadecimal digits, any case) becomes "H-rest" with the
// first copy's case; every other name comes back untouched.
std::string CollapseRepeatedHashPrefix(const std::string& name);

// The file name's own extension ("" when none), e.g. ".wav".
std::string ExtensionOf(const std::string& name);

} // namespace tonewell
