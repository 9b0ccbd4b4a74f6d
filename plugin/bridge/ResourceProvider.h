#pragma once

// Serving the web UI's files from "<resource root>/ui": request address to relative path,
// path safety, MIME types, and a built-in page when the UI files are missing.
//
// Called per request on the calling thread (the bridge server's worker threads); no state
// except the MIME table, built once thread-safely. Allocates (bodies, strings).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonewell {

struct UiResource {
    std::vector<std::uint8_t> body;
    std::string mimeType;
    bool isFallbackPage = false;  // the built-in page, not a file of the UI
};

// Drops the fragment and query, then the virtual host prefix (exact) or one leading "/";
// nothing left gives "index.html".
std::string stripResourcePath(std::string_view address, std::string_view virtualHostUrl);

// False for an empty path, a leading "/" or backslash, any ":", any NUL byte, and any
// empty, "." or ".." piece (backslashes count as "/").
bool isSafeRelativePath(std::string_view path);

// MIME type for an extension without its dot, case-insensitive; "application/octet-stream"
// when unknown.
std::string mimeTypeForExtension(std::string_view extension);

// The whole file; empty when it cannot be opened.
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& file);

// Puts EF BB BF in front unless the body already starts with it.
void prependUtf8BomIfMissing(std::vector<std::uint8_t>& body);

// The built-in page served in place of index.html when the UI is missing; the root is
// HTML-escaped. UTF-8 with the byte-order mark.
std::vector<std::uint8_t> buildFallbackPage(std::string_view resourceRoot);

// Text with &, <, >, " and ' replaced by their character references.
std::string escapeHtml(std::string_view text);

struct ResourceRequestContext {
    std::filesystem::path resourceRoot;          // empty when none was found
    std::string virtualHostUrl;                  // address prefix the page may use
    // Takes a prefetched file's bytes out of a cache (by full path); may be empty.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::filesystem::path&)> takeCached;
    // Receives each "[getResource]" line; may be empty.
    std::function<void(std::string_view)> log;
};

// The file for a requested address, the fallback page for a missing index.html, or nothing.
// A path that resolves (links followed) outside "<root>/ui" is refused.
std::optional<UiResource> getResource(const ResourceRequestContext& context, std::string_view address);

} // namespace tonewell
