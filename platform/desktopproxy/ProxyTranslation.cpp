/*
 * Carries desktop proxy settings between three shapes: the proxies dictionary, GNOME's keys and
 * KDE's keys each have a reader and a writer, with DesktopProxySettings in the middle. A KDE store
 * becomes a dictionary through fromKdeValues and then toProxies, and the way back is toSettings
 * and then toKdeValues. The functions share no state and need no order of calls. Readers do not
 * refuse input: a missing key, a value of the wrong type or a port out of range reads as empty, 0
 * or the default, so a caller cannot tell those cases apart.
 */
#include "platform/desktopproxy/ProxyTranslation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velora::desktopproxy::ProxyTranslation {
namespace {

using plist::member;
using plist::PlistArray;
using plist::PlistDict;
using plist::PlistValue;

constexpr const char* autoConfigEnable = "ProxyAutoConfigEnable";
constexpr const char* autoConfigUrl = "ProxyAutoConfigURLString";
constexpr const char* autoDiscoveryEnable = "ProxyAutoDiscoveryEnable";
constexpr const char* exceptions = "ExceptionsList";

// The three proxies: dictionary prefix and the store's endpoint.
template <class Settings>
auto endpoints(Settings& settings) {
    using Endpoint = std::conditional_t<std::is_const_v<Settings>, const ProxyEndpoint, ProxyEndpoint>;
    // The pointers lead into the caller's settings, so a loop over this array can fill them in
    // place, and the array must not outlive them. The prefixes are spelled as the dictionary needs
    // them; the GNOME functions lower their case to get "http", "https" and "socks".
    return std::array<std::pair<const char*, Endpoint*>, 3>{
        {{"HTTP", &settings.http}, {"HTTPS", &settings.https}, {"SOCKS", &settings.socks}}};
}

bool isOn(const PlistDict& proxies, const std::string& key) {
    return plist::isTrueNumber(member(proxies, key));
}

std::string text(const PlistDict& proxies, const std::string& key) {
    const PlistValue* value = member(proxies, key);
    const auto* string = value ? value->as<std::string>() : nullptr;
    return string ? *string : std::string();
}

std::int64_t port(const PlistDict& proxies, const std::string& key) {
    const PlistValue* value = member(proxies, key);
    if (!value) return 0;
    // 0 stands for "no port" throughout, so a number outside 0 to 65535 becomes that instead of
    // being clamped. The range is tested before the cast below because converting a double that
    // does not fit the integer is undefined; 8080.9 gives 8080, and NaN fails the test and gives
    // 0.
    if (const auto* integer = value->as<std::int64_t>()) return *integer >= 0 && *integer <= 65535 ? *integer : 0;
    if (const auto* real = value->as<double>())
        return *real >= 0 && *real <= 65535 ? static_cast<std::int64_t>(*real) : 0;
    return 0;
}

std::string trimmed(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r");
    // Text of nothing but blanks has to stop here, since substr throws for a start of npos.
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A store value as text: a string as it is, bytes as they are.
std::string bytesOf(const PlistDict& values, const std::string& key) {
    const PlistValue* value = member(values, key);
    if (!value) return "";
    if (const auto* string = value->as<std::string>()) return *string;
    if (const auto* bytes = value->as<Bytes>()) return std::string(bytes->begin(), bytes->end());
    return "";
}

// "http://host port", "http://host:port", "host:port" or "[v6]:port".
ProxyEndpoint parseEndpoint(std::string value) {
    ProxyEndpoint endpoint;
    if (auto scheme = value.find("://"); scheme != std::string::npos) value = value.substr(scheme + 3);
    value = trimmed(value);
    std::string portText;
    if (auto space = value.rfind(' '); space != std::string::npos) {
        portText = trimmed(value.substr(space + 1));
        value = trimmed(value.substr(0, space));
    } else if (auto colon = value.rfind(':'); colon != std::string::npos &&
                                              (value.front() != '[' || value.find(']') < colon) &&
                                              (value.find(':') == colon || value.front() == '[')) {
        portText = value.substr(colon + 1);
        value = value.substr(0, colon);
    }
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
    endpoint.host = value;
    // At most five digits reach stoll, so it cannot throw for text that is no number or too large.
    // "99999" passes this test and is then turned into 0; a port with other characters leaves the
    // endpoint's default.
    if (!portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos) {
        endpoint.port = std::stoll(portText);
        if (endpoint.port > 65535) endpoint.port = 0;
    }
    return endpoint;
}

std::string formatEndpoint(const char* scheme, const ProxyEndpoint& endpoint) {
    // Without a host there is nothing to write, so a port that stands alone, such as 8443 with an
    // empty host, does not survive in KDE's form.
    if (endpoint.host.empty()) return "";
    const bool literalV6 = endpoint.host.find(':') != std::string::npos;
    std::string host = literalV6 ? "[" + endpoint.host + "]" : endpoint.host;
    return std::string(scheme) + "://" + host + (endpoint.port ? " " + std::to_string(endpoint.port) : "");
}

std::vector<std::string> splitList(const std::string& value) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(value);
    while (std::getline(in, item, ',')) {
        // Empty items are dropped, so "localhost, ,*.lan," gives two names and empty text gives
        // none.
        if (auto text = trimmed(item); !text.empty()) items.push_back(text);
    }
    return items;
}

std::string joinList(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

std::string lowerCase(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char may have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

PlistDict toProxies(const DesktopProxySettings& settings) {
    PlistDict proxies;
    const bool manual = settings.mode == "manual";
    const bool automatic = settings.mode == "auto";
    for (const auto& [prefix, endpoint] : endpoints(settings)) {
        const std::string kind = prefix;
        // The switch needs both manual mode and a host, but host and port are written in every
        // mode, so what is set aside survives the trip.
        proxies[kind + "Enable"] = std::int64_t{manual && !endpoint->host.empty() ? 1 : 0};
        if (!endpoint->host.empty()) proxies[kind + "Proxy"] = endpoint->host;
        if (endpoint->port != 0) proxies[kind + "Port"] = endpoint->port;
    }
    proxies[autoConfigEnable] = std::int64_t{automatic && !settings.autoconfigUrl.empty() ? 1 : 0};
    if (!settings.autoconfigUrl.empty()) proxies[autoConfigUrl] = settings.autoconfigUrl;
    // The address alone separates the two automatic switches, so at most one is 1: "auto" with an
    // address turns on the line above, "auto" without one turns on discovery.
    proxies[autoDiscoveryEnable] = std::int64_t{automatic && settings.autoconfigUrl.empty() ? 1 : 0};
    PlistArray hosts(settings.ignoreHosts.begin(), settings.ignoreHosts.end());
    proxies[exceptions] = std::move(hosts);
    return proxies;
}

DesktopProxySettings toSettings(const PlistDict& proxies) {
    DesktopProxySettings settings;
    bool anyProxy = false;
    for (const auto& [prefix, endpoint] : endpoints(settings)) {
        const std::string kind = prefix;
        endpoint->host = text(proxies, kind + "Proxy");
        endpoint->port = port(proxies, kind + "Port");
        anyProxy = anyProxy || (isOn(proxies, kind + "Enable") && !endpoint->host.empty());
    }
    settings.autoconfigUrl = text(proxies, autoConfigUrl);
    if (anyProxy) {
        settings.mode = "manual";
        for (const auto& [prefix, endpoint] : endpoints(settings)) {
            // Hosts are cleared in a second pass, once it is known that some proxy is on. With
            // HTTP off at host "a" and SOCKS on at host "b", the mode is "manual" and "a" is
            // dropped; had SOCKS been off too, "a" would stay.
            if (!isOn(proxies, std::string(prefix) + "Enable")) endpoint->host.clear();
        }
    } else if (isOn(proxies, autoConfigEnable) && !settings.autoconfigUrl.empty()) {
        settings.mode = "auto";
    } else if (isOn(proxies, autoDiscoveryEnable)) {
        settings.mode = "auto";
        // An address left here would make the same "auto" mean a script instead of discovery.
        settings.autoconfigUrl.clear();
    }
    if (const PlistValue* list = member(proxies, exceptions)) {
        if (const auto* hosts = list->as<PlistArray>()) {
            for (const auto& host : *hosts) {
                if (const auto* name = host.as<std::string>()) settings.ignoreHosts.push_back(*name);
            }
        }
    }
    return settings;
}

PlistDict toGnomeValues(const DesktopProxySettings& settings) {
    PlistDict values{{"mode", settings.mode},
                     {"autoconfig-url", settings.autoconfigUrl},
                     {"ignore-hosts", PlistArray(settings.ignoreHosts.begin(), settings.ignoreHosts.end())}};
    for (const auto& [prefix, endpoint] : endpoints(settings)) {
        const std::string child = lowerCase(prefix);
        // Empty hosts and zero ports are given too, so writing these values replaces what the
        // store held before.
        values[child + "/host"] = endpoint->host;
        values[child + "/port"] = endpoint->port;
    }
    return values;
}

DesktopProxySettings fromGnomeValues(const PlistDict& values) {
    DesktopProxySettings settings;
    // The mode is taken as it stands, known or not. One that is neither "manual" nor "auto" leaves
    // every switch off in toProxies.
    if (auto mode = text(values, "mode"); !mode.empty()) settings.mode = mode;
    settings.autoconfigUrl = text(values, "autoconfig-url");
    if (const PlistValue* list = member(values, "ignore-hosts")) {
        if (const auto* hosts = list->as<PlistArray>()) {
            for (const auto& host : *hosts) {
                if (const auto* name = host.as<std::string>()) settings.ignoreHosts.push_back(*name);
            }
        }
    }
    for (const auto& [prefix, endpoint] : endpoints(settings)) {
        const std::string child = lowerCase(prefix);
        endpoint->host = text(values, child + "/host");
        endpoint->port = port(values, child + "/port");
    }
    return settings;
}

PlistDict toKdeValues(const DesktopProxySettings& settings) {
    std::string type = "0";
    if (settings.mode == "manual") type = "1";
    if (settings.mode == "auto") type = settings.autoconfigUrl.empty() ? "3" : "2";
    // Both web proxies get the "http" scheme; parseEndpoint discards it, so reading back does not
    // depend on it.
    PlistDict values{
        {"ProxyType", type},
        {"httpProxy", formatEndpoint("http", settings.http)},
        {"httpsProxy", formatEndpoint("http", settings.https)},
        {"socksProxy", formatEndpoint("socks", settings.socks)},
        {"NoProxyFor", joinList(settings.ignoreHosts)},
    };
    if (!settings.autoconfigUrl.empty()) values["Proxy Config Script"] = settings.autoconfigUrl;
    return values;
}

DesktopProxySettings fromKdeValues(const PlistDict& values) {
    DesktopProxySettings settings;
    // Trimming lets "1 " still match, as the types are compared as text.
    const std::string type = trimmed(bytesOf(values, "ProxyType"));
    settings.http = parseEndpoint(bytesOf(values, "httpProxy"));
    settings.https = parseEndpoint(bytesOf(values, "httpsProxy"));
    settings.socks = parseEndpoint(bytesOf(values, "socksProxy"));
    settings.ignoreHosts = splitList(bytesOf(values, "NoProxyFor"));
    settings.autoconfigUrl = bytesOf(values, "Proxy Config Script");
    if (type == "1") {
        settings.mode = "manual";
    } else if (type == "2") {
        settings.mode = "auto";
    } else if (type == "3") {
        settings.mode = "auto";
        settings.autoconfigUrl.clear();
    }
    return settings;
}

}  // namespace velora::desktopproxy::ProxyTranslation
