#include "plugin/editor/DeepLink.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cctype>
#include <string>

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

// Decoded text as bytes: a decoded value need not be UTF-8.
std::string DecodeBytes(std::string text) {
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

std::string ExtractBytes(const std::string& text, const std::string& key) {
    const std::string needle = key + "=";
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

std::string EncodeBytes(const std::string& in) {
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

juce::String FromUtf8(const std::string& s) { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); }

} // namespace

juce::String DecodeDeepLinkText(const juce::String& commandLine) {
    return FromUtf8(DecodeBytes(commandLine.toStdString()));
}

juce::String extractQueryParameter(const juce::String& text, const juce::String& key) {
    return FromUtf8(ExtractBytes(text.toStdString(), key.toStdString()));
}

juce::String PercentEncodeQueryValue(const juce::String& value) { return juce::String(EncodeBytes(value.toStdString())); }

juce::String buildDeepLinkQuery(const juce::String& commandLine) {
    const std::string text = DecodeBytes(commandLine.toStdString());
    const std::string item = ExtractBytes(text, "itemId");
    const std::string pack = ExtractBytes(text, "packId");
    std::string query;
    if (!item.empty()) query += "itemId=" + EncodeBytes(item);
    if (!item.empty() && !pack.empty()) query += "&";
    if (!pack.empty()) query += "packId=" + EncodeBytes(pack);
    return juce::String(query);
}

juce::String deepLinkQueryFromCommandLine() {
    return buildDeepLinkQuery(juce::JUCEApplicationBase::getCommandLineParameters());
}

} // namespace tonewell
