/*
 * Checks that a trailer survives encoding and decoding, and that damaged, short or misplaced ones
 * are refused. Both tests start from the same sample. decode is given the size of the whole file,
 * content plus trailer, because the recorded content length has to agree with it.
 */
#include <gtest/gtest.h>

#include "platform/codesign/CodeDirectoryTrailer.h"

namespace velora::codesign {
namespace {

CodeDirectoryTrailer sample(std::uint64_t contentLength) {
    // The bytes run from 0xA0 to 0xBF without a repeat, so a shifted or reordered hash would not
    // compare equal.
    Bytes hash(32);
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xA0 + i);
    return {hash, contentLength};
}

TEST(CodeDirectoryTrailer, DecodesWhatItEncodes) {
    const auto trailer = sample(1000);
    const Bytes encoded = trailer.encode();
    ASSERT_EQ(encoded.size(), CodeDirectoryTrailer::length);
    const auto decoded = CodeDirectoryTrailer::decode(encoded, 1000 + CodeDirectoryTrailer::length);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->contentHash, trailer.contentHash);
    EXPECT_EQ(decoded->contentLength, 1000u);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 44), trailer.directory());
}

TEST(CodeDirectoryTrailer, RefusesMalformedTrailers) {
    const Bytes good = sample(10).encode();
    const std::uint64_t size = 10 + CodeDirectoryTrailer::length;
    struct Case {
        const char* name;
        std::size_t byte;  // flipped
    };
    const Case cases[] = {
        {"directory magic", 0},
        {"content length", 43},
        {"locator length", 47},
        {"closing magic", 51},
    };
    // Each round flips one bit in a fresh copy, so a refusal comes from that field alone.
    for (const auto& c : cases) {
        Bytes bad = good;
        bad[c.byte] ^= 0x01;
        EXPECT_EQ(CodeDirectoryTrailer::decode(bad, size), std::nullopt) << c.name;
    }
    EXPECT_EQ(CodeDirectoryTrailer::decode(good, size + 1), std::nullopt) << "content length off by one";
    EXPECT_EQ(CodeDirectoryTrailer::decode(ByteView(good).first(51), size), std::nullopt) << "short tail";
    // With a file size one below the trailer length, an unsigned subtraction would wrap instead of
    // going negative.
    EXPECT_EQ(CodeDirectoryTrailer::decode(good, CodeDirectoryTrailer::length - 1), std::nullopt) << "tiny file";
    EXPECT_EQ(CodeDirectoryTrailer::decode(Bytes(CodeDirectoryTrailer::length, 0), size), std::nullopt) << "zeros";
}

}  // namespace
}  // namespace velora::codesign
