/*
 * Translates proxy settings between the DesktopProxySettings struct and property-list
 * dictionaries, without keeping any state. toProxies turns one mode plus its endpoints into
 * separate on/off numbers, toSettings folds such numbers back into one mode, and toGnomeValues
 * spells out the settings in another set of keys. All three walk the proxies through endpoints(),
 * so a prefix and its struct field are paired in one place. Missing or wrongly typed dictionary
 * values read as off, empty or 0 and are not reported.
 */
#include "platform/sysconfig/ProxyTranslation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace velora::sysconfig::ProxyTranslation {
namespace {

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
    // The pointers lead into the caller's settings, so writing through them changes that object,
    // and it must outlive the array.
    return std::array<std::pair<const char*, Endpoint*>, 3>{
        {{"HTTP", &settings.http}, {"HTTPS", &settings.https}, {"SOCKS", &settings.socks}}};
}

// The pointer refers into the dictionary and is valid only while that entry stays; null means the
// key is absent.
const PlistValue* member(const PlistDict& proxies, const std::string& key) {
    auto found = proxies.find(key);
    return found == proxies.end() ? nullptr : &found->second;
}

// A number whose Boolean value is true.
bool isOn(const PlistDict& proxies, const std::string& key) {
    const PlistValue* value = member(proxies, key);
    if (!value) return false;
    if (const auto* flag = value->as<bool>()) return *flag;
    if (const auto* integer = value->as<std::int64_t>()) return *integer != 0;
    if (const auto* real = value->as<double>()) return *real != 0;
    return false;
}

// A missing key and a value that is not a string both give an empty string, which callers take as
// "not set".
std::string text(const PlistDict& proxies, const std::string& key) {
    const PlistValue* value = member(proxies, key);
    const auto* string = value ? value->as<std::string>() : nullptr;
    return string ? *string : std::string();
}

std::int64_t port(const PlistDict& proxies, const std::string& key) {
    const PlistValue* value = member(proxies, key);
    if (!value) return 0;
    if (const auto* integer = value->as<std::int64_t>()) return *integer >= 0 && *integer <= 65535 ? *integer : 0;
    if (const auto* real = value->as<double>())
        return *real >= 0 && *real <= 65535 ? static_cast<std::int64_t>(*real) : 0;
    return 0;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lowerCase(std::string text) {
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
        // A proxy without a host is off even in "manual" mode. The switch is stored as the number
        // 1 or 0, not as a Boolean.
        proxies[kind + "Enable"] = std::int64_t{manual && !endpoint->host.empty() ? 1 : 0};
        // Host and port are given in every mode, so proxies that are switched off still keep their
        // address in the dictionary.
        if (!endpoint->host.empty()) proxies[kind + "Proxy"] = endpoint->host;
        if (endpoint->port != 0) proxies[kind + "Port"] = endpoint->port;
    }
    proxies[autoConfigEnable] = std::int64_t{automatic && !settings.autoconfigUrl.empty() ? 1 : 0};
    if (!settings.autoconfigUrl.empty()) proxies[autoConfigUrl] = settings.autoconfigUrl;
    // At most one of the two automatic switches is 1: "auto" with an address sets
    // ProxyAutoConfigEnable, "auto" without one sets this.
    proxies[autoDiscoveryEnable] = std::int64_t{automatic && settings.autoconfigUrl.empty() ? 1 : 0};
    PlistArray hosts(settings.ignoreHosts.begin(), settings.ignoreHosts.end());
    proxies[exceptions] = std::move(hosts);
    return proxies;
}

DesktopProxySettings toSettings(const PlistDict& proxies) {
    DesktopProxySettings settings;
    bool anyProxy = false;
    // All endpoints are read before the mode is chosen, because whether a host must be cleared
    // depends on the other proxies too.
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
            if (!isOn(proxies, std::string(prefix) + "Enable")) endpoint->host.clear();
        }
    } else if (isOn(proxies, autoConfigEnable) && !settings.autoconfigUrl.empty()) {
        settings.mode = "auto";
    } else if (isOn(proxies, autoDiscoveryEnable)) {
        settings.mode = "auto";
        // An address left here would turn discovery into configuration from that address, as both
        // share the mode "auto".
        settings.autoconfigUrl.clear();
    }
    if (const PlistValue* list = member(proxies, exceptions)) {
        if (const auto* hosts = list->as<PlistArray>()) {
            for (const auto& host : *hosts) {
                // Entries that are not strings are skipped; the rest keep their order and any
                // duplicates.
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
        // "HTTPS" yields "https/host" and "https/port". Unlike in toProxies, an empty host and
        // port 0 are written as well.
        values[child + "/host"] = endpoint->host;
        values[child + "/port"] = endpoint->port;
    }
    return values;
}

}  // namespace velora::sysconfig::ProxyTranslation
