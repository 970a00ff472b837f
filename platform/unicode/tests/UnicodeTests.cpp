/*
 * Checks grapheme counting and cutting, lossy decoding, lower-casing and the space separator test.
 * Inputs are mostly written as byte escapes, so the exact UTF-8 on both sides is visible. Two
 * shared strings, a letter with combining marks and a joined emoji, provide clusters that a cut by
 * bytes or code points would split.
 */
#include "platform/unicode/Unicode.h"

#include <string>

#include <gtest/gtest.h>

namespace velora::unicode {
namespace {

// "e" + COMBINING ACUTE + COMBINING DOT BELOW: one cluster, three code points, five bytes.
const std::string kCombined = "e\xCC\x81\xCC\xA3";
// A family emoji joined with ZWJ: one cluster of several code points.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

// CR LF is a single cluster under the grapheme rules, so "\r\n" counts as 1 although it is two
// code points.
TEST(Unicode, CountsGraphemeClustersNotBytesOrCodePoints) {
    struct Case {
        std::string text;
        std::size_t clusters;
    };
    const Case cases[] = {
        {"", 0},        {"abc", 3},
        {kCombined, 1}, {kCombined + kCombined + "x", 3},
        {kFamily, 1},   {"\xE4\xB8\xAD\xE6\x96\x87", 2},  // two CJK ideographs
        {"\r\n", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.clusters) << c.text;
}

TEST(Unicode, CountingStopsAfterTheLimit) {
    // 11 is the limit plus one: the count stops at the first cluster beyond the limit and does not
    // go on to 100.
    EXPECT_EQ(graphemeCount(std::string(100, 'a'), 10), 11u);
    EXPECT_EQ(graphemeCount("abc", 10), 3u);
}

TEST(Unicode, PrefixAndSuffixNeverCutACluster) {
    const std::string text = kCombined + "bc" + kFamily;
    EXPECT_EQ(graphemePrefix(text, 1), kCombined);
    EXPECT_EQ(graphemePrefix(text, 2), kCombined + "b");
    EXPECT_EQ(graphemeSuffix(text, 1), kFamily);
    EXPECT_EQ(graphemeSuffix(text, 2), "c" + kFamily);
    // A count above the number of clusters returns the whole text, and 0 returns none of it, from
    // either end.
    EXPECT_EQ(graphemePrefix(text, 99), text);
    EXPECT_EQ(graphemeSuffix(text, 99), text);
    EXPECT_EQ(graphemePrefix(text, 0), "");
    EXPECT_EQ(graphemeSuffix(text, 0), "");
}

TEST(Unicode, InvalidBytesBecomeReplacementCharacters) {
    // The literals are split before "b" because it is a hex digit and would otherwise extend the
    // \x escape.
    EXPECT_EQ(decodeUtf8Lossy("a\xFF"
                              "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(decodeUtf8Lossy("\xE4\xB8"), "\xEF\xBF\xBD");  // truncated sequence at the end
    EXPECT_EQ(decodeUtf8Lossy("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
    // The explicit length keeps the NUL inside the string; a plain literal would end at it.
    EXPECT_EQ(decodeUtf8Lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
    // Each bad byte turns into its own U+FFFD, and two of those do not join into one cluster.
    EXPECT_EQ(graphemeCount("\xFF\xFE"), 2u);
}

TEST(Unicode, LowerCasesFullyWithTheRootLocale) {
    EXPECT_EQ(toLowerFull("ABC"), "abc");
    EXPECT_EQ(toLowerFull("\xC4\xB0"), "i\xCC\x87");  // U+0130 lowers to two code points
    // A sigma standing alone gets the ordinary small form; the final form needs a letter before
    // it.
    EXPECT_EQ(toLowerFull("\xCE\xA3"), "\xCF\x83");   // Greek capital sigma
}

TEST(Unicode, SpaceSeparatorsAreCategoryZs) {
    EXPECT_TRUE(isSpaceSeparator(U' '));
    EXPECT_TRUE(isSpaceSeparator(U'\u3000'));
    EXPECT_TRUE(isSpaceSeparator(U'\u00A0'));
    EXPECT_FALSE(isSpaceSeparator(U'\t'));
    // Tab and line feed are control characters by category, so they fail here although they have
    // the White_Space property.
    EXPECT_FALSE(isSpaceSeparator(U'\n'));
    EXPECT_FALSE(isSpaceSeparator(U'a'));
}

}  // namespace
}  // namespace velora::unicode
