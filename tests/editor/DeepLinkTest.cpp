#include "plugin/editor/DeepLink.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {
namespace TONEWELL_UNITY_ID {

struct DeepLinkCase {
    const char* name;
    const char* commandLine;
    const char* query;
};

void PrintTo(const DeepLinkCase& c, std::ostream* os) { *os << c.name; }

class DeepLinkQuery : public ::testing::TestWithParam<DeepLinkCase> {};

TEST_P(DeepLinkQuery, IsBuiltFromTheCommandLine) {
    EXPECT_EQ(tonewell::buildDeepLinkQuery(juce::String::fromUTF8(GetParam().commandLine)),
              juce::String(GetParam().query));
}

INSTANTIATE_TEST_SUITE_P(
    PluginEditor, DeepLinkQuery,
    ::testing::Values(
        DeepLinkCase{"ProtocolAddressWithBoth", "quillvane://open?itemId=abc&packId=xyz", "itemId=abc&packId=xyz"},
        DeepLinkCase{"QuotedPackOnly", "\"quillvane://open?packId=p1\"", "packId=p1"},
        // The closing quote is looked for before trimming, so here it stays in the value.
        DeepLinkCase{"SingleQuotedTrailingSpace", "'quillvane://open?itemId=q'  ", "itemId=q%27"},
        DeepLinkCase{"KeyCaseIgnored", "quillvane://x?ITEMID=7", "itemId=7"},
        // "+" and %20 turn into spaces before the search, and a space ends a value.
        DeepLinkCase{"PlusAndEscapedSpaceEndValue", "quillvane://x?itemId=a+b&packId=c%20d", "itemId=a&packId=c"},
        DeepLinkCase{"HashEndsValue", "quillvane://x?itemId=ab#frag", "itemId=ab"},
        DeepLinkCase{"QuoteEndsValue", "itemId=ab\"rest", "itemId=ab"},
        DeepLinkCase{"NeitherKey", "quillvane://open?other=1", ""},
        DeepLinkCase{"EmptyValues", "quillvane://open?itemId=&packId=", ""},
        DeepLinkCase{"Empty", "", ""},
        // Decoded values are written back escaped, so no markup, quote or extra
        // parameter can reach the start address.
        DeepLinkCase{"MarkupReEncoded", "quillvane://x?itemId=%3Cscript%3E%27x%27", "itemId=%3Cscript%3E%27x%27"},
        DeepLinkCase{"NonAsciiReEncoded", "quillvane://x?itemId=caf%C3%A9", "itemId=caf%C3%A9"},
        DeepLinkCase{"InvalidUtf8ReEncoded", "quillvane://x?packId=%FF%00z", "packId=%FF%00z"},
        DeepLinkCase{"SlashesReEncoded", "quillvane://x?itemId=a/b?c", "itemId=a%2Fb%3Fc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginEditorDeepLink, ExtractTakesFirstKeyAndCutsBeforeTrimming) {
    EXPECT_EQ(tonewell::extractQueryParameter("x=1&itemId=v1 tail&itemId=v2", "itemId"), juce::String("v1"));
    // Cut at the first space before trimming: a value that begins with a space is empty.
    EXPECT_EQ(tonewell::extractQueryParameter("itemId= v1", "itemId"), juce::String());
    EXPECT_EQ(tonewell::extractQueryParameter("packId=zz", "itemId"), juce::String());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
