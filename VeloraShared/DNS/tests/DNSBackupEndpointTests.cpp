/*
 * Runs both `make` functions over tables of accepted and refused input, then checks equality and
 * the built-in list. The tables sit on both sides of the limits: ports 0, 65535 and 65536, paths
 * of 256 and 257 bytes. The table checks print the input on failure, since many cases share one
 * assertion line.
 */
#include "VeloraShared/DNS/DNSBackupEndpoint.h"

#include <string>

#include <gtest/gtest.h>

#include "VeloraShared/DNS/DNSResolverAddresses.h"

namespace velora {
namespace {

// What an accepted endpoint must hold; a case without one must be refused.
struct Expected {
    std::string host;
    std::int64_t port;
    std::string path;
};

void expectEndpoint(const std::optional<DNSBackupEndpoint>& endpoint, const std::optional<Expected>& expected,
                    const std::string& input) {
    // The fatal check comes first because the lines below read through `endpoint`. It leaves just
    // this helper, so the caller's loop goes on with the next case.
    ASSERT_EQ(endpoint.has_value(), expected.has_value()) << input;
    if (!expected) return;
    EXPECT_EQ(endpoint->host(), expected->host) << input;
    EXPECT_EQ(endpoint->port(), expected->port) << input;
    EXPECT_EQ(endpoint->path(), expected->path) << input;
}

TEST(DNSBackupEndpoint, FromUrlText) {
    // One slash plus 255 letters is 256 bytes, the longest path allowed; one more byte must be
    // refused.
    const std::string path256 = "/" + std::string(255, 'p');
    struct Case {
        std::string url;
        std::optional<Expected> expected;
    };
    // An absent path becomes "/dns-query", while a written "/" stays as it is. A bare "?", "#" or
    // "@" is refused although it brings no text of its own, and so is an IPv4 part with a leading
    // zero.
    const Case cases[] = {
        {"https://9.9.9.9", Expected{"9.9.9.9", 443, "/dns-query"}},
        {"https://9.9.9.9/", Expected{"9.9.9.9", 443, "/"}},
        {"HTTPS://9.9.9.9/q", Expected{"9.9.9.9", 443, "/q"}},
        {"https://[2620:fe::fe]:8443/doh", Expected{"2620:fe::fe", 8443, "/doh"}},
        {"https://9.9.9.9:65535/x", Expected{"9.9.9.9", 65535, "/x"}},
        {"https://9.9.9.9/a%20b", Expected{"9.9.9.9", 443, "/a%20b"}},
        {"https://9.9.9.9" + path256, Expected{"9.9.9.9", 443, path256}},
        {"https://9.9.9.9" + path256 + "x", std::nullopt},
        {"https://9.9.9.9:0/", std::nullopt},
        {"https://9.9.9.9:65536/", std::nullopt},
        {"https://dns.example/dns-query", std::nullopt},
        {"http://9.9.9.9/dns-query", std::nullopt},
        {"ftp://9.9.9.9/", std::nullopt},
        {"//9.9.9.9/dns-query", std::nullopt},
        {"https:/dns-query", std::nullopt},
        {"https://user@9.9.9.9/", std::nullopt},
        {"https://user:pw@9.9.9.9/", std::nullopt},
        {"https://@9.9.9.9/", std::nullopt},
        {"https://9.9.9.9/dns-query?", std::nullopt},
        {"https://9.9.9.9/dns-query?dns=x", std::nullopt},
        {"https://9.9.9.9/dns-query#", std::nullopt},
        {"https://9.9.9.9/a b", std::nullopt},
        {"https://09.9.9.9/", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) expectEndpoint(DNSBackupEndpoint::make(c.url), c.expected, c.url);
}

TEST(DNSBackupEndpoint, FromParts) {
    const std::string path256 = "/" + std::string(255, 'p');
    struct Case {
        std::string host;
        std::int64_t port;
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {"9.9.9.9", 443, "/dns-query", true},
        {"2620:fe::fe", 443, "/dns-query", true},
        {"::ffff:1.2.3.4", 1, "/", true},
        {"[2620:fe::fe]", 443, "/dns-query", false},
        {"dns.example", 443, "/dns-query", false},
        {"1.2.3", 443, "/dns-query", false},
        {std::string("9.9.9.9\0x", 9), 443, "/dns-query", false},
        {"", 443, "/dns-query", false},
        {"9.9.9.9", 0, "/dns-query", false},
        {"9.9.9.9", 65535, "/dns-query", true},
        {"9.9.9.9", 65536, "/dns-query", false},
        {"9.9.9.9", -443, "/dns-query", false},
        {"9.9.9.9", 443, "dns-query", false},
        {"9.9.9.9", 443, "", false},
        {"9.9.9.9", 443, path256, true},
        {"9.9.9.9", 443, path256 + "p", false},
        {"9.9.9.9", 443, "/a b", false},
        {"9.9.9.9", 443, "/a#b", false},
        {"9.9.9.9", 443, "/a?b", false},
        {"9.9.9.9", 443, "/caf\xC3\xA9", false},
        {"9.9.9.9", 443, "/a\tb", false},
        {"9.9.9.9", 443, "/a\x7F", false},
        {"9.9.9.9", 443, "/a%2Fb~!", true},
    };
    for (const auto& c : cases) {
        const auto endpoint = DNSBackupEndpoint::make(c.host, c.port, c.path);
        EXPECT_EQ(endpoint.has_value(), c.accepted) << c.host << " " << c.port << " " << c.path;
        // An accepted host and path must come back unaltered.
        if (endpoint) {
            EXPECT_EQ(endpoint->host(), c.host);
            EXPECT_EQ(endpoint->path(), c.path);
        }
    }
}

TEST(DNSBackupEndpoint, EqualityIsByteForByte) {
    const auto shortForm = DNSBackupEndpoint::make("fd00::53", 443, "/dns-query");
    const auto fullForm = DNSBackupEndpoint::make("fd00:0:0:0:0:0:0:53", 443, "/dns-query");
    ASSERT_TRUE(shortForm && fullForm);
    EXPECT_NE(*shortForm, *fullForm);
    // The URL form drops the brackets and fills in port 443 and "/dns-query", which makes it equal
    // to the endpoint from parts.
    EXPECT_EQ(*shortForm, *DNSBackupEndpoint::make("https://[fd00::53]"));
    EXPECT_NE(*shortForm, *DNSBackupEndpoint::make("fd00::53", 444, "/dns-query"));
    EXPECT_NE(*shortForm, *DNSBackupEndpoint::make("fd00::53", 443, "/dns-query/"));
}

TEST(DNSBackupEndpoint, DefaultsAreTheTwoPublicResolverAddresses) {
    const auto& defaults = DNSBackupEndpoint::defaults();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0].host(), DNSResolverAddresses::primary());
    EXPECT_EQ(defaults[1].host(), DNSResolverAddresses::secondary());
    for (const auto& endpoint : defaults) {
        EXPECT_EQ(endpoint.port(), 443);
        EXPECT_EQ(endpoint.path(), "/dns-query");
    }
    // Comparing addresses, not contents, shows that a second call returns the same list.
    EXPECT_EQ(&defaults, &DNSBackupEndpoint::defaults());
    EXPECT_EQ(DNSBackupEndpoint::maximumCount, 4u);
}

}  // namespace
}  // namespace velora
