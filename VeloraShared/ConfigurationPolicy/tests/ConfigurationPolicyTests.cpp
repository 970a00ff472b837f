/*
 * Exercises the policy on documents made by a fixture, usually changing one detail and comparing
 * the verdict with the expected one. The larger tests are tables: runRows builds a document from a
 * row's options, applies its change, rebuilds the dns section if asked, and lets accepted give the
 * verdict. Documents are turned into text before validation, so the JSON reader takes part as
 * well. Other tests look at the written bytes, the size limit and the errors that come from the
 * reader.
 */
#include "VeloraShared/ConfigurationPolicy/ConfigurationPolicy.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "VeloraShared/ConfigurationPolicy/tests/PolicyDocuments.h"
#include "VeloraShared/DNS/DNSResolverAddresses.h"

namespace velora {
namespace {

using nlohmann::json;
using testing::policyDocument;
using testing::PolicyDocumentOptions;
using testing::regenerateFallbackDNS;

// Goes through text, so a value reaches the policy as the reader delivers it: 7890.0 is dumped
// with its fraction and comes back as a real number, not an integer.
Bytes validateJson(const json& document) {
    return ConfigurationPolicy::validate(toBytes(document.dump()));
}

// Only Invalid counts as a refusal. Another exception, such as nlohmann's type_error, escapes and
// fails the test, so a row that expects false also demands the right kind of error.
bool accepted(const json& document) {
    try {
        validateJson(document);
        return true;
    } catch (const ConfigurationPolicy::Invalid&) {
        return false;
    }
}

TEST(ConfigurationPolicy, AcceptsTheBuildersDocuments) {
    // Four backup counts times two finals give eight fallback documents, each of which must pass
    // unchanged.
    for (std::size_t backups = 1; backups <= 4; ++backups) {
        for (const std::string final : {"proxy", "direct"}) {
            EXPECT_TRUE(accepted(policyDocument({.backups = backups, .final = final}))) << backups << final;
        }
    }
    EXPECT_TRUE(accepted(policyDocument({.tun = true})));
    EXPECT_TRUE(accepted(policyDocument({.fallback = false})));
    EXPECT_TRUE(accepted(policyDocument({.fallback = false, .tun = true})));
    // Tun stays off here because the policy refuses it together with a proxy without users; the
    // row "open proxy with tun" covers that pair.
    EXPECT_TRUE(accepted(policyDocument({.authenticated = false})));
}

// Reads an expected output and puts the current resolver addresses in place of its placeholders,
// so the files need not repeat those constants. A file that cannot be opened gives an empty text,
// which then shows up as a difference.
std::string golden(const std::string& name) {
    std::ifstream file(std::string(VELORA_POLICY_GOLDEN_DIR) + "/" + name);
    std::stringstream content;
    content << file.rdbuf();
    // The policy's output ends without a newline, while a text file often has one, so trailing
    // newlines are dropped before the comparison.
    std::string text = content.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (const auto& [placeholder, value] : {std::pair{std::string("@PRIMARY@"), DNSResolverAddresses::primary()},
                                             std::pair{std::string("@REMOTE@"), DNSResolverAddresses::remote()}}) {
        // Each round searches from the beginning, so the loop ends only if the value does not
        // contain its own placeholder.
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

TEST(ConfigurationPolicy, WritesTheGoldenOutputOfEachFormat) {
    // Bytes are compared, not parsed values, so key order, spacing and the writing of numbers are
    // pinned down too.
    EXPECT_EQ(toString(validateJson(policyDocument())), golden("fallback.json"));
    EXPECT_EQ(toString(validateJson(policyDocument({.fallback = false}))), golden("legacy.json"));
}

// The same value with every object's keys written in reverse order and pretty-printed.
std::string reordered(const json& value, int indent = 0) {
    // Iterating gives the keys sorted, and the reverse iterators write them backwards: an object
    // with a and b comes out with b on the first line and a on the second. Arrays keep their
    // order, since it is part of their value.
    if (value.is_object()) {
        std::vector<std::string> members;
        for (const auto& [key, member] : value.items())
            members.push_back(json(key).dump() + " : " + reordered(member, indent + 1));
        std::string text = "{\n";
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            // No comma follows the last member written, which is the first one collected.
            text += std::string(indent + 1, ' ') + *it + (std::next(it) == members.rend() ? "\n" : ",\n");
        }
        return text + std::string(indent, ' ') + "}";
    }
    if (value.is_array()) {
        std::string text = "[ ";
        for (std::size_t i = 0; i < value.size(); ++i) text += (i ? ", " : "") + reordered(value[i], indent + 1);
        return text + " ]";
    }
    return value.dump();
}

TEST(ConfigurationPolicy, OutputIsCompactWithKeysSortedAtEveryDepth) {
    for (const bool fallback : {true, false}) {
        const json document = policyDocument({.fallback = fallback, .tun = true});
        const Bytes plain = validateJson(document);
        // Same value, different text: equal results show that neither the key order nor the white
        // space of the input reaches the output.
        const Bytes shuffled = ConfigurationPolicy::validate(toBytes(reordered(document)));
        EXPECT_EQ(plain, shuffled);
        const std::string text = toString(plain);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // Meaningful only while no text value in the document contains a colon followed by a
        // space.
        EXPECT_EQ(text.find(": "), std::string::npos);
        // Sorted at every depth: re-reading into an insertion-ordered tree keeps the written order.
        std::function<void(const nlohmann::ordered_json&)> sortedEverywhere = [&](const nlohmann::ordered_json& value) {
            // Texts, numbers, booleans and null end the recursion. Arrays go on, because they may
            // hold objects.
            if (!value.is_structured()) return;
            std::string previous;
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                // For an array, items gives the index as the key, which says nothing about
                // sorting, so only objects are compared.
                if (value.is_object()) {
                    EXPECT_TRUE(first || previous < key) << previous << " then " << key;
                    previous = key;
                    first = false;
                }
                sortedEverywhere(member);
            }
        };
        sortedEverywhere(nlohmann::ordered_json::parse(text));
    }
}

TEST(ConfigurationPolicy, ReplacesOrAddsTheLogOfEachFormat) {
    for (const bool fallback : {true, false}) {
        const json expectedLog = fallback ? json{{"level", "debug"}, {"timestamp", false}} : json{{"disabled", true}};
        json document = policyDocument({.fallback = fallback});
        // An object, a value that is not even an object, and null, which here means that the
        // section is removed. All three pass because the policy replaces the log without examining
        // it.
        for (const json& log : {json{{"level", "trace"}, {"output", "/tmp/x"}}, json("anything"), json()}) {
            if (log.is_null()) {
                document.erase("log");
            } else {
                document["log"] = log;
            }
            const json output = json::parse(toString(validateJson(document)));
            EXPECT_EQ(output["log"], expectedLog);
            // Nothing else changes.
            json rest = output;
            // Both sides lose their log before the comparison; erasing it from an input that has
            // none does nothing.
            rest.erase("log");
            json input = document;
            input.erase("log");
            EXPECT_EQ(rest, input);
        }
    }
}

TEST(ConfigurationPolicy, ChecksTheSizeBeforeReading) {
    const std::string document = policyDocument().dump();
    // White space after a JSON value is legal, so the padding changes the length but not the
    // content and brings the document exactly to the limit.
    std::string padded = document + std::string(ConfigurationPolicy::maximumDocumentBytes - document.size(), ' ');
    ASSERT_EQ(padded.size(), 33'554'432u);
    EXPECT_NO_THROW(ConfigurationPolicy::validate(toBytes(padded)));
    padded += ' ';
    EXPECT_THROW(ConfigurationPolicy::validate(toBytes(padded)), ConfigurationPolicy::Invalid);

    // Not JSON at all: at the limit the reader reports it; one byte over, nothing reads it.
    std::string garbage(ConfigurationPolicy::maximumDocumentBytes, '{');
    EXPECT_THROW(ConfigurationPolicy::validate(toBytes(garbage)), json::parse_error);
    garbage += '{';
    EXPECT_THROW(ConfigurationPolicy::validate(toBytes(garbage)), ConfigurationPolicy::Invalid);
}

TEST(ConfigurationPolicy, ReaderErrorsPassThroughUnchanged) {
    // Malformed texts: empty, not JSON, cut off, and with a trailing comma. The exception type is
    // what is tested, so accepted would not serve here.
    for (const char* text : {"", "not json", "{\"log\":", "{\"a\":1,}"}) {
        EXPECT_THROW(ConfigurationPolicy::validate(toBytes(text)), json::parse_error) << text;
    }
    // Well-formed JSON of the wrong shape. The first five are refused for not being an object; {}
    // gets past that and is refused for having no inbounds.
    for (const char* text : {"[]", "[{}]", "1", "\"x\"", "null", "{}"}) {
        EXPECT_THROW(ConfigurationPolicy::validate(toBytes(text)), ConfigurationPolicy::Invalid) << text;
    }
}

TEST(ConfigurationPolicy, RefusesNestingBeyondTheReadersLimitInUnexaminedValues) {
    json document = policyDocument();
    json deep = "x";
    // Each round wraps the value in one more array, so the text ends up inside 62 of them.
    for (int i = 0; i < 62; ++i) deep = json::array({deep});
    // The password sits at depth 2 (document, outbounds array, outbound object): 62 more arrays
    // make 65 levels.
    document["outbounds"][0]["password"] = deep;
    // The policy never looks at the value of a password, so the refusal has to come from the
    // reader, as a parse_error.
    EXPECT_THROW(validateJson(document), json::parse_error);
    // Taking the element out of the outermost array leaves 61 arrays, and with the three levels
    // around them 64, which is still accepted.
    document["outbounds"][0]["password"] = deep[0];
    EXPECT_NO_THROW(validateJson(document));
}

// One case of a table: change edits a fresh document built from options, accept is the expected
// verdict, and name identifies the row when it fails.
struct Row {
    const char* name;
    PolicyDocumentOptions options;
    std::function<void(json&)> change;
    bool accept;
    bool regenerateDNS = false;  // fallback: keep the "dns" section in step with changed route rules
};

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        json document = policyDocument(row.options);
        row.change(document);
        // Runs after the change, so the new dns section follows the altered route rules. A row
        // that leaves it off keeps the old section, which is how a mismatch between the two is
        // tested.
        if (row.regenerateDNS) regenerateFallbackDNS(document, row.options.backups);
        EXPECT_EQ(accepted(document), row.accept) << row.name;
    }
}

// The defaults give a fallback document with a user on the local proxy and no tun; each constant
// below names what it changes.
const PolicyDocumentOptions kFallback{};
const PolicyDocumentOptions kLegacy{.fallback = false};
const PolicyDocumentOptions kOpen{.authenticated = false};
const PolicyDocumentOptions kOpenLegacy{.fallback = false, .authenticated = false};
const PolicyDocumentOptions kTun{.tun = true};

// Finds an inbound by type, so rows need not know its position. It throws when there is none, so a
// row with unsuitable options fails instead of changing something else.
json& inbound(json& d, std::string_view type) {
    for (json& i : d["inbounds"]) {
        if (i["type"] == type) return i;
    }
    throw std::logic_error("no inbound");
}
// Relies on the fixture placing the proxy first; rows that use index 1 count on the direct
// outbound being second.
json& proxy(json& d) {
    return d["outbounds"][0];
}
// The index must exist. On a mutable array nlohmann's operator[] fills up to an index past the end
// with nulls, and the row would then be refused for that and not for its own change.
json& rule(json& d, std::size_t i) {
    return d["route"]["rules"][i];
}

TEST(ConfigurationPolicy, TopLevelAndInbounds) {
    // With tun a fallback document has four inbounds, the maximum, so it passes unchanged and one
    // more is too many. Rows about a single value mostly start from the legacy document, where no
    // relay or dns comparison can interfere.
    runRows({
        {"sixth section", kFallback, [](json& d) { d["experimental"] = json::object(); }, false},
        {"no inbounds", kFallback, [](json& d) { d.erase("inbounds"); }, false},
        {"no outbounds", kFallback, [](json& d) { d.erase("outbounds"); }, false},
        {"no dns", kLegacy, [](json& d) { d.erase("dns"); }, false},
        {"no route", kLegacy, [](json& d) { d.erase("route"); }, false},
        {"dns an array", kLegacy, [](json& d) { d["dns"] = json::array(); }, false},
        {"route an array", kLegacy, [](json& d) { d["route"] = json::array(); }, false},
        {"inbounds empty", kLegacy, [](json& d) { d["inbounds"] = json::array(); }, false},
        {"inbound not an object", kLegacy, [](json& d) { d["inbounds"].push_back("mixed"); }, false},
        {"four inbounds", kTun, [](json& d) { (void)d; }, true},
        {"five inbounds", kTun, [](json& d) { d["inbounds"].push_back(d["inbounds"][3]); }, false},
        {"one outbound", kLegacy, [](json& d) { d["outbounds"].erase(1); }, false},
        {"three outbounds", kLegacy,
         [](json& d) {
             // The added outbound is valid by itself, so the refusal comes from the required count
             // of exactly two.
             d["outbounds"].push_back({{"type", "direct"}, {"tag", "direct"}});
         },
         false},
        {"unknown inbound type", kLegacy,
         [](json& d) {
             // Socks is none of mixed, tun and direct, so checkInbounds rejects it in its last
             // branch.
             d["inbounds"].push_back({{"type", "socks"}});
         },
         false},
        {"inbound without type", kLegacy, [](json& d) { d["inbounds"][0].erase("type"); }, false},
        {"inbound type not text", kLegacy, [](json& d) { d["inbounds"][0]["type"] = 1; }, false},
        {"two mixed", kLegacy, [](json& d) { d["inbounds"].push_back(d["inbounds"][0]); }, false},
        {"no mixed", kTun, [](json& d) { d["inbounds"].erase(0); }, false},
        {"two tun", kTun, [](json& d) { d["inbounds"].push_back(inbound(d, "tun")); }, false},
        {"mixed network", kLegacy, [](json& d) { inbound(d, "mixed")["network"] = "tcp"; }, false},
        {"mixed listen elsewhere", kLegacy, [](json& d) { inbound(d, "mixed")["listen"] = "0.0.0.0"; }, false},
        {"mixed listen missing", kLegacy, [](json& d) { inbound(d, "mixed").erase("listen"); }, false},
        {"mixed port real", kLegacy, [](json& d) { inbound(d, "mixed")["listen_port"] = 7890.0; }, false},
        {"mixed port text", kLegacy, [](json& d) { inbound(d, "mixed")["listen_port"] = "7890"; }, false},
        {"mixed port 65536", kLegacy, [](json& d) { inbound(d, "mixed")["listen_port"] = 65536; }, false},
        {"mixed port -1", kLegacy, [](json& d) { inbound(d, "mixed")["listen_port"] = -1; }, false},
        {"mixed port huge", kLegacy, [](json& d) { inbound(d, "mixed")["listen_port"] = 18446744073709551615u; },
         false},
        {"mixed tag any value", kLegacy, [](json& d) { inbound(d, "mixed")["tag"] = json::array(); }, true},
        {"mixed without users", kLegacy, [](json& d) { inbound(d, "mixed").erase("users"); }, false},
        {"two users", kLegacy,
         [](json& d) {
             // The second user has only a permitted key; what is refused is the number of users,
             // at most one.
             inbound(d, "mixed")["users"].push_back({{"username", "b"}});
         },
         false},
        {"user extra key", kLegacy, [](json& d) { inbound(d, "mixed")["users"][0]["uuid"] = "x"; }, false},
        {"user values unexamined", kLegacy,
         [](json& d) {
             // Only the names of a user's keys are checked, so a number and an array pass as their
             // values.
             inbound(d, "mixed")["users"][0] = {{"username", 1}, {"password", json::array()}};
         },
         true},
        {"user not an object", kLegacy, [](json& d) { inbound(d, "mixed")["users"][0] = "u1"; }, false},
        {"tun users", kTun, [](json& d) { inbound(d, "tun")["users"] = json::array(); }, false},
        {"tun addresses swapped", kTun,
         [](json& d) {
             // The same two addresses in the other order no longer equal the expected array.
             auto& a = inbound(d, "tun")["address"];
             std::swap(a[0], a[1]);
         },
         false},
        {"tun one address", kTun, [](json& d) { inbound(d, "tun")["address"].erase(1); }, false},
        {"tun mtu 1400", kTun, [](json& d) { inbound(d, "tun")["mtu"] = 1400; }, false},
        {"tun mtu real", kTun, [](json& d) { inbound(d, "tun")["mtu"] = 1500.0; }, false},
        {"tun auto_route false", kTun, [](json& d) { inbound(d, "tun")["auto_route"] = false; }, false},
        {"tun auto_route 1", kTun, [](json& d) { inbound(d, "tun")["auto_route"] = 1; }, false},
        {"tun dns_mode", kTun, [](json& d) { inbound(d, "tun")["dns_mode"] = "system"; }, false},
        {"tun missing mtu", kTun, [](json& d) { inbound(d, "tun").erase("mtu"); }, false},
    });
}

TEST(ConfigurationPolicy, RelayInboundsAndTheLocalProxy) {
    // The return type is spelled out because a lambda would otherwise return a copy and the
    // changes would be lost. The rows count on index 1 being the node relay with port 5301 and
    // index 2 the site relay with port 5302.
    const auto relayAt = [](json& d, std::size_t i) -> json& { return d["inbounds"][i]; };
    // The last rows mark the port limits. Without a user 1024 passes, while 1023 and 0 do not;
    // with a user 80 and even 0 pass, and tun makes no difference to that.
    runRows({
        {"single relay", kFallback, [&](json& d) { d["inbounds"].erase(2); }, false},
        {"same tag twice", kFallback,
         [&](json& d) {
             // Port 5303 belongs to no other inbound, so the repeated tag is what gets the
             // document refused and not a shared port.
             relayAt(d, 2)["tag"] = "node-dns";
             relayAt(d, 2)["listen_port"] = 5303;
         },
         false},
        {"same port", kFallback, [&](json& d) { relayAt(d, 2)["listen_port"] = 5301; }, false},
        {"port of the mixed inbound", kFallback, [&](json& d) { inbound(d, "mixed")["listen_port"] = 5302; }, false},
        {"relay extra key", kFallback, [&](json& d) { relayAt(d, 1)["sniff"] = true; }, false},
        {"relay without network", kFallback, [&](json& d) { relayAt(d, 1).erase("network"); }, false},
        {"relay udp network", kFallback, [&](json& d) { relayAt(d, 1)["network"] = "udp"; }, false},
        {"relay listens elsewhere", kFallback, [&](json& d) { relayAt(d, 1)["listen"] = "0.0.0.0"; }, false},
        {"relay other tag", kFallback, [&](json& d) { relayAt(d, 1)["tag"] = "dns-in"; }, false},
        {"relay port 1023", kFallback, [&](json& d) { relayAt(d, 1)["listen_port"] = 1023; }, false},
        {"relay port real", kFallback, [&](json& d) { relayAt(d, 1)["listen_port"] = 5301.0; }, false},
        {"relay alone in legacy shape", kLegacy,
         [&](json& d) {
             // One relay is enough to make the policy apply the fallback rules, and those demand
             // both relays, so a legacy document cannot carry a single one.
             d["inbounds"].push_back({{"type", "direct"},
                                      {"tag", "node-dns"},
                                      {"listen", "127.0.0.1"},
                                      {"listen_port", 5301},
                                      {"network", "tcp"}});
         },
         false},
        {"default resolver other", kFallback, [](json& d) { d["route"]["default_domain_resolver"] = "remote"; }, false},
        {"default resolver missing", kFallback, [](json& d) { d["route"].erase("default_domain_resolver"); }, false},
        {"open proxy at 1024", kOpen, [](json& d) { inbound(d, "mixed")["listen_port"] = 1024; }, true},
        {"open proxy at 1023", kOpen, [](json& d) { inbound(d, "mixed")["listen_port"] = 1023; }, false},
        {"open proxy at 0", kOpenLegacy, [](json& d) { inbound(d, "mixed")["listen_port"] = 0; }, false},
        {"open proxy with tun", {.tun = true, .authenticated = false}, [](json&) {}, false},
        {"user proxy at 80", kLegacy, [](json& d) { inbound(d, "mixed")["listen_port"] = 80; }, true},
        {"user proxy at 80 with tun",
         {.fallback = false, .tun = true},
         [](json& d) { inbound(d, "mixed")["listen_port"] = 80; },
         true},
        {"user proxy at 0", kLegacy, [](json& d) { inbound(d, "mixed")["listen_port"] = 0; }, true},
    });
}

TEST(ConfigurationPolicy, Outbounds) {
    // Most rows use the legacy format, where the proxy must not have a domain_resolver; in the
    // fallback format it must have one, and with exactly the expected name.
    runRows({
        {"legacy domain_resolver", kLegacy, [](json& d) { proxy(d)["domain_resolver"] = "node-bootstrap"; }, false},
        {"fallback without domain_resolver", kFallback, [](json& d) { proxy(d).erase("domain_resolver"); }, false},
        {"fallback other domain_resolver", kFallback, [](json& d) { proxy(d)["domain_resolver"] = "bootstrap"; },
         false},
        {"detour on proxy", kLegacy, [](json& d) { proxy(d)["detour"] = "direct"; }, false},
        {"proxy without type", kLegacy, [](json& d) { proxy(d).erase("type"); }, false},
        {"proxy type socks", kLegacy, [](json& d) { proxy(d)["type"] = "socks"; }, false},
        {"every proxy type", kLegacy,
         [](json& d) {
             // The proxy is copied before either type is changed, which leaves an anytls and a
             // hysteria2 outbound and no direct one. Both keep the tag proxy, and this passes
             // because outbounds are not compared with each other.
             d["outbounds"][1] = proxy(d);
             d["outbounds"][1]["type"] = "anytls";
             proxy(d)["type"] = "hysteria2";
         },
         true},
        {"shadowsocks", kLegacy,
         [](json& d) {
             // Replaces the whole outbound, which also shows that server, tls and transport may be
             // missing.
             proxy(d) = {{"type", "shadowsocks"}, {"tag", "proxy"}, {"method", "aes-256-gcm"}, {"password", "p"}};
         },
         true},
        {"vmess", kLegacy,
         [](json& d) {
             // The tls and transport sections stay in place: the permitted keys are the same for
             // each proxy type.
             proxy(d)["type"] = "vmess";
             proxy(d)["security"] = "auto";
             proxy(d)["alter_id"] = 0;
         },
         true},
        {"proxy tag", kLegacy, [](json& d) { proxy(d)["tag"] = "node"; }, false},
        {"two direct outbounds", kLegacy, [](json& d) { d["outbounds"][0] = d["outbounds"][1]; }, true},
        {"direct with other tag", kLegacy, [](json& d) { d["outbounds"][1]["tag"] = "proxy"; }, false},
        {"direct extra key", kLegacy, [](json& d) { d["outbounds"][1]["domain_resolver"] = "x"; }, false},
        {"outbound not an object", kLegacy, [](json& d) { d["outbounds"][1] = "direct"; }, false},
        {"plugin obfs-local", kLegacy, [](json& d) { proxy(d)["plugin"] = "obfs-local"; }, true},
        {"plugin v2ray", kLegacy, [](json& d) { proxy(d)["plugin"] = "v2ray-plugin"; }, true},
        {"plugin other", kLegacy, [](json& d) { proxy(d)["plugin"] = "kcptun"; }, false},
        {"plugin not text", kLegacy,
         [](json& d) {
             // The plugin name is compared with the permitted ones only if it is a string, so an
             // object passes.
             proxy(d)["plugin"] = json::object({{"x", 1}});
         },
         true},
        {"plugin_opts not text", kLegacy, [](json& d) { proxy(d)["plugin_opts"] = json::array({"bad"}); }, true},
        {"tls not an object", kLegacy, [](json& d) { proxy(d)["tls"] = true; }, true},
        {"tls extra key", kLegacy, [](json& d) { proxy(d)["tls"]["ech"] = json::object(); }, false},
        {"tls alpn and insecure", kLegacy,
         [](json& d) {
             // Both keys are permitted inside tls, and their values are not examined.
             proxy(d)["tls"]["alpn"] = {"h2"};
             proxy(d)["tls"]["insecure"] = true;
         },
         true},
        {"reality extra key", kLegacy, [](json& d) { proxy(d)["tls"]["reality"]["max_time"] = 1; }, false},
        {"reality not an object", kLegacy, [](json& d) { proxy(d)["tls"]["reality"] = "on"; }, true},
        {"utls extra key", kLegacy, [](json& d) { proxy(d)["tls"]["utls"]["seed"] = 1; }, false},
        {"transport not an object", kLegacy, [](json& d) { proxy(d)["transport"] = "ws"; }, true},
        {"transport without type", kLegacy, [](json& d) { proxy(d)["transport"].erase("type"); }, false},
        {"transport quic", kLegacy, [](json& d) { proxy(d)["transport"]["type"] = "quic"; }, false},
        {"transport grpc", kLegacy,
         [](json& d) {
             // The new object replaces the old transport with its path and headers, leaving only
             // keys that suit grpc.
             proxy(d)["transport"] = {{"type", "grpc"}, {"service_name", "s"}};
         },
         true},
        {"transport extra key", kLegacy, [](json& d) { proxy(d)["transport"]["early_data"] = 1; }, false},
        {"headers other key", kLegacy, [](json& d) { proxy(d)["transport"]["headers"]["host"] = "x"; }, false},
        {"headers not an object", kLegacy, [](json& d) { proxy(d)["transport"]["headers"] = "Host: x"; }, true},
        {"obfs salamander", kLegacy,
         [](json& d) {
             // The obfs section is checked without regard to the outbound's type, so it can be
             // added to the fixture's proxy as it is.
             proxy(d)["obfs"] = {{"type", "salamander"}, {"password", "p"}};
         },
         true},
        {"obfs without type", kLegacy,
         [](json& d) {
             // Once obfs is an object its type is required; a missing one fails in the same way as
             // a wrong one.
             proxy(d)["obfs"] = {{"password", "p"}};
         },
         false},
        {"obfs other type", kLegacy,
         [](json& d) {
             proxy(d)["obfs"] = {{"type", "xor"}};
         },
         false},
        {"obfs not an object", kLegacy, [](json& d) { proxy(d)["obfs"] = "salamander"; }, true},
        {"unexamined values", kLegacy,
         [](json& d) {
             // Permitted keys whose values the policy passes on unread, whatever their JSON type.
             proxy(d)["server_ports"] = {"1:2"};
             proxy(d)["up_mbps"] = "x";
             proxy(d)["down_mbps"] = json::object();
         },
         true},
    });
}

TEST(ConfigurationPolicy, PluginOptions) {
    // "e" with two combining marks: one character, three code points, five bytes.
    const std::string cluster = "e\xCC\x81\xCC\xA3";
    // The five characters of "mode=" and 4,091 clusters make 4,096 characters but 5 + 4,091 × 5 =
    // 20,460 bytes. The text passes only if characters are counted; one more cluster makes 4,097
    // and is refused.
    std::string longest = "mode=";
    while (longest.size() < 5 + 4091 * cluster.size()) longest += cluster;  // 4,096 characters
    struct Case {
        std::string options;
        bool accept;
    };
    // Empty pieces are skipped, the name ends at the first equals sign after any leading ones, and
    // a piece made only of equals signs has no name. Names are matched exactly, so a capital
    // letter or a leading space is enough for a refusal.
    const Case cases[] = {
        {"mode=websocket;host=cdn.example;path=/x;tls;mux=4;obfs=http;obfs-host=a.b", true},
        {"mode=any=value;;host", true},
        {"", true},
        {";;;", true},
        {"tls", true},
        {"==mode=x", true},
        {"=", false},
        {"mode=x;===", false},
        {"server=x", false},
        {"Mode=x", false},
        {" mode=x", false},
        {longest, true},
        {longest + cluster, false},
    };
    for (const auto& c : cases) {
        json document = policyDocument({.fallback = false});
        proxy(document)["plugin_opts"] = c.options;
        // Shortened because the longest texts have over 20,000 bytes. For those, 80 bytes are
        // "mode=" and 15 whole clusters, so no character is cut in two.
        EXPECT_EQ(accepted(document), c.accept) << c.options.substr(0, 80);
    }
}

// Makes count different names, d0.example, d1.example and so on. A given bad name replaces the one
// in the middle, index 1 of 3 or 2 of 5, so it is found only if the check goes beyond the first
// entry.
json domains(std::size_t count, const std::string& bad = "") {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back("d" + std::to_string(i) + ".example");
    if (!bad.empty()) list[count / 2] = bad;
    return list;
}

TEST(ConfigurationPolicy, LegacyDNSSection) {
    // Returns a reference, so the rows change the document itself. They capture this variable by
    // reference, which holds because runRows calls them before the test ends.
    json& (*dns)(json&) = [](json& d) -> json& { return d["dns"]; };
    runRows({
        {"extra dns key", kLegacy, [&](json& d) { dns(d)["fakeip"] = json::object(); }, false},
        {"unexamined dns values", kLegacy,
         [&](json& d) {
             // In the legacy format these three keys are permitted but their values are not
             // examined, so even wrong JSON types pass.
             dns(d)["final"] = 1;
             dns(d)["strategy"] = json::array();
             dns(d)["reverse_mapping"] = "x";
         },
         true},
        {"no servers", kLegacy, [&](json& d) { dns(d).erase("servers"); }, false},
        {"one server", kLegacy, [&](json& d) { dns(d)["servers"].erase(1); }, false},
        {"three servers", kLegacy, [&](json& d) { dns(d)["servers"].push_back(dns(d)["servers"][1]); }, false},
        {"server extra key", kLegacy, [&](json& d) { dns(d)["servers"][1]["server_port"] = 53; }, false},
        {"server type tcp", kLegacy, [&](json& d) { dns(d)["servers"][1]["type"] = "tcp"; }, false},
        {"server without type", kLegacy, [&](json& d) { dns(d)["servers"][1].erase("type"); }, false},
        {"detour direct", kLegacy, [&](json& d) { dns(d)["servers"][0]["detour"] = "direct"; }, false},
        {"detour null", kLegacy, [&](json& d) { dns(d)["servers"][0]["detour"] = nullptr; }, false},
        {"no rules", kLegacy, [&](json& d) { dns(d).erase("rules"); }, true},
        {"three rules", kLegacy,
         [&](json& d) {
             // The fixture's section has one rule, so two copies bring it to the maximum of three.
             for (int i = 0; i < 2; ++i) dns(d)["rules"].push_back(dns(d)["rules"][0]);
         },
         true},
        {"four rules", kLegacy,
         [&](json& d) {
             // Three copies make four rules, one over the limit, although each rule is valid by
             // itself.
             for (int i = 0; i < 3; ++i) dns(d)["rules"].push_back(dns(d)["rules"][0]);
         },
         false},
        {"rules not an array", kLegacy, [&](json& d) { dns(d)["rules"] = json::object(); }, false},
        {"rule extra key", kLegacy, [&](json& d) { dns(d)["rules"][0]["outbound"] = "any"; }, false},
        {"rule action", kLegacy, [&](json& d) { dns(d)["rules"][0]["action"] = "reject"; }, false},
        {"rule server", kLegacy, [&](json& d) { dns(d)["rules"][0]["server"] = "node-udp"; }, false},
        {"rule without domains", kLegacy, [&](json& d) { dns(d)["rules"][0].erase("domain_suffix"); }, false},
        {"rule empty domains", kLegacy, [&](json& d) { dns(d)["rules"][0]["domain_suffix"] = json::array(); }, false},
        {"rule bad domain", kLegacy, [&](json& d) { dns(d)["rules"][0]["domain_suffix"] = domains(3, "Corp.lan"); },
         false},
        {"rule 100,000 domains", kLegacy, [&](json& d) { dns(d)["rules"][0]["domain_suffix"] = domains(100'000); },
         true},
        {"rule 100,001 domains", kLegacy, [&](json& d) { dns(d)["rules"][0]["domain_suffix"] = domains(100'001); },
         false},
    });
}

TEST(ConfigurationPolicy, RouteSection) {
    const auto rules = [](json& d) -> json& { return d["route"]["rules"]; };
    // Pads with resolve rules because they are valid in both formats and have no domain list. They
    // imply no DNS rule, so a fallback document still matches its dns section and only the number
    // of rules is tested.
    const auto padTo = [&](json& d, std::size_t count) {
        while (rules(d).size() < count) rules(d).push_back({{"action", "resolve"}});
    };
    // Two of the refused fallback rows also regenerate the dns section: with empty rules or a
    // misplaced relay rule, the refusal should come from the route check and not from a dns
    // section that no longer fits.
    runRows({
        {"route extra key", kLegacy, [&](json& d) { d["route"]["rule_set"] = json::array(); }, false},
        {"route without rules", kLegacy, [&](json& d) { d["route"].erase("rules"); }, false},
        {"legacy empty rules", kLegacy, [&](json& d) { rules(d) = json::array(); }, true},
        {"legacy 8 rules", kLegacy, [&](json& d) { padTo(d, 8); }, true},
        {"legacy 9 rules", kLegacy, [&](json& d) { padTo(d, 9); }, false},
        {"legacy final and auto detect unexamined", kLegacy,
         [](json& d) {
             // The legacy format checks the names of these keys but not their values; the fallback
             // rows further down show the same keys being enforced.
             d["route"]["final"] = "block";
             d["route"]["auto_detect_interface"] = false;
             d["route"]["default_domain_resolver"] = 7;
         },
         true},
        {"legacy first rule judged like the rest", kLegacy,
         [&](json& d) {
             // Only a fallback document has its first rule compared with the relay rule. Here the
             // rule goes through checkRouteRule, which does not permit the inbound key.
             rules(d)[0] = {{"inbound", {"node-dns", "site-dns"}}, {"action", "hijack-dns"}};
         },
         false},
        {"fallback 9 rules", kFallback, [&](json& d) { padTo(d, 9); }, true},
        {"fallback 10 rules", kFallback, [&](json& d) { padTo(d, 10); }, false},
        {"fallback empty rules", kFallback, [&](json& d) { rules(d) = json::array(); }, false, true},
        {"relay rule reversed", kFallback,
         [&](json& d) {
             // The relay rule is compared as a whole and arrays are ordered, so the two tags
             // swapped make a different rule.
             rules(d)[0]["inbound"] = {"site-dns", "node-dns"};
         },
         false},
        {"relay rule extra key", kFallback, [&](json& d) { rules(d)[0]["protocol"] = "dns"; }, false},
        {"relay rule not first", kFallback, [&](json& d) { std::swap(rules(d)[0], rules(d)[1]); }, false, true},
        {"fallback final block", kFallback, [](json& d) { d["route"]["final"] = "block"; }, false},
        {"fallback final missing", kFallback, [](json& d) { d["route"].erase("final"); }, false},
        {"fallback final direct", kFallback, [](json& d) { d["route"]["final"] = "direct"; }, true, true},
        {"fallback final direct, dns for proxy", kFallback, [](json& d) { d["route"]["final"] = "direct"; }, false},
        {"fallback auto detect false", kFallback, [](json& d) { d["route"]["auto_detect_interface"] = false; }, false},
        {"fallback auto detect missing", kFallback, [](json& d) { d["route"].erase("auto_detect_interface"); }, false},
    });
}

TEST(ConfigurationPolicy, RouteRules) {
    // Legacy documents: rule 0 is the sniff rule, 2 the private-network rule, 3 the domain rule.
    runRows({
        {"sniff 1s", kLegacy, [](json& d) { rule(d, 0)["timeout"] = "1s"; }, false},
        {"sniff without timeout", kLegacy, [](json& d) { rule(d, 0).erase("timeout"); }, false},
        {"sniff extra key", kLegacy, [](json& d) { rule(d, 0)["protocol"] = "tls"; }, false},
        {"resolve alone", kLegacy,
         [](json& d) {
             // A resolve rule consists of its action alone.
             rule(d, 0) = {{"action", "resolve"}};
         },
         true},
        {"resolve with timeout", kLegacy,
         [](json& d) {
             // The timeout key is in the list shared by all rules, but the resolve branch narrows
             // that list to the action, so even the sniff rule's value is refused here.
             rule(d, 0) = {{"action", "resolve"}, {"timeout", "300ms"}};
         },
         false},
        {"hijack without protocol", kLegacy, [](json& d) { rule(d, 1).erase("protocol"); }, false},
        {"hijack protocol tls", kLegacy, [](json& d) { rule(d, 1)["protocol"] = "tls"; }, false},
        {"action reject", kLegacy,
         [](json& d) {
             // The only key is permitted, but reject matches none of the four known actions.
             rule(d, 1) = {{"action", "reject"}};
         },
         false},
        {"action missing", kLegacy, [](json& d) { rule(d, 1).erase("action"); }, false},
        {"unlisted key", kLegacy, [](json& d) { rule(d, 2)["inbound"] = {"mixed-in"}; }, false},
        {"route without outbound", kLegacy, [](json& d) { rule(d, 2).erase("outbound"); }, false},
        {"route to block", kLegacy, [](json& d) { rule(d, 2)["outbound"] = "block"; }, false},
        {"route with neither list", kLegacy,
         [](json& d) {
             // A route rule needs only a valid outbound; both lists may be absent. Its protocol
             // and timeout are permitted keys whose values are not examined, hence the odd ones
             // here.
             rule(d, 2) = {{"action", "route"}, {"outbound", "proxy"}, {"protocol", 1}, {"timeout", "x"}};
         },
         true},
        {"empty domain list", kLegacy, [](json& d) { rule(d, 3)["domain_suffix"] = json::array(); }, false},
        {"domains not a list", kLegacy, [](json& d) { rule(d, 3)["domain_suffix"] = "corp.lan"; }, false},
        {"one bad domain", kLegacy, [](json& d) { rule(d, 3)["domain_suffix"] = domains(5, "corp_lan.x"); }, false},
        {"domain not text", kLegacy, [](json& d) { rule(d, 3)["domain_suffix"][0] = 1; }, false},
        {"100,000 domains", kLegacy, [](json& d) { rule(d, 3)["domain_suffix"] = domains(100'000); }, true},
        {"100,001 domains", kLegacy, [](json& d) { rule(d, 3)["domain_suffix"] = domains(100'001); }, false},
        {"empty network list", kLegacy, [](json& d) { rule(d, 4)["ip_cidr"] = json::array(); }, false},
        {"bad network", kLegacy,
         [](json& d) {
             // The first network is fine and the second has a prefix longer than the 32 bits of an
             // IPv4 address; one bad entry is enough to refuse the list.
             rule(d, 4)["ip_cidr"] = {"10.0.0.0/8", "10.0.0.0/33"};
         },
         false},
        {"network with domain", kLegacy, [](json& d) { rule(d, 4)["ip_cidr"] = {"corp.lan"}; }, false},
        {"both lists", kLegacy, [](json& d) { rule(d, 4)["domain_suffix"] = {"a.lan"}; }, true},
        // Fallback: the website rules follow the route rules and must match the "dns" section.
        {"fallback new domain rule", kFallback,
         [](json& d) {
             // A domain rule to the proxy implies a DNS rule that uses the remote resolver.
             // Regenerating the dns section adds that rule, so the two sections agree.
             d["route"]["rules"].push_back({{"action", "route"}, {"outbound", "proxy"}, {"domain_suffix", {"x.lan"}}});
         },
         true, true},
        {"fallback domain rule without dns twin", kFallback,
         [](json& d) {
             // The same rule with the dns section left as it was: the implied DNS rule is missing
             // there and the comparison fails. In the next rows index 4 is the domain rule, one
             // further than in the legacy format because of the relay rule in front.
             d["route"]["rules"].push_back({{"action", "route"}, {"outbound", "proxy"}, {"domain_suffix", {"x.lan"}}});
         },
         false},
        {"fallback domain rule outbound changed", kFallback, [](json& d) { rule(d, 4)["outbound"] = "proxy"; }, false},
        {"fallback 100,000 domains", kFallback, [](json& d) { rule(d, 4)["domain_suffix"] = domains(100'000); }, true,
         true},
    });
}

}  // namespace
}  // namespace velora
