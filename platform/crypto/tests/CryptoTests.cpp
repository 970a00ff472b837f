/*
 * Checks the crypto helpers against published known answers, round trips and inputs they must
 * refuse. The known answers pin the exact output, which a round trip alone could not, since an
 * encoder and a decoder with the same mistake would still agree. The refusal tests also fix how
 * failure is reported: malformed or unauthentic data gives nullopt, while arguments no caller
 * should pass throw std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/KeyDerivation.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"
#include "platform/crypto/Uuid.h"

namespace velora::crypto {
namespace {

// For literals in the tests: value() throws on malformed hex, so a mistyped vector fails its test
// instead of being compared as an empty result.
Bytes fromHex(std::string_view hex) {
    return hexDecode(hex).value();
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    EXPECT_EQ(hexEncodeLower(Bytes{0x00, 0x0f, 0xab, 0xFF}), "000fabff");
    EXPECT_EQ(hexDecode("000FabfF"), (Bytes{0x00, 0x0f, 0xab, 0xff}));
    EXPECT_EQ(hexDecode(""), Bytes{});
    // Odd lengths, a letter beyond f, a sign and a leading space: the decoder neither pads nor
    // skips.
    for (const char* refused : {"0", "abc", "0g", "-1", " 0"}) EXPECT_EQ(hexDecode(refused), std::nullopt) << refused;
}

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(sha256(toBytes("")), fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(sha256(toBytes("abc")), fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Sha256, PiecesHashLikeTheWhole) {
    // 56 bytes, which leave no room for the padding and length in the first 64-byte block, so the
    // digest runs over two blocks.
    const Bytes data = toBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    Sha256 hash;
    // The split at 5 falls inside a block, so the state carried between two updates matters to the
    // result.
    hash.update(ByteView(data).first(5));
    hash.update(ByteView(data).subspan(5));
    const Bytes expected = fromHex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hash.finish(), expected);
    EXPECT_EQ(sha256(data), expected);
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // Lengths 0 to 6 pass through each remainder modulo 3 twice or more, and so through no, two
    // and one padding characters.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(toBytes(plain)), encoded) << plain;
        EXPECT_EQ(base64DecodeStrict(encoded), toBytes(plain)) << encoded;
    }
    // Both characters beyond the alphanumerics, and "/" written as it is.
    EXPECT_EQ(base64Encode(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
    // The 24 bits split into the values 62, 63, 62, 63, the last two of the alphabet.
    EXPECT_EQ(base64DecodeStrict("+/+/"), (Bytes{0xFB, 0xFF, 0xBF}));

    // The text starts non-empty to show that base64Append adds to it and does not replace it.
    std::string text = "x:";
    base64Append(toBytes("fooba"), text);
    EXPECT_EQ(text, "x:Zm9vYmE=");
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    Bytes data;
    // The check comes before the push, so the lengths run from 0 to 299. As 7 and 256 share no
    // factor, i * 7 reduced to a byte takes each value once in the first 256 turns.
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(base64DecodeStrict(base64Encode(data)), data) << "length " << i;
        data.push_back(static_cast<std::uint8_t>(i * 7));
    }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
    const char* refused[] = {
        "Zg",         // no padding
        "Zg=",        // short padding
        "Zm9v\n",     // line break
        "Zm9v Zm9v",  // white space
        " Zm9v",     "Zm9vYg=\n",
        "Z===",  // three padding characters
        "====",
        "Zg==Zg==",  // padding in the middle
        "Zm=v",
        "Zm9-",  // URL-safe alphabet
        "Zm9_",      "Zm9v*A==",
    };
    for (const char* text : refused) {
        EXPECT_EQ(base64DecodeStrict(text), std::nullopt) << text;
    }
    // The explicit length keeps the NUL inside the view; as a plain C string the text would end
    // after "Zm" and test only missing padding.
    EXPECT_EQ(base64DecodeStrict(std::string_view("Zm\0v", 4)), std::nullopt);
}

TEST(KeyDerivation, KnownAnswers) {
    struct Case {
        const char* password;
        const char* salt;
        unsigned iterations;
        const char* key;
    };
    const Case cases[] = {
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30"
         "bd5"
         "09112041d3a19783"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
    };
    for (const auto& c : cases) {
        const Bytes expected = fromHex(c.key);
        // The length asked for is that of the expected key. The cases ask for 32, 64 and 40 bytes:
        // one SHA-256 output, two, and a second one cut short.
        EXPECT_EQ(pbkdf2HmacSha256(std::string_view(c.password), c.salt, c.iterations, expected.size()), expected)
            << c.password << " / " << c.iterations;
    }
}

// Zero would mean no derivation at all or an empty key, so both are refused by exception and
// cannot pass for a result.
TEST(KeyDerivation, RefusesZeroIterationsOrLength) {
    EXPECT_THROW(pbkdf2HmacSha256(std::string_view("p"), "s", 0, 32), std::invalid_argument);
    EXPECT_THROW(pbkdf2HmacSha256(std::string_view("p"), "s", 1, 0), std::invalid_argument);
}

TEST(AesGcm, OpensKnownCiphertexts) {
    // Test cases 14 and 16 of the GCM submission (AES-256, 96-bit nonce, no additional data).
    struct Case {
        const char* key;
        const char* nonce;
        const char* plaintext;
        const char* ciphertextAndTag;
    };
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
         "657"
         "ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7"
         "a0a"
         "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        // A sealed message is nonce, ciphertext and tag in one buffer, so the vector's nonce goes
        // in front of the other two.
        Bytes sealed = fromHex(c.nonce);
        const Bytes rest = fromHex(c.ciphertextAndTag);
        sealed.insert(sealed.end(), rest.begin(), rest.end());
        EXPECT_EQ(aesGcmOpen(fromHex(c.key), sealed), fromHex(c.plaintext));
        // Passing the nonce makes sealing repeatable, which lets the whole output be compared;
        // without that argument each call would differ.
        EXPECT_EQ(aesGcmSeal(fromHex(c.key), fromHex(c.plaintext), fromHex(c.nonce)), sealed);
    }
    // The nonce has to be 12 bytes; 11 is refused.
    EXPECT_THROW(aesGcmSeal(Bytes(32, 0), Bytes{}, Bytes(11, 0)), std::invalid_argument);
}

TEST(AesGcm, SealsWithAFreshNonceAndOpensAgain) {
    const Bytes key = randomBytes(32);
    const Bytes plaintext = toBytes("2026-01-01 event=app.start");
    const Bytes first = aesGcmSeal(key, plaintext);
    // The same key and text as before, so only the nonce can make the two outputs differ. GCM
    // loses its protection when a nonce repeats under one key.
    const Bytes second = aesGcmSeal(key, plaintext);
    // 12 bytes of nonce, 26 of text and 16 of tag: 54 in all.
    EXPECT_EQ(first.size(), 12 + plaintext.size() + 16);
    EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
    EXPECT_EQ(aesGcmOpen(key, first), plaintext);
    EXPECT_EQ(aesGcmOpen(key, second), plaintext);
    // An empty plaintext opens to an empty value, which stays distinct from the nullopt of a
    // refusal.
    EXPECT_EQ(aesGcmOpen(key, aesGcmSeal(key, Bytes{})), Bytes{});
}

TEST(AesGcm, RefusesShortTamperedOrForeignData) {
    const Bytes key = randomBytes(32);
    const Bytes sealed = aesGcmSeal(key, toBytes("secret"));

    // One byte below the 28 that the nonce and tag need even with no text.
    EXPECT_EQ(aesGcmOpen(key, Bytes(27, 0)), std::nullopt);
    EXPECT_EQ(aesGcmOpen(key, ByteView(sealed).first(sealed.size() - 1)), std::nullopt);
    for (std::size_t position : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {  // nonce, text, tag
        Bytes tampered = sealed;
        // Flipping one bit is enough: the tag covers the text, and the nonce enters its
        // computation.
        tampered[position] ^= 0x01;
        EXPECT_EQ(aesGcmOpen(key, tampered), std::nullopt) << "byte " << position;
    }
    // A well-formed but different key is an ordinary refusal, unlike the wrong key lengths below,
    // which throw.
    EXPECT_EQ(aesGcmOpen(randomBytes(32), sealed), std::nullopt);
    EXPECT_THROW(aesGcmOpen(Bytes(16, 0), sealed), std::invalid_argument);
    EXPECT_THROW(aesGcmSeal(Bytes(31, 0), sealed), std::invalid_argument);
}

TEST(Uuid, RandomUuidsAreVersionFourWithUpperCaseText) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const Uuid uuid = Uuid::random();
        const std::string text = uuid.text();
        ASSERT_EQ(text.size(), 36u);
        // Character 14 is the high digit of byte 6, which carries the version; character 19 is
        // that of byte 8, which carries the variant.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        for (std::size_t j = 0; j < text.size(); ++j) {
            const char c = text[j];
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                EXPECT_EQ(c, '-') << text;
            } else {
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
            }
        }
        EXPECT_EQ(Uuid::fromText(text), uuid);
        seen.insert(text);
    }
    // The set drops duplicates, so 100 entries mean 100 different texts. With 122 random bits in
    // each, a chance repeat is out of the question in practice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ReadsOnlyTheHyphenatedHexForm) {
    const auto lower = Uuid::fromText("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->text(), "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
    // The first four fail on length (0, 32, 35 and 37 characters); the last three have 36 and fail
    // on a single character.
    const char* refused[] = {
        "",
        "0F1E2D3C4B5A49688776A5B4C3D2E1F0",
        "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F",
        "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F00",
        "0F1E2D3C-4B5A-4968-8776_A5B4C3D2E1F0",
        "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1G0",
        "{F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0",
    };
    for (const char* text : refused) EXPECT_EQ(Uuid::fromText(text), std::nullopt) << text;
}

}  // namespace
}  // namespace velora::crypto

namespace velora::crypto {
namespace {

TEST(UniformInt, StaysWithinItsBoundsAndReachesBothEnds) {
    bool low = false, high = false;
    // One draw misses a given end with probability 3/4, so missing it 2000 times running is
    // practically impossible and the test does not fail by chance.
    for (int draw = 0; draw < 2000; ++draw) {
        std::int64_t value = uniformInt(20000, 20003);
        ASSERT_GE(value, 20000);
        ASSERT_LE(value, 20003);
        low = low || value == 20000;
        high = high || value == 20003;
    }
    EXPECT_TRUE(low && high);
    // With a range of 1 the remainder is 0 for any draw, which leaves low itself.
    EXPECT_EQ(uniformInt(7, 7), 7);
    // The full range takes the separate branch for a span of UINT64_MAX. Any result is within
    // bounds, so the call only has to return.
    std::int64_t wide = uniformInt(INT64_MIN, INT64_MAX);
    (void)wide;
}

}  // namespace
}  // namespace velora::crypto
