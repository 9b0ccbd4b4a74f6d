/*
 * Builds lower-case ASCII slugs in one pass over the bytes and joins two of them with a dot, a
 * character Slugify itself cannot emit.
 */
#include "controller/Slug.h"

namespace tonewell {

namespace {
bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
} // namespace

std::string Slugify(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool separatorPending = false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAsciiAlnum(c)) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            separatorPending = false;
        } else if (!out.empty() && !separatorPending) {
            // A separator is written only after some output and once per run: " A & B" gives
            // "a-b". Each byte of a non-ASCII letter counts as a separator.
            out.push_back('-');
            separatorPending = true;
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

std::string JoinSlugs(std::string_view first, std::string_view second) {
    std::string a = Slugify(first);
    std::string b = Slugify(second);
    if (!a.empty() && !b.empty()) return a + "." + b;
    return a.empty() ? b : a;
}

} // namespace tonewell
