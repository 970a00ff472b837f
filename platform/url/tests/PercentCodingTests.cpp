/*
 * Checks percentEncode with isUnreservedOrAlphanumeric as its allowed set, and percentDecode on
 * valid and broken escapes.
 */
#include "platform/url/PercentCoding.h"

#include <gtest/gtest.h>

namespace velora::url {
namespace {

TEST(PercentCoding, EncodesEveryByteOutsideLettersMarksDigitsAndUnreserved) {
    const auto encode = [](std::string_view text) { return percentEncode(text, isUnreservedOrAlphanumeric); };
    EXPECT_EQ(encode("https://shop.test/user/shop"), "https%3A%2F%2Fshop.test%2Fuser%2Fshop");
    EXPECT_EQ(encode("a-b._~c"), "a-b._~c");
    // Letters, marks and digits of other scripts stay; symbols and spaces are encoded per byte.
    EXPECT_EQ(encode("é中\u0301٣"), "é中\u0301٣");
    // "€" is three bytes in UTF-8, E2 82 AC, and so becomes three escapes.
    EXPECT_EQ(encode("a b+€"), "a%20b%2B%E2%82%AC");
    EXPECT_EQ(encode("\xFF"), "%FF");
}

TEST(PercentCoding, DecodeRefusesBadEscapesAndNonUtf8) {
    EXPECT_EQ(percentDecode("%E4%B8%AD%20x"), "中 x");
    EXPECT_EQ(percentDecode("plain"), "plain");
    // Lower-case hex digits are accepted too, though encoding writes upper-case ones.
    EXPECT_EQ(percentDecode("%41%6a"), "Aj");
    EXPECT_EQ(percentDecode("%zz"), std::nullopt);
    EXPECT_EQ(percentDecode("a%4"), std::nullopt);
    EXPECT_EQ(percentDecode("a%"), std::nullopt);
    // The escape is well formed, but the byte FF cannot occur in UTF-8.
    EXPECT_EQ(percentDecode("%FF"), std::nullopt);
}

}  // namespace
}  // namespace velora::url
