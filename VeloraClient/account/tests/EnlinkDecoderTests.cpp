/*
 * Tests the decoder that turns "v1." plus Base64 text back into an https address. A Sealer makes
 * genuine links, which the tests then damage or pad. The three failure cases tell how far a link
 * got: invalidFormat for its size, prefix, encoding, box length or the key itself, authentication
 * for a tag that does not match, and invalidURL for an address refused after it was opened.
 */
#include "VeloraClient/account/EnlinkDecoder.h"

#include <gtest/gtest.h>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Random.h"

namespace velora {
namespace {

using Failure = EnlinkDecoder::Failure;

// Links are sealed here under throw-away keys, as the service seals them.
struct Sealer {
    // Each Sealer draws its own key, so a link from one cannot be opened by another's decoder.
    Bytes key = crypto::randomBytes(32);

    std::string keyText() const { return crypto::base64Encode(key); }
    EnlinkDecoder decoder() const { return EnlinkDecoder(keyText()); }
    std::string seal(std::string_view address) const {
        return "v1." + crypto::base64Encode(crypto::aesGcmSeal(key, toBytes(address)));
    }
};

std::optional<Failure::Case> failureOf(const EnlinkDecoder& decoder, std::string_view sealed) {
    try {
        decoder.decrypt(sealed);
        return std::nullopt;
    } catch (const Failure& failure) {
        return failure.value();
    }
}

TEST(EnlinkDecoder, OpensHttpsAddressesUnchanged) {
    const Sealer sealer;
    // The scheme may be in any letter case, and the address comes back byte for byte, so "hTTps"
    // is not normalised.
    for (const char* address : {"https://sub.test/s/abc", "HTTPS://sub.test/path", "hTTps://sub.test",
                                "https://sub.test:8443/s?token=1&x=%20y", "https://[::1]:8443/s"}) {
        EXPECT_EQ(sealer.decoder().decrypt(sealer.seal(address)), address);
    }
}

TEST(EnlinkDecoder, RefusesAddressesThatAreNoPlainHttps) {
    const Sealer sealer;
    // Every address is sealed properly, so the tag matches and the refusal comes from the address
    // check alone. Even an empty fragment ("#" at the end) and an ideographic space are refused.
    for (const char* address :
         {"http://sub.test/s", "ftp://sub.test/s", "https://user@sub.test/s", "https://user:pw@sub.test/s",
          "https://sub.test/s#part", "https://sub.test/s#", "https://sub.test/s\n", " https://sub.test/s",
          "https://sub.test/s\u3000", "https:///s", "https://sub test/s", "sub.test/s", "https://sub.test/\xFF"}) {
        EXPECT_EQ(failureOf(sealer.decoder(), sealer.seal(address)), Failure::invalidURL) << address;
    }
}

TEST(EnlinkDecoder, FormatAndAuthenticationRules) {
    const Sealer sealer;
    const EnlinkDecoder decoder = sealer.decoder();
    const std::string valid = sealer.seal("https://sub.test/s");
    const std::string body = valid.substr(3);

    std::string withPadding = sealer.seal("https://sub.test/ab");  // 19-byte plaintext: 47-byte box, one "="
    ASSERT_TRUE(withPadding.ends_with("=") && !withPadding.ends_with("=="));
    std::string flipped = toString(*crypto::base64DecodeStrict(body));
    // The last byte belongs to the tag. Changing one bit and encoding again keeps the Base64
    // valid, so the link gets as far as authentication.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);

    struct Case {
        std::string name;
        std::string sealed;
        std::optional<Failure::Case> failure;
    };
    // A 28-byte box is only nonce and tag (12 + 16) with nothing sealed, so it fails as format; 29
    // bytes is the shortest box that reaches the tag check. The "unpadded" row cuts exactly the
    // one "=" that withPadding ends with.
    const Case cases[] = {
        {"valid", valid, std::nullopt},
        {"capital V", "V1." + body, Failure::invalidFormat},
        {"no prefix", body, Failure::invalidFormat},
        {"line break", "v1." + body.substr(0, 8) + "\n" + body.substr(8), Failure::invalidFormat},
        {"space", "v1. " + body, Failure::invalidFormat},
        {"url-safe", "v1." + body.substr(0, 4) + "-_" + body.substr(6), Failure::invalidFormat},
        {"unpadded", "v1." + withPadding.substr(3, withPadding.size() - 4), Failure::invalidFormat},
        {"28-byte box", "v1." + crypto::base64Encode(crypto::randomBytes(28)), Failure::invalidFormat},
        {"29-byte box", "v1." + crypto::base64Encode(crypto::randomBytes(29)), Failure::authentication},
        {"tag changed", "v1." + crypto::base64Encode(toBytes(flipped)), Failure::authentication},
        {"other key", Sealer().seal("https://sub.test/s"), Failure::authentication},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(decoder, c.sealed), c.failure) << c.name;
}

TEST(EnlinkDecoder, SizeBoundComesFirst) {
    const Sealer sealer;
    // A valid link padded to the bound by its query: 8,192 bytes open, 8,193 are refused.
    const auto ofLength = [&](std::size_t total) {
        // The result can overshoot the request, because a link's length is 3 plus a multiple of
        // four: asking for 8,190 gives 8,191, and asking for 8,193 gives 8,195.
        for (std::size_t query = 0;; ++query) {
            const std::string sealed = sealer.seal("https://sub.test/s?q=" + std::string(query, 'a'));
            if (sealed.size() >= total) return sealed;
        }
    };
    const std::string atBound = ofLength(8'190);  // Base64 grows in steps of four
    ASSERT_LE(atBound.size(), 8'192u);
    EXPECT_EQ(failureOf(sealer.decoder(), atBound), std::nullopt);
    const std::string over = ofLength(8'193);
    ASSERT_GT(over.size(), 8'192u);
    EXPECT_EQ(failureOf(sealer.decoder(), over), Failure::invalidFormat);

    // Exactly 8,192 bytes goes on to the prefix check; one more byte never gets there.
    EXPECT_EQ(failureOf(sealer.decoder(), "x" + std::string(8'191, 'A')), Failure::invalidFormat);
    // Here 3 + 8,189 makes exactly 8,192 bytes, so size is no objection. The key text is unusable
    // and 8,189 is not a multiple of four, and both count as invalidFormat.
    EXPECT_EQ(failureOf(EnlinkDecoder("not a key"), "v1." + std::string(8'189, 'A')), Failure::invalidFormat);
}

TEST(EnlinkDecoder, KeyIsCheckedAtEveryCallAfterSizeAndPrefix) {
    const Sealer sealer;
    const std::string sealed = sealer.seal("https://sub.test/s");
    // The decoder is built outside the try block of failureOf, so a constructor that threw on a
    // bad key would fail this test. The error must come from decrypt. Keys of 31 and 33 bytes are
    // valid Base64 and fail on length alone.
    for (const std::string& key :
         {crypto::base64Encode(crypto::randomBytes(31)), crypto::base64Encode(crypto::randomBytes(33)),
          std::string("not base64"), std::string()}) {
        EXPECT_EQ(failureOf(EnlinkDecoder(key), sealed), Failure::invalidFormat) << key;
    }
    // A key of the right size that is not this link's key reaches the tag check.
    EXPECT_EQ(failureOf(EnlinkDecoder(crypto::base64Encode(crypto::randomBytes(32))), sealed), Failure::authentication);
}

TEST(EnlinkDecoder, FixedVectorPinsTheBoxLayout) {
    // Nonce ‖ ciphertext ‖ tag under an all-zero key and nonce, made independently of the sealer.
    const Bytes key(32, 0);
    const Bytes box = crypto::aesGcmSeal(key, toBytes("https://a.test"), Bytes(12, 0));
    ASSERT_EQ(box.size(), 12u + 14u + 16u);
    const EnlinkDecoder decoder(crypto::base64Encode(key));
    EXPECT_EQ(decoder.decrypt("v1." + crypto::base64Encode(box)), "https://a.test");
}

}  // namespace
}  // namespace velora
