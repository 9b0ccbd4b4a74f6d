/*
 * Checks reading and writing of the window-state JSON file and the colour helpers behind its
 * optional chrome entry. The fixture gives a test its own temporary base folder, and the state
 * file's path is derived from that base. The read table puts one content at that path, reads it
 * with or without a screen area and compares the size and the maximised flag. The write tests look
 * at the raw text or the parsed object, and one reads the state back as well. The colour tests
 * need no file.
 */
#include "standalone/WindowState.h"

#include <gtest/gtest.h>

#include <optional>

namespace tonewell::standalone {
namespace {
namespace TONEWELL_UNITY_ID {

class WindowStateFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name and creates nothing, so the same path can be
        // made into a folder.
        base = juce::File::createTempFile("window-state");
        base.createDirectory();
        file = windowStateFileIn(base);
    }
    void TearDown() override { base.deleteRecursively(); }
    void Write(const juce::String& text)
    {
        // The state file lies four folders below the base and SetUp creates just the base, so
        // without this step the text would have no folder to go into.
        file.getParentDirectory().createDirectory();
        file.replaceWithText(text);
    }

    juce::File base;
    juce::File file;
};

TEST_F(WindowStateFileTest, LivesUnderDataV1SettingsUi)
{
    EXPECT_EQ(file.getRelativePathFrom(base), juce::String("data/v1/settings/ui/window-state.json"));
}

struct ReadCase {
    const char* name;
    const char* content; // nullptr: no file; "<dir>": a folder in its place
    // The screen area handed to the read. Without one, only the fixed limits apply: 9000 becomes
    // 8192 in TooLarge.
    std::optional<juce::Rectangle<int>> userArea;
    int width;
    int height;
    bool maximized;
};

class WindowStateReadTest : public WindowStateFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(WindowStateReadTest, ReadsClampsAndFallsBack)
{
    const auto& c = GetParam();
    if (c.content != nullptr) {
        // A folder at the file's own path exists but cannot be read as text, which is a different
        // failure from a missing file. createDirectory also makes the parents.
        if (juce::String(c.content) == "<dir>")
            file.createDirectory();
        else
            Write(c.content);
    }
    const WindowState state = readWindowStateFile(file, c.userArea);
    EXPECT_EQ(state.width, c.width);
    EXPECT_EQ(state.height, c.height);
    EXPECT_EQ(state.maximized, c.maximized);
}

// Sizes are clamped one by one: in WideAndFlat the width 5000 drops to the area's 2560 while the
// height 100 rises to 400. A missing key keeps its default of 1200 or 900, but a width that is
// present and not a number ends at 640 instead. The defaults are cut to the area too, so a small
// display gives 1024 by 600.
INSTANTIATE_TEST_SUITE_P(
    Files, WindowStateReadTest,
    ::testing::Values(
        ReadCase{"NoFileOnALargeDisplay", nullptr, juce::Rectangle<int>(0, 0, 1920, 1040), 1200, 900, false},
        ReadCase{"NoFileOnASmallDisplay", nullptr, juce::Rectangle<int>(0, 0, 1024, 600), 1024, 600, false},
        ReadCase{"WideAndFlat", R"({"width":5000,"height":100})", juce::Rectangle<int>(0, 0, 2560, 1400), 2560, 400, false},
        ReadCase{"TooLarge", R"({"width":9000,"height":9000})", std::nullopt, 8192, 8192, false},
        ReadCase{"Maximised", R"({"width":1000,"height":700,"maximized":true})", std::nullopt, 1000, 700, true},
        ReadCase{"MissingKeysKeepDefaults", R"({"height":500})", std::nullopt, 1200, 500, false},
        ReadCase{"NonNumericWidth", R"({"width":"wide","height":600})", std::nullopt, 640, 600, false},
        ReadCase{"NotAnObject", R"([800,600])", std::nullopt, 1200, 900, false},
        ReadCase{"Garbage", "{{{", std::nullopt, 1200, 900, false},
        ReadCase{"FolderInPlace", "<dir>", std::nullopt, 1200, 900, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowStateFileTest, WritesMultiLineCrlfJsonInKeyOrderAndReadsItBack)
{
    const WindowChrome chrome{0xFF202020u, 0xFFF0F0F0u, 0xFF0A0B0Cu};
    ASSERT_TRUE(writeWindowStateFile(file, 1000, 700, true, chrome));
    const juce::String text = file.loadFileAsString();
    // Together these three checks demand pure CRLF: pairs exist, no carriage return is doubled as
    // a second newline translation would do, and no lone line feed is left once the pairs are
    // removed.
    EXPECT_TRUE(text.contains("\r\n"));
    EXPECT_FALSE(text.contains("\r\r"));
    EXPECT_FALSE(text.replace("\r\n", "").contains("\n"));
    // indexOf gives -1 for a missing key, which breaks the rising chain below, so the one
    // condition checks presence and order.
    const int width = text.indexOf("\"width\""), height = text.indexOf("\"height\""),
              maximized = text.indexOf("\"maximized\""), chromeAt = text.indexOf("\"chrome\"");
    EXPECT_TRUE(0 <= width && width < height && height < maximized && maximized < chromeAt) << text;
    // The border 0xFF0A0B0C loses its alpha byte and is written in lower case.
    EXPECT_TRUE(text.contains("\"#0a0b0c\"")) << text;

    const WindowState state = readWindowStateFile(file, std::nullopt);
    EXPECT_EQ(state.width, 1000);
    EXPECT_EQ(state.height, 700);
    EXPECT_TRUE(state.maximized);
    ASSERT_TRUE(state.chrome.has_value());
    EXPECT_EQ(*state.chrome, chrome);
}

TEST_F(WindowStateFileTest, NoChromeKeyUntilAChromeIsSet)
{
    ASSERT_TRUE(writeWindowStateFile(file, 800, 600, false, std::nullopt));
    const juce::var parsed = juce::JSON::parse(file.loadFileAsString());
    ASSERT_TRUE(parsed.isObject());
    EXPECT_FALSE(parsed.getDynamicObject()->hasProperty("chrome"));
    EXPECT_EQ(parsed.getDynamicObject()->getProperties().size(), 3);
}

TEST(WindowChromeColours, ParsesOnlySevenCharacterHexColours)
{
    // Blanks around the text and either letter case are accepted, and the result gets alpha FF. "#
    // 02020" has seven characters but a blank among its digits, so it is refused.
    const struct {
        const char* text;
        std::optional<std::uint32_t> colour;
    } cases[] = {{"#202020", 0xFF202020u}, {"  #A0b1C2 ", 0xFFA0B1C2u}, {"#000000", 0xFF000000u},
                 {"#fff", std::nullopt},   {"202020", std::nullopt},   {"#2020201", std::nullopt},
                 {"#20202g", std::nullopt}, {"", std::nullopt},        {"# 02020", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(parseHexColour(juce::var(c.text)), c.colour) << '"' << c.text << '"';
    // Alpha 80 is dropped here; the next case shows that leading zeros are kept.
    EXPECT_EQ(colourToHex(0x80A0B1C2u), juce::String("#a0b1c2"));
    EXPECT_EQ(colourToHex(0xFF000001u), juce::String("#000001"));
}

TEST(WindowChromeColours, ChromeNeedsAllThreeValidColours)
{
    // The optional result is tested for presence alone. One missing or malformed colour refuses
    // the whole chrome, so no half-filled one comes back.
    EXPECT_TRUE(parseWindowChrome(juce::JSON::parse(R"({"caption":"#202020","text":"#ffffff","border":"#000000"})")));
    EXPECT_FALSE(parseWindowChrome(juce::JSON::parse(R"({"caption":"#202020","text":"#ffffff"})")));
    EXPECT_FALSE(parseWindowChrome(juce::JSON::parse(R"({"caption":"#202","text":"#ffffff","border":"#000000"})")));
    EXPECT_FALSE(parseWindowChrome(juce::var("#202020")));
}

TEST(WindowChromeColours, DarkCaptionFollowsPerceivedBrightness)
{
    // For a grey the perceived brightness is the channel value itself: 0x20 / 255 is about 0.13,
    // below the 0.5 limit.
    EXPECT_TRUE(isDarkCaption(0xFF202020u));
    EXPECT_FALSE(isDarkCaption(0xFFF0F0F0u));
    // Pure green is bright by its weight (sqrt(0.691) > 0.5), pure blue is dark.
    EXPECT_FALSE(isDarkCaption(0xFF00FF00u));
    // Blue weighs 0.068 in the same formula, and sqrt(0.068) is about 0.26.
    EXPECT_TRUE(isDarkCaption(0xFF0000FFu));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::standalone
