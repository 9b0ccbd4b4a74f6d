#include "plugin/bridge/JsStringEscaping.h"

namespace tonewell {

std::string escapeForJsString(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size() + 8);
    for (const char c : utf8) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string unescapeJsString(std::string_view escaped)
{
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c != '\\' || i + 1 >= escaped.size()) {
            out += c;
            continue;
        }
        const char next = escaped[i + 1];
        switch (next) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default:
            out += c;
            out += next;
            break;
        }
        ++i;
    }
    return out;
}

std::string buildReceiveDataScript(std::string_view messageUtf8)
{
    static constexpr std::string_view kPrefix = "if (window.IPlugReceiveData) { window.IPlugReceiveData(\"";
    static constexpr std::string_view kSuffix = "\"); }";
    std::string escaped = escapeForJsString(messageUtf8);
    std::string out;
    out.reserve(kPrefix.size() + escaped.size() + kSuffix.size());
    out += kPrefix;
    out += escaped;
    out += kSuffix;
    return out;
}

} // namespace tonewell
