/*
 * Turns a subscription node into the JSON outbound entry for the core. A VMess link is a Base64
 * JSON document and goes through `vmess`; the other protocols are parsed as URLs in `outbound`,
 * after a fully encoded SS link has been unpacked into one. Both routes put their options into a
 * `Query` map with lower-case names, from which `tls` and `transport` build their parts of the
 * entry. Malformed links and features that cannot be carried over end in exceptions, so a caller
 * never gets a half-built entry.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/account/SubscriptionParser.h"
#include "VeloraClient/connection/CoreConfiguration.h"
#include "VeloraClient/connection/CoreError.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/crypto/Uuid.h"
#include "platform/json/JsonReader.h"
#include "platform/unicode/Unicode.h"
#include "platform/url/PercentCoding.h"
#include "platform/url/Url.h"

namespace velora::CoreConfiguration {
namespace {

using json = nlohmann::json;
using Query = std::map<std::string, std::string>;

constexpr std::size_t maximumVMessPayload = 65'536;

// For links that are malformed; `unsupported` is for readable ones that ask for something not
// offered here. As neither returns, callers use a checked value right after the call, and
// `transport` can end without a return.
[[noreturn]] void invalidNode() {
    throw CoreError(CoreError::invalidNode);
}
[[noreturn]] void unsupported(std::string detail) {
    throw CoreError(CoreError::unsupported, std::move(detail));
}

// Tells an absent item from one present but empty; several defaults below apply only to the absent
// one.
std::optional<std::string> value(const Query& query, const std::string& name) {
    auto found = query.find(name);
    if (found == query.end()) return std::nullopt;
    return found->second;
}

// A true result also means that `query.at(name)` cannot throw, which the callers rely on.
bool nonEmpty(const Query& query, const std::string& name) {
    auto found = query.find(name);
    return found != query.end() && !found->second.empty();
}

std::string decoded(std::string_view text) {
    auto plain = url::percentDecode(text);
    if (!plain) invalidNode();
    return *plain;
}

// An optional sign and decimal digits within a signed 64-bit integer.
std::optional<std::int64_t> decimal(std::string_view text) {
    // from_chars takes a minus but no plus, so the plus is removed here. The second check stops
    // "+-5" from being read as -5. Text with anything after the digits, such as "443x", gives
    // none, as does a number that overflows.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') return std::nullopt;
    }
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// Empty pieces are dropped: "a,,b," gives a and b, and empty text gives an empty list.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    while (true) {
        auto at = text.find(separator);
        std::string_view piece = text.substr(0, at);
        if (!piece.empty()) pieces.emplace_back(piece);
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

bool isUuid(std::string_view text) {
    // The length test limits the match to the usual form of 32 digits and 4 hyphens, whatever else
    // `fromText` may take.
    return text.size() == 36 && crypto::Uuid::fromText(text).has_value();
}

// Query items: names lower-cased, values percent-decoded, the last occurrence winning.
Query queryItems(const std::optional<std::string>& query) {
    Query items;
    if (!query) return items;
    std::string_view rest = *query;
    while (true) {
        // Items are separated before decoding, so an encoded %26 or %3D stays part of its value.
        // Only the first `=` divides name and value: "pbk=abc=" keeps "abc=".
        auto at = rest.find('&');
        std::string_view item = rest.substr(0, at);
        auto equals = item.find('=');
        // Lower-casing is why lookups elsewhere use names such as "headertype" and
        // "allowinsecure": "SNI=a&sni=b" is one item with the value b.
        std::string name = unicode::toLowerFull(decoded(item.substr(0, equals)));
        items[name] = equals == std::string_view::npos ? std::string() : decoded(item.substr(equals + 1));
        if (at == std::string_view::npos) return items;
        rest.remove_prefix(at + 1);
    }
}

json tls(const Query& query, const std::string& host, bool reality = false) {
    json object = {{"enabled", true}};
    std::string serverName = host;
    // The first of the three names that is present wins, even with an empty value; the host serves
    // only when all are absent.
    for (const char* name : {"sni", "servername", "peer"}) {
        if (auto item = value(query, name)) {
            serverName = *item;
            break;
        }
    }
    object["server_name"] = serverName;
    // "insecure" takes precedence whenever it is present: insecure=0 with allowInsecure=1 keeps
    // certificate checks on.
    std::string insecure = value(query, "insecure").value_or(value(query, "allowinsecure").value_or("0"));
    insecure = unicode::toLowerFull(insecure);
    object["insecure"] = insecure == "1" || insecure == "true";
    if (nonEmpty(query, "alpn")) object["alpn"] = split(query.at("alpn"), ',');
    if (reality) {
        // A public key is required for reality, while the short id may be empty.
        if (!nonEmpty(query, "pbk")) invalidNode();
        object["reality"] = {
            {"enabled", true}, {"public_key", query.at("pbk")}, {"short_id", value(query, "sid").value_or("")}};
    }
    // Reality always gets a `utls` entry, with "chrome" when the link names no fingerprint; plain
    // TLS gets one only on request.
    if (nonEmpty(query, "fp"))
        object["utls"] = {{"enabled", true}, {"fingerprint", query.at("fp")}};
    else if (reality)
        object["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    return object;
}

std::optional<json> transport(const std::string& name, const Query& query) {
    // Plain TCP needs no transport entry, so the result is none and callers leave the key out. A
    // header type other than "none", even an empty one, is refused rather than ignored.
    if (name.empty() || name == "tcp" || name == "raw") {
        auto header = value(query, "headertype");
        if (header && *header != "none") unsupported(L10n::text("TCP HTTP 伪装"));
        return std::nullopt;
    }
    if (name == "ws") {
        json object = {{"type", "ws"}, {"path", value(query, "path").value_or("/")}};
        if (nonEmpty(query, "host")) object["headers"] = {{"Host", query.at("host")}};
        return object;
    }
    if (name == "grpc") {
        // The path stands in for a missing service name. A VMess link depends on this, since
        // `vmess` passes on a path but no service name.
        return json{{"type", "grpc"},
                    {"service_name", value(query, "servicename").value_or(value(query, "path").value_or(""))}};
    }
    if (name == "h2" || name == "http") {
        auto host = value(query, "host");
        // Here the host is a list, "a,b" giving two entries; for httpupgrade below it stays a
        // single string.
        return json{{"type", "http"},
                    {"path", value(query, "path").value_or("/")},
                    {"host", host ? split(*host, ',') : std::vector<std::string>()}};
    }
    if (name == "httpupgrade") {
        return json{{"type", "httpupgrade"},
                    {"path", value(query, "path").value_or("/")},
                    {"host", value(query, "host").value_or("")}};
    }
    unsupported(L10n::text("传输方式 ", arg(name)));
}

// The plugin options the helper lets through to the core, in their order and as written; the
// others (fast-open, log levels and the like) do not change where traffic goes and are left out, so
// that the node can still connect. Each left-out option's name (or the whole piece when it has
// none) goes to `dropped`.
std::string allowedPluginOptions(std::string_view options, std::vector<std::string>* dropped) {
    static constexpr std::string_view allowed[] = {"mode", "tls", "host", "path", "mux", "obfs", "obfs-host"};
    std::string kept;
    // For example, "obfs=http;fast-open;obfs-host=a" returns "obfs=http;obfs-host=a" and reports
    // "fast-open".
    for (const std::string& piece : split(options, ';')) {
        // Leading `=` signs are skipped only to find the name: "=mode=x" is matched as "mode" but
        // kept unchanged. A piece made of nothing but `=` has no name and is dropped.
        const std::size_t nameStart = piece.find_first_not_of('=');
        const std::string_view name =
            nameStart == std::string::npos
                ? std::string_view()
                : std::string_view(piece).substr(nameStart, piece.find('=', nameStart) - nameStart);
        if (!name.empty() && std::find(std::begin(allowed), std::end(allowed), name) != std::end(allowed)) {
            if (!kept.empty()) kept += ';';
            kept += piece;
        } else if (dropped) {
            dropped->emplace_back(name.empty() ? std::string_view(piece) : name);
        }
    }
    return kept;
}

// A VMess field in plain text form; empty when absent or not a scalar.
std::string field(const json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end()) return {};
    const json& item = *found;
    if (item.is_string()) return item.get<std::string>();
    if (item.is_number_integer()) return item.dump();
    // A whole number written as a float loses its fraction: 443.0 becomes "443", which `decimal`
    // accepts, while 1.5 stays "1.5" and is refused there.
    if (item.is_number_float()) {
        double number = item.get<double>();
        if (number == static_cast<double>(static_cast<std::int64_t>(number)) && number > -9.2e18 && number < 9.2e18)
            return std::to_string(static_cast<std::int64_t>(number));
        return item.dump();
    }
    if (item.is_boolean()) return item.get<bool>() ? "true" : "false";
    return {};
}

std::string dropPrefix(const std::string& text, std::size_t count) {
    // Text shorter than the prefix gives an empty string, where `substr` alone would throw.
    return text.size() <= count ? std::string() : text.substr(count);
}

json vmess(const std::string& link) {
    std::string payload = dropPrefix(link, 8);
    payload = payload.substr(0, payload.find('#'));
    auto bytes = SubscriptionParser::decodeBase64(payload);
    if (!bytes) invalidNode();
    json document = JsonReader::parse(toString(*bytes), maximumVMessPayload);
    // A bare value such as 5 raises the JSON library's parse error, while an array raises
    // `invalidNode`, so callers meet two exception types.
    if (!document.is_object() && !document.is_array())
        throw json::parse_error::create(101, 0, "a VMess payload must be an object or an array", nullptr);
    if (document.is_array()) invalidNode();

    const std::string add = field(document, "add");
    const std::string id = field(document, "id");
    if (add.empty() || !isUuid(id)) invalidNode();
    auto port = decimal(field(document, "port"));
    if (!port || *port < 1 || *port > 65535) invalidNode();
    const std::string security = field(document, "scy");
    json object = {{"type", "vmess"},
                   {"tag", "proxy"},
                   {"server", add},
                   {"server_port", *port},
                   {"uuid", id},
                   {"security", security.empty() ? "auto" : security},
                   {"alter_id", decimal(field(document, "aid")).value_or(0)}};

    Query query;
    // Empty fields are left out so that the defaults for absent items apply: an empty path then
    // becomes "/" for a ws transport.
    for (const char* name : {"path", "host", "sni", "alpn", "fp"}) {
        std::string text = field(document, name);
        if (!text.empty()) query[name] = text;
    }
    // Stored under the name `transport` looks up, and only when not empty, because an empty header
    // type would be refused for TCP.
    if (std::string type = field(document, "type"); !type.empty()) query["headertype"] = type;
    const bool withTls = field(document, "tls") == "tls";
    // Without an sni the Host header names the server, and without that the address: add "a" with
    // host "b" gives server name b.
    if (withTls && !query.contains("sni")) query["sni"] = query.contains("host") ? query.at("host") : add;
    if (withTls) object["tls"] = tls(query, add);
    std::string network = field(document, "net");
    if (auto carried = transport(network.empty() ? "tcp" : network, query)) object["transport"] = *carried;
    return object;
}

std::string utf8(const Bytes& bytes) {
    std::string text = toString(bytes);
    // Lossy decoding changes the text exactly when it holds invalid UTF-8. Such text must not get
    // into the JSON, since nlohmann's `dump` throws on it.
    if (unicode::decodeUtf8Lossy(text) != text) invalidNode();
    return text;
}

std::string withoutBrackets(const std::string& host) {
    // Trims brackets at both ends only, as around an IPv6 literal; text made of brackets alone
    // gives an empty string.
    std::size_t first = host.find_first_not_of("[]");
    if (first == std::string::npos) return {};
    std::size_t last = host.find_last_not_of("[]");
    return host.substr(first, last - first + 1);
}

}  // namespace

nlohmann::json outbound(const VeloraNode& node, std::vector<std::string>* droppedOptions) {
    if (node.protocolName == "VMess") return vmess(node.uri);

    std::string address = node.uri;
    if (node.protocolName == "SS" && address.find('@') == std::string::npos) {
        std::string payload = dropPrefix(address, 5);
        payload = payload.substr(0, payload.find('#'));
        auto bytes = SubscriptionParser::decodeBase64(payload);
        if (!bytes) invalidNode();
        address = "ss://" + utf8(*bytes);
    }

    auto parts = url::parse(address);
    if (!parts || !parts->host || parts->host->empty() || !parts->user || parts->user->empty()) invalidNode();
    // Decoding follows the URL split, so an encoded `@` or `:` in the credentials cannot shift the
    // boundaries.
    const std::string host = decoded(*parts->host);
    const std::string user = decoded(*parts->user);
    const std::optional<std::string> password =
        parts->password ? std::optional<std::string>(decoded(*parts->password)) : std::nullopt;
    // A missing port means 443, while an explicit 0 is refused.
    const std::int64_t port = parts->port.value_or(443);
    if (host.empty() || port < 1 || port > 65535) invalidNode();
    const Query query = queryItems(parts->query);

    json object = {{"tag", "proxy"}, {"server", withoutBrackets(host)}, {"server_port", port}};
    const std::string& protocol = node.protocolName;
    if (protocol == "SS") {
        std::string credentials;
        // With a password in the URL, method and password are already in plain text; otherwise the
        // user part is their Base64 form.
        if (password) {
            credentials = user + ":" + *password;
        } else {
            auto bytes = SubscriptionParser::decodeBase64(user);
            if (!bytes) invalidNode();
            credentials = utf8(*bytes);
        }
        // The first colon divides, so a password may hold further ones: "m:a:b" is method m with
        // password "a:b". Neither side may be empty.
        auto colon = credentials.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == credentials.size()) invalidNode();
        object["type"] = "shadowsocks";
        object["method"] = credentials.substr(0, colon);
        object["password"] = credentials.substr(colon + 1);
        if (nonEmpty(query, "plugin")) {
            const std::string& plugin = query.at("plugin");
            auto semicolon = plugin.find(';');
            std::vector<std::string> pieces;
            // The part before the first `;` is the plugin name and the rest its options. With an
            // empty first part the rest moves up and is judged as the name.
            for (std::string piece : {plugin.substr(0, semicolon),
                                      semicolon == std::string::npos ? std::string() : plugin.substr(semicolon + 1)}) {
                if (!piece.empty()) pieces.push_back(piece);
            }
            const std::string name = pieces.empty() ? std::string() : pieces.front();
            if (name != "obfs-local" && name != "simple-obfs" && name != "v2ray-plugin")
                unsupported(L10n::text("SS 插件 ", arg(name)));
            // Both names end up as "obfs-local": "simple-obfs;obfs=http;fast-open" gives that
            // plugin with the options "obfs=http".
            object["plugin"] = name == "simple-obfs" ? "obfs-local" : name;
            if (pieces.size() > 1) {
                std::string options = allowedPluginOptions(pieces[1], droppedOptions);
                if (!options.empty()) object["plugin_opts"] = std::move(options);
            }
        }
    } else if (protocol == "VLESS") {
        if (!isUuid(user)) invalidNode();
        object["type"] = "vless";
        object["uuid"] = user;
        if (nonEmpty(query, "flow")) object["flow"] = query.at("flow");
        if (auto encryption = value(query, "encryption"); encryption && !encryption->empty() && *encryption != "none")
            unsupported("VLESS encryption");
        // Only an absent item counts as "none"; an empty one is refused on the next line.
        const std::string security = value(query, "security").value_or("none");
        if (security != "none" && security != "tls" && security != "reality") unsupported(L10n::text("TLS 模式"));
        if (security != "none") object["tls"] = tls(query, host, security == "reality");
        if (auto carried = transport(value(query, "type").value_or("tcp"), query)) object["transport"] = *carried;
    } else if (protocol == "Hy2" || protocol == "AnyTLS") {
        object["type"] = protocol == "Hy2" ? "hysteria2" : "anytls";
        // The URL parser splits at a colon, but here the whole user part is the password, so "a:b"
        // is put together again.
        object["password"] = password ? user + ":" + *password : user;
        object["tls"] = tls(query, host);
        if (protocol == "Hy2") {
            if (auto obfs = value(query, "obfs")) {
                if (*obfs == "salamander") {
                    auto secret = value(query, "obfs-password");
                    // The underscore spelling is read only when the hyphenated one is absent; an
                    // empty hyphenated one is refused.
                    if (!secret) secret = value(query, "obfs_password");
                    if (!secret || secret->empty()) unsupported(L10n::text("Hy2 混淆参数"));
                    object["obfs"] = {{"type", "salamander"}, {"password", *secret}};
                } else if (!obfs->empty() && *obfs != "none" && *obfs != "plain") {
                    unsupported(L10n::text("Hy2 混淆参数"));
                }
            }
            for (const char* name : {"up_mbps", "down_mbps"}) {
                if (auto item = value(query, name)) {
                    // A rate that is unreadable, zero or negative is left out, and the node stays
                    // usable without it.
                    if (auto rate = decimal(*item); rate && *rate > 0) object[name] = *rate;
                }
            }
            if (nonEmpty(query, "mport")) {
                std::vector<std::string> ports = split(query.at("mport"), ',');
                // Port ranges change from a hyphen to a colon: "2000-3000,443" becomes "2000:3000"
                // and "443". This list replaces the single port set earlier.
                for (auto& entry : ports) std::replace(entry.begin(), entry.end(), '-', ':');
                object.erase("server_port");
                object["server_ports"] = ports;
            }
        }
    } else {
        unsupported(protocol);
    }
    return object;
}

}  // namespace velora::CoreConfiguration
