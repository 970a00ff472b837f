#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/Clock.h"
#include "runtime/Task.h"

// Whether the tunnel peer and two public addresses are all routed through one "utun" interface,
// asked of the route tool. Only observes: changes nothing, logs nothing.
namespace velora::TunnelRouteCheck {

struct Settings {
    // The route tool: "route -n get [-inet6] <address>"; by default the copy beside the program.
    std::filesystem::path tool = defaultTool();
    std::string peer = "172.29.239.2";
    // A public resolver's two addresses, reached only through the default route.
    std::string publicIPv4 = "1.1.1.1";
    std::string publicIPv6 = "2606:4700:4700::1111";
    // Each lookup: killed at this deadline or once its report passes the cap (no interface).
    std::chrono::milliseconds lookupDeadline{2000};
    std::size_t outputCap = 65'536;
    // The bounded wait.
    Duration waitLimit = std::chrono::seconds(3);
    Duration pause = std::chrono::milliseconds(50);
    std::function<Duration()> uptime = steadyUptime;

    static std::filesystem::path defaultTool();
    static Duration steadyUptime();
};

// The interface named by the first "interface:" line of a route report, or none.
std::optional<std::string> interfaceLine(std::string_view report);

// The peer's interface must begin with "utun"; then both public addresses, looked up side by side,
// must use exactly that interface. Throws the start error when the tool cannot be started.
Task<bool> isActive(Settings settings = {});

// Checks until one passes or `waitLimit` of uptime has gone by, pausing `pause` between checks.
// The first check always runs; an error is thrown at once; cancellation throws CancellationError.
Task<bool> waitUntilActive(Settings settings = {});

// The loop of `waitUntilActive` around any check.
Task<bool> waitUntil(std::function<Task<bool>()> check, Settings settings);

}  // namespace velora::TunnelRouteCheck
