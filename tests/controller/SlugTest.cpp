/*
 * Checks against literal inputs that a slug keeps just lowercase letters and digits, with single
 * hyphens between the runs and none at either end, and that two slugs join with a dot.
 */
#include "controller/Slug.h"

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(Slugify, FoldsRunsOfOtherBytesIntoOneHyphen) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } const cases[] = {
        {"Punctuation", "Hello, World!", "hello-world"},
        {"LeadingRunDropped", "  --ABC", "abc"},
        {"Underscores", "a__b", "a-b"},
        {"Digits", "Amp 2", "amp-2"},
        {"OnlyPunctuation", "!?.,", ""},
        {"OnlyHighBytes", "\xC3\xA9\xC3\xA8", ""},
        {"AccentedLetterSplits", "Caf\xC3\xA9 Amp", "caf-amp"},
        {"TrailingRunDropped", "Drive!!", "drive"},
        {"Empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Slugify(c.input), c.expected) << c.name;
}

TEST(JoinSlugs, JoinsWithDotOnlyWhenBothPresent) {
    EXPECT_EQ(JoinSlugs("Maker Co", "Big Verb"), "maker-co.big-verb");
    EXPECT_EQ(JoinSlugs("", "Big Verb"), "big-verb");
    // Emptiness is judged on the slug, not on the raw text: "!!" is not empty but slugs to
    // nothing, so no dot may trail.
    EXPECT_EQ(JoinSlugs("Maker", "!!"), "maker");
    EXPECT_EQ(JoinSlugs("!!", ""), "");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
