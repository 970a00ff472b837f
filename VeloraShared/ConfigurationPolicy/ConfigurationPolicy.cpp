/*
 * Checks a JSON configuration against a narrow fixed shape and writes it back compactly with a new
 * log section. The document becomes one tree, which the helpers walk through pointers, throwing
 * Invalid at the first broken rule. The inbounds decide the format: a direct relay among them
 * selects the fallback rules, otherwise the legacy ones apply, and the outbound, route and dns
 * checks depend on that choice. Route rules are walked before the fallback dns section, since the
 * domain rules found there are part of what it is compared with.
 */
#include "VeloraShared/ConfigurationPolicy/ConfigurationPolicy.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraShared/DNS/DNSFallback.h"
#include "VeloraShared/RoutingValueValidation/RoutingValueValidation.h"
#include "platform/json/JsonReader.h"
#include "platform/unicode/Unicode.h"

namespace velora::ConfigurationPolicy {
namespace {

using nlohmann::json;
using Keys = std::initializer_list<std::string_view>;

// Room for one mixed inbound, one tun and the two relays; checkInbounds enforces that split.
constexpr std::size_t kMaximumInbounds = 4;
// An exact count, not only a maximum. The legacy dns section uses it for its number of servers
// too.
constexpr std::size_t kOutbounds = 2;
// One more than the legacy limit, because a fallback document spends its first rule on the relays.
constexpr std::size_t kMaximumRouteRulesFallback = 9;
constexpr std::size_t kMaximumRouteRulesLegacy = 8;
constexpr std::size_t kMaximumListEntries = 100'000;
constexpr std::size_t kMaximumLegacyDNSRules = 3;
constexpr std::size_t kMaximumPluginOptions = 4096;
// The lowest port for a relay and for a mixed inbound without users. With a user, a mixed inbound
// may name any port from 0 to 65535.
constexpr std::int64_t kFirstUnprivilegedPort = 1024;

[[noreturn]] void reject() {
    throw Invalid(Invalid::rejected);
}

// The condition is evaluated before the call, so an expression that dereferences a member has to
// test its presence first, either in the same expression or in an earlier require.
void require(bool condition) {
    if (!condition) reject();
}

// Every key of `object` must be listed.
void keys(const json& object, Keys allowed) {
    // Only names are compared here: a listed key may hold any value unless the caller checks that
    // as well.
    for (const auto& [key, value] : object.items()) {
        bool listed = false;
        for (const std::string_view name : allowed) listed = listed || key == name;
        require(listed);
    }
}

// Gives null for an absent key, but a real pointer for a key whose value is JSON null. The
// difference matters: a detour of null counts as present and is refused.
const json* member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Accepts null, so the result of member can be passed straight in and an absent key simply fails
// the test.
bool isString(const json* value) {
    return value && value->is_string();
}
bool isObject(const json* value) {
    return value && value->is_object();
}

// Needs a string: on another type get_ref throws nlohmann's type_error, which callers would see
// instead of Invalid. The view refers to the tree's own text and must not outlive it.
std::string_view text(const json& value) {
    return value.get_ref<const std::string&>();
}

bool isText(const json* value, std::string_view expected) {
    return isString(value) && text(*value) == expected;
}

bool isOneOf(const json* value, Keys choices) {
    if (!isString(value)) return false;
    for (const std::string_view choice : choices) {
        if (text(*value) == choice) return true;
    }
    return false;
}

// An integer in [low, high]; reals (even 8080.0), booleans and texts are not integers.
bool isIntegerIn(const json* value, std::int64_t low, std::int64_t high) {
    if (!value || !value->is_number_integer()) return false;
    // The reader's unsigned and signed integers are compared each in its own type. Against 0 to
    // 65535, 18446744073709551615 fails the unsigned comparison; cast to signed first, it would
    // turn into -1 and pass the upper bound.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        return high >= 0 && number <= static_cast<std::uint64_t>(high) && static_cast<std::int64_t>(number) >= low;
    }
    const auto number = value->get<std::int64_t>();
    return number >= low && number <= high;
}

// Only for values isIntegerIn has accepted, as the cast gives a wrong number for an unsigned value
// above the signed range.
std::int64_t integer(const json& value) {
    return value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                      : value.get<std::int64_t>();
}

// Both bounds are inclusive, and equal bounds demand an exact count. Once this passes, the
// elements can go to keys and member without another type check.
bool isArrayOfObjects(const json* value, std::size_t minimum, std::size_t maximum) {
    if (!value || !value->is_array() || value->size() < minimum || value->size() > maximum) return false;
    for (const json& element : *value) {
        if (!element.is_object()) return false;
    }
    return true;
}

// 1...100,000 strings, each accepted by `valid`.
template <typename Check>
bool isValueList(const json* value, Check valid) {
    if (!value || !value->is_array() || value->empty() || value->size() > kMaximumListEntries) {
        return false;
    }
    for (const json& element : *value) {
        if (!element.is_string() || !valid(text(element))) return false;
    }
    return true;
}

// What later steps need from the inbounds. The mixed pointer leads into the parsed tree and is set
// once checkInbounds returns; relays maps each relay's tag to its port, and being empty or not it
// decides the format.
struct Inbounds {
    const json* mixed = nullptr;
    bool hasTun = false;
    std::map<std::string, std::int64_t, std::less<>> relays;
};

Inbounds checkInbounds(const json& inbounds) {
    Inbounds result;
    std::size_t mixedCount = 0;
    std::size_t tunCount = 0;
    for (const json& inbound : inbounds) {
        const json* type = member(inbound, "type");
        require(isString(type));
        if (text(*type) == "mixed") {
            keys(inbound, {"type", "tag", "listen", "listen_port", "users"});
            require(isText(member(inbound, "listen"), "127.0.0.1"));
            require(isIntegerIn(member(inbound, "listen_port"), 0, 65535));
            const json* users = member(inbound, "users");
            require(isArrayOfObjects(users, 0, 1));
            for (const json& user : *users) keys(user, {"username", "password"});
            ++mixedCount;
            result.mixed = &inbound;
        } else if (text(*type) == "tun") {
            keys(inbound, {"type", "tag", "address", "mtu", "auto_route", "dns_mode"});
            // Array equality includes the order, so the same two addresses swapped are refused.
            require(member(inbound, "address") &&
                    *member(inbound, "address") == json::array({"172.29.239.1/30", "fdfe:dcba:9876::1/126"}));
            // A plain comparison would not do: nlohmann treats 1500.0 and 1500 as equal, whereas
            // isIntegerIn refuses the real number.
            require(isIntegerIn(member(inbound, "mtu"), 1500, 1500));
            const json* autoRoute = member(inbound, "auto_route");
            // The type is tested first because get<bool> on a number throws type_error instead of
            // Invalid.
            require(autoRoute && autoRoute->is_boolean() && autoRoute->get<bool>());
            require(isText(member(inbound, "dns_mode"), "hijack"));
            ++tunCount;
        } else if (text(*type) == "direct") {
            const json* tag = member(inbound, "tag");
            require(isOneOf(tag, {DNSFallback::nodeInbound, DNSFallback::siteInbound}));
            const json* port = member(inbound, "listen_port");
            // Checked as an integer before the comparison below, which would take 5301.0 for 5301.
            require(isIntegerIn(port, kFirstUnprivilegedPort, 65535));
            require(!result.relays.contains(text(*tag)));
            // The whole object must equal the relay generated for this tag and port, so an extra,
            // missing or changed key is refused without listing the keys here.
            require(inbound == DNSFallback::relay(text(*tag), integer(*port)));
            result.relays.emplace(std::string(text(*tag)), integer(*port));
        } else {
            reject();
        }
    }
    // Inbounds may come in any order, so the counts can be judged only after the loop.
    require(mixedCount == 1 && tunCount <= 1);
    result.hasTun = tunCount == 1;
    return result;
}

void checkPluginOptions(std::string_view options) {
    // A grapheme takes at least one byte, so a text of up to 4096 bytes is within the limit
    // without counting; only longer texts need the count.
    if (options.size() > kMaximumPluginOptions) {
        require(unicode::graphemeCount(options, kMaximumPluginOptions) <= kMaximumPluginOptions);
    }
    std::size_t start = 0;
    // Splits at semicolons. For "tls;mux=4", nine bytes long, the pieces are 0 to 3 and 4 to 9;
    // then start is 10 and the loop ends. With an empty text it runs once, on an empty piece.
    while (start <= options.size()) {
        const std::size_t end = std::min(options.find(';', start), options.size());
        std::string_view piece = options.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // Leading equals signs do not belong to the name: "==mode=x" is cut to "mode=x" and gives
        // mode. A piece with no further equals sign, such as "tls", is a name as a whole.
        const std::size_t nameStart = piece.find_first_not_of('=');
        require(nameStart != std::string_view::npos);  // only "=" characters: no name
        piece.remove_prefix(nameStart);
        const std::string_view name = piece.substr(0, piece.find('='));
        require(name == "mode" || name == "tls" || name == "host" || name == "path" || name == "mux" ||
                name == "obfs" || name == "obfs-host");
    }
}

// Type and tag are required, and domain_resolver is required or forbidden by format. The plugin,
// tls, transport and obfs values are examined only when they have the expected JSON type; a value
// of another type is left as it is.
void checkProxyOutbound(const json& outbound, bool fallback) {
    keys(outbound,
         {"type", "tag", "server", "server_port", "server_ports", "password", "method", "uuid", "flow", "security",
          "alter_id", "tls", "transport", "obfs", "up_mbps", "down_mbps", "plugin", "plugin_opts", "domain_resolver"});
    if (fallback) {
        require(isText(member(outbound, "domain_resolver"), DNSFallback::nodeResolver));
    } else {
        require(!member(outbound, "domain_resolver"));
    }
    require(isOneOf(member(outbound, "type"), {"shadowsocks", "vless", "vmess", "hysteria2", "anytls"}));
    require(isText(member(outbound, "tag"), "proxy"));
    if (const json* plugin = member(outbound, "plugin"); isString(plugin)) {
        require(isOneOf(plugin, {"obfs-local", "v2ray-plugin"}));
    }
    if (const json* options = member(outbound, "plugin_opts"); isString(options)) {
        checkPluginOptions(text(*options));
    }
    if (const json* tls = member(outbound, "tls"); isObject(tls)) {
        keys(*tls, {"enabled", "server_name", "insecure", "alpn", "reality", "utls"});
        if (const json* reality = member(*tls, "reality"); isObject(reality)) {
            keys(*reality, {"enabled", "public_key", "short_id"});
        }
        if (const json* utls = member(*tls, "utls"); isObject(utls)) {
            keys(*utls, {"enabled", "fingerprint"});
        }
    }
    if (const json* transport = member(outbound, "transport"); isObject(transport)) {
        keys(*transport, {"type", "path", "host", "headers", "service_name"});
        require(isOneOf(member(*transport, "type"), {"ws", "http", "httpupgrade", "grpc"}));
        if (const json* headers = member(*transport, "headers"); isObject(headers)) {
            keys(*headers, {"Host"});
        }
    }
    if (const json* obfs = member(outbound, "obfs"); isObject(obfs)) {
        keys(*obfs, {"type", "password"});
        require(isText(member(*obfs, "type"), "salamander"));
    }
}

void validateLegacyDNS(const json& dns) {
    keys(dns, {"servers", "final", "strategy", "rules", "reverse_mapping"});
    const json* servers = member(dns, "servers");
    require(isArrayOfObjects(servers, kOutbounds, kOutbounds));
    for (const json& server : *servers) {
        keys(server, {"type", "tag", "server", "detour"});
        require(isOneOf(member(server, "type"), {"udp", "https"}));
        // A server may leave detour out, but if the key is there it must say proxy.
        if (const json* detour = member(server, "detour")) require(isText(detour, "proxy"));
    }
    if (const json* rules = member(dns, "rules")) {
        require(isArrayOfObjects(rules, 0, kMaximumLegacyDNSRules));
        for (const json& rule : *rules) {
            keys(rule, {"domain_suffix", "action", "server"});
            require(isText(member(rule, "action"), "route"));
            require(isOneOf(member(rule, "server"), {"remote", "bootstrap"}));
            require(isValueList(member(rule, "domain_suffix"), RoutingValueValidation::domain));
        }
    }
}

// A "route" rule with "domain_suffix": the DNS rule it implies resolves its names through the
// site chain when the traffic goes direct, else through the remote resolver.
struct WebsiteRule {
    // Points into the route rules of the parsed tree, so that array must not grow or shrink while
    // the WebsiteRule is in use.
    json* domains;
    std::string_view server;
};

// Checks one rule after the relay rule and notes the website rule a domain rule implies.
void checkRouteRule(json& rule, std::vector<WebsiteRule>& websiteRules) {
    // First the keys known to any of these rules; the sniff, resolve and hijack-dns branches then
    // narrow the list. The inbound key is not among them, so the relay rule passes only as the
    // first rule of a fallback document, where it is compared separately.
    keys(rule, {"protocol", "action", "ip_is_private", "outbound", "domain_suffix", "ip_cidr", "timeout"});
    const json* action = member(rule, "action");
    require(isString(action));
    const std::string_view name = text(*action);
    if (name == "sniff") {
        keys(rule, {"action", "timeout"});
        require(isText(member(rule, "timeout"), "300ms"));
    } else if (name == "resolve") {
        keys(rule, {"action"});
    } else if (name == "hijack-dns") {
        keys(rule, {"action", "protocol"});
        require(isText(member(rule, "protocol"), "dns"));
    } else if (name == "route") {
        const json* outbound = member(rule, "outbound");
        require(isOneOf(outbound, {"direct", "proxy"}));
        const auto domains = rule.find("domain_suffix");
        if (domains != rule.end()) require(isValueList(&*domains, RoutingValueValidation::domain));
        if (const json* networks = member(rule, "ip_cidr")) {
            require(isValueList(networks, RoutingValueValidation::cidr));
        }
        if (domains != rule.end()) {
            websiteRules.push_back(
                {&*domains, text(*outbound) == "direct" ? DNSFallback::siteResolver : std::string_view("remote")});
        }
    } else {
        reject();
    }
}

// The fallback "dns" section must be exactly the generated one for these ports and website
// rules. The domain lists (up to 800,000 names) are lent to the website rules for the check
// and given back afterwards instead of being copied.
void checkFallbackDNS(const json& dns, std::int64_t nodePort, std::int64_t sitePort,
                      const std::vector<WebsiteRule>& found, bool automatic) {
    std::vector<json> websiteRules;
    websiteRules.reserve(found.size());
    for (const WebsiteRule& rule : found) {
        // Moving a list out leaves null in its route rule until the loop below returns it.
        websiteRules.push_back(
            {{"domain_suffix", std::move(*rule.domains)}, {"action", "route"}, {"server", rule.server}});
    }
    DNSFallback::validate(dns, nodePort, sitePort, websiteRules, automatic);
    // Without this the output would hold null in place of each domain list. If the comparison
    // above throws, the lists stay here, but then validate discards the whole tree too.
    for (std::size_t i = 0; i < found.size(); ++i) {
        *found[i].domains = std::move(websiteRules[i]["domain_suffix"]);
    }
}

// Writes straight into the returned bytes, sparing a copy of a document of up to 32 MiB.
class ByteSink : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit ByteSink(Bytes& bytes) : bytes_(bytes) {}
    void write_character(char c) override { bytes_.push_back(static_cast<std::uint8_t>(c)); }
    void write_characters(const char* s, std::size_t length) override {
        bytes_.insert(bytes_.end(), reinterpret_cast<const std::uint8_t*>(s),
                      reinterpret_cast<const std::uint8_t*>(s) + length);
    }

private:
    Bytes& bytes_;
};

// Compact output with the keys of every object in sorted order (the tree's own order).
Bytes serialise(const json& root, std::size_t expectedSize) {
    Bytes bytes;
    bytes.reserve(expectedSize);
    nlohmann::detail::serializer<json> writer(std::make_shared<ByteSink>(bytes), ' ');
    // No pretty printing, no escaping of non-ASCII text, indent 0. The serializer's default error
    // handling is strict, so invalid UTF-8 throws.
    writer.dump(root, false, false, 0);
    return bytes;
}

}  // namespace

Bytes validate(ByteView document) {
    // 1. Size before anything is read, then parse.
    require(document.size() <= maximumDocumentBytes);
    json root = JsonReader::parse(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()),
                                  maximumDocumentBytes);
    require(root.is_object());

    // 2. Top level.
    keys(root, {"log", "dns", "inbounds", "outbounds", "route"});
    const json* inbounds = member(root, "inbounds");
    require(isArrayOfObjects(inbounds, 1, kMaximumInbounds));
    const json* outbounds = member(root, "outbounds");
    require(isArrayOfObjects(outbounds, kOutbounds, kOutbounds));
    const json* dns = member(root, "dns");
    require(isObject(dns));
    const json* route = member(root, "route");
    require(isObject(route));

    // 3.-5. Inbounds, the format, the unauthenticated local proxy.
    const Inbounds found = checkInbounds(*inbounds);
    const bool fallback = !found.relays.empty();
    const json& mixedPort = *member(*found.mixed, "listen_port");
    if (fallback) {
        // Only two tags are possible and neither can repeat, so a size of two means both are
        // present and the at calls find them.
        require(found.relays.size() == 2);
        const std::int64_t nodePort = found.relays.at(std::string(DNSFallback::nodeInbound));
        const std::int64_t sitePort = found.relays.at(std::string(DNSFallback::siteInbound));
        require(nodePort != sitePort);
        require(integer(mixedPort) != nodePort && integer(mixedPort) != sitePort);
        require(isText(member(*route, "default_domain_resolver"), DNSFallback::siteResolver));
    }
    // An empty users array means a proxy without a login: it cannot be combined with tun, and its
    // port must be at least 1024, which also rules out 0.
    if (member(*found.mixed, "users")->empty()) {
        require(!found.hasTun);
        require(isIntegerIn(&mixedPort, kFirstUnprivilegedPort, 65535));
    }

    // 6. Outbounds, each on its own.
    for (const json& outbound : *outbounds) {
        // Each outbound is judged alone, so two direct outbounds or two proxies pass as well.
        if (isText(member(outbound, "type"), "direct")) {
            keys(outbound, {"type", "tag"});
            require(isText(member(outbound, "tag"), "direct"));
        } else {
            checkProxyOutbound(outbound, fallback);
        }
    }

    // 7. The legacy "dns" section; the fallback one is compared whole in step 11.
    if (!fallback) validateLegacyDNS(*dns);

    // 8.-10. Route.
    keys(*route, {"rules", "final", "auto_detect_interface", "default_domain_resolver"});
    const json* rules = member(*route, "rules");
    require(isArrayOfObjects(rules, 0, fallback ? kMaximumRouteRulesFallback : kMaximumRouteRulesLegacy));
    std::size_t firstChecked = 0;
    if (fallback) {
        require(!rules->empty() &&
                (*rules)[0] == json{{"inbound", json::array({DNSFallback::nodeInbound, DNSFallback::siteInbound})},
                                    {"action", "hijack-dns"}});
        require(isOneOf(member(*route, "final"), {"direct", "proxy"}));
        const json* autoDetect = member(*route, "auto_detect_interface");
        require(autoDetect && autoDetect->is_boolean() && autoDetect->get<bool>());
        // The relay rule has just been compared whole, and checkRouteRule would refuse its inbound
        // key, so the walk starts after it.
        firstChecked = 1;
    }
    std::vector<WebsiteRule> websiteRules;
    // Both keys are known to exist by now, so operator[] inserts nothing. The reference is mutable
    // because the domain lists are later moved out and back.
    json& ruleList = root["route"]["rules"];
    for (std::size_t i = firstChecked; i < ruleList.size(); ++i) checkRouteRule(ruleList[i], websiteRules);

    // 11. The "dns" section of the fallback format.
    if (fallback) {
        checkFallbackDNS(*dns, found.relays.at(std::string(DNSFallback::nodeInbound)),
                         found.relays.at(std::string(DNSFallback::siteInbound)), websiteRules,
                         isText(member(*route, "final"), "direct"));
    }

    // 12.-13. The fixed log, then compact output with sorted keys.
    root["log"] = fallback ? json{{"level", "debug"}, {"timestamp", false}} : json{{"disabled", true}};
    // The new log section takes at most 42 bytes with its key and comma, so 64 extra bytes cover
    // it. The size is only a reserve; the output may still grow past it.
    return serialise(root, document.size() + 64);
}

}  // namespace velora::ConfigurationPolicy
