/*
 * Compares the effective proxy dictionary with the core's local port. A ProxiesReader supplies the
 * dictionary and pointsAt judges it; waitUntilActive reads it afresh for each attempt through
 * isActive, so a change made while waiting is seen.
 */
#include "VeloraClient/connection/SystemProxyCheck.h"

#include <chrono>
#include <string>

#include "platform/desktopproxy/EffectiveProxies.h"
#include "platform/plist/PlistValue.h"
#include "runtime/CurrentTask.h"

namespace velora::SystemProxyCheck {
namespace {

using plist::member;
using plist::PlistDict;
using plist::PlistValue;

// A number whose integer value is `port`; a real counts by its value cut toward zero.
bool isPort(const PlistValue* value, std::int64_t port) {
    if (!value) return false;
    if (auto integer = value->as<std::int64_t>()) return *integer == port;
    if (auto real = value->as<double>()) {
        // Keeps the cast defined, since converting a double outside the int64 range is undefined;
        // NaN fails both comparisons and is refused as well. A value of 7890.9 passes and counts
        // as 7890.
        if (!(*real > -9.2e18 && *real < 9.2e18)) return false;
        return static_cast<std::int64_t>(*real) == port;
    }
    return false;
}

}  // namespace

ProxiesReader userSettings() {
    return [] { return desktopproxy::EffectiveProxies::read(); };
}

bool pointsAt(const PlistDict& proxies, std::int64_t port) {
    for (const std::string kind : {"HTTP", "HTTPS", "SOCKS"}) {
        if (!plist::isTrueNumber(member(proxies, kind + "Enable"))) return false;
        const PlistValue* host = member(proxies, kind + "Proxy");
        const std::string* hostText = host ? host->as<std::string>() : nullptr;
        if (!hostText || *hostText != "127.0.0.1") return false;
        if (!isPort(member(proxies, kind + "Port"), port)) return false;
    }
    return true;
}

bool isActive(std::int64_t port, const ProxiesReader& read) {
    auto proxies = read();
    return proxies && pointsAt(*proxies, port);
}

Task<bool> waitUntilActive(std::int64_t port, ProxiesReader read) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (isActive(port, read)) co_return true;
        co_await sleepFor(std::chrono::milliseconds(200));
    }
    // Covers the last pause: ten failed checks take about two seconds, and a change during the
    // final 200 ms still counts.
    co_return isActive(port, read);
}

}  // namespace velora::SystemProxyCheck
