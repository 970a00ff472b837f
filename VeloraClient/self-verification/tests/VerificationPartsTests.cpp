/*
 * Checks the pure parts of the self-verification, without a harness, network or helper: switch
 * selection, the parsers behind the probes, proxy choice, failure texts and the identity
 * fingerprint. Most tests are tables of input and expected result, and their odd rows fix the edge
 * cases that a change to a parser must keep. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "VeloraClient/configuration-documents/RoutingRules.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/self-verification/ServiceVerification.h"
#include "VeloraClient/self-verification/SystemProxyRoute.h"
#include "VeloraClient/self-verification/VerificationSwitches.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/crypto/Uuid.h"
#include "platform/http/TransportError.h"

namespace velora {
namespace {

using VerificationSwitches::Mode;
namespace SV = ServiceVerification;

// In the first four rows the winning switch stands second, which shows that a fixed priority
// decides and not the position on the command line. Service is also the mode returned when no
// switch matches, so mode alone does not tell whether a verification was asked for;
// isVerificationLaunch() does. The row with only "--verify-modes" shows that the first argument is
// compared too and not skipped as a program name.
TEST(VerificationSwitches, FirstMatchInTheRunnersOrderAndOnlyWholeArguments) {
    struct Case {
        std::vector<std::string> arguments;
        bool verification;
        Mode mode;
    };
    const std::vector<Case> cases = {
        {{"app", "--verify-service", "--verify-default-rules"}, true, Mode::defaultRules},
        {{"app", "--verify-save-login", "--verify-routing-rules"}, true, Mode::routingRules},
        {{"app", "--verify-service", "--install-service"}, true, Mode::installService},
        {{"app", "--install-service", "--verify-modes"}, true, Mode::modes},
        {{"app", "--verify-stability", "--verify-live-vpn"}, true, Mode::live},
        {{"app", "--verify-stability"}, true, Mode::live},
        {{"app", "--verify-restore-login"}, true, Mode::restoreLogin},
        {{"app", "--verify-service"}, true, Mode::service},
        {{"app", "--verify-service=1"}, false, Mode::service},
        {{"app", "--verify-installation-identity"}, false, Mode::service},
        {{"--verify-modes"}, true, Mode::modes},
        {{"app"}, false, Mode::service},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(VerificationSwitches::isVerificationLaunch(c.arguments), c.verification);
        EXPECT_EQ(VerificationSwitches::selectMode(c.arguments), c.mode);
    }
}

TEST(VerificationProbes, RouteOutputNamesTheInterfaceOfTheFirstLineThatContainsTheMarker) {
    // The expected names fit taking the last non-empty piece of the line after splitting at colons
    // and white space: "interface: :eth0:" gives "eth0", and a bare "interface:" gives "interface"
    // itself. Output that is not valid UTF-8 gives "unknown". The "0" is appended separately there
    // because "\xff0" would be read as one hex escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"   route to: 1.1.1.1\n   interface: utun3\n", "utun3"},
        {"gateway: x\n  interface: en0\ninterface: en1\n", "en0"},
        {"route to: 1.1.1.1 interface: eth0", "eth0"},
        {"interface: :eth0:", "eth0"},
        {"interface:", "interface"},
        {"interface: eth0 \t\r", "eth0"},
        {"gateway: 10.0.0.1\n", "unknown"},
        {std::string("interface: e\xff") + "0", "unknown"},
        {"\n\n", "unknown"},
        {"", "unknown"},
    };
    for (const auto& [output, name] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(SV::interfaceFromRouteOutput(output), name);
    }
}

TEST(VerificationProbes, TraceBodyGivesTheRestOfTheFirstAddressLineUnchanged) {
    // The marker must open the line, so a leading space rules it out, and an empty value counts as
    // no address. Only the line feed ends a line, hence the "\r" kept in "a\r". Unlike in the
    // route output, invalid bytes do not spoil the result: on another line they are ignored, and
    // within the address each becomes U+FFFD, the bytes EF BF BD.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"fl=1\nip=203.0.113.7\nts=1\n", "203.0.113.7"},
        {"ip=\nts=1", std::nullopt},
        {" ip=203.0.113.7\n", std::nullopt},
        {"fl=1\n", std::nullopt},
        {"ip=a\nip=b\n", "a"},
        {"ip=a\r\n", "a\r"},
        {"x=\xff\xfe\nip=198.51.100.2\n", "198.51.100.2"},
        {"ip=\xff", "\xEF\xBF\xBD"},
    };
    for (const auto& [body, address] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(SV::addressFromTraceBody(body), address);
    }
}

TEST(VerificationProbes, RenewalTargetIsTheFirstDecodedTargetItem) {
    // "target" without an equals sign has no value and gives nullopt, while "target=" gives an
    // empty string; callers can tell the two apart. The name is case-sensitive. Percent escapes
    // are decoded, but a plus sign stays a plus sign and does not become a space.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://shop/appApi/redirect?target=a&target=b", "a"},
        {"https://shop/r?access_token=x&target=https%3A%2F%2Fshop%2Fuser%2Fshop", "https://shop/user/shop"},
        {"https://shop/r?target", std::nullopt},
        {"https://shop/r?target=", ""},
        {"https://shop/r?Target=a", std::nullopt},
        {"https://shop/r?target=a+b", "a+b"},
        {"https://shop/r", std::nullopt},
    };
    for (const auto& [address, target] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(SV::renewalTarget(address), target);
    }
}

TEST(VerificationProbes, OnlyTheFirstExactlyNamedAnyTLSNodeIsTheTestNode) {
    const VeloraNode vless{0, "v", "VLESS", "vless://a"};
    // Differs from the wanted protocol only in case and stands before the matching nodes, so a
    // comparison that ignores case would return it and fail the test.
    const VeloraNode lower{1, "l", "anytls", "anytls://b"};
    const VeloraNode first{2, "a1", "AnyTLS", "anytls://c"};
    const VeloraNode second{3, "a2", "AnyTLS", "anytls://d"};
    EXPECT_EQ(SV::firstAnyTLSNode({vless, lower, first, second}), first);
    EXPECT_EQ(SV::firstAnyTLSNode({vless, first}), first);
    EXPECT_EQ(SV::firstAnyTLSNode({vless, lower}), std::nullopt);
    EXPECT_EQ(SV::firstAnyTLSNode({}), std::nullopt);
}

TEST(VerificationProbes, TheTunnelLinksServersMustBeExactlyTheTunnelDNSAddress) {
    auto servers = [](std::vector<const char*> texts) {
        std::vector<netconfig::IPAddress> list;
        // The parse result is dereferenced unchecked, so the texts passed in must be valid
        // addresses.
        for (const char* text : texts) list.push_back(*netconfig::IPAddress::parse(text));
        return std::optional(list);
    };
    EXPECT_TRUE(SV::listsOnlyTunnelDNS(servers({"172.29.239.2"})));
    EXPECT_FALSE(SV::listsOnlyTunnelDNS(servers({"172.29.239.2", "1.1.1.1"})));
    EXPECT_FALSE(SV::listsOnlyTunnelDNS(servers({"1.1.1.1", "172.29.239.2"})));
    EXPECT_FALSE(SV::listsOnlyTunnelDNS(servers({"172.29.239.1"})));
    // The IPv4-mapped IPv6 form of the same address does not count as equal to it.
    EXPECT_FALSE(SV::listsOnlyTunnelDNS(servers({"::ffff:172.29.239.2"})));
    EXPECT_FALSE(SV::listsOnlyTunnelDNS(std::vector{netconfig::IPAddress{}}));  // an entry of another kind
    // An empty server list and no list at all both mean that the tunnel DNS is not in place, so
    // neither may pass as "nothing else listed".
    EXPECT_FALSE(SV::listsOnlyTunnelDNS(servers({})));
    EXPECT_FALSE(SV::listsOnlyTunnelDNS(std::nullopt));
}

TEST(VerificationProbes, SystemProxyRouteTakesAnEnabledHttpsProxyThenSocksElseDirect) {
    using plist::PlistDict;
    using plist::PlistValue;
    auto text = [](const char* value) { return PlistValue(std::string(value)); };
    auto number = [](std::int64_t value) { return PlistValue(value); };
    const PlistDict https{{"HTTPSEnable", number(1)}, {"HTTPSProxy", text("127.0.0.1")}, {"HTTPSPort", number(7890)}};
    // The switch is a boolean here and the number 1 in the HTTPS entries; both forms must count as
    // enabled.
    const PlistDict socks{{"SOCKSEnable", PlistValue(true)}, {"SOCKSProxy", text("::1")}, {"SOCKSPort", number(7891)}};
    PlistDict both = https;
    both.insert(socks.begin(), socks.end());
    // Built from both sets so that switching HTTPS off leaves SOCKS to fall back to. The two
    // broken-port cases below start from HTTPS alone, so they must end in a direct route.
    PlistDict httpsOff = both;
    httpsOff["HTTPSEnable"] = number(0);
    PlistDict badPort = https;
    // Above 65535, the highest TCP port, so the entry is unusable.
    badPort["HTTPSPort"] = number(70000);
    PlistDict textPort = https;
    textPort["HTTPSPort"] = text("7890");

    // The scheme tells how the proxy itself is spoken to, hence http for an HTTPS proxy entry.
    EXPECT_EQ(SystemProxyRoute::from(https).proxyURL(), "http://127.0.0.1:7890");
    EXPECT_EQ(SystemProxyRoute::from(both).proxyURL(), "http://127.0.0.1:7890");
    // An IPv6 host needs brackets in a URL to keep its colons apart from the port. With socks5h
    // the proxy resolves host names, not the client.
    EXPECT_EQ(SystemProxyRoute::from(httpsOff).proxyURL(), "socks5h://[::1]:7891");
    EXPECT_EQ(SystemProxyRoute::from(badPort).proxyURL(), std::nullopt);
    EXPECT_EQ(SystemProxyRoute::from(textPort).proxyURL(), std::nullopt);
    EXPECT_EQ(SystemProxyRoute::from({}).proxyURL(), std::nullopt);
}

TEST(VerificationFailureText, EachKindOfErrorGivesItsOwnTextAndNeverATransfersDetail) {
    // The error is taken by value with its concrete type, because make_exception_ptr stores the
    // static type and a base-class parameter would slice it.
    auto text = [](auto error) { return SV::failureText(std::make_exception_ptr(error)); };
    // Tokens are no keys of the text table and print unchanged in either language.
    EXPECT_EQ(text(ServiceError(ServiceError::rejected, "SAVED_ACCOUNT_MISSING")), "SAVED_ACCOUNT_MISSING");
    EXPECT_EQ(text(ServiceError(ServiceError::rejected, "已有连接正在运行，请先断开。")),
              L10n::existing("已有连接正在运行，请先断开。"));
    EXPECT_EQ(text(ServiceError(ServiceError::unavailable)),
              L10n::text("无法连接 VPN 服务，请在设置中安装或修复服务。"));
    // The detail names a host and a duration; the expected text comes from the error code alone.
    EXPECT_EQ(text(http::TransportError(http::URLErrorCode::timedOut, "Operation timed out after 20000 ms host x")),
              "The request timed out.");
    EXPECT_EQ(text(http::TransportError(http::URLErrorCode::dataLengthExceedsMaximum, "shop.velora.test")),
              "The response exceeds the maximum size.");
    EXPECT_EQ(text(http::TransportError(http::URLErrorCode::serverCertificateUntrusted, "")),
              "The server's certificate is not valid.");
    // A code without a text of its own is printed by number, again without the detail.
    EXPECT_EQ(text(http::TransportError(-1017, "detail")), "NSURLErrorDomain error -1017.");
    EXPECT_EQ(text(RoutingRules::Invalid()), "VeloraClient.RoutingRules.Invalid error 0.");
    // The expected text comes from an equal exception, as the wording for ENOENT belongs to the
    // platform's library.
    EXPECT_EQ(text(std::system_error(ENOENT, std::generic_category(), "posix_spawn")),
              std::system_error(ENOENT, std::generic_category(), "posix_spawn").what());
    // An int is not derived from std::exception and has no message, so this covers the last
    // fallback.
    EXPECT_EQ(SV::failureText(std::make_exception_ptr(42)), "unknown error");
}

TEST(InstallationIdentityFingerprint, KnownAnswerLineSortedCompactWithLowerCaseDigests) {
    const auto identifier = crypto::Uuid::fromText("0B4A1C5E-8C1D-4C5A-9F61-2A7A1D9C2B70");
    // Stops the test here if parsing fails, since the identifier is dereferenced below.
    ASSERT_TRUE(identifier);
    // The sealed value is counted and hashed as the text it is, so 88 characters give
    // ciphertext_bytes 88.
    const std::string sealed(88, 'A');
    // Digests of "AAAA...A" (88 characters) and of the identifier's lower-case text, by sha256sum.
    EXPECT_EQ(SV::fingerprintLine(sealed, *identifier),
              R"({"ciphertext_bytes":88,)"
              R"("ciphertext_sha256":"ca97d312ef8551820844548f300f9528f27d53f6ad3910ed2709f2b35c9591f3",)"
              R"("uuid_sha256":"a5c44fb5679889a47e5385f9a726a530724e169a782ada108de3acb4ebefe2d9"})");
}

}  // namespace
}  // namespace velora
