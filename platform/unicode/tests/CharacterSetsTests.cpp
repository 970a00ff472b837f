/*
 * Checks line splitting, white space trimming and removal, UTF-8 validation and ASCII lowering
 * against literal strings. The cases concentrate on the borders of each rule: neighbouring code
 * points that must not match, empty input and invalid bytes.
 */
#include "platform/unicode/CharacterSets.h"

#include <gtest/gtest.h>

namespace velora::unicode {
namespace {

using Lines = std::vector<std::string_view>;

// Pieces are not trimmed: "  \n x " keeps a line of two spaces, because only zero-length pieces
// are dropped. A tab and a no-break space are white space but do not break a line.
TEST(WhiteSpace, LinesBreakAtEveryLineBreakKindAndDropEmptyPieces) {
    struct Case {
        std::string_view text;
        Lines lines;
    };
    const Case cases[] = {
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"a\n\n\r\n\rb", {"a", "b"}},
        {"a\vb\fc", {"a", "b", "c"}},
        {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
        {"  \n x ", {"  ", " x "}},
        {"", {}},
        {"\n\r\n", {}},
        {"a\tb\u00A0c", {"a\tb\u00A0c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(nonEmptyLines(c.text), c.lines) << c.text;
}

TEST(WhiteSpace, TrimAndRemoveUseTheWhiteSpaceProperty) {
    EXPECT_EQ(trimWhiteSpace(" \t\u3000a b\u2029\u0085\u00A0"), "a b");
    EXPECT_EQ(trimWhiteSpace("\u200Bx"), "\u200Bx");  // zero width space is no White_Space
    EXPECT_EQ(trimWhiteSpace(" \n "), "");
    // U+3000 and U+202F lie outside ASCII, so they exercise the decoder branch as well as the
    // ASCII shortcut.
    EXPECT_EQ(removeWhiteSpace("a b\tc\u3000d\u202Fe\r\nf"), "abcdef");
    // The expected literal is split because "\xFFa" would read the "a" as another hex digit of the
    // escape.
    EXPECT_EQ(removeWhiteSpace("\xFF a"),
              "\xFF"
              "a");  // invalid bytes stay
}

TEST(WhiteSpace, Utf8Validity) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("ascii \u00E9\u4E2D\U0001F600"));
    EXPECT_FALSE(isValidUtf8("\xC3"));          // truncated
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(isValidUtf8("a\xFF"));
}

TEST(AsciiCase, OnlyAsciiCapitalsAreLowered) {
    // Bytes next to the A-Z range and multi-byte UTF-8 (É, İ, Ａ) stay as they are.
    EXPECT_EQ(lowerAscii("HTTPS://Example.COM/Path.JSON"), "https://example.com/path.json");
    // "@" and "[" enclose A-Z, and "`" and "{" enclose a-z, so a range check off by one at either
    // end would show here.
    EXPECT_EQ(lowerAscii("@AZ[`az{"), "@az[`az{");
    EXPECT_EQ(lowerAscii("\xC3\x89\xC4\xB0\xEF\xBC\xA1"), "\xC3\x89\xC4\xB0\xEF\xBC\xA1");
    EXPECT_EQ(lowerAscii(""), "");
}

}  // namespace
}  // namespace velora::unicode
