#pragma once

// File and folder names made from text that comes from outside (archive entries, page
// requests, pack titles). Only ASCII letters, digits, '-', '_' (and '.' where allowed)
// survive, so a name can never hold a separator, a drive, a parent reference or a
// character a file system refuses; names Windows reserves for devices get a '_' in front.
// Entry names of an archive are never used as paths: a file is named by its cleaned name
// inside a folder this code chose. Pure functions; any thread; they allocate.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tonewell {

// Byte by byte: letters, digits, '-', '_' stay, '.' stays when allowDots, white space
// becomes '_', everything else (every byte of a multi-byte character too) is dropped;
// leading and trailing dots go; "", "." and ".." become "resource"; a reserved device
// name gets a '_' in front.
std::string SanitizeFileNameComponent(std::string_view text, bool allowDots);
// SanitizeFileNameComponent with dots kept.
std::string SanitizeFileName(std::string_view text);
// "CON", "PRN", "AUX", "NUL", "COM1".."COM9", "LPT1".."LPT9", compared upper-case on the
// part before the first dot.
bool IsReservedDeviceName(std::string_view name);
// Split at '/' and '\'; empty pieces, "." and ".." dropped; every other piece cleaned by
// SanitizeFileName. Never rooted; may be empty.
std::filesystem::path SanitizeRelativePath(std::string_view text);
// Each element cut to maximum characters, then trailing '.', '-' and '_' removed; empty
// elements dropped.
std::filesystem::path LimitPathComponents(const std::filesystem::path& path, std::size_t maximum);
// Keeps the extension (at most 8 characters, dot included, not at position 0) and cuts
// the stem so the whole name fits; an empty stem becomes "resource".
std::string TruncateResourceFileName(std::string_view name, std::size_t maximum);
// "H-H-H-name" (H a 64-digit hexadecimal hash, repeated in any letter case) becomes
// "H-name"; every other name comes back unchanged.
std::string CollapseRepeatedHashPrefix(std::string_view name);
// First 12 characters of the FNV-1a hash text of the bytes.
std::string ShortHashText(std::string_view bytes);

// The names given out inside one folder. Two different source names that clean to the
// same file name must not land on one file: the later one is named stem + "-" + the
// short hash of its source name + extension.
class UniqueFileNames {
public:
    // The file name for the source name, already cleaned as cleaned; the same source
    // name always gets the same answer.
    std::string Claim(const std::string& cleaned, const std::string& sourceName);

private:
    std::map<std::string, std::string> owners_; // file name -> source name
};

// Where the file of an archive entry goes: folder / the cleaned last piece of the
// entry's name (after the last '/' or '\\'), cut to maxLength characters and made unique
// through names. Never outside folder, never a sub-folder of it.
std::filesystem::path ArchiveOutputPath(const std::filesystem::path& folder, std::string_view entryName,
                                        UniqueFileNames& names, std::size_t maxLength = 120);

// True when path lies strictly inside folder once both are made weakly canonical
// (symbolic links resolved as far as they exist). Never throws; false on any doubt.
bool IsPathInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace tonewell
