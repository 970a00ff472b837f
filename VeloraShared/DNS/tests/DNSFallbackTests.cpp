/*
 * Exercises the DNS section generator and its validator on one small set of inputs. Helpers build
 * numbered backup endpoints and two website rules, which the tests pass to
 * DNSFallback::configuration, comparing the result with a full literal, with size formulas or
 * between the two modes. The validator then receives generated sections, first with their content
 * intact and later altered. It is handed the ports, rules and mode again but not the backups, so
 * those can be judged only from the section itself.
 */
#include "VeloraShared/DNS/DNSFallback.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "VeloraShared/ConfigurationPolicy/Invalid.h"
#include "VeloraShared/DNS/DNSResolverAddresses.h"

namespace velora {
namespace {

using nlohmann::json;

std::vector<DNSBackupEndpoint> backups(std::size_t count) {
    std::vector<DNSBackupEndpoint> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(*DNSBackupEndpoint::make("9.9.9." + std::to_string(i + 1), static_cast<std::int64_t>(443 + i),
                                                "/q" + std::to_string(i)));
    }
    return list;
}

// A nested brace list becomes a JSON object only when each element is a pair starting with a
// string; the suffix lists hold plain strings and therefore become arrays, even the one with a
// single entry.
std::vector<json> websiteRules() {
    return {json{{"domain_suffix", {"example.lan", "corp.lan"}}, {"action", "route"}, {"server", "bootstrap"}},
            json{{"domain_suffix", {"video.lan"}}, {"action", "route"}, {"server", "remote"}}};
}

std::string replaceAll(std::string text, const std::string& from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, since an empty string is found at every position
    // and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Pins the order of the rules as well as their content: for each inbound, the UDP server is
// evaluated first, then the backup, each followed by its two respond rules, with SERVFAIL as the
// last resort. The website rules come after both inbound groups.
TEST(DNSFallback, GeneratesTheExactSectionForOneBackup) {
    std::string expected = R"({
    "final": "remote", "reverse_mapping": true, "strategy": "prefer_ipv4",
    "servers": [
      {"type": "tcp", "tag": "bootstrap", "server": "127.0.0.1", "server_port": 5302},
      {"type": "tcp", "tag": "node-bootstrap", "server": "127.0.0.1", "server_port": 5301},
      {"type": "https", "tag": "remote", "server": "REMOTE", "detour": "proxy"},
      {"type": "udp", "tag": "node-udp", "server": "PRIMARY"},
      {"type": "https", "tag": "node-doh-1", "server": "9.9.9.1", "server_port": 443, "path": "/q0", "connect_timeout": "1s"},
      {"type": "udp", "tag": "site-udp", "server": "PRIMARY"},
      {"type": "https", "tag": "site-doh-1", "server": "9.9.9.1", "server_port": 443, "path": "/q0", "connect_timeout": "1s"}
    ],
    "rules": [
      {"inbound": ["node-dns"], "action": "evaluate", "server": "node-udp", "timeout": "750ms"},
      {"inbound": ["node-dns"], "match_response": true, "response_rcode": "NOERROR", "action": "respond"},
      {"inbound": ["node-dns"], "match_response": true, "response_rcode": "NXDOMAIN", "action": "respond"},
      {"inbound": ["node-dns"], "action": "evaluate", "server": "node-doh-1", "timeout": "2s"},
      {"inbound": ["node-dns"], "match_response": true, "response_rcode": "NOERROR", "action": "respond"},
      {"inbound": ["node-dns"], "match_response": true, "response_rcode": "NXDOMAIN", "action": "respond"},
      {"inbound": ["node-dns"], "action": "predefined", "rcode": "SERVFAIL"},
      {"inbound": ["site-dns"], "action": "evaluate", "server": "site-udp", "timeout": "750ms"},
      {"inbound": ["site-dns"], "match_response": true, "response_rcode": "NOERROR", "action": "respond"},
      {"inbound": ["site-dns"], "match_response": true, "response_rcode": "NXDOMAIN", "action": "respond"},
      {"inbound": ["site-dns"], "action": "evaluate", "server": "site-doh-1", "timeout": "2s"},
      {"inbound": ["site-dns"], "match_response": true, "response_rcode": "NOERROR", "action": "respond"},
      {"inbound": ["site-dns"], "match_response": true, "response_rcode": "NXDOMAIN", "action": "respond"},
      {"inbound": ["site-dns"], "action": "predefined", "rcode": "SERVFAIL"},
      {"domain_suffix": ["example.lan", "corp.lan"], "action": "route", "server": "bootstrap"},
      {"domain_suffix": ["video.lan"], "action": "route", "server": "remote"}
    ]})";
    // The search is case-sensitive, so the upper-case placeholder is filled in while the "remote"
    // tags stay as they are.
    expected = replaceAll(expected, "REMOTE", DNSResolverAddresses::remote());
    expected = replaceAll(expected, "PRIMARY", DNSResolverAddresses::primary());
    const json section = DNSFallback::configuration(5301, 5302, backups(1), websiteRules(), false);
    EXPECT_EQ(section, json::parse(expected));
    // Array order is part of the section; compare the text too so no reordering slips through.
    EXPECT_EQ(section.dump(), json::parse(expected).dump());
}

TEST(DNSFallback, CountsGrowWithTheBackups) {
    // Five servers are fixed and each backup adds one for node and one for site. Each of the two
    // rule groups has 3 + 3k + 1 rules, so k = 1 gives 7 servers and 14 rules. The generator takes
    // 0 and 5 backups too, although validate refuses both.
    for (const std::size_t k : {0u, 1u, 4u, 5u}) {
        const json section = DNSFallback::configuration(5301, 5302, backups(k), {}, true);
        EXPECT_EQ(section["servers"].size(), 5 + 2 * k) << k;
        EXPECT_EQ(section["rules"].size(), 6 * k + 8) << k;
        EXPECT_EQ(section["servers"].back()["tag"], k ? "site-doh-" + std::to_string(k) : "site-udp");
    }
}

TEST(DNSFallback, AutomaticChangesOnlyFinal) {
    json automatic = DNSFallback::configuration(1, 2, backups(2), websiteRules(), true);
    json manual = DNSFallback::configuration(1, 2, backups(2), websiteRules(), false);
    EXPECT_EQ(automatic["final"], "bootstrap");
    EXPECT_EQ(manual["final"], "remote");
    // With the one expected difference removed, the rest must match completely, website rules
    // included.
    automatic.erase("final");
    manual.erase("final");
    EXPECT_EQ(automatic, manual);
}

TEST(DNSFallback, RelayInboundHasExactlyFiveMembers) {
    const json relay = DNSFallback::relay(DNSFallback::nodeInbound, 5301);
    // This JSON type keeps object keys sorted, so the dumped text is stable and an additional or
    // missing member would change it.
    EXPECT_EQ(relay.dump(),
              R"({"listen":"127.0.0.1","listen_port":5301,"network":"tcp","tag":"node-dns","type":"direct"})");
    EXPECT_TRUE(relay["listen_port"].is_number_integer());
}

// The same value written with every object's keys in reverse order.
std::string reversedText(const json& value) {
    // The text is assembled by hand because a json object keeps its members sorted and cannot hold
    // another order. For example, {"a":1,"b":2} becomes {"b":2,"a":1}.
    if (value.is_object()) {
        std::string text = "{";
        // The pointers refer into `value`, which outlives this list, so nested values are not
        // copied.
        std::vector<std::pair<std::string, const json*>> members;
        for (const auto& [key, member] : value.items()) members.emplace_back(key, &member);
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            if (text.size() > 1) text += ",";
            // Dumping the key as a JSON string adds the quotes and any escapes it needs.
            text += json(it->first).dump() + ":" + reversedText(*it->second);
        }
        return text + "}";
    }
    if (value.is_array()) {
        std::string text = "[";
        // Elements keep their order, because the order of an array is part of its value; only
        // objects nested inside are reversed.
        for (const auto& element : value) text += (text.size() > 1 ? "," : "") + reversedText(element);
        return text + "]";
    }
    return value.dump();
}

TEST(DNSFallback, ValidateAcceptsItsOwnOutputWhateverTheKeyOrder) {
    const std::vector<std::vector<json>> ruleLists = {{}, websiteRules()};
    // One to four backups is the accepted range; the next test has 0 and 5 rejected.
    for (std::size_t k = 1; k <= 4; ++k) {
        for (const bool automatic : {true, false}) {
            for (const auto& rules : ruleLists) {
                const json section = DNSFallback::configuration(5301, 5302, backups(k), rules, automatic);
                const json reparsed = json::parse(reversedText(section));
                EXPECT_NO_THROW(DNSFallback::validate(reparsed, 5301, 5302, rules, automatic)) << k;
            }
        }
    }
}

TEST(DNSFallback, ValidateRejectsEveryDeviation) {
    struct Mutation {
        const char* name;
        std::function<void(json&)> apply;
    };
    // The indexes below rely on two backups: servers 0 to 3 are bootstrap, node-bootstrap, remote
    // and node-udp, 4 and 5 the node backups, 6 site-udp, 7 and 8 the site backups. The website
    // rules are the last two of 22 rules.
    const Mutation mutations[] = {
        {"no servers", [](json& s) { s.erase("servers"); }},
        {"servers not an array", [](json& s) { s["servers"] = json::object(); }},
        {"a server not an object", [](json& s) { s["servers"].push_back("x"); }},
        // Generated with the same rules, so only the count of backups is wrong.
        {"no backups", [](json& s) { s = DNSFallback::configuration(5301, 5302, {}, websiteRules(), false); }},
        {"five backups",
         [](json& s) { s = DNSFallback::configuration(5301, 5302, backups(5), websiteRules(), false); }},
        {"backup host name",
         [](json& s) {
             // Servers 4 and 7 describe the same backup, so both are changed; otherwise the
             // mismatch between them would be reason enough to reject the section.
             s["servers"][4]["server"] = "dns.example";
             s["servers"][7]["server"] = "dns.example";
         }},
        {"backup port out of range",
         [](json& s) {
             // 70000 lies above 65535, the highest port number.
             s["servers"][4]["server_port"] = 70000;
             s["servers"][7]["server_port"] = 70000;
         }},
        {"backup port huge", [](json& s) { s["servers"][4]["server_port"] = 18446744073709551615u; }},
        {"backup port as text",
         [](json& s) {
             s["servers"][4]["server_port"] = "443";
             s["servers"][7]["server_port"] = "443";
         }},
        {"backup port as real",
         [](json& s) {
             // The JSON library treats 443.0 and 443 as equal, so comparing values would not catch
             // this; the number's type has to be checked.
             s["servers"][4]["server_port"] = 443.0;
             s["servers"][7]["server_port"] = 443.0;
         }},
        {"backup path with a space",
         [](json& s) {
             s["servers"][4]["path"] = "/a b";
             s["servers"][7]["path"] = "/a b";
         }},
        {"backup without path", [](json& s) { s["servers"][4].erase("path"); }},
        {"node backups out of order", [](json& s) { std::swap(s["servers"][4], s["servers"][5]); }},
        {"site backup differs from its twin", [](json& s) { s["servers"][7]["path"] = "/other"; }},
        {"node relay port", [](json& s) { s["servers"][1]["server_port"] = 5399; }},
        {"site relay port", [](json& s) { s["servers"][0]["server_port"] = 5399; }},
        {"udp timeout", [](json& s) { s["rules"][0]["timeout"] = "2s"; }},
        {"final", [](json& s) { s["final"] = "bootstrap"; }},
        {"strategy", [](json& s) { s["strategy"] = "ipv4_only"; }},
        {"reverse mapping", [](json& s) { s["reverse_mapping"] = false; }},
        {"website rule added", [](json& s) { s["rules"].push_back(websiteRules()[0]); }},
        {"website rule removed", [](json& s) { s["rules"].erase(s["rules"].size() - 1); }},
        {"website rule changed", [](json& s) { s["rules"].back()["server"] = "bootstrap"; }},
        {"extra server member", [](json& s) { s["servers"][2]["server_port"] = 443; }},
        {"extra rule member", [](json& s) { s["rules"][3]["extra"] = 1; }},
        {"extra section member", [](json& s) { s["fakeip"] = json::object(); }},
        {"missing section member", [](json& s) { s.erase("strategy"); }},
        {"section not an object", [](json& s) { s = json::array(); }},
    };
    const std::vector<json> rules = websiteRules();
    for (const auto& mutation : mutations) {
        // Every mutation starts from a new section, so changes do not add up. Manual mode makes
        // "remote" the right `final`, which is why the mutation to "bootstrap" counts as a
        // deviation.
        json section = DNSFallback::configuration(5301, 5302, backups(2), rules, false);
        mutation.apply(section);
        EXPECT_THROW(DNSFallback::validate(section, 5301, 5302, rules, false), ConfigurationPolicy::Invalid)
            << mutation.name;
    }
}

}  // namespace
}  // namespace velora
