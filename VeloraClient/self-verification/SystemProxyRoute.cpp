#include "VeloraClient/self-verification/SystemProxyRoute.h"

#include <optional>
#include <string>

#include "platform/desktopproxy/EffectiveProxies.h"

namespace velora::SystemProxyRoute {
namespace {

bool enabled(const plist::PlistDict& proxies, const std::string& key) {
    auto found = proxies.find(key);
    if (found == proxies.end()) return false;
    if (const auto* flag = found->second.as<bool>()) return *flag;
    if (const auto* number = found->second.as<std::int64_t>()) return *number != 0;
    if (const auto* real = found->second.as<double>()) return *real != 0;
    return false;
}

std::optional<std::string> endpoint(const plist::PlistDict& proxies, const std::string& prefix) {
    if (!enabled(proxies, prefix + "Enable")) return std::nullopt;
    auto host = proxies.find(prefix + "Proxy");
    auto port = proxies.find(prefix + "Port");
    if (host == proxies.end() || port == proxies.end()) return std::nullopt;
    const auto* name = host->second.as<std::string>();
    const auto* number = port->second.as<std::int64_t>();
    if (!name || name->empty() || !number || *number < 1 || *number > 65'535) return std::nullopt;
    const bool literalV6 = name->find(':') != std::string::npos && name->front() != '[';
    return (literalV6 ? "[" + *name + "]" : *name) + ":" + std::to_string(*number);
}

}  // namespace

http::ProxyPolicy from(const plist::PlistDict& proxies) {
    if (auto https = endpoint(proxies, "HTTPS")) return http::ProxyPolicy::via("http://" + *https);
    if (auto socks = endpoint(proxies, "SOCKS")) return http::ProxyPolicy::via("socks5h://" + *socks);
    return http::ProxyPolicy::direct();
}

http::ProxyPolicy current() {
    auto proxies = desktopproxy::EffectiveProxies::read();
    return proxies ? from(*proxies) : http::ProxyPolicy::direct();
}

}  // namespace velora::SystemProxyRoute
