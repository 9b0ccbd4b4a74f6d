/*
 * Turns text from outside into file names and paths, and checks where a path ends up. The
 * character rules sit in SanitizeFileNameComponent, on which the other cleaning functions build.
 * ArchiveOutputPath cleans the last piece of an entry name, cuts it and only then claims it,
 * because the claim has to compare names in their cleaned and cut form. UniqueFileNames is the one
 * part that remembers anything, so a single object has to serve all entries written into one
 * folder. IsPathInsideFolder differs from the rest in that it consults the file system.
 */
#include "controller/presets/ArchiveFileNames.h"

#include <array>
#include <cctype>
#include <system_error>

#include "storage/FileUtilities.h"

namespace tonewell {

namespace {

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The cast matters: std::isxdigit is undefined for a negative value, and bytes of multi-byte
// characters are negative where char is signed.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string TrimTrailing(std::string text, std::string_view characters) {
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.pop_back();
    return text;
}

// Extension from the last dot, when that dot is not the first character.
std::pair<std::string, std::string> SplitExtension(const std::string& name) {
    // "amp.v2.nam" splits into "amp.v2" and ".nam"; ".nam" alone is all stem with no extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, std::string()};
    return {name.substr(0, dot), name.substr(dot)};
}

} // namespace

std::string SanitizeFileNameComponent(std::string_view text, bool allowDots) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_')
            out.push_back(c);
        else if (c == '.' && allowDots)
            out.push_back(c);
        else if (IsSpaceByte(c))
            out.push_back('_');
    }
    // Dots are trimmed before the empty test and the device name test, because trimming can
    // produce either case: "..." ends as "resource" and "..CON" as "_CON". With dots allowed,
    // "..My Amp!.nam." becomes "My_Amp.nam".
    const std::size_t first = out.find_first_not_of('.');
    out = first == std::string::npos ? std::string() : out.substr(first);
    out = TrimTrailing(std::move(out), ".");
    if (out.empty() || out == "." || out == "..") out = "resource";
    if (IsReservedDeviceName(out)) out.insert(out.begin(), '_');
    return out;
}

std::string SanitizeFileName(std::string_view text) { return SanitizeFileNameComponent(text, true); }

bool IsReservedDeviceName(std::string_view name) {
    // Without a dot, find gives npos and substr takes the whole name. "com1.nam" is reserved
    // through its head "COM1"; "COM0" and "COM10" are not.
    const std::size_t dot = name.find('.');
    std::string head(name.substr(0, dot));
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::array<const char*, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (const char* reserved : plain)
        if (head == reserved) return true;
    if (head.size() == 4 && (head.compare(0, 3, "COM") == 0 || head.compare(0, 3, "LPT") == 0))
        return head[3] >= '1' && head[3] <= '9';
    return false;
}

std::filesystem::path SanitizeRelativePath(std::string_view text) {
    std::filesystem::path out;
    std::size_t start = 0;
    // The <= gives a text that ends in a separator one last empty piece, which is skipped, and
    // then start passes the end and stops the loop. A ".." is dropped, not resolved: "/packs/../My
    // Amp/x.nam" gives "packs/My_Amp/x.nam".
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty() && piece != "." && piece != "..") out /= SanitizeFileName(piece);
        start = end + 1;
    }
    return out;
}

std::filesystem::path LimitPathComponents(const std::filesystem::path& path, std::size_t maximum) {
    std::filesystem::path out;
    for (const std::filesystem::path& element : path) {
        std::string text = element.string();
        // Only an element that is cut gets trimmed: "long-name" with a maximum of 5 becomes
        // "long-" and then "long". One that already fits is kept as it is, trailing '_' included.
        if (text.size() > maximum) text = TrimTrailing(text.substr(0, maximum), ".-_");
        if (!text.empty()) out /= text;
    }
    return out;
}

std::string TruncateResourceFileName(std::string_view name, std::size_t maximum) {
    if (name.size() <= maximum) return std::string(name);
    const std::string whole(name);
    std::string extension;
    const std::size_t dot = whole.rfind('.');
    // A longer ending after the last dot counts as part of the stem and is cut with it. With a
    // maximum of 120, a 130-character name ending in ".nam" keeps 116 characters of stem plus the
    // 4 of the extension.
    if (dot != std::string::npos && dot != 0 && whole.size() - dot <= 8) extension = whole.substr(dot);
    std::size_t stemLength = extension.size() < maximum ? maximum - extension.size() : 1;
    stemLength = std::min(stemLength, whole.size() - extension.size());
    std::string stem = TrimTrailing(whole.substr(0, stemLength), ".-_");
    if (stem.empty()) stem = "resource";
    return stem + extension;
}

std::string CollapseRepeatedHashPrefix(std::string_view name) {
    // 64 hexadecimal digits plus the '-' behind them.
    constexpr std::size_t kBlock = 65;
    auto isHashBlock = [](std::string_view block) {
        if (block.size() != kBlock || block[64] != '-') return false;
        for (std::size_t i = 0; i < 64; ++i)
            if (!IsHexDigit(block[i])) return false;
        return true;
    };
    if (name.size() <= 64 || !isHashBlock(name.substr(0, kBlock))) return std::string(name);
    const std::string_view first = name.substr(0, kBlock);
    std::size_t at = kBlock;
    // Skips further blocks only while they repeat the first hash; a different hash ends the run
    // and stays in the name. The result keeps the first block's letter case.
    while (at + kBlock <= name.size() && isHashBlock(name.substr(at, kBlock)) &&
           SameIgnoringCase(name.substr(at, kBlock), first))
        at += kBlock;
    if (at == kBlock) return std::string(name);
    return std::string(first) + std::string(name.substr(at));
}

std::string ShortHashText(std::string_view bytes) { return HashStringFnv1a(AsBytes(bytes)).substr(0, 12); }

std::string UniqueFileNames::Claim(const std::string& cleaned, const std::string& sourceName) {
    auto owner = owners_.find(cleaned);
    if (owner == owners_.end()) {
        owners_.emplace(cleaned, sourceName);
        return cleaned;
    }
    if (owner->second == sourceName) return cleaned;
    const auto [stem, extension] = SplitExtension(cleaned);
    // If "a/amp.nam" already holds "amp.nam", then "b/amp.nam" gets "amp-", 12 hash characters and
    // ".nam". The hash depends on the source name alone, so a repeated claim walks the same
    // candidates and finds its own earlier entry.
    const std::string base = stem + "-" + ShortHashText(sourceName);
    std::string candidate = base + extension;
    // Each round tries a new number and owners_ is finite, so a free name or the source's own one
    // is found in the end.
    for (int n = 2;; ++n) {
        auto taken = owners_.find(candidate);
        if (taken == owners_.end()) {
            owners_.emplace(candidate, sourceName);
            return candidate;
        }
        if (taken->second == sourceName) return candidate;
        candidate = base + "-" + std::to_string(n) + extension;
    }
}

std::filesystem::path ArchiveOutputPath(const std::filesystem::path& folder, std::string_view entryName,
                                        UniqueFileNames& names, std::size_t maxLength) {
    const std::size_t cut = entryName.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? entryName : entryName.substr(cut + 1);
    const std::string cleaned = TruncateResourceFileName(SanitizeFileName(last), maxLength);
    // The whole entry name is the source name, so entries with the same last piece in different
    // archive folders count as different sources and get different files.
    return folder / names.Claim(cleaned, std::string(entryName));
}

bool IsPathInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    if (path.empty() || folder.empty()) return false;
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    const std::filesystem::path f = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return false;
    // The comparison works on whole path elements, so "/data/rigs2" is not inside "/data/rigs":
    // the relative path is "../rigs2". Equal paths give "." and paths with different roots give an
    // empty result; both count as outside.
    const std::filesystem::path relative = p.lexically_relative(f);
    if (relative.empty() || relative.is_absolute() || relative == ".") return false;
    return *relative.begin() != "..";
}

} // namespace tonewell
