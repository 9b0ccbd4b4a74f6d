/*
 * Turns a requested address into a body and a MIME type for the web UI. getResource drives the
 * other functions: it cuts the address down to a relative path, checks that path as text, checks
 * the root, then asks the cache and after it the disk, and last labels the body by its extension.
 * A refused path yields nothing, while an index.html that cannot be found yields the built-in page
 * instead.
 */
#include "plugin/bridge/ResourceProvider.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>
#include <unordered_map>

namespace tonewell {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};
// getResource recognises HTML by the "text/html" start of this value, so a change here must keep
// that start or pages lose their byte-order mark.
constexpr const char* kHtmlMime = "text/html; charset=utf-8";

// Keys are lower case and have no dot, because mimeTypeForExtension lowers its input before the
// lookup; a key with a capital would never match.
const std::unordered_map<std::string, std::string>& mimeTable()
{
    static const std::unordered_map<std::string, std::string> table = {
        {"htm", kHtmlMime},
        {"html", kHtmlMime},
        {"txt", "text/plain"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"css", "text/css"},
        {"map", "application/json"},
        {"js", "text/javascript"},
        {"woff2", "font/woff2"},
    };
    return table;
}

// Compares whole path components, not characters, so "/r/ui2/a.js" is not within "/r/ui" although
// the text starts the same. Both paths must already be canonical: a ".." or a link is not resolved
// here.
bool isWithin(const fs::path& child, const fs::path& parent)
{
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty())
            continue;  // trailing separator
        // The end test comes first because a child shorter than the parent has no component left
        // to read.
        if (c == child.end() || *c != *p)
            return false;
    }
    return true;
}

} // namespace

// With an empty virtualHostUrl, "/js/app.js?v=2#top" becomes "js/app.js", and "/?token=x" becomes
// "index.html".
std::string stripResourcePath(std::string_view address, std::string_view virtualHostUrl)
{
    std::string_view rest = address;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    if (const auto query = rest.find('?'); query != std::string_view::npos)
        rest = rest.substr(0, query);
    // Only one of the two removals happens. virtualHostUrl therefore has to end in "/": without it
    // the rest would keep a leading "/", which isSafeRelativePath refuses.
    if (!virtualHostUrl.empty() && rest.substr(0, virtualHostUrl.size()) == virtualHostUrl)
        rest.remove_prefix(virtualHostUrl.size());
    else if (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    if (rest.empty())
        return "index.html";
    return std::string(rest);
}

// Works on the text alone and never touches the disk; links are dealt with later in getResource.
bool isSafeRelativePath(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.front() == '\\')
        return false;
    if (path.find(':') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\')
            ++end;
        const std::string_view piece = path.substr(start, end - start);
        // An empty piece also covers doubled and trailing separators: "css//a.css" and "css/" are
        // both refused, the second because its last piece starts at the end of the text.
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (end >= path.size())
            return true;
        start = end + 1;
    }
}

std::string mimeTypeForExtension(std::string_view extension)
{
    std::string lower(extension);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto& table = mimeTable();
    const auto it = table.find(lower);
    return it != table.end() ? it->second : std::string("application/octet-stream");
}

std::vector<std::uint8_t> readWholeFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    // tellg gives -1 on failure, so this covers an unseekable file as well as an empty one and
    // keeps a negative length out of the vector size.
    if (length <= 0)
        return {};
    in.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    in.read(reinterpret_cast<char*>(body.data()), length);
    // Keeps only the bytes really read, so a file that shrank after it was measured leaves no zero
    // padding at the end.
    body.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return body;
}

void prependUtf8BomIfMissing(std::vector<std::uint8_t>& body)
{
    if (body.size() >= 3 && body[0] == kBom[0] && body[1] == kBom[1] && body[2] == kBom[2])
        return;
    body.insert(body.begin(), std::begin(kBom), std::end(kBom));
}

// Goes over the input once, so the "&" of an inserted reference is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string escapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::vector<std::uint8_t> buildFallbackPage(std::string_view resourceRoot)
{
    const std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillvane Guitar</title></head>"
        "<body style=\"font-family:sans-serif;background:#101014;color:#eee;padding:24px;\">"
        "<h1>UI not found</h1><p>Expected resources/ui/index.html on disk.</p><p>Resource root: "
        + escapeHtml(resourceRoot) + "</p></body></html>";
    std::vector<std::uint8_t> body(html.begin(), html.end());
    prependUtf8BomIfMissing(body);
    return body;
}

std::optional<UiResource> getResource(const ResourceRequestContext& context, std::string_view address)
{
    const auto log = [&](const std::string& line) {
        if (context.log)
            context.log(line);
    };
    const std::string path = stripResourcePath(address, context.virtualHostUrl);
    if (!isSafeRelativePath(path)) {
        log("[getResource] rejected unsafe path: " + path);
        return std::nullopt;
    }

    // Only index.html has a substitute. A missing script or image gives nothing, so the page never
    // receives HTML in its place.
    const auto fallback = [&]() -> std::optional<UiResource> {
        if (path != "index.html")
            return std::nullopt;
        log("[getResource] serving fallback index.html (resources not found)");
        return UiResource{buildFallbackPage(context.resourceRoot.string()), kHtmlMime, true};
    };

    std::error_code ec;
    const fs::path& root = context.resourceRoot;
    if (root.empty() || !fs::exists(root, ec)) {
        log("[getResource] resourceRoot invalid (" + root.string() + ") for: " + path);
        return fallback();
    }

    const fs::path uiFolder = root / "ui";
    const fs::path file = uiFolder / fs::path(path);

    // An empty optional means the cache had no entry; a cached body of zero bytes still counts as
    // found and is not read from disk again.
    std::optional<std::vector<std::uint8_t>> body;
    if (context.takeCached)
        body = context.takeCached(file);

    if (!body) {
        if (!fs::is_regular_file(file, ec)) {
            log("[getResource] MISS " + file.string());
            // A missing file and a directory both end here, since neither is a regular file once
            // links are followed.
            return fallback();
        }
        // Links inside the UI folder may not lead out of it.
        const fs::path canonicalUi = fs::canonical(uiFolder, ec);
        if (ec) {
            log("[getResource] MISS " + file.string());
            return fallback();
        }
        const fs::path canonicalFile = fs::canonical(file, ec);
        // Both sides are canonical, so a UI folder that is itself a link still matches its own
        // files. A refusal returns nothing even for index.html, unlike the misses above.
        if (ec || !isWithin(canonicalFile, canonicalUi)) {
            log("[getResource] rejected path outside the UI folder: " + path);
            return std::nullopt;
        }
        body = readWholeFile(canonicalFile);
    }

    const std::string full = file.string();
    const auto dot = full.find_last_of('.');
    const auto slash = full.find_last_of('/');
    std::string extension;
    // The dot must come after the last slash: "ui/v1.2/data" has no extension and becomes
    // "application/octet-stream", not a type looked up for "2/data". The requested name decides
    // the type, not the target of a link.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        extension = full.substr(dot + 1);
    UiResource resource{std::move(*body), mimeTypeForExtension(extension)};
    // Tests for a prefix because the HTML type carries a charset. The body can grow by three bytes
    // here, so its length is final only after this step.
    if (resource.mimeType.rfind("text/html", 0) == 0)
        prependUtf8BomIfMissing(resource.body);
    return resource;
}

} // namespace tonewell
