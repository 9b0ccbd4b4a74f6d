/*
 * Checks how text from outside the program is reduced to plain values: parameters taken from a
 * deep link, the name of the browser profile folder and the command line switches. Extraction cuts
 * one raw value out of a link, and the query builder puts together a new query from the values
 * that pass the character and length check. The folder name depends on a 32-bit hash of the
 * trimmed arguments. Most cases are tables of input and expected result.
 */
#include "standalone/DeepLinkQuery.h"
#include "standalone/StandalonePaths.h"

#include <gtest/gtest.h>

namespace tonewell::standalone {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(DeepLinkQuery, ExtractsValuesCutAtTheFirstSeparator)
{
    // Keys match whatever their case, and the first of two equal keys wins. An empty value and an
    // absent key both give an empty string, so a caller cannot tell them apart.
    const struct {
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {{"quillvane://open?itemId=abc&packId=p", "itemId", "abc"},
                 {"quillvane://open?itemId=abc&packId=p", "packId", "p"},
                 {"x?ITEMID=7", "itemId", "7"},
                 {"x?itemId=a b", "itemId", "a"},
                 {"x?itemId=a\"b", "itemId", "a"},
                 {"x?itemId=a#frag", "itemId", "a"},
                 {"x?itemId=", "itemId", ""},
                 {"x?other=1", "itemId", ""},
                 {"x?packId=1&itemId=2&itemId=3", "itemId", "2"}};
    for (const auto& c : cases)
        EXPECT_EQ(extractQueryParameter(c.text, c.key), juce::String(c.value)) << c.text << " " << c.key;
}

TEST(DeepLinkQuery, BuildsTheQueryHandedToTheEditor)
{
    // The values are cut again after decoding: "p%201" becomes "p 1" and ends at the blank. Keys
    // come out in their usual spelling, ITEMID as itemId, and a parameter with an empty value is
    // left out.
    const struct {
        const char* commandLine;
        const char* query;
    } cases[] = {
        {"\"quillvane://open?itemId=abc&packId=p%201\"", "itemId=abc&packId=p"},
        {"quillvane://open?itemId=abc&packId=p+1", "itemId=abc&packId=p"},
        {"'quillvane://x?ITEMID=7'", "itemId=7"},
        {"quillvane://x?packId=pk-1.2_3", "packId=pk-1.2_3"},
        {"quillvane://x?itemId=&packId=", ""},
        {"quillvane://x", ""},
        // An encoded "&" cannot add a parameter; markup values are dropped.
        {"quillvane://x?itemId=a%26evil%3D1", "itemId=a"},
        {"quillvane://x?itemId=%3Cscript%3E&packId=ok", "packId=ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deepLinkQueryFromCommandLine(c.commandLine), juce::String(c.query)) << c.commandLine;
}

TEST(DeepLinkQuery, SafeValuesAreShortAndPlain)
{
    EXPECT_TRUE(isSafeDeepLinkValue("Abc-1.2_3"));
    // 128 characters is the last length accepted.
    EXPECT_TRUE(isSafeDeepLinkValue(juce::String::repeatedString("a", 128)));
    EXPECT_FALSE(isSafeDeepLinkValue(juce::String::repeatedString("a", 129)));
    EXPECT_FALSE(isSafeDeepLinkValue(""));
    EXPECT_FALSE(isSafeDeepLinkValue("a/b"));
}

TEST(BrowserProfileFolder, NameCarriesTheHashOfNonBlankArguments)
{
    EXPECT_EQ(webViewProfileFolderName(""), juce::String("WebView2"));
    EXPECT_EQ(webViewProfileFolderName("   "), juce::String("WebView2"));
    // A single character hashes to its own code: "a" is 97, written in hex as 61.
    EXPECT_EQ(webViewProfileFolderName("a"), juce::String("WebView2-61"));
    // "ab": 97 * 31 + 98 = 3105 = 0xc21; surrounding blanks are trimmed first.
    EXPECT_EQ(webViewProfileFolderName(" ab "), juce::String("WebView2-c21"));
    EXPECT_NE(webViewProfileFolderName("--a"), webViewProfileFolderName("--b"));
    // Wraps at 32 bits: 40 characters overflow many times over.
    const juce::String longText = juce::String::repeatedString("z", 40);
    // Unsigned on purpose: its overflow wraps by definition, while a signed one would be
    // undefined.
    std::uint32_t h = 0;
    for (int i = 0; i < 40; ++i)
        h = h * 31u + 'z';
    EXPECT_EQ(profileArgumentsHash(longText), h);
}

TEST(CommandLineSwitches, MatchWholeArgumentsExactly)
{
    const juce::StringArray arguments{"--kiosk", "quillvane://x?itemId=1", "--FULLSCREEN"};
    EXPECT_TRUE(hasArgumentIn(arguments, "--kiosk"));
    // Unlike the keys of a link, switches are compared with their case.
    EXPECT_FALSE(hasArgumentIn(arguments, "--fullscreen"));
    EXPECT_FALSE(hasArgumentIn(arguments, "--kio"));
    EXPECT_FALSE(hasArgumentIn({}, "--kiosk"));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::standalone
