#include "plugin/bridge/DeepLinkText.h"

#include <algorithm>
#include <cctype>

namespace tonewell {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

std::string Trim(std::string s) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && space(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

} // namespace

// Decoded text as bytes: a decoded value need not be UTF-8.
std::string DecodeDeepLinkBytes(std::string_view commandLine) {
    std::string text(commandLine);
    if (!text.empty() && IsQuote(text.front())) {
        text.erase(0, 1);
        if (!text.empty() && IsQuote(text.back())) text.pop_back();
    }
    const std::string in = Trim(text);
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 &&
                   HexValue(in[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::string ExtractQueryParameterBytes(std::string_view text, std::string_view key) {
    const std::string needle = std::string(key) + "=";
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (it == text.end()) return {};
    std::string value(it + static_cast<std::ptrdiff_t>(needle.size()), text.end());
    for (const char stop : {'&', ' ', '"', '#'}) {
        const auto cut = value.find(stop);
        if (cut != std::string::npos) value.resize(cut);
    }
    return Trim(value);
}

std::string PercentEncodeQueryBytes(std::string_view in) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : in) {
        const auto b = static_cast<unsigned char>(ch);
        if (std::isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

} // namespace tonewell
