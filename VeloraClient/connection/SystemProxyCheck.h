#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/plist/PlistValue.h"
#include "runtime/Task.h"

// Whether the system's effective proxies send HTTP, HTTPS and SOCKS to the core's local port. Only
// observes: changes nothing, logs nothing.
namespace velora::SystemProxyCheck {

// Where the effective proxies come from: by default this process's user's own desktop settings
// (GNOME's, or KDE's), so a proxy the user switched off is noticed.
using ProxiesReader = std::function<std::optional<plist::PlistDict>()>;
ProxiesReader userSettings();

// HTTP, HTTPS and SOCKS all on, at "127.0.0.1" and `port`.
bool pointsAt(const plist::PlistDict& proxies, std::int64_t port);

// One check. Never fails: no settings, or a missing or malformed entry, is false.
bool isActive(std::int64_t port, const ProxiesReader& read = userSettings());

// Up to ten checks with 200 ms pauses and one final check. Throws only CancellationError, from a
// pause of a cancelled task.
Task<bool> waitUntilActive(std::int64_t port, ProxiesReader read = userSettings());

}  // namespace velora::SystemProxyCheck
