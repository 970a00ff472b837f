/*
 * Checks masking through tables of inputs and exact outputs, first for bare hosts and then for
 * resolvers with ports. A separate test builds texts whose byte, code point and grapheme counts
 * differ, so that counting in the wrong unit changes the number of stars.
 */
#include "VeloraShared/LogPrivacy/LogPrivacy.h"

#include <string>

#include <gtest/gtest.h>

namespace velora {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

TEST(LogPrivacy, MasksHosts) {
    // Seven characters are fully masked and eight are the first length to show its ends, with one
    // star between. Brackets are removed before counting, so "[fd00::53]" counts as eight.
    const Case cases[] = {
        {"abcdefg", "*******"},
        {"abcdefgh", "abc*efgh"},
        {"10.1.2.3", "10.*.2.3"},
        {"gateway.home", "gat*****home"},
        {"relay-7.zone-north.lan", "rel***************.lan"},
        {"[fd00::53]", "fd0*::53"},
        {"ns.lan", "******"},
        {"", ""},
        {"[[]]", ""},
        {"]a[b]", "***"},  // runs at both ends go, the inner bracket stays
    };
    for (const auto& c : cases) EXPECT_EQ(LogPrivacy::host(c.input), c.expected) << c.input;
}

TEST(LogPrivacy, CountsUserPerceivedCharacters) {
    // "bu" + "e" with two combining marks ... : clusters, code points and bytes all differ.
    const std::string e = "e\xCC\x81\xCC\xA3";
    const std::string idn = "m" + e + "nchen-" + e + e + ".lan";  // 14 clusters
    // Of the 14 clusters the first three and last four stay, which leaves seven stars; the
    // accented letter must come through with both its marks.
    EXPECT_EQ(LogPrivacy::host(idn), "m" + e + "n*******.lan");
    // 35 bytes but only seven clusters, so nothing is shown.
    EXPECT_EQ(LogPrivacy::host(e + e + e + e + e + e + e), "*******");
    // Eight clusters of one CJK ideograph each (24 bytes).
    const std::string cjk = "\xE4\xB8\xAD";
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += cjk;
    EXPECT_EQ(LogPrivacy::host(eight), cjk + cjk + cjk + "*" + cjk + cjk + cjk + cjk);
}

TEST(LogPrivacy, MasksResolvers) {
    // The port is printed from its parsed value, so "+53" and "0053" both come out as 53. An IPv6
    // address without brackets is still cut at its last colon: "fd00::53" becomes the
    // five-character host "fd00:" and port 53. An empty host is accepted and stays empty.
    const Case cases[] = {
        {"10.1.2.3:53", "10.*.2.3:53"},
        {"192.168.10.254:5353", "192*******.254:5353"},
        {"[fd00::53]:853", "[fd0*::53]:853"},
        {"[fd00:1:2::53]:443", "[fd0*****::53]:443"},
        {"[::1]:53", "***:53"},
        {"ns.lan:853", "******:853"},
        {"ns.lan:+53", "******:53"},
        {"resolver.home.lan:0053", "res**********.lan:53"},
        {"ns.lan:65535", "******:65535"},
        {"ns.lan", "redacted"},
        {"ns.lan:", "redacted"},
        {"ns.lan:0", "redacted"},
        {"ns.lan:70000", "redacted"},
        {"ns.lan:65536", "redacted"},
        {"ns.lan:dns", "redacted"},
        {"ns.lan:+", "redacted"},
        {"ns.lan:-53", "redacted"},
        {"ns.lan:++53", "redacted"},
        {"ns.lan: 53", "redacted"},
        {"ns.lan:99999999999999999999999", "redacted"},
        {"fd00::53", "*****:53"},
        {":53", ":53"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogPrivacy::resolver(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace velora
