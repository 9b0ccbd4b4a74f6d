/*
 * Rewrites long absolute Windows paths into extended-length form and asks the file system whether
 * a path exists. The rewrite must normalise first, because Windows passes such paths on without
 * resolving "/", "." or ".." itself.
 */
#include "engine/dsp/LongPath.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace tonewell {
namespace {

// A path of exactly this length is still returned as it is; 248 characters is the first length
// that is rewritten.
constexpr std::size_t kClassicLimit = 247;

bool IsSeparator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }
bool IsDriveLetter(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool StartsWith(const std::wstring& s, const wchar_t* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// A form such as C:name depends on the drive's current directory, so it does not count as
// absolute.
bool HasDriveRoot(const std::wstring& p) {
    return p.size() >= 3 && IsDriveLetter(p[0]) && p[1] == L':' && IsSeparator(p[2]);
}

bool HasUncRoot(const std::wstring& p) {
    return p.size() >= 3 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2]);
}

// Lexical normal form with "\" separators: repeated separators collapse, "." goes, ".."
// removes the element before it (never the root), a trailing separator stays.
std::wstring Normalise(const std::wstring& p, bool unc) {
    std::wstring root;
    std::size_t pos = 0;
    if (unc) {
        // "\\server" is the root name; the share is the first element.
        pos = 2;
        while (pos < p.size() && !IsSeparator(p[pos])) ++pos;
        root = L"\\\\" + p.substr(2, pos - 2);
    } else {
        root = p.substr(0, 2);
        pos = 2;
    }

    std::vector<std::wstring> elements;
    bool trailingSeparator = false;
    while (pos < p.size()) {
        while (pos < p.size() && IsSeparator(p[pos])) ++pos;
        if (pos >= p.size()) {
            trailingSeparator = true;
            break;
        }
        std::size_t end = pos;
        while (end < p.size() && !IsSeparator(p[end])) ++end;
        std::wstring element = p.substr(pos, end - pos);
        pos = end;
        if (element == L".") {
            trailingSeparator = pos >= p.size();
            continue;
        }
        if (element == L"..") {
            // At the root there is nothing to remove, so C:\..\a becomes C:\a.
            if (!elements.empty()) elements.pop_back();
            trailingSeparator = pos >= p.size();
            continue;
        }
        elements.push_back(std::move(element));
        trailingSeparator = false;
    }

    std::wstring out = root;
    for (const auto& e : elements) {
        out += L'\\';
        out += e;
    }
    // With no elements left the separator is still needed: C:\a\.. has to end as C:\, since C:
    // alone does not name the root directory.
    if (trailingSeparator || elements.empty()) out += L'\\';
    return out;
}

} // namespace

std::wstring ToExtendedLengthPath(const std::wstring& path) {
    if (path.size() <= kClassicLimit) return path;
    // This test has to come before HasUncRoot, which would take the "?" or "." of a prefix for a
    // server name.
    if (StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\") || StartsWith(path, L"//?/")) return path;
    const bool unc = HasUncRoot(path);
    if (!unc && !HasDriveRoot(path)) return path;

    const std::wstring normal = Normalise(path, unc);
    // Dropping the two leading backslashes turns \\server\share\f into \\?\UNC\server\share\f.
    if (unc) return L"\\\\?\\UNC\\" + normal.substr(2);
    return L"\\\\?\\" + normal;
}

bool LongPathExists(const std::wstring& path) noexcept {
    // Building the strings can throw when memory runs out, which would end the program in a
    // noexcept function; here it counts as not found.
    try {
        if (path.empty()) return false;
#ifdef _WIN32
        const std::filesystem::path query(ToExtendedLengthPath(path));
#else
        const std::filesystem::path query(path);
#endif
        std::error_code ec;
        const auto status = std::filesystem::status(query, ec);
        return !ec && std::filesystem::exists(status);
    } catch (...) {
        return false;
    }
}

} // namespace tonewell
