#include "VeloraClient/account/SubscriptionParser.h"

#include <gtest/gtest.h>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/crypto/Base64.h"

namespace velora {
namespace {

using SubscriptionParser::decodeBase64;
using SubscriptionParser::parse;

std::string base64(std::string_view text) {
    return crypto::base64Encode(toBytes(text));
}

std::string defaultName(std::string_view protocol) {
    return L10n::text(localized(arg(protocol), " 节点"));
}

std::string vmess(std::string_view json, std::string_view fragment = "") {
    return "vmess://" + base64(json) + std::string(fragment);
}

std::vector<std::string> uris(const std::vector<VeloraNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node.uri);
    return out;
}

TEST(SubscriptionParser, RecognisesEachSchemeAndNamesNodes) {
    const std::string text =
        "ss://YWVzOnB3@1.2.3.4:8388#Tokyo%20%E4%B8%80\n"
        "SS://abc@h:1#Caps\n"
        "vless://uuid@v.test:443?security=tls#\n"
        "hy2://pw@h.test:443#%zz\n"
        "hysteria2://pw@h.test:443\n"
        "anytls://pw@a.test:443#%20spaced%20\n"
        "ssr://ignored\n"
        "trojan://pw@t.test:443#T\n"
        "no scheme here\n";
    const auto nodes = parse(text);
    const std::vector<VeloraNode> expected = {
        {0, "Tokyo 一", "SS", "ss://YWVzOnB3@1.2.3.4:8388#Tokyo%20%E4%B8%80"},
        {1, "Caps", "SS", "SS://abc@h:1#Caps"},
        {2, defaultName("VLESS"), "VLESS", "vless://uuid@v.test:443?security=tls#"},
        {3, defaultName("Hy2"), "Hy2", "hy2://pw@h.test:443#%zz"},
        {4, defaultName("Hy2"), "Hy2", "hysteria2://pw@h.test:443"},
        {5, " spaced ", "AnyTLS", "anytls://pw@a.test:443#%20spaced%20"},
    };
    EXPECT_EQ(nodes, expected);
}

TEST(SubscriptionParser, DefaultNameFollowsTheTextTable) {
    EXPECT_EQ(L10n::render("%@ 节点", {"VLESS"}, true), "VLESS 节点");
    EXPECT_EQ(L10n::render("%@ 节点", {"VLESS"}, false), "VLESS server");
}

TEST(SubscriptionParser, LineBreaksWhiteSpaceAndIds) {
    const std::string lf = "ss://a@h:1#A\nvless://b@h:2#B\n";
    const std::string crlf = "ss://a@h:1#A\r\n\r\n   \r\n\tvless://b@h:2#B  \r\n";
    EXPECT_EQ(parse(lf), parse(crlf));
    EXPECT_EQ(parse("\u2028ss://a@h:1#A\u0085vless://b@h:2#B\f\v"), parse(lf));
    // Leading white space is not part of the uri; duplicates stay; skipped lines take no id.
    const auto nodes = parse("  ss://x@h:1#N\nssr://skip\nss://x@h:1#N\n");
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].uri, "ss://x@h:1#N");
    EXPECT_EQ(nodes[1], (VeloraNode{1, "N", "SS", "ss://x@h:1#N"}));
    EXPECT_TRUE(parse("").empty());
    EXPECT_TRUE(parse("\n \r\n").empty());
}

TEST(SubscriptionParser, VMessPayloads) {
    const std::string withPs = vmess(R"({"add":"v.test","id":"u","ps":"From ps"})", "#Fragment");
    const std::string emptyPs = vmess(R"({"add":"v.test","id":"u","ps":""})", "#Fragment");
    const std::string noName = vmess(R"({"add":"v.test","id":"u","ps":7})");
    const std::string noId = vmess(R"({"add":"v.test","ps":"x"})");
    const std::string numericAdd = vmess(R"({"add":1,"id":"u"})");
    const std::string notObject = vmess(R"(["add","id"])");
    const std::string notJson = vmess("{add:v}");
    const std::string notBase64 = "vmess://@@@";
    std::string urlSafe = base64(R"({"add":"v.test","id":"u???>>>","ps":"safe"})");
    std::erase(urlSafe, '=');
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;

    const auto nodes = parse(withPs + "\n" + emptyPs + "\n" + noName + "\n" + noId + "\n" + numericAdd + "\n" +
                             notObject + "\n" + notJson + "\n" + notBase64 + "\nVMESS://" + urlSafe + "\n");
    const std::vector<VeloraNode> expected = {
        {0, "From ps", "VMess", withPs},
        {1, "Fragment", "VMess", emptyPs},
        {2, defaultName("VMess"), "VMess", noName},
        {3, "safe", "VMess", "VMESS://" + urlSafe},
    };
    EXPECT_EQ(nodes, expected);
}

TEST(SubscriptionParser, Base64Documents) {
    const std::string plain = "ss://a@h:1#A\nvless://b@h:2#B\nvmess://" + base64(R"({"add":"x","id":"y"})");
    const auto expected = parse(plain);
    ASSERT_EQ(expected.size(), 3u);

    std::string wrapped = base64(plain);
    for (std::size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
    EXPECT_EQ(parse(wrapped), expected);
    EXPECT_EQ(parse("\r\n" + wrapped + "\r\n"), expected);

    std::string urlSafe = base64(plain + "\n#>>>???");  // carries "+" and "/" in the standard form
    ASSERT_NE(urlSafe.find_first_of("+/"), std::string::npos);
    std::erase(urlSafe, '=');
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(parse(urlSafe), expected);

    // Bytes that are not UTF-8 leave the document as it is, which holds no node.
    EXPECT_TRUE(parse(crypto::base64Encode(Bytes{0xFF, 0xFE, 0x73, 0x73})).empty());
}

TEST(SubscriptionParser, DocumentWithSchemeSeparatorIsNeverDecoded) {
    const std::string encodedNode = base64("vless://b@h:2#B");
    const auto nodes = parse(encodedNode + "\nss://a@h:1#A\n" + encodedNode);
    EXPECT_EQ(uris(nodes), std::vector<std::string>{"ss://a@h:1#A"});
}

TEST(SubscriptionParser, LenientBase64) {
    struct Case {
        std::string_view text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},                      // padding added
        {" aG\tVs\r\nbG\u30008 ", "hello"},        // white space anywhere, U+3000 included
        {"-_-_", std::string("\xFB\xFF\xBF", 3)},  // URL-safe alphabet
        {"+/+/", std::string("\xFB\xFF\xBF", 3)},
        {"", ""},
        {"aGVsb", std::nullopt},     // length one more than a multiple of four
        {"aGV*bG8=", std::nullopt},  // a character outside both alphabets
        {"aG=sbG8=", std::nullopt},  // padding inside
        {"aGVsbG8==", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto bytes = decodeBase64(c.text);
        if (!c.decoded) {
            EXPECT_EQ(bytes, std::nullopt) << c.text;
            continue;
        }
        ASSERT_TRUE(bytes) << c.text;
        EXPECT_EQ(toString(*bytes), *c.decoded) << c.text;
    }
}

}  // namespace
}  // namespace velora
