/*
 * Turns arbitrary text into file names and relative paths by keeping a small set of ASCII
 * characters and dropping the rest. A path is split first and each piece goes through the same
 * rule as a single name, which ends with the test for device names. The length and hash rules are
 * separate steps that only shorten their input and do not filter its characters.
 */
#include "controller/resources/ResourceFileNames.h"

#include <array>

namespace tonewell {

namespace fs = std::filesystem;

namespace {

bool IsAsciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsSpaceByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void TrimTrailingJoiners(std::string& text) {
    while (!text.empty() && (text.back() == '.' || text.back() == '-' || text.back() == '_')) text.pop_back();
}

constexpr std::size_t kHashBlock = 65; // 64 hexadecimal digits and '-'

bool IsHashBlockAt(const std::string& name, std::size_t at) {
    // The sum stands on the left because at can lie near the end of the name, where subtracting it
    // and the block size from the length would wrap around.
    if (name.size() < at + kHashBlock) return false;
    for (std::size_t i = 0; i < 64; ++i)
        if (!IsHexDigit(name[at + i])) return false;
    return name[at + 64] == '-';
}

// Both blocks must lie inside the name; the caller makes sure with IsHashBlockAt.
bool SameBlockIgnoringCase(const std::string& name, std::size_t a, std::size_t b) {
    for (std::size_t i = 0; i < kHashBlock; ++i)
        if (LowerAscii(name[a + i]) != LowerAscii(name[b + i])) return false;
    return true;
}

} // namespace

std::string SanitizeFileNameComponent(std::string_view text, bool allowDots) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (IsAsciiAlnum(c) || c == '-' || c == '_' || (allowDots && c == '.')) out.push_back(ch);
        else if (IsSpaceByte(c)) out.push_back('_');
    }
    // Dots are trimmed after the filter, since a dropped byte can bring one to the front: "!.wav"
    // becomes ".wav" and then "wav".
    std::size_t first = 0;
    while (first < out.size() && out[first] == '.') ++first;
    out.erase(0, first);
    while (!out.empty() && out.back() == '.') out.pop_back();
    if (out.empty() || out == "." || out == "..") out = "resource";
    // Tested last, on the final text, because the steps above can produce such a name: "?CON.txt"
    // becomes "CON.txt" and then "_CON.txt".
    if (IsReservedDeviceName(out)) out.insert(out.begin(), '_');
    return out;
}

bool IsReservedDeviceName(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view reserved : kPlain)
        if (stem == reserved) return true;
    // Only a single digit from 1 to 9 counts, so "COM0" and "COM10" are ordinary names.
    if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0))
        return stem[3] >= '1' && stem[3] <= '9';
    return false;
}

fs::path SanitizeRelativePath(std::string_view text) {
    fs::path out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        // A ".." is dropped, not resolved: "a/../b" becomes "a/b", never "b".
        if (!piece.empty() && piece != "." && piece != "..") out /= SanitizeFileName(piece);
        start = end + 1;
    }
    return out;
}

fs::path LimitPathComponents(const fs::path& path, std::size_t maximum) {
    fs::path out;
    for (const fs::path& element : path) {
        std::string text = element.string();
        if (text.size() > maximum) {
            text.resize(maximum);
            TrimTrailingJoiners(text);
        }
        // An element that was cut down to nothing but joiners is empty by now and disappears from
        // the path.
        if (!text.empty()) out /= text;
    }
    return out;
}

std::string TruncateResourceFileName(const std::string& name, std::size_t maximum) {
    if (name.size() <= maximum) return name;
    std::string extension;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.size() - dot <= 8) extension = name.substr(dot);
    // The extension is set aside first and the stem gets the rest. With a maximum of 12,
    // "Vintage-Room-Long.wav" leaves 8 for the stem, "Vintage-", which is trimmed to give
    // "Vintage.wav".
    std::size_t stemLength = extension.size() < maximum ? maximum - extension.size() : 1;
    stemLength = std::min(stemLength, name.size() - extension.size());
    std::string stem = name.substr(0, stemLength);
    TrimTrailingJoiners(stem);
    if (stem.empty()) stem = "resource";
    return stem + extension;
}

std::string CollapseRepeatedHashPrefix(const std::string& name) {
    if (name.size() <= 64 || !IsHashBlockAt(name, 0)) return name;
    // Each further block is compared with the first one. For three copies at goes 65, 130, 195,
    // and the rest starts at 195. A copy not followed by '-' is no block and stays, so "H-H.wav"
    // is left as it is.
    std::size_t at = kHashBlock;
    while (IsHashBlockAt(name, at) && SameBlockIgnoringCase(name, 0, at)) at += kHashBlock;
    if (at == kHashBlock) return name;
    return name.substr(0, kHashBlock) + name.substr(at);
}

std::string ExtensionOf(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".wav" has none, while "a.tar.gz" gives
    // ".gz".
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot);
}

} // namespace tonewell
