/*
 * Pins the text form in both directions: text against literal strings, parse against the output of
 * text and a list of near misses. The constructor takes a hash of any length, while parse accepts
 * 32 bytes only.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/codesign/Requirement.h"

namespace velora::codesign {
namespace {

TEST(Requirement, TextIsLowerCaseHexTwoDigitsPerByte) {
    // 0x00 and 0x0f would reveal a dropped leading zero.
    EXPECT_EQ(Requirement(Bytes{0x00, 0x0f, 0xab}).text(), "cdhash H\"000fab\"");
    EXPECT_EQ(Requirement(Bytes{}).text(), "cdhash H\"\"");
}

TEST(Requirement, ParsesItsOwnTextBack) {
    Bytes hash(32);
    // The products wrap at 256 (29 * 9 = 261 gives 5), yet all 32 bytes differ.
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 9);
    const std::string text = Requirement(hash).text();
    const auto parsed = Requirement::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->codeDirectoryHash(), hash);
    EXPECT_TRUE(parsed->isSatisfiedBy(hash));

    Bytes other = hash;
    other[31] ^= 1;
    EXPECT_FALSE(parsed->isSatisfiedBy(other));
    EXPECT_FALSE(parsed->isSatisfiedBy(ByteView(hash).first(31)));
}

TEST(Requirement, RefusesEveryOtherForm) {
    const std::string hex(64, 'a');
    // Some cases keep the right length, such as 62 digits plus "g0", so they get past the length
    // check and test the later ones.
    const std::string refused[] = {
        "",
        "cdhash H\"" + hex,          // no closing quote
        "cdhash H\"" + hex + "\" ",  // trailing blank
        " cdhash H\"" + hex + "\"",
        "cdhash  H\"" + hex + "\"",
        "cdhash h\"" + hex + "\"",
        "CDHASH H\"" + hex + "\"",
        "cdhash H\"" + hex.substr(1) + "\"",    // 63 digits
        "cdhash H\"" + hex + "aa\"",            // 33 bytes
        "cdhash H\"" + hex.substr(2) + "g0\"",  // not hex
        "identifier \"com.tesmora.mac\"",
        "cdhash H\"" + hex + "\" or anchor apple",
    };
    for (const auto& text : refused) EXPECT_EQ(Requirement::parse(text), std::nullopt) << text;
}

}  // namespace
}  // namespace velora::codesign
