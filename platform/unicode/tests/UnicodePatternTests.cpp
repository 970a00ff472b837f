/*
 * Checks regex matching with an anchored pattern, and trimming with a caller-supplied predicate.
 * Both cover the limits where the answer flips.
 */
#include <gtest/gtest.h>

#include "platform/unicode/Unicode.h"

namespace velora::unicode {
namespace {

TEST(UnicodePatternTests, AnchoredPatternsTestTheWholeText) {
    const char* version = R"(\A[A-Za-z0-9 ._+\-]{1,64}\z)";
    EXPECT_TRUE(matches(version, "2.4.1"));
    // 64 characters is the longest text the pattern's {1,64} accepts, and 65 the shortest it
    // rejects for length.
    EXPECT_TRUE(matches(version, std::string(64, 'a')));
    EXPECT_FALSE(matches(version, std::string(65, 'a')));
    EXPECT_FALSE(matches(version, ""));
    EXPECT_FALSE(matches(version, "2.4\n"));  // \z, unlike $, does not accept a final line break
    EXPECT_FALSE(matches(version, "开发模式"));
    EXPECT_FALSE(matches(version, "1.0 (beta)"));
    // The text equals the pattern, so a literal comparison would succeed; the result is false
    // because the pattern does not compile.
    EXPECT_FALSE(matches("[unclosed", "[unclosed"));
}

TEST(UnicodePatternTests, TrimmingRemovesOnlyChosenCodePointsAtTheEnds) {
    const auto spaceOrTab = [](char32_t c) { return c == U'\t' || isSpaceSeparator(c); };
    EXPECT_EQ(trimmed(" \t\u00A0\u3000120\u3000 \t", spaceOrTab), "120");
    EXPECT_EQ(trimmed("1 2", spaceOrTab), "1 2");
    EXPECT_EQ(trimmed("\n120\n", spaceOrTab), "\n120\n");
    EXPECT_EQ(trimmed("\u2003\u2003", spaceOrTab), "");
}

}  // namespace
}  // namespace velora::unicode
