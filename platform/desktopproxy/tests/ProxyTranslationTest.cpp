/*
 * Checks the translation between a desktop's proxy settings and a proxies dictionary in both
 * directions. The first table holds pairs that must convert exactly either way, which lets a saved
 * setting be put back unchanged. The second holds dictionaries that can only be read, because
 * several switches compete or values are malformed, and fixes which single mode results. Together
 * they settle when a host, port or address is kept although its switch is off.
 */
#include "platform/desktopproxy/ProxyTranslation.h"
#include "platform/desktopproxy/tests/DesktopProxySettingsPrinter.h"

#include <gtest/gtest.h>

#include <ostream>

namespace velora::desktopproxy {

namespace {

using plist::PlistArray;
using plist::PlistDict;
using plist::PlistValue;

// Takes the endpoints before the address and hosts, unlike the field order of
// DesktopProxySettings, so that rows can leave the last two out. The endpoints go in the order
// http, https, socks; swapping two would still compile.
DesktopProxySettings settings(std::string mode, ProxyEndpoint http, ProxyEndpoint https, ProxyEndpoint socks,
                              std::string url = "", std::vector<std::string> hosts = {}) {
    return DesktopProxySettings{std::move(mode), std::move(url), std::move(hosts), http, https, socks};
}

// The dictionary is compared whole, so a key too many or too few fails the row just as a wrong
// value does.
struct StoreCase {
    const char* name;
    DesktopProxySettings store;
    PlistDict proxies;
};

// What each kind of store setting means as a proxies dictionary; and back, exactly.
TEST(ProxyTranslationTest, EveryStoreSettingHasOneDictionaryAndComesBackUnchanged) {
    // The Enable keys are written in every row, as 0 or 1, while an empty host, a port of 0 or an
    // empty address leaves its key out. So {"", 8443} becomes HTTPSEnable 0 and HTTPSPort 8443
    // with no HTTPSProxy. Mode "auto" covers two switches: with an address it turns on
    // ProxyAutoConfigEnable, without one ProxyAutoDiscoveryEnable.
    const StoreCase cases[] = {
        {"manual: proxies with a host are on, one without is off",
         settings("manual", {"10.0.0.1", 3128}, {"", 0}, {"socks.example", 1080}, "", {"localhost", "*.lan"}),
         {{"HTTPEnable", 1},
          {"HTTPProxy", "10.0.0.1"},
          {"HTTPPort", 3128},
          {"HTTPSEnable", 0},
          {"SOCKSEnable", 1},
          {"SOCKSProxy", "socks.example"},
          {"SOCKSPort", 1080},
          {"ProxyAutoConfigEnable", 0},
          {"ProxyAutoDiscoveryEnable", 0},
          {"ExceptionsList", PlistArray{"localhost", "*.lan"}}}},
        {"the top port is a port",
         settings("manual", {"h", 65535}, {"", 65535}, {"", 0}),
         {{"HTTPEnable", 1},
          {"HTTPProxy", "h"},
          {"HTTPPort", 65535},
          {"HTTPSEnable", 0},
          {"HTTPSPort", 65535},
          {"SOCKSEnable", 0},
          {"ProxyAutoConfigEnable", 0},
          {"ProxyAutoDiscoveryEnable", 0},
          {"ExceptionsList", PlistArray{}}}},
        {"auto with an address: automatic configuration",
         settings("auto", {"", 0}, {"", 8443}, {"", 0}, "http://pac.example/p.pac"),
         {{"HTTPEnable", 0},
          {"HTTPSEnable", 0},
          {"HTTPSPort", 8443},
          {"SOCKSEnable", 0},
          {"ProxyAutoConfigEnable", 1},
          {"ProxyAutoConfigURLString", "http://pac.example/p.pac"},
          {"ProxyAutoDiscoveryEnable", 0},
          {"ExceptionsList", PlistArray{}}}},
        {"auto without an address: discovery",
         settings("auto", {"h", 1}, {"", 0}, {"", 0}),
         {{"HTTPEnable", 0},
          {"HTTPProxy", "h"},
          {"HTTPPort", 1},
          {"HTTPSEnable", 0},
          {"SOCKSEnable", 0},
          {"ProxyAutoConfigEnable", 0},
          {"ProxyAutoDiscoveryEnable", 1},
          {"ExceptionsList", PlistArray{}}}},
        {"none keeps the hosts and the address that are set aside",
         settings("none", {"a", 80}, {"b", 443}, {"c", 1080}, "http://pac.example/p.pac", {"::1"}),
         {{"HTTPEnable", 0},
          {"HTTPProxy", "a"},
          {"HTTPPort", 80},
          {"HTTPSEnable", 0},
          {"HTTPSProxy", "b"},
          {"HTTPSPort", 443},
          {"SOCKSEnable", 0},
          {"SOCKSProxy", "c"},
          {"SOCKSPort", 1080},
          {"ProxyAutoConfigEnable", 0},
          {"ProxyAutoConfigURLString", "http://pac.example/p.pac"},
          {"ProxyAutoDiscoveryEnable", 0},
          {"ExceptionsList", PlistArray{"::1"}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProxyTranslation::toProxies(c.store), c.proxies) << c.name;
        // The way back has to recover the mode from the switches alone. In the discovery row, host
        // "h" with port 1 must not make the mode "manual", since HTTPEnable is 0.
        EXPECT_EQ(ProxyTranslation::toSettings(c.proxies), c.store) << c.name;
    }
}

// Read in one direction only: the expected settings would not translate back to the same
// dictionary, as the losing switches and unknown keys are gone.
struct DictionaryCase {
    const char* name;
    PlistDict proxies;
    DesktopProxySettings expected;
};

// Dictionaries no store gives, as a restore that mixes groups may build them: one mode is chosen.
TEST(ProxyTranslationTest, OneModeIsChosenForADictionaryThatSwitchesSeveralThings) {
    // The order of choice is a proxy that is on and has a host, then automatic configuration with
    // an address, then discovery, then "none". HTTPEnable 1 without a host is passed over, so a
    // configuration address "u" beside it gives "auto", with port 80 still kept. Some values must
    // be dropped to keep the meaning: in "manual" a host means on, so leaving "c" for a SOCKS
    // proxy that is off would switch it on. Likewise an address left beside discovery would turn
    // "auto" into automatic configuration. In "none" nothing is on, so hosts and address can stay.
    const DictionaryCase cases[] = {
        {"a proxy on wins over automatic configuration and discovery",
         {{"HTTPSEnable", true},
          {"HTTPSProxy", "127.0.0.1"},
          {"HTTPSPort", 7890},
          {"ProxyAutoConfigEnable", 1},
          {"ProxyAutoConfigURLString", "http://pac/"},
          {"ProxyAutoDiscoveryEnable", 1}},
         settings("manual", {"", 0}, {"127.0.0.1", 7890}, {"", 0}, "http://pac/")},
        {"in manual a proxy that is off loses its host and keeps its port",
         {{"HTTPEnable", 1},
          {"HTTPProxy", "a"},
          {"HTTPPort", 80},
          {"SOCKSEnable", 0},
          {"SOCKSProxy", "c"},
          {"SOCKSPort", 1080}},
         settings("manual", {"a", 80}, {"", 0}, {"", 1080})},
        {"a proxy on without a host is off",
         {{"HTTPEnable", 1}, {"HTTPPort", 80}, {"ProxyAutoConfigEnable", 1.0}, {"ProxyAutoConfigURLString", "u"}},
         settings("auto", {"", 80}, {"", 0}, {"", 0}, "u")},
        {"automatic configuration without an address is nothing",
         {{"ProxyAutoConfigEnable", 1}},
         settings("none", {"", 0}, {"", 0}, {"", 0})},
        {"discovery writes no address, though one is set aside",
         {{"ProxyAutoDiscoveryEnable", 1}, {"ProxyAutoConfigURLString", "http://pac/"}},
         settings("auto", {"", 0}, {"", 0}, {"", 0})},
        {"a switch is off as Boolean false or real 0.0, and on as a negative number",
         {{"HTTPEnable", false},
          {"HTTPProxy", "a"},
          {"HTTPPort", 80},
          {"HTTPSEnable", 0.0},
          {"HTTPSProxy", "b"},
          {"SOCKSEnable", -1},
          {"SOCKSProxy", "c"},
          {"SOCKSPort", 1080}},
         settings("manual", {"", 80}, {"", 0}, {"c", 1080})},
        {"automatic configuration off as Boolean false, discovery off as real 0.0",
         {{"ProxyAutoConfigEnable", false}, {"ProxyAutoConfigURLString", "u"}, {"ProxyAutoDiscoveryEnable", 0.0}},
         settings("none", {"", 0}, {"", 0}, {"", 0}, "u")},
        {"switches that are not numbers are off; ports out of range are none",
         {{"HTTPEnable", "1"},
          {"HTTPProxy", "a"},
          {"HTTPPort", 70000},
          {"SOCKSEnable", PlistArray{1}},
          {"SOCKSProxy", "c"},
          {"SOCKSPort", -1}},
         settings("none", {"a", 0}, {"", 0}, {"c", 0})},
        {"keys no store holds are dropped; exceptions keep only text",
         {{"ExcludeSimpleHostnames", 1}, {"FTPEnable", 1}, {"ExceptionsList", PlistArray{"a", 5, "b"}}},
         settings("none", {"", 0}, {"", 0}, {"", 0}, "", {"a", "b"})},
    };
    // Keys absent from a row count as off, empty or 0. Ports outside the range, such as 70000 and
    // -1, also become 0, whereas 65535 in the table above survives.
    for (const auto& c : cases) EXPECT_EQ(ProxyTranslation::toSettings(c.proxies), c.expected) << c.name;
}

}  // namespace
}  // namespace velora::desktopproxy
