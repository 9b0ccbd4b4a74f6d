#include "plugin/bridge/BridgeScript.h"
#include "plugin/bridge/JsStringEscaping.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {
namespace TONEWELL_UNITY_ID {

using tonewell::buildReceiveDataScript;
using tonewell::escapeForJsString;
using tonewell::unescapeJsString;

struct EscapeCase {
    const char* name;
    std::string input;
    std::string expected;
};

class EscapeForJsStringCases : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForJsStringCases, EscapesOnlyTheFiveBytes)
{
    const auto& c = GetParam();
    EXPECT_EQ(escapeForJsString(c.input), c.expected);
    EXPECT_EQ(unescapeJsString(escapeForJsString(c.input)), c.input);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, EscapeForJsStringCases,
    ::testing::Values(
        EscapeCase{"Tab", "a\tb", "a\\tb"},
        EscapeCase{"LineFeed", "a\nb", "a\\nb"},
        EscapeCase{"CarriageReturn", "a\rb", "a\\rb"},
        EscapeCase{"DoubleQuote", "say \"hi\"", "say \\\"hi\\\""},
        EscapeCase{"Backslash", "C:\\x", "C:\\\\x"},
        EscapeCase{"EscapedQuoteInJson", "{\"n\":\"a\\\"b\"}", "{\\\"n\\\":\\\"a\\\\\\\"b\\\"}"},
        EscapeCase{"SingleQuoteUnchanged", "it's", "it's"},
        EscapeCase{"OtherControlBytesUnchanged", std::string("\x01\x08\x0b\x0c\x1f\x7f", 6),
                   std::string("\x01\x08\x0b\x0c\x1f\x7f", 6)},
        EscapeCase{"NulUnchanged", std::string("a\0b", 3), std::string("a\0b", 3)},
        EscapeCase{"NonAsciiUnchanged", "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e \xF0\x9F\x8E\xB8",
                   "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e \xF0\x9F\x8E\xB8"},
        EscapeCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeForJsString, EveryByteOutsideTheFiveIsKept)
{
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        const std::string out = escapeForJsString(in);
        const bool special = b == 9 || b == 10 || b == 13 || b == 34 || b == 92;
        EXPECT_EQ(out.size(), special ? 2u : 1u) << "byte " << b;
        if (!special)
            EXPECT_EQ(out, in) << "byte " << b;
        else
            EXPECT_EQ(out[0], '\\') << "byte " << b;
    }
}

TEST(BuildReceiveDataScript, WrapsEscapedTextInTheCall)
{
    const std::string m = "{\"type\":\"x\",\"v\":\"a\\\"b\"}";
    const std::string call = buildReceiveDataScript(m);
    const std::string prefix = "if (window.IPlugReceiveData) { window.IPlugReceiveData(\"";
    const std::string suffix = "\"); }";
    ASSERT_EQ(prefix.size(), 56u);
    ASSERT_EQ(suffix.size(), 5u);
    EXPECT_EQ(call, prefix + "{\\\"type\\\":\\\"x\\\",\\\"v\\\":\\\"a\\\\\\\"b\\\"}" + suffix);
}

TEST(BuildReceiveDataScript, PrettyPrintedJsonBecomesOneLineAndDecodesBack)
{
    const nlohmann::json doc = {{"type", "state"}, {"name", "Lead \"Cr\xC3\xA8me\"\t\\ 1"}, {"list", {1, 2}}};
    const std::string pretty = doc.dump(2, '\t');
    const std::string call = buildReceiveDataScript(pretty);
    EXPECT_EQ(call.find('\n'), std::string::npos);
    EXPECT_EQ(call.find('\r'), std::string::npos);
    const std::string literal = call.substr(56, call.size() - 56 - 5);
    const std::string decoded = unescapeJsString(literal);
    EXPECT_EQ(decoded, pretty);
    EXPECT_EQ(nlohmann::json::parse(decoded), doc);
}

TEST(BridgeScript, CarriesTheUserScriptVerbatim)
{
    EXPECT_EQ(tonewell::kBridgeUserScript.size(), 269u);
    const std::string_view script = tonewell::bridgeScriptText();
    EXPECT_NE(script.find(tonewell::kBridgeUserScript), std::string_view::npos);
    EXPECT_NE(script.find("new EventSource('/bridge/events')"), std::string_view::npos);
    EXPECT_NE(script.find("/bridge/send?via="), std::string_view::npos);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
