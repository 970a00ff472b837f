#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velora::desktopproxy {

// One proxy of a desktop proxy store: an empty host means none.
struct ProxyEndpoint {
    std::string host;
    std::int64_t port = 0;

    bool operator==(const ProxyEndpoint&) const = default;
};

// What a desktop proxy store holds, in the shape of GNOME's org.gnome.system.proxy: one mode for
// everything ("none", "manual" or "auto"), an automatic-configuration address ("auto" without one
// means discovery), hosts that go direct, and the three proxies that "manual" uses where they have
// a host. KDE's settings map onto the same shape.
struct DesktopProxySettings {
    std::string mode = "none";
    std::string autoconfigUrl;
    std::vector<std::string> ignoreHosts;
    ProxyEndpoint http;
    ProxyEndpoint https;
    ProxyEndpoint socks;

    bool operator==(const DesktopProxySettings&) const = default;
};

}  // namespace velora::desktopproxy
