// Names from the page, archives and remote services as library file names: nothing may
// leave its folder or name a device.

#include <string>

#include <gtest/gtest.h>

#include "controller/presets/ArchiveFileNames.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// One row of the table below: input goes through SanitizeFileName and the result must equal
// expected. The name becomes part of the generated test's name, so it must be unique and hold no
// spaces or punctuation.
struct NameCase {
    const char* name;
    const char* input;
    const char* expected;
};

class SanitizeFileNameCase : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizeFileNameCase, KeepsNamesInsideTheirFolder) {
    EXPECT_EQ(SanitizeFileName(GetParam().input), GetParam().expected);
}

// Separators are removed, not replaced, and leading dots go too: "../../etc/passwd" ends as
// "etcpasswd". Input with nothing left gives "resource". The two bytes of the accented letter both
// vanish.
INSTANTIATE_TEST_SUITE_P(
    Names, SanitizeFileNameCase,
    ::testing::Values(NameCase{"Plain", "Lead-Tone_1.nam", "Lead-Tone_1.nam"},
                      NameCase{"SpacesBecomeUnderscores", "my model.nam", "my_model.nam"},
                      NameCase{"SlashesGo", "../../etc/passwd", "etcpasswd"},
                      NameCase{"BackslashesGo", "..\\..\\x.wav", "x.wav"},
                      NameCase{"OnlyDots", "..", "resource"}, NameCase{"Empty", "", "resource"},
                      NameCase{"LeadingDotsGo", ".hidden.wav", "hidden.wav"},
                      NameCase{"MultiByteVanishes", "caf\xC3\xA9.wav", "caf.wav"},
                      NameCase{"DeviceName", "con.wav", "_con.wav"}, NameCase{"DeviceWithDigit", "LPT3", "_LPT3"},
                      NameCase{"NotADevice", "COM0.wav", "COM0.wav"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceFileNames, RelativePathsNeverClimbOrRoot) {
    // The ".." is dropped, not resolved; resolving it would take "abs" away and leave "x/y".
    EXPECT_EQ(SanitizeRelativePath("/abs/../x/./y").generic_string(), "abs/x/y");
    EXPECT_EQ(SanitizeRelativePath("..\\..").generic_string(), "");
    EXPECT_TRUE(SanitizeRelativePath("/root").is_relative());
    // The limit holds per component: "abcdef-" is cut to six characters and "gh" stays. Below,
    // "abcde-x" is first cut to "abcde-" and then loses the hyphen.
    EXPECT_EQ(LimitPathComponents("abcdef-/gh", 6).generic_string(), "abcdef/gh");
    EXPECT_EQ(LimitPathComponents("abcde-x", 6).generic_string(), "abcde") << "trailing joiner trimmed";
}

TEST(ResourceFileNames, TruncationKeepsTheExtension) {
    const std::string longName = std::string(100, 'a').append(".wav");
    // 68 letters and the four characters of ".wav" fill the limit of 72 exactly.
    const std::string truncated = std::string(68, 'a').append(".wav");
    const std::string longExtension = std::string(80, 'b').append(".verylongext");
    EXPECT_EQ(TruncateResourceFileName(longName, 72), truncated);
    EXPECT_EQ(TruncateResourceFileName("short.wav", 72), "short.wav");
    EXPECT_EQ(TruncateResourceFileName(longExtension, 20).size(), 20u);
}

TEST(ResourceFileNames, RepeatedHashPrefixCollapses) {
    const std::string h(64, 'a');
    std::string upper(64, 'A');
    // Letter case is ignored when hashes are compared, and the first spelling is the one kept.
    EXPECT_EQ(CollapseRepeatedHashPrefix(h + "-" + upper + "-" + h + "-amp.nam"), h + "-amp.nam");
    EXPECT_EQ(CollapseRepeatedHashPrefix(h + "-amp.nam"), h + "-amp.nam");
    const std::string other(64, 'b');
    EXPECT_EQ(CollapseRepeatedHashPrefix(h + "-" + other + "-x"), h + "-" + other + "-x") << "different hashes stay";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
